#pragma once
// Where the real winget.exe is: the target of the user's "winget.exe" execution alias, accepted
// only when the alias belongs to the App Installer package and points at winget.exe directly
// inside that package's folder under Program Files\WindowsApps.
#include "core/filesystem/windows_path.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillfern::platform::windows::native_uninstall {

inline constexpr std::string_view app_installer_family = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe";
inline constexpr std::string_view winget_application_id = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!winget";

// The texts of an application-execution-link reparse buffer (tag, length, reserved, version 3,
// then NUL-separated UTF-16 texts); none unless the buffer is a well-formed version-3 link.
std::optional<std::vector<std::string>> app_exec_link_texts(std::span<const std::byte> buffer);

// The alias's target path, or none on any failure.
std::optional<core::filesystem::WindowsPath> resolve_winget_executable();

}  // namespace quillfern::platform::windows::native_uninstall
