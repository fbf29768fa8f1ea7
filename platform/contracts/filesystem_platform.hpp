#pragma once
// Volumes, known folders and path handling.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/known_folders.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/volume.hpp"
#include "platform/contracts/common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::contracts {

using core::filesystem::EntryMetadata;
using core::filesystem::FileHandle;
using core::filesystem::KnownFolders;
using core::filesystem::LocalVolume;
using core::filesystem::SystemProtectionLevel;

// Whether an open file has allocated data ranges.
enum class AllocatedRangeState : std::uint8_t { Empty, Allocated, Unsupported };

class FilesystemPlatform {
public:
    virtual ~FilesystemPlatform() = default;

    virtual WindowsPath system_drive_root() const = 0;
    virtual PlatformResult<LocalVolume> system_volume() const = 0;
    // Every local fixed or removable drive.
    virtual PlatformResult<std::vector<LocalVolume>> list_local_volumes() const = 0;
    virtual PlatformResult<KnownFolders> known_folders() const = 0;
    virtual PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path) const = 0;
    // On-disk size; the logical size when that cannot be read.
    virtual std::uint64_t allocated_size(const WindowsPath& path, const EntryMetadata& metadata) const = 0;
    // Whether the path's names mark it as the system's at the level (nothing is read from disk).
    virtual bool is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                          SystemProtectionLevel level) const = 0;
    virtual PlatformResult<AllocatedRangeState> query_allocated_ranges(const FileHandle& file, std::int64_t length) const = 0;
    virtual std::string display_path(const WindowsPath& path) const = 0;
    virtual std::string comparison_key(const WindowsPath& path) const = 0;
    virtual bool paths_equal(const WindowsPath& a, const WindowsPath& b) const = 0;
    virtual bool path_is_within(const WindowsPath& path, const WindowsPath& root) const = 0;
    // The path below the root; empty when both are equal; absent when it is not below the root.
    virtual std::optional<WindowsPath> relative_path_within(const WindowsPath& path, const WindowsPath& root) const = 0;
    // The root a catalogue rule cleans: refused as a volume root, as system protected or as user
    // content (Desktop, Documents, Downloads ...). Reads only.
    virtual PlatformResult<void> validate_cleanup_root(const WindowsPath& root) const = 0;
    // A custom rule's root: refused as a volume root, as system protected or as an application
    // installation directory. Reads only.
    virtual PlatformResult<void> validate_whole_root_target(const WindowsPath& root) const = 0;
};

}  // namespace quillfern::platform::contracts
