#pragma once
// What the Windows layer answers when it cannot probe a native uninstall registration or run its
// uninstaller: one of five failures, the native one with its 32-bit code.
#include <cstdint>
#include <string_view>

namespace quillfern::core::applications {

enum class NativeUninstallFailureKind : std::uint8_t {
    unsupported = 0,           // this layer cannot uninstall the component
    requires_elevation = 1,    // an elevated launch was refused or no prompt can appear (carries the refusal's code)
    user_cancelled = 2,        // the user declined the elevation prompt (carries 1223)
    registration_changed = 3,  // the registration is not the recorded one, or is gone, or stayed
    native_failure = 4,        // a Windows call failed or the uninstaller's exit code is no success
    not_started = 5,           // the uninstaller's process could not be started (carries the system's code)
};

struct NativeUninstallFailure {
    NativeUninstallFailureKind kind = NativeUninstallFailureKind::native_failure;
    // The Win32 error or exit code (native_failure), the start's Win32 error (not_started), 1223
    // (user_cancelled), the refusal (requires_elevation).
    std::uint32_t native_code = 0;

    static NativeUninstallFailure native(std::uint32_t code) { return {NativeUninstallFailureKind::native_failure, code}; }
    static NativeUninstallFailure start_failed(std::uint32_t code) { return {NativeUninstallFailureKind::not_started, code}; }
    static NativeUninstallFailure cancelled_by_user() { return {NativeUninstallFailureKind::user_cancelled, 1223}; }
    static NativeUninstallFailure registration_changed() { return {NativeUninstallFailureKind::registration_changed, 0}; }
    static NativeUninstallFailure unsupported() { return {NativeUninstallFailureKind::unsupported, 0}; }
    static NativeUninstallFailure elevation_required(std::uint32_t code) { return {NativeUninstallFailureKind::requires_elevation, code}; }

    bool operator==(const NativeUninstallFailure&) const = default;
};

// The failure's name as log records write it: "unsupported", "requires_elevation",
// "user_cancelled", "registration_changed", "native_failure", "not_started".
constexpr std::string_view native_uninstall_failure_name(NativeUninstallFailureKind kind) {
    switch (kind) {
        case NativeUninstallFailureKind::unsupported: return "unsupported";
        case NativeUninstallFailureKind::requires_elevation: return "requires_elevation";
        case NativeUninstallFailureKind::user_cancelled: return "user_cancelled";
        case NativeUninstallFailureKind::registration_changed: return "registration_changed";
        case NativeUninstallFailureKind::native_failure: return "native_failure";
        case NativeUninstallFailureKind::not_started: return "not_started";
    }
    return "native_failure";
}

// Whether the failure carries a system code of its own worth writing: a native failure's code or
// exit code, or the error that kept the uninstaller from starting.
constexpr bool carries_native_code(NativeUninstallFailureKind kind) {
    return kind == NativeUninstallFailureKind::native_failure || kind == NativeUninstallFailureKind::not_started;
}

}  // namespace quillfern::core::applications
