/*
 * Translates between Windows paths and the host's folder tree. A Windows path is first reduced to
 * a drive letter and plain names, then those names are walked from the drive's root folder through
 * open descriptors, with device and inode compared after a folder is opened so that one swapped in
 * meanwhile is noticed. Two shortcuts replace most of the walk: a folder remembered from earlier,
 * or a single kernel call for all the folders on the way. A followed link is turned back into a
 * Windows path and walked afresh. The reverse direction starts from a host path or an open handle
 * and finds the drive whose root lies above it.
 */
#include "platform/win32/emulated/emulated_file_internals.hpp"

#include "core/shared/unicode.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

namespace quillfern::platform::win32::emulated {

using namespace files_detail;
namespace attr = core::filesystem::file_attribute;
namespace tag = core::filesystem::reparse_tag;

namespace files_detail {

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and an empty string gives no names. "."
// and ".." are returned like other names; the caller must deal with them.
std::vector<std::string> split_host(std::string_view relative) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= relative.size() && !relative.empty()) {
        std::size_t next = relative.find('/', pos);
        if (next == std::string_view::npos) next = relative.size();
        if (next > pos) out.emplace_back(relative.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

// Works on the text alone and does not look at the host, so ".." removes the name before it even
// if that name is a link. The checks at the end see the names in the form in which they will be
// looked up.
IoResult<Target> parse_target(const WindowsPath& path) {
    auto prefix = path.prefix();
    if (!prefix) return fail(code::path_not_found);
    Target target;
    switch (prefix->kind) {
        case fs::PrefixKind::Disk:
        case fs::PrefixKind::VerbatimDisk: target.letter = *path.drive_letter(); break;
        case fs::PrefixKind::DeviceNs:
            // A device path is taken as a drive when it is exactly a letter and a colon: "\\.\c:"
            // gives the letter 'C', while a longer device name fails as not found.
            if (prefix->first.size() == 2 && prefix->first[1] == ':' && std::isalpha(static_cast<unsigned char>(prefix->first[0]))) {
                target.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(prefix->first[0])));
                break;
            }
            return fail(code::path_not_found);
        case fs::PrefixKind::Unc:
        case fs::PrefixKind::VerbatimUnc: return fail(code::bad_netpath);
        case fs::PrefixKind::Verbatim: return fail(code::path_not_found);
    }
    bool verbatim = prefix->is_verbatim();
    for (const auto& c : path.components()) {
        switch (c.kind) {
            case fs::ComponentKind::Normal: target.names.emplace_back(c.text); break;
            case fs::ComponentKind::ParentDir:
                // Verbatim paths are taken literally, so a dot name in one is refused rather than
                // resolved. This is why link_destination removes such names before it builds a
                // verbatim path.
                if (verbatim) return fail(code::invalid_name);
                // At the root there is nothing to remove and ".." has no effect: "C:\a\..\..\b"
                // leaves just "b".
                if (!target.names.empty()) target.names.pop_back();
                break;
            case fs::ComponentKind::CurDir:
                if (verbatim) return fail(code::invalid_name);
                break;
            default: break;
        }
    }
    if (!verbatim) {
        for (std::size_t i = 0; i < target.names.size(); ++i) {
            std::string& name = target.names[i];
            // The last name loses all its trailing dots and spaces, so "a. ." becomes "a". A name
            // in the middle, or one followed by a separator, loses a single dot: "a.\" becomes
            // "a", but "a..\" keeps both dots. The text cannot be empty here, because a prefix was
            // found in it.
            bool last = i + 1 == target.names.size() && !fs::is_path_separator(path.text().back());
            if (last) {
                while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
            } else if (name.size() > 1 && name.back() == '.' && name[name.size() - 2] != '.') {
                name.pop_back();
            }
        }
        // Trimming can leave nothing of a last name made up of dots and spaces. Such a name is
        // dropped, so that the path means the folder before it.
        std::erase_if(target.names, [](const std::string& n) { return n.empty(); });
    }
    for (const auto& name : target.names) {
        // The limit counts UTF-16 units, not the bytes of the host name, so a character outside
        // the basic plane counts as two. It is applied after trimming, so trailing dots that were
        // removed do not count.
        if (core::shared::unicode::utf16_length(name) > 255) return fail(code::filename_exced_range);
        if (!is_valid_windows_name(name)) return fail(code::invalid_name);
    }
    return target;
}

// For "a/b/c" this checks "a" and "a/b", then opens "a/b" in one call. An empty result is not an
// error: it tells locate to walk name by name, which also works out the proper error code.
// `root_stat` must hold the facts of `root`, since the first name is checked against them.
std::optional<PlainAncestors> open_plain_ancestors(NameIndex& names, int root, const HostStat& root_stat,
                                                   std::span<const std::string> path) {
    if (path.size() < 2) return std::nullopt;
    // Each folder's name must be the one its parent's kept listing shows (no case collision
    // hides it), and each folder a plain directory on the root's device.
    std::string relative;
    HostStat parent = root_stat;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (!names.shows_as_itself(parent, path[i])) return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += path[i];
        if (relative.size() > longest_call_path) return std::nullopt;  // past one call: name by name
        auto st = host_stat(root, relative, false);
        // The device alone does not show every mount: a folder bound from the same file system has
        // the same device number. That is why the mount root flag is tested as well.
        if (!st || !st->is_dir() || st->mount_root || st->dev != parent.dev) return std::nullopt;
        parent = *st;
    }
    // The kernel resolves the whole way at once and refuses any link or mount crossing met on
    // it, so what the names were checked against is what is opened (or nothing is).
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    UniqueFd fd = open_beneath(root, relative, how);
    if (!fd.valid()) return std::nullopt;
    auto opened = host_stat(fd.get(), "", false);
    // The resolve flags refuse links and mounts, but not an ordinary folder put in place of the
    // checked one. Comparing with the last folder checked catches that.
    if (!opened || opened->dev != parent.dev || opened->ino != parent.ino) return std::nullopt;
    return PlainAncestors{std::move(fd), *opened};
}

