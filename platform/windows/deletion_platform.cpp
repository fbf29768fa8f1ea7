/*
 * Answers the permanent-delete engine's questions about Windows by passing them on: names and the
 * drive root go to the directories functions, sizes to the native file calls. The one answer put
 * together here is the list of guarded folders, which is drawn from the system again on each call
 * and joined with the application's own folders.
 */
#include "platform/windows/deletion_platform.hpp"

#include "platform/windows/directories.hpp"
#include "platform/windows/native_io.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows {

using core::filesystem::WindowsPath;

WindowsPath WindowsDeletionPlatform::system_drive_root() const { return directories::system_drive_root(); }

bool WindowsDeletionPlatform::is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                                       core::filesystem::SystemProtectionLevel level) const {
    return directories::is_protected_system_name(path, scan_root, level);
}

std::uint64_t WindowsDeletionPlatform::allocated_size(const WindowsPath& path,
                                                      const core::filesystem::EntryMetadata& metadata) const {
    return native_io::compressed_file_size(path, metadata);
}

std::vector<WindowsPath> WindowsDeletionPlatform::guarded_folders() const {
    std::vector<WindowsPath> named;
    for (auto id : {win32::KnownFolderId::Profile, win32::KnownFolderId::LocalAppData, win32::KnownFolderId::RoamingAppData,
                    win32::KnownFolderId::ProgramFiles, win32::KnownFolderId::ProgramFilesX86, win32::KnownFolderId::ProgramData}) {
        // A folder the system cannot name is left out, and the remaining ones are still listed.
        if (auto path = win32::system_folders()->known_folder_path(id)) named.push_back(std::move(*path));
    }
    if (auto windows = directories::windows_directory()) named.push_back(std::move(*windows));
    named.insert(named.end(), application_folders_.begin(), application_folders_.end());

    // Each as written and, where it exists, as the system resolves it (through links), so that
    // neither spelling escapes the comparison.
    std::vector<WindowsPath> folders;
    auto files = win32::files();
    for (auto& path : named) {
        if (!path.is_absolute()) continue;
        // Resolved before the next line moves `path` away. A link C:\Data that leads to D:\Data
        // gives D:\Data and then C:\Data; a path that is already canonical is listed twice.
        if (auto canonical = core::filesystem::canonical_path(*files, path)) folders.push_back(std::move(*canonical));
        folders.push_back(std::move(path));
    }
    return folders;
}

const WindowsDeletionPlatform& deletion_platform() {
    // Built on the first call, once even when several threads arrive together.
    static const WindowsDeletionPlatform instance;
    return instance;
}

}  // namespace quillfern::platform::windows
