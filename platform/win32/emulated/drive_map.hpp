#pragma once
// The emulated machine's drives: which host folder each drive letter stands for and what the
// volume reports about itself. A narrow header: only emulated facility sources include it.
#include "core/shared/error.hpp"
#include "platform/win32/emulated/mount_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::platform::win32::emulated {

enum class DriveKind : std::uint8_t { Fixed, Removable, Network, Optical, RamDisk };

std::string_view drive_kind_name(DriveKind kind);  // "fixed", "removable", ...
std::optional<DriveKind> parse_drive_kind(std::string_view name);
// The GetDriveTypeW value: 3 fixed, 2 removable, 4 network (remote), 5 optical (CD-ROM), 6 RAM disk.
std::uint32_t drive_type_code(DriveKind kind);

struct DriveSizes {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::optional<std::uint64_t> available_bytes;  // free bytes the user may use (quota); default free_bytes
};

struct DriveConfig {
    char letter = 'C';                 // upper case
    std::filesystem::path root;        // absolute host folder, symlinks resolved
    std::string file_system = "NTFS";
    DriveKind kind = DriveKind::Fixed;
    std::string label;
    std::optional<std::uint32_t> serial;      // overrides the serial derived from the host device
    std::optional<bool> seek_penalty;         // overrides what the host block device says
    std::optional<DriveSizes> sizes;          // overrides statvfs
    std::optional<std::string> display_name;  // the shell's name for the drive
    // The volume device can be opened (a process running as administrator); otherwise opening it
    // answers access denied, as it does for an unelevated process.
    bool volume_openable = false;
};

// Reads the "drives" section ({"C": {"root": ..., ...}, ...}); roots must be existing folders.
core::shared::PlatformResult<std::vector<DriveConfig>> parse_drives(const nlohmann::json& section);
nlohmann::json drives_to_json(const std::vector<DriveConfig>& drives);

// The default machine: C: is the host's "/", further local block-device mounts take the next
// letters (mounts below the host's system folders are left out), and so does the file system
// mounted deepest above each of `user_folders` (absolute host folders, links resolved) wherever
// it is mounted and whatever it is: the user's folders then have a drive of their own, as a
// volume Windows keeps a profile on has. Mounted below a system folder (/dev/shm, /var), what of
// the system lies beside the user's folders stays the system's under that letter too
// (in_system_folder).
std::vector<DriveConfig> default_drives(std::span<const std::filesystem::path> user_folders = {});

// Host directories that belong to the operating system when they sit at a drive root.
bool is_system_owned_name(std::string_view top_level_name);
// Whether the host folder of this identity (device, inode) is one of the system's folders at the
// host's root (/usr, /etc, /dev ...), under whatever name or letter it is reached.
bool is_host_system_folder(std::uint64_t device, std::uint64_t inode);

// The part of a host path (absolute, links resolved) below a drive's root: "" for the root
// itself, none when the path lies outside the drive.
std::optional<std::string> relative_to_root(const std::string& host_path, const DriveConfig& drive);

// Whether a host path (absolute, links resolved) is one of the system's folders at the root of a
// drive that holds it, or lies in one. Every drive that reaches the path counts: a folder of the
// system stays the system's under every letter (with /var a file system of its own and a drive
// of its own, D:\log is C:\var\log), and a folder on the way that is one of the host's system
// folders by identity makes what lies below it the system's too, whatever it is named there (a
// bind mount of /var, a drive rooted at /var).
// What the caller took already through open descriptors, the identities (device, inode) of the
// entry and of the folder holding it, is used as it stands; what is absent is asked of the disk:
// through the folder holding the entry where the caller holds it open (`holder_fd`: the entry by
// its name, the folders above it by going up from it), else by the host path. The entry's mount
// (its STATX_MNT_ID), where taken, names the mount that shows the path (place_of).
struct KnownIdentities {
    using Identity = std::pair<std::uint64_t, std::uint64_t>;
    std::optional<Identity> entry;
    std::optional<Identity> holder;
    int holder_fd = -1;
    std::optional<std::uint64_t> entry_mount;
};
// With the mount table, a path reached through a bind mount of a folder is judged under the name
// the first mount of its file system gives it as well (with /var/log bound at /mnt/x, /mnt/x/app is
// /var/log/app, the system's under every letter).
bool in_system_folder(std::span<const DriveConfig> drives, const std::string& host_path, const KnownIdentities& known = {},
                      std::span<const HostMount> mounts = {});

}  // namespace quillfern::platform::win32::emulated