// Finds where an open handle's file or folder lies now, which may differ from the path it was
// opened by. With `with_folder`, the folder holding it is opened too; failing to open that folder
// does not fail the call, so the caller must check `folder` before using it.
std::optional<HeldPlace> held_place(const EmulatedHandle& handle, const HostStat& st, bool with_folder) {
    // With no links left the file has been deleted, and no path leads to it.
    if (st.nlink == 0) return std::nullopt;
    const auto same = [&st](const std::optional<HostStat>& other) { return other && other->dev == st.dev && other->ino == st.ino; };
    HeldPlace place;
    if (st.is_dir()) {
        auto host = descriptor_path(handle.fd.get(), nullptr, handle.opened_host);
        if (!host) return std::nullopt;
        place.host = std::move(*host);
        // A directory descriptor can reach its own parent through "..", so no path is resolved
        // again. "/" has no folder above it, and `folder` stays unset.
        if (with_folder && place.host != "/") place.folder.reset(::openat(handle.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return place;
    }
    // The kept folder and name count only while that name still leads to the same device and
    // inode. After a rename, or after another file took the name, the search goes on below.
    if (handle.kept_folder.valid() && same(host_stat(handle.kept_folder.get(), handle.kept_name, false))) {
        auto folder = descriptor_path(handle.kept_folder.get(), nullptr, opened_folder_host(handle));
        if (!folder) return std::nullopt;
        // A folder of "/" is replaced by an empty string so that the join gives "/name" and not
        // "//name".
        place.host = (*folder == "/" ? std::string() : *folder) + "/" + handle.kept_name;
        // The place gets a descriptor of its own, so it and the handle can be closed in either
        // order.
        if (with_folder) place.folder.reset(::fcntl(handle.kept_folder.get(), F_DUPFD_CLOEXEC, 0));
        return place;
    }
    // Renamed or moved by someone else since it was opened (or opened with no folder kept):
    // where the kernel reports it, else (a path longer than it reports) under its new name in
    // the kept folder.
    auto host = descriptor_path(handle.fd.get());
    // errno is still the one left by descriptor_path, so no other call may come between that call
    // and this test.
    if (!host && errno == ENAMETOOLONG && handle.kept_folder.valid()) {
        auto name = name_held(handle.kept_folder.get(), st);
        auto folder = name ? descriptor_path(handle.kept_folder.get(), nullptr, opened_folder_host(handle)) : std::nullopt;
        if (!folder) return std::nullopt;
        place.host = (*folder == "/" ? std::string() : *folder) + "/" + *name;
        if (with_folder) place.folder.reset(::fcntl(handle.kept_folder.get(), F_DUPFD_CLOEXEC, 0));
        return place;
    }
    if (!host) return std::nullopt;
    place.host = std::move(*host);
    if (!with_folder) return place;
    const auto slash = place.host.rfind('/');
    // For "/name" the last slash is at 0 and the part before it is empty, so "/" is opened
    // instead. The folder is reopened by path and may have changed since; locate_handle therefore
    // checks that the name in it is still the handle's file.
    place.folder.reset(::open(slash == 0 ? "/" : place.host.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return place;
}

// The link is followed to its end, so one whose target is missing or cannot be examined counts as
// not leading to a directory.
bool link_leads_to_directory(int dirfd, const std::string& name) {
    auto target = host_stat(dirfd, name, true);
    return target && target->is_dir();
}

}  // namespace files_detail

// The preferred drive wins whenever the path lies below its root, even if another root is closer.
// Otherwise the longest root is tried first: with roots "/srv" for C and "/srv/data" for D,
// "/srv/data/x" becomes "D:\x" and not "C:\data\x". Drives with roots of equal length keep their
// configured order. A path below none of the roots gives no result.
std::optional<WindowsPath> EmulatedFileSystem::windows_path_of_host(const std::string& host_path,
                                                                    std::optional<char> preferred) const {
    std::vector<const DriveConfig*> order;
    if (preferred)
        if (const DriveConfig* d = state_->drive(*preferred)) order.push_back(d);
    std::vector<const DriveConfig*> rest;
    for (const auto& d : state_->drives) rest.push_back(&d);
    std::stable_sort(rest.begin(), rest.end(), [](const DriveConfig* a, const DriveConfig* b) {
        return a->root.string().size() > b->root.string().size();
    });
    order.insert(order.end(), rest.begin(), rest.end());
    for (const DriveConfig* d : order) {
        auto relative = relative_to_root(host_path, *d);
        if (!relative) continue;
        std::string text = std::string(1, d->letter) + ":\\";
        for (char c : *relative) text.push_back(c == '/' ? '\\' : c);
        return WindowsPath(std::move(text));
    }
    return std::nullopt;
}

IoResult<WindowsPath> EmulatedFileSystem::absolute(const WindowsPath& path) {
    if (path.is_absolute()) return path;
    // The lock covers the read of the current directory. Absolute paths do not need it and have
    // returned already.
    std::lock_guard lock(cwd_mutex_);
    return fs::absolute_against(path, cwd_);
}

// Reads the link `name` in `dirfd` and gives the Windows path that the walk goes on with, `rest`
// being the names that followed the link. With D rooted at "/srv/data", a link in "/srv/data/a" to
// "../b" and a rest of "c" give "\\?\D:\b\c". The verbatim form matters: parse_target would
// otherwise trim dots and spaces from the ends of host names and look for a different entry.
IoResult<WindowsPath> EmulatedFileSystem::link_destination(int dirfd, const std::string& name, char drive_letter,
                                                          std::span<const std::string> rest) const {
    std::array<char, 4096> buffer{};
    ssize_t length = ::readlinkat(dirfd, name.c_str(), buffer.data(), buffer.size());
    // readlinkat cuts a long target short without an error, so a completely filled buffer is
    // treated as a failure.
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return fail(code::path_not_found);
    std::string text(buffer.data(), static_cast<std::size_t>(length));
    if (!text.starts_with('/')) {
        auto folder = descriptor_path(dirfd);
        if (!folder) return fail(code::path_not_found);
        // A relative target starts at the folder holding the link, wherever that folder lies now.
        text = *folder + "/" + text;
    }
    // The target as written, ".." and "." taken name by name as Windows takes a link's target.
    std::vector<std::string> names;
    for (auto& part : split_host(text)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(std::move(part));
    }
    std::string host;
    for (const auto& part : names) host += "/" + part;
    auto mapped = windows_path_of_host(host.empty() ? std::string("/") : host, drive_letter);
    if (!mapped) return fail(code::path_not_found);  // nothing outside the machine's drives is reachable
    std::string verbatim = "\\\\?\\" + mapped->text();
    for (const auto& part : rest) {
        // A drive root such as "\\?\D:\" already ends in a separator; a deeper path does not.
        if (!verbatim.ends_with('\\')) verbatim += '\\';
        verbatim += part;
    }
    return WindowsPath(std::move(verbatim));
}

// On success `directory` is the folder holding the last name, `name` its spelling on the host and
// `stat` its facts, so callers can act on the name within that folder without resolving the path
// again. For a drive root, `directory` is the root itself and `name` stays empty. If the last name
// is missing and `allow_missing` is set, `stat` stays empty. `hops` counts the links followed so
// far.
IoResult<EmulatedFileSystem::Located> EmulatedFileSystem::locate(const WindowsPath& absolute_path, bool allow_missing,
                                                                 LinkMode links, int hops) {
    auto target = parse_target(absolute_path);
    if (!target) return std::unexpected(target.error());
    const DriveConfig* drive = state_->drive(target->letter);
    if (!drive) return fail(code::path_not_found);
    Located located;
    located.drive = drive;
    const std::size_t count = target->names.size();
    // The folder holding the last name, when an open operation validated it already.
    std::string folder;
    if (count >= 2) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            if (i) folder += '/';
            folder += target->names[i];
        }
    }
    UniqueFd dir;
    HostStat dir_stat;  // the facts of `dir`, taken through it
    std::size_t first = 0;
    if (auto reopened = count >= 2 ? folders_.reopen(*drive, folder) : std::nullopt) {
        // The loop below then looks up just the last name, with the earlier ones already in
        // `host_relative`.
        first = count - 1;
        located.host_relative = folder;
        dir_stat = reopened->stat;
        dir = std::move(reopened->directory);
    } else {
        dir.reset(::open(drive->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // A root folder that cannot be opened is reported as a drive that is not ready, which
        // differs from a letter that is not configured at all.
        if (!dir.valid()) return fail(code::not_ready);
        auto root_stat = host_stat(dir.get(), "", false);
        if (!root_stat) return fail(code::not_ready);
        if (count == 0) {
            located.beneath_root = std::string();
            located.stat = root_stat;
            located.parent_dev = root_stat->dev;
            located.directory = std::move(dir);
            return located;
        }
        dir_stat = *root_stat;
        // The folders on the way in one step when none of them is a link or a mount point and each
        // name is shown as itself; otherwise name by name below.
        if (auto ancestors = open_plain_ancestors(state_->names, dir.get(), *root_stat, target->names)) {
            first = count - 1;
            located.host_relative = folder;
            dir_stat = ancestors->stat;
            dir = std::move(ancestors->directory);
            folders_.remember(*drive, folder, dir_stat);
        }
    }
    std::uint64_t dev = dir_stat.dev;
    bool crossed_mount = false;  // the step into `dir` crossed a mount point
    bool plain_way = true;       // no step from the drive root crossed a mount point
    for (std::size_t i = first; i < target->names.size(); ++i) {
        const std::string& wanted = target->names[i];
        bool last = i + 1 == target->names.size();
        // There are three outcomes: an error, no match, or the host's own spelling, which may
        // differ from `wanted`. From here on the host's spelling is used for host calls, and
        // `wanted` is kept only as `requested`.
        auto found = state_->names.lookup(dir.get(), dir_stat, wanted);
        if (!found) return fail_errno(found.error());
        std::optional<HostStat> st;
        if (*found) st = host_stat(dir.get(), **found, false);
        if (*found && !st) {  // gone since the directory was listed: look again
            found = state_->names.lookup(dir.get(), wanted, true);
            if (!found) return fail_errno(found.error());
            if (*found) st = host_stat(dir.get(), **found, false);
        }
        if (!st) {
            // The folder is still handed over, so the caller can create the entry in it. There is
            // no host spelling yet, so the name is taken as it was asked for.
            if (last && allow_missing) {
                located.requested = wanted;
                located.name = wanted;
                located.add_host_name(wanted);
                located.parent_dev = dev;
                located.holder_identity = KnownIdentities::Identity{dir_stat.dev, dir_stat.ino};
                located.directory = std::move(dir);
                return located;
            }
            // host_path relies on this difference: path_not_found makes it try again with a
            // shorter path, while other errors end its search.
            return fail(last ? code::file_not_found : code::path_not_found);
        }
        const bool crossing = st->is_link() || is_mount(*st, dev);
        // A link or mount point on the way has to be passed through, but as the last name it is
        // returned as itself unless the mode is FollowAll.
        const bool follow = crossing && (!last || links == LinkMode::FollowAll);
        // A volume mounted in a folder on the way is entered as Windows enters it; a link is not.
        if (follow && links == LinkMode::Refuse && st->is_link()) return fail(code::cant_access_file);
        if (follow && st->is_link()) {
            // What the link leads to, and the names below it, resolved again from its drive.
            if (hops >= max_link_hops) return fail(code::cant_resolve_filename);
            auto destination = link_destination(dir.get(), **found, drive->letter,
                                                std::span(target->names).subspan(i + 1));
            if (!destination) return std::unexpected(destination.error());
            // The result describes the destination, possibly on another drive; `through_link` is
            // what still tells the caller that a link was passed.
            auto reached = locate(*destination, allow_missing, links, hops + 1);
            if (reached) reached->through_link = true;
            return reached;
        }
        located.add_host_name(**found);
        if (last) {
            if (hops == 0 && plain_way && st->is_dir() && !crossing) {
                // A plain folder at the end of a plain way: the entries below it reopen it in one step.
                folders_.remember(*drive, located.host_relative, *st);
                located.beneath_root = located.host_relative;
            }
            located.requested = wanted;
            located.name = **found;
            located.stat = st;
            located.parent_dev = dev;
            located.entered_mount = follow;  // a mount point opened as the volume mounted there
            // This concerns the folder holding the entry, not the entry itself, whose own mount
            // state is told by `stat` and `parent_dev`.
            located.holder_plain = !crossed_mount;
            located.holder_identity = KnownIdentities::Identity{dir_stat.dev, dir_stat.ino};
            located.directory = std::move(dir);
            return located;
        }
        if (!st->is_dir()) return fail(code::path_not_found);
        // O_NOFOLLOW makes the open fail if the name has become a link since it was examined. As
        // it was a folder then, ENOTDIR and ELOOP below mean that it was replaced.
        UniqueFd next(::openat(dir.get(), (**found).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            int e = errno;
            if (e == ENOTDIR || e == ELOOP) return fail(code::cant_access_file);
            if (e == ENOENT) return fail(code::path_not_found);
            return fail_errno(e);
        }
        auto opened = host_stat(next.get(), "", false);
        if (!opened || opened->dev != st->dev || opened->ino != st->ino) return fail(code::cant_access_file);  // changed under us
        crossed_mount = is_mount(*st, dev);
        plain_way = plain_way && !crossed_mount;
        // `dev`, `dir_stat` and `dir` must move on together: the next name is looked up in this
        // folder, and a mount is recognised against this folder's device, not the drive root's.
        dev = opened->dev;
        dir_stat = *opened;
        dir = std::move(next);
    }
    return fail(code::path_not_found);  // not reached
}

namespace {
// The host path of what lies at `relative` (names joined by '/', "" for the root) below a drive's root.
std::string host_path_below(const DriveConfig& drive, std::string_view relative) {
    std::string host = drive.root.native();
    // A drive rooted at "/" already ends in a slash, and a second one is not added.
    if (!relative.empty()) {
        if (!host.ends_with('/')) host += '/';
        host += relative;
    }
    return host;
}
}  // namespace

std::string EmulatedFileSystem::Located::host_path() const { return host_path_below(*drive, host_relative); }

// The parent's facts are read afresh through `directory`, since the change itself may have altered
// them. If they cannot be read, nothing is recorded. The folder is `host_relative` without its
// last name: "a/b/c" gives "a/b", and "c" gives the drive root.
void EmulatedFileSystem::Located::journal_change(MachineState& machine, std::string_view entry_name, const HostStat& entry,
                                                 std::uint32_t reason) const {
    auto parent = host_stat(directory.get(), "", false);
    if (!parent) return;
    const auto slash = host_relative.rfind('/');
    const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(host_relative).substr(0, slash);
    record_change(machine, *drive, *parent, host_path_below(*drive, folder), entry_name, entry, reason);
}

bool EmulatedFileSystem::Located::system_owned(const MachineState& machine) const {
    // Without a drive there is no host path to test, so the first name alone decides: for "a/b/c"
    // that is "a".
    if (!drive) return !host_relative.empty() && is_system_owned_name(std::string_view(host_relative).substr(0, host_relative.find('/')));
    const std::string host = host_path();
    KnownIdentities known;
    known.holder = holder_identity;
    // At a drive root `directory` is the root itself and not the folder holding it. No holder
    // identity is set then, and the descriptor is not passed as one.
    if (holder_identity) known.holder_fd = directory.get();
    if (stat) {
        known.entry = KnownIdentities::Identity{stat->dev, stat->ino};
        known.entry_mount = stat->mount_id;
    }
    if (!in_system_folder(machine.drives, host, known, machine.mounts)) return false;
    if (machine.session.own_folders.empty()) return true;
    // A system folder bound inside one of the user's folders stays the system's there.
    return !machine.session.in_own_folder(first_mounted_name(machine.mounts, host, known.entry_mount).value_or(host));
}

// Gives the same kind of result as locate, but starts from the open file, so a file renamed since
// it was opened is found under its present name. A deleted file fails as not found, and one moved
// out of the drive's root as path not found.
IoResult<EmulatedFileSystem::Located> EmulatedFileSystem::locate_handle(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h || !h->fd.valid()) return fail(code::invalid_handle);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    auto place = held_place(*h, *st);
    if (!place) return fail(code::file_not_found);
    auto relative = relative_to_root(place->host, *h->drive);
    if (!relative) return fail(code::path_not_found);
    Located located;
    located.drive = h->drive;
    located.host_relative = std::move(*relative);
    if (located.host_relative.empty()) {
        located.directory.reset(::open(h->drive->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        located.stat = st;
        located.parent_dev = st->dev;
        return located;
    }
    if (!place->folder.valid()) return fail(code::file_not_found);
    located.directory = std::move(place->folder);
    located.name = located.host_relative.substr(located.host_relative.rfind('/') + 1);
    located.requested = located.name;
    auto here = host_stat(located.directory.get(), located.name, false);
    // The path, the folder and this check are taken at different moments, so the name must be
    // shown to lead to the handle's own file before callers act on it.
    if (!here || here->dev != st->dev || here->ino != st->ino) return fail(code::file_not_found);  // moved meanwhile
    auto parent_stat = host_stat(located.directory.get(), "", false);
    // If the folder cannot be examined, the entry's own device stands in, so that the two devices
    // do not appear to differ.
    located.parent_dev = parent_stat ? parent_stat->dev : st->dev;
    if (parent_stat) located.holder_identity = KnownIdentities::Identity{parent_stat->dev, parent_stat->ino};
    located.stat = here;
    return located;
}

// A link on the host is reported as a symbolic link, and a folder with another volume mounted on
// it as a mount point. Anything else fails, with a code that tells whether the file carries some
// other reparse tag.
IoResult<ReparseTarget> EmulatedFileSystem::reparse_target(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "reparse_target", handle.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    ReparseTarget target;
    if (st->is_link()) {
        std::array<char, 4096> buffer{};
        // The empty name reads the link that the descriptor itself refers to, so a later rename of
        // the link does not matter.
        ssize_t length = ::readlinkat(h->fd.get(), "", buffer.data(), buffer.size());
        if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return fail_errno(length < 0 ? errno : ENAMETOOLONG);
        std::string text(buffer.data(), static_cast<std::size_t>(length));
        target.tag = tag::symlink;
        if (text.starts_with("/")) {
            auto mapped = windows_path_of_host(text, h->drive->letter);
            if (!mapped) return fail(code::cant_resolve_filename);
            target.print_name = *mapped;
            target.substitute_name = WindowsPath("\\??\\" + mapped->text());
        } else {
            // A relative target keeps its dots and only changes separators, "../b" becoming
            // "..\b", because the reader resolves it from the link's folder.
            std::replace(text.begin(), text.end(), '/', '\\');
            target.relative = true;
            target.print_name = WindowsPath(text);
            target.substitute_name = WindowsPath(text);
        }
        return target;
    }
    // A drive's own root may well be a mount on the host, but it is the drive itself and so is not
    // reported as a mount point.
    if (!h->drive_root && is_mount(*st, h->parent_dev)) {
        char volume[64];
        std::snprintf(volume, sizeof volume, "\\??\\Volume{%08llx-0000-0000-0000-000000000000}\\",
                      static_cast<unsigned long long>(st->dev));
        target.tag = tag::mount_point;
        target.substitute_name = WindowsPath(std::string(volume));
        return target;
    }
    bool other_reparse_point = is_special(*st) || (st->is_regular() && state_->attributes.reparse_tag(*st));
    return fail(other_reparse_point ? code::reparse_tag_mismatch : code::not_a_reparse_point);
}

// Mount points on the way are entered, but links are refused everywhere and the last name may be
// neither a link nor a mount point. A drive root returns the descriptor that locate already
// opened.
IoResult<UniqueFd> EmulatedFileSystem::open_host_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    auto located = locate(*full, false, LinkMode::Refuse);
    if (!located) return std::unexpected(located.error());
    if (located->is_root()) return std::move(located->directory);
    const HostStat& st = *located->stat;
    if (st.is_link() || is_mount(st, located->parent_dev)) return fail(code::cant_access_file);
    if (!st.is_dir()) return fail(code::directory);
    UniqueFd fd(::openat(located->directory.get(), located->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno);
    return fd;
}

// Tries all the names first and drops one from the end for each path_not_found. For "C:\a\x\y\z"
// where just "a" exists, four and three names fail, two succeed with "x" as a missing last name,
// and "y" and "z" are appended.
IoResult<std::filesystem::path> EmulatedFileSystem::host_path(const WindowsPath& path) {
    if (auto code = faulted(*state_, "host_path", path)) return fail(*code);
    if (!path.is_absolute()) return fail(code::bad_pathname);
    auto target = parse_target(path);
    if (!target) return std::unexpected(target.error());
    if (!state_->drive(target->letter)) return fail(code::path_not_found);
    // The longest leading part whose folders exist resolves as the file system does; the names
    // below it are appended as written.
    for (std::size_t known = target->names.size();; --known) {
        WindowsPath leading(std::string(1, target->letter) + ":\\");
        for (std::size_t i = 0; i < known; ++i) leading = leading.join(WindowsPath(target->names[i]));
        auto located = locate(leading, true, LinkMode::Refuse);
        if (!located) {
            // Stopping at zero names also keeps `known`, which is unsigned, from wrapping round.
            // Errors such as a link on the way are returned at once, since a shorter path would
            // hide them.
            if (located.error().windows_code != code::path_not_found || known == 0) return std::unexpected(located.error());
            continue;
        }
        // Names still to be appended need a folder above them. For "C:\f\b" where "f" is a file,
        // the shorter path "C:\f" is found, and this check keeps "b" from being placed below a
        // file.
        if (known < target->names.size() && located->exists()) {
            const HostStat& st = *located->stat;
            if (st.is_link()) return fail(code::cant_access_file);
            if (!st.is_dir()) return fail(code::path_not_found);
        }
        std::filesystem::path host = located->host_path();
        for (std::size_t i = known; i < target->names.size(); ++i) host /= target->names[i];
        return host;
    }
}

}  // namespace quillfern::platform::win32::emulated
