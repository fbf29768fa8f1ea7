#pragma once
// Two questions put to Windows Installer about one product code: in which context it is installed
// for the signed-in user, and whether it is still registered in the context an uninstaller
// expects. Failures are returned, never logged here.
#include "core/applications/native_uninstall_failure.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace quillfern::platform::windows::inventory {

// The native-uninstall steps' error (its display text is the kind's name).
using NativeUninstallError = core::applications::NativeUninstallFailure;

enum class RegistrationState : std::uint8_t { Present = 0, Absent = 1, Unknown = 2 };

// true: per-machine; false: per-user (managed or unmanaged); none: not installed. A product held
// in both contexts is registration_changed; another enumeration failure is native_failure with
// its code.
std::expected<std::optional<bool>, NativeUninstallError> msi_product_context(std::string_view product_code);

// The product's state in the expected context: absent when not installed, registration_changed
// when installed in the other context, else its installed state (only the default state counts as
// present; unknown and absent states are absent; every other state is unknown).
std::expected<RegistrationState, NativeUninstallError> msi_product_state(std::string_view product_code, bool expected_machine);

}  // namespace quillfern::platform::windows::inventory
