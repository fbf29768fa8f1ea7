#pragma once
// The error of the native-uninstall steps and of the helpers they share with the inventory
// (locating Windows PowerShell among them). Its display text is the kind's name alone.
#include <cstdint>
#include <string_view>

namespace quillfern::platform::windows {

enum class NativeUninstallErrorKind : std::uint8_t {
    Unsupported = 0,
    RequiresElevation = 1,
    UserCancelled = 2,
    RegistrationChanged = 3,
    NativeFailure = 4,  // with the Win32 error code
};

struct NativeUninstallError {
    NativeUninstallErrorKind kind = NativeUninstallErrorKind::Unsupported;
    std::uint32_t code = 0;  // NativeFailure only

    bool operator==(const NativeUninstallError&) const = default;
};

// "unsupported", "requires_elevation", "user_cancelled", "registration_changed", "native_failure".
constexpr std::string_view display_text(const NativeUninstallError& error) {
    switch (error.kind) {
        case NativeUninstallErrorKind::Unsupported: return "unsupported";
        case NativeUninstallErrorKind::RequiresElevation: return "requires_elevation";
        case NativeUninstallErrorKind::UserCancelled: return "user_cancelled";
        case NativeUninstallErrorKind::RegistrationChanged: return "registration_changed";
        case NativeUninstallErrorKind::NativeFailure: return "native_failure";
    }
    return "unsupported";
}

}  // namespace quillfern::platform::windows
