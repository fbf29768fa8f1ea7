#pragma once
// The error of the native-uninstall steps, shared by the uninstaller and the inventory sources
// that ask the same questions (Windows Installer contexts and states).
#include <cstdint>
#include <string_view>

namespace quillfern::platform::windows::native_uninstall {

enum class NativeUninstallErrorKind : std::uint8_t {
    Unsupported = 0,
    RequiresElevation = 1,
    UserCancelled = 2,
    RegistrationChanged = 3,
    NativeFailure = 4,
};

struct NativeUninstallError {
    NativeUninstallErrorKind kind = NativeUninstallErrorKind::NativeFailure;
    std::uint32_t code = 0;  // the Win32 error of a native failure; 0 otherwise

    bool operator==(const NativeUninstallError&) const = default;
};

// The display text: the kind's name without the code ("unsupported", "requires_elevation",
// "user_cancelled", "registration_changed", "native_failure").
inline std::string_view display_text(const NativeUninstallError& error) {
    switch (error.kind) {
        case NativeUninstallErrorKind::Unsupported: return "unsupported";
        case NativeUninstallErrorKind::RequiresElevation: return "requires_elevation";
        case NativeUninstallErrorKind::UserCancelled: return "user_cancelled";
        case NativeUninstallErrorKind::RegistrationChanged: return "registration_changed";
        case NativeUninstallErrorKind::NativeFailure: return "native_failure";
    }
    return "native_failure";
}

}  // namespace quillfern::platform::windows::native_uninstall
