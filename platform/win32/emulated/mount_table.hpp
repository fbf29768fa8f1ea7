#pragma once
// The host's mount table as this process's mount namespace has it (/proc/self/mountinfo): which
// file system each mount point shows and which of its folders stands there. A bind mount shows a
// folder of a file system mounted elsewhere; knowing where that folder lies on its file system is
// what lets one folder keep one identity under every mount that reaches it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

struct HostMount {
    std::uint64_t id = 0;      // the mount's own number (statx's STATX_MNT_ID names it)
    std::uint64_t parent = 0;  // the mount it was mounted on (over it, when at the same point)
    std::string device;       // "major:minor" of the file system
    std::string root;         // the folder of the file system shown at the mount point ("/" for its root)
    std::string mount_point;  // absolute host path
    std::string source;       // what was mounted (a device path for a block device)
};

// The entries of a mount table text, in the table's order (the order the mounts were made in,
// whatever was moved since); lines it cannot read are left out.
std::vector<HostMount> parse_mount_table(std::string_view text);
// This process's mount table; empty when it cannot be read.
std::vector<HostMount> read_mount_table();

// Where a host path (absolute, links resolved) lies: the mount that shows it and the folder it is
// on that mount's file system. The mount is the one `mount_id` names (the entry's STATX_MNT_ID,
// where the caller has it); else the one met last on the way down the path through the mounts on
// mounts: from the host's root mount, at each step the mount on it whose point comes first on the
// way (one at the same point covers it), so a mount covered by a later one at or above its point,
// or moved onto another, is judged where it stands.
struct HostPlace {
    const HostMount* mount = nullptr;
    std::string on_file_system;
};
std::optional<HostPlace> place_of(std::span<const HostMount> mounts, const std::string& host_path,
                                  std::optional<std::uint64_t> mount_id = std::nullopt);

// Whether `inner` is `outer` or lies below it (absolute host paths compared name by name).
bool host_path_within(std::string_view inner, std::string_view outer);

// The name the host gives a host path through the first mount of its file system that shows it
// from nearer that file system's root, when the path is reached through another mount of the same
// file system (a bind mount of a folder, or a second mount of it): `/var/log/app` for `/mnt/x/app`
// when /var/log is bound at /mnt/x. None when the path's own mount is that first one. The path's
// own mount as place_of finds it.
std::optional<std::string> first_mounted_name(std::span<const HostMount> mounts, const std::string& host_path,
                                              std::optional<std::uint64_t> mount_id = std::nullopt);

}  // namespace quillfern::platform::win32::emulated
