#pragma once
// Where Windows PowerShell is: the one place that names its path, for every caller that starts it
// (the packaged-application inventory, the application icon decoder).
#include "core/filesystem/windows_path.hpp"
#include "platform/windows/native_uninstall_error.hpp"

#include <expected>

namespace quillfern::platform::windows {

using native_uninstall::NativeUninstallError;
using native_uninstall::NativeUninstallErrorKind;

// The system directory (GetSystemDirectoryW) joined with "WindowsPowerShell", "v1.0" and
// "powershell.exe", when that names an existing regular file (links followed); otherwise
// Unsupported. NativeFailure with the system error code when the system directory is unknown.
std::expected<core::filesystem::WindowsPath, NativeUninstallError> powershell_executable_path();

}  // namespace quillfern::platform::windows
