#pragma once
// Where Windows PowerShell is: the one place that names its path, for every caller that starts it
// (the packaged-application inventory, the application icon decoder).
#include "core/filesystem/windows_path.hpp"
#include "core/applications/native_uninstall_failure.hpp"

#include <expected>

namespace quillfern::platform::windows {

using core::applications::NativeUninstallFailure;

// The Windows system directory (GetSystemDirectoryW into a buffer of 32,768 UTF-16 units), or
// native_failure with the system error code.
std::expected<core::filesystem::WindowsPath, NativeUninstallFailure> system_directory();

// The system directory (GetSystemDirectoryW) joined with "WindowsPowerShell", "v1.0" and
// "powershell.exe", when that names an existing regular file (links followed); otherwise
// unsupported. native_failure with the system error code when the system directory is unknown.
std::expected<core::filesystem::WindowsPath, NativeUninstallFailure> powershell_executable_path();

}  // namespace quillfern::platform::windows
