#pragma once
// The file-system port: volumes, known folders, on-disk sizes, protected names, the roots a
// clean-up may take and the folders no deletion may remove. Path text rules (display form, comparison keys, containment) are not part of
// it: they are the core's own (core/filesystem/path_identity.hpp).
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/known_folders.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/protected_places.hpp"
#include "core/filesystem/volume.hpp"
#include "core/shared/port.hpp"

#include <cstdint>
#include <vector>

namespace quillfern::core::filesystem {

// Whether an open file has allocated data ranges.
enum class AllocatedRangeState : std::uint8_t { Empty, Allocated, Unsupported };

class FilesystemPort {
public:
    virtual ~FilesystemPort() = default;

    virtual WindowsPath system_drive_root() const = 0;
    virtual shared::PlatformResult<LocalVolume> system_volume() const = 0;
    // Every local fixed or removable drive.
    virtual shared::PlatformResult<std::vector<LocalVolume>> list_local_volumes() const = 0;
    virtual shared::PlatformResult<KnownFolders> known_folders() const = 0;
    virtual shared::PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path) const = 0;
    // On-disk size; the logical size when that cannot be read.
    virtual std::uint64_t allocated_size(const WindowsPath& path, const EntryMetadata& metadata) const = 0;
    // Whether the path's names mark it as the system's at the level (nothing is read from disk).
    virtual bool is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                          SystemProtectionLevel level) const = 0;
    virtual shared::PlatformResult<AllocatedRangeState> query_allocated_ranges(const FileHandle& file,
                                                                               std::int64_t length) const = 0;
    // The root a catalogue rule cleans: refused as a volume root, as system protected or as user
    // content (Desktop, Documents, Downloads ...). Reads only.
    virtual shared::PlatformResult<void> validate_cleanup_root(const WindowsPath& root) const = 0;
    // A custom rule's root: refused as a volume root, as system protected or as an application
    // installation directory. Reads only.
    virtual shared::PlatformResult<void> validate_whole_root_target(const WindowsPath& root) const = 0;
    // Folders no deletion may remove, neither themselves nor by removing a folder above them: the
    // user's profile, the Windows folder, Program Files, ProgramData, the application-data folders
    // and the application's own folders, each in its canonical form where it exists.
    virtual std::vector<WindowsPath> guarded_folders() const = 0;
    // The application's own folders (its data, history, logs, settings, runtime files and the
    // caches it keeps) where the adapter knows them, each as written and in its canonical form
    // where it exists. Beyond being guarded, nothing in them is deleted or offered for deletion.
    virtual std::vector<WindowsPath> application_folders() const = 0;
    // What the folder at the path is among the protected places (a system or program folder,
    // ProgramData, the profile, an application-data folder, a user folder, the application's own
    // folders, a protected child of the profile), what lies above it and what it holds, judged by
    // the identity of the folder and of each folder above it: under any name that reaches it. A
    // path that does not lead to a folder is none of them. Reads only.
    virtual PlaceAnswer protected_place(const WindowsPath& path) const = 0;
};

}  // namespace quillfern::core::filesystem
