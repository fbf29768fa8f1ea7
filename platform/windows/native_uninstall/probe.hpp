#pragma once
// Is a native uninstall registration still there exactly as the catalogue recorded it? One probe
// per kind: Windows Installer's state in the recorded context, the packaged-application probe
// script, the scoop and chocolatey package evidence, and the registered UninstallString's kind
// and fingerprint. A probe changes nothing and logs nothing.
#include "core/applications/application_port.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::native_uninstall {

using core::applications::NativeRegistration;
using core::applications::NativeRegistrationState;
using core::applications::NativeUninstallComponent;

NativeRegistrationState probe_registration(const NativeUninstallComponent& component);

NativeRegistrationState probe_scoop_package(const core::applications::ScoopUninstaller& package);
NativeRegistrationState probe_chocolatey_package(const core::applications::ChocolateyUninstaller& package);
NativeRegistrationState probe_registered_entry(const core::applications::RegisteredUninstaller& entry);

// The entry's "UninstallString" under SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall of
// the hive and view: none when the Uninstall key or the subkey is not there (2, 3, 15, 53, 67),
// registration_changed when the value is missing or not text, native_failure for another error.
std::expected<std::optional<std::string>, core::applications::NativeUninstallFailure> read_uninstall_string(
    std::string_view key_name, bool machine, bool view_64);

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not only dots, and not `reserved` in
// any ASCII case.
bool is_valid_package_name(std::string_view name, std::string_view reserved);

}  // namespace quillfern::platform::windows::native_uninstall

namespace quillfern::platform::windows::native_uninstall::appx {

inline constexpr std::string_view package_variable = "QUILLFERN_APPX_PACKAGE_FULL_NAME";

// Exit 0: the current user's packages list the full name (compared case-sensitively); exit 3: not.
inline constexpr std::string_view probe_script =
    "\n$ProgressPreference = 'SilentlyContinue'\n"
    "$target = $env:QUILLFERN_APPX_PACKAGE_FULL_NAME\n"
    "$package = Get-AppxPackage -ErrorAction Stop |\n"
    "  Where-Object { $_.PackageFullName -ceq $target } |\n"
    "  Select-Object -First 1\n"
    "if ($null -eq $package) { exit 3 }\n"
    "exit 0\n";

inline constexpr std::string_view removal_script =
    "\n$ProgressPreference = 'SilentlyContinue'\n"
    "$target = $env:QUILLFERN_APPX_PACKAGE_FULL_NAME\n"
    "$package = Get-AppxPackage -ErrorAction Stop |\n"
    "  Where-Object { $_.PackageFullName -ceq $target } |\n"
    "  Select-Object -First 1\n"
    "if ($null -eq $package) { exit 3 }\n"
    "Remove-AppxPackage -Package $package.PackageFullName -ErrorAction Stop\n";

// Windows PowerShell with "-NoProfile -NonInteractive -Command <script>", hidden, this process's
// environment plus the package variable (the name never enters the script text); waits for the
// process itself and answers its exit code.
std::expected<std::uint32_t, core::applications::NativeUninstallFailure> run_script(std::string_view script,
                                                                                   std::string_view package_full_name);

}  // namespace quillfern::platform::windows::native_uninstall::appx
