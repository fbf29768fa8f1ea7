#pragma once
// What the permanent-delete engine asks of the Windows layer beyond the file system itself: the
// system drive's root, the classification of protected system names, and the on-disk size of a
// file. The Windows layer supplies it (platform/windows/deletion_platform.hpp); the engine's
// callers pass it in.
#include "core/filesystem/known_folders.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <vector>

namespace quillfern::core::storage {

class DeletionPlatform {
public:
    virtual ~DeletionPlatform() = default;

    // The system drive's root, such as C:\ (never fails).
    virtual filesystem::WindowsPath system_drive_root() const = 0;
    // Whether the path's names mark it as the system's at this protection level (nothing is read
    // from disk).
    virtual bool is_protected_system_name(const filesystem::WindowsPath& path, const filesystem::WindowsPath& scan_root,
                                          filesystem::SystemProtectionLevel level) const = 0;
    // The bytes the file occupies on disk; its logical size when that cannot be read.
    virtual std::uint64_t allocated_size(const filesystem::WindowsPath& path,
                                         const filesystem::EntryMetadata& metadata) const = 0;
    // Folders no deletion may remove, neither themselves nor by removing a folder above them: the
    // user's profile, the Windows folder, Program Files, ProgramData, the application-data folders
    // and the application's own folders, each in its canonical form where it exists.
    virtual std::vector<filesystem::WindowsPath> guarded_folders() const = 0;
};

}  // namespace quillfern::core::storage
