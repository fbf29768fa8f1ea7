#pragma once
// Internals shared by the parts of the emulated file-system facility (name resolution and links,
// listings, attributes and identity, opening and changing entries). Not for other modules.
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/name_index.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

namespace files_detail {

namespace fs = core::filesystem;
using core::shared::IoError;

namespace code = core::shared::win32_error;

inline bool is_special(const HostStat& st) { return !st.is_dir() && !st.is_link() && !st.is_regular(); }

// A directory whose device differs from its parent's, or that is the root of a mount.
inline bool is_mount(const HostStat& st, std::uint64_t parent_dev) {
    return st.is_dir() && (st.mount_root || st.dev != parent_dev);
}

// The names of a host path relative to a drive root ("a/b" -> {"a", "b"}).
std::vector<std::string> split_host(std::string_view relative);

struct Target {
    char letter = 0;
    std::vector<std::string> names;
};

// What Windows makes of an absolute path before it reaches the file system: the drive, and the
// names (outside extended-length paths "." and ".." resolved, a trailing "." or " " trimmed).
IoResult<Target> parse_target(const WindowsPath& path);

class EmulatedHandle final : public fs::HandleState {
public:
    UniqueFd fd;
    const DriveConfig* drive = nullptr;
    bool can_read = false;
    bool can_write = false;
    bool drive_root = false;
    std::uint64_t parent_dev = 0;
    bool link_to_directory = false;
    bool write_journaled = false;  // the change journal holds a write through this handle
    UniqueFd share_registration;   // the open's share-mode locks (emulated_share_modes.hpp)
    // The listing a batched enumeration walks through, and how far it got.
    std::shared_ptr<const DirectoryNames> listing;
    std::size_t listed = 0;
    // The names the last listing through this handle read (the unlisted count answers from them).
    std::shared_ptr<const DirectoryNames> last_listing;
    // For a directory opened name by name: the folder that held it (its last step crossed no
    // link or mount point), kept so that its facts need no open by path.
    UniqueFd holder;
    bool holder_is_drive_root = false;
    // For an entry other than a folder: the folder it was opened in and its host name there (a
    // folder finds its own through ".."), kept so that it is found where it is, whatever the
    // length of its path.
    UniqueFd kept_folder;
    std::string kept_name;
    // The entry's host path when it was opened, put together from the path of the folder it was
    // opened in: where a folder's path is looked for first (this handle's folder, its holder, the
    // kept folder) when the host does not report it, past a page (host_io.hpp, descriptor_path).
    std::string opened_host;
    // For a folder reached from its drive root with no link or mount point on the way, each name
    // shown as itself by its parent's listing: its host path below the root ("" for the root) and
    // its identity. A folder below it opens in one step beneath the root (create_file_at).
    std::optional<std::string> beneath_root;
    std::uint64_t folder_dev = 0;
    std::uint64_t folder_ino = 0;
    // A folder opened readable by that step: its descriptor is the listing's stream, still
    // unread, and `opened_stat` the facts taken through it when it was opened. The first listing
    // reads both instead of another open and another look.
    bool unread_stream = false;
    std::optional<HostStat> opened_stat;
};

inline EmulatedHandle* handle_state(const FileHandle& handle) { return dynamic_cast<EmulatedHandle*>(handle.state()); }

// Where the folder holding a handle's entry was when the entry was opened (its holder, its kept
// folder): the path the handle keeps less its last name.
inline std::string_view opened_folder_host(const EmulatedHandle& handle) {
    const std::string_view host = handle.opened_host;
    const auto slash = host.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? host.substr(0, 1) : host.substr(0, slash);
}

// Where the entry a handle holds is now. None once it is gone: its link count is 0 (removed, or
// replaced by a rename over it), whatever its name reads. `with_folder`: also open the folder
// holding it (a caller after its path alone leaves it out).
struct HeldPlace {
    std::string host;   // its host path
    UniqueFd folder;    // the folder holding it (none for the root of the host, or when not asked for)
};
std::optional<HeldPlace> held_place(const EmulatedHandle& handle, const HostStat& st, bool with_folder = true);

struct Facts {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;
};

Facts facts_of(const MachineState& state, const HostStat& st, bool drive_root, std::uint64_t parent_dev,
               bool link_to_directory);
bool link_leads_to_directory(int dirfd, const std::string& name);

// The folder holding the last of `path` (names below a drive root open at `root`), opened in
// one step, when every folder on the way is a plain directory of the root's device (no link, no
// mount point) whose name the kept listing of its parent shows as itself. None otherwise: the
// caller then resolves name by name.
struct PlainAncestors {
    UniqueFd directory;
    HostStat stat;  // of `directory`, taken through it
};
std::optional<PlainAncestors> open_plain_ancestors(NameIndex& names, int root, const HostStat& root_stat,
                                                   std::span<const std::string> path);
// The information of a host entry; its identity is that of the volume holding it
// (MachineState::volume_of the drive it was reached through and its device).
FileInformation information_of(const HostStat& st, const Facts& f, const MachineState::Volume& volume);

// The injected failure for a call on a subject, if any.
std::optional<std::uint32_t> faulted(MachineState& state, std::string_view operation, const WindowsPath& subject);

}  // namespace files_detail

// Where an entry is: the folder that holds it (open), its host name and its facts.
struct EmulatedFileSystem::Located {
    const DriveConfig* drive = nullptr;
    UniqueFd directory;                        // holds the entry; for a drive root, the root itself
    std::string name;                          // host name; empty for a drive root
    std::string requested;                     // the last name as asked for (the name a new entry gets)
    std::string host_relative;  // the names from the drive root down to the entry, '/' between them ("" for the root)
    std::optional<HostStat> stat;              // the entry itself; absent when it does not exist
    std::uint64_t parent_dev = 0;
    std::optional<KnownIdentities::Identity> holder_identity;  // of `directory` as it was opened; none for a drive root
    bool entered_mount = false;  // a mount point taken as the root of what is mounted there
    bool through_link = false;   // a link on the way was followed
    // `directory` is the folder the path names as the entry's parent: reached from the drive root
    // name by name or through validated folders, its last step no mount point crossed.
    bool holder_plain = false;
    // The entry's host path below the drive root when it is a folder at the end of a way that
    // crossed no link or mount point, each name shown as itself ("" for the drive root).
    std::optional<std::string> beneath_root;

    bool is_root() const { return name.empty() && requested.empty(); }
    void add_host_name(std::string_view next) {
        if (!host_relative.empty()) host_relative += '/';
        host_relative += next;
    }
    // The entry's host path: its drive's root and the names below it.
    std::string host_path() const;
    // Records a change the facility made to the entry `entry_name` of `directory` in the drive's
    // change journal, its folder named as it was located.
    void journal_change(MachineState& machine, std::string_view entry_name, const HostStat& entry, std::uint32_t reason) const;
    bool exists() const { return stat.has_value(); }
    // In one of the system's folders at the root of any drive that reaches the entry (judged on
    // its host path, so the guard holds under every letter), and not in one of the user's own
    // folders (a profile kept below /var is the user's).
    bool system_owned(const MachineState& machine) const;
    // The access check of every change the facility makes (delete, rename, write, truncate,
    // attribute change; for a missing entry, its creation): nothing the system owns, and nothing
    // another user owns unless the session is elevated. Refused changes fail with 5.
    bool may_change(const MachineState& machine) const {
        return !system_owned(machine) && (!stat || machine.session.may_change_owned_by(stat->uid));
    }
};

}  // namespace quillfern::platform::win32::emulated
