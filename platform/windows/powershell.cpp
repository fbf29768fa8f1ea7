/*
 * Asks the system for its directory and builds the PowerShell path beneath it.
 * powershell_executable_path passes on a failure of system_directory unchanged, then opens and
 * inspects the file, so a caller gets a path only after the file was seen to exist.
 */
#include "platform/windows/powershell.hpp"

#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows {

namespace fs = core::filesystem;

namespace {
// What GetSystemDirectoryW may return in a buffer of 32,768 UTF-16 units.
constexpr std::size_t longest_system_directory = 32'767;
constexpr std::uint32_t error_insufficient_buffer = 122;
}  // namespace

std::expected<fs::WindowsPath, NativeUninstallFailure> system_directory() {
    auto system = win32::system_folders()->system_directory();
    if (!system) {
        // An error without a Windows code still becomes a native failure, under invalid_parameter.
        const std::uint32_t code = system.error().windows_code.value_or(core::shared::win32_error::invalid_parameter);
        return std::unexpected(NativeUninstallFailure::native(code));
    }
    // A directory of exactly 32,767 units passes; an empty one or one of 32,768 fails with code
    // 122.
    if (system->empty() || system->to_utf16().size() > longest_system_directory)
        return std::unexpected(NativeUninstallFailure::native(error_insufficient_buffer));
    return *system;
}

std::expected<fs::WindowsPath, NativeUninstallFailure> powershell_executable_path() {
    auto system = system_directory();
    if (!system) return std::unexpected(system.error());
    const fs::WindowsPath path = system->join("WindowsPowerShell").join("v1.0").join("powershell.exe");
    auto files = win32::files();
    auto opened = files->create_file(path, fs::OpenRequest::following_links());
    if (!opened) return std::unexpected(NativeUninstallFailure::unsupported());
    auto information = files->file_information(*opened);
    // A failed query, a directory or a reparse point gives the same answer as a missing file.
    if (!information || information->is_directory() || information->is_reparse_point()) return std::unexpected(NativeUninstallFailure::unsupported());
    return path;
}

}  // namespace quillfern::platform::windows
