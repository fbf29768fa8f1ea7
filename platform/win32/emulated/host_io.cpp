#include "platform/win32/emulated/host_io.hpp"

#include <dirent.h>
#include <linux/openat2.h>
#include <poll.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillfern::platform::win32::emulated {

namespace {

HostTime host_time(const struct statx_timestamp& t) { return HostTime{t.tv_sec, t.tv_nsec}; }

static_assert(longest_call_path == PATH_MAX - 1);

// A path cut at names into parts the kernel takes one call each: every part but the first is
// relative (the way goes on from the folder the part before reached). None when a single name
// is longer than a call takes.
std::optional<std::vector<std::string>> call_sized_parts(std::string_view path) {
    std::vector<std::string> parts;
    while (path.size() > longest_call_path) {
        const auto cut = path.rfind('/', longest_call_path);
        if (cut == std::string_view::npos || cut == 0) return std::nullopt;
        parts.emplace_back(path.substr(0, cut));
        path.remove_prefix(cut + 1);
        while (path.starts_with('/')) path.remove_prefix(1);
    }
    parts.emplace_back(path);
    return parts;
}

// The folder at the end of every part but the last, each opened from the one before by `open`
// (the first from `dirfd`). Sets errno on failure.
template <typename Open>
std::optional<UniqueFd> folder_before_last(int dirfd, const std::vector<std::string>& parts, Open open) {
    UniqueFd folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(open(folder.valid() ? folder.get() : dirfd, parts[i]));
        if (!next.valid()) return std::nullopt;
        folder = std::move(next);
    }
    return folder;
}

constexpr std::size_t mount_id_offset = 144;

// statx of one call's path.
std::optional<HostStat> statx_of(int dirfd, const std::string& name, bool follow, int* error) {
    struct statx sx {};
    int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (name.empty() ? AT_EMPTY_PATH : 0);
    unsigned mask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;
    if (::statx(dirfd, name.c_str(), flags, mask, &sx) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    HostStat st;
    st.mode = sx.stx_mode;
    st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.ino = sx.stx_ino;
    st.size = sx.stx_size;
    st.blocks = sx.stx_blocks;
    st.nlink = sx.stx_nlink;
    st.uid = sx.stx_uid;
    st.atime = host_time(sx.stx_atime);
    st.mtime = host_time(sx.stx_mtime);
    st.ctime = host_time(sx.stx_ctime);
    if (sx.stx_mask & STATX_BTIME) st.btime = host_time(sx.stx_btime);
    if (sx.stx_mask & STATX_MNT_ID) {
        // stx_mnt_id, right after the device numbers: not every declaration of the struct names it.
        static_assert(sizeof(struct statx) >= mount_id_offset + sizeof(std::uint64_t));
        std::uint64_t mount = 0;
        std::memcpy(&mount, reinterpret_cast<const char*>(&sx) + mount_id_offset, sizeof mount);
        st.mount_id = mount;
    }
#ifdef STATX_ATTR_MOUNT_ROOT
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) st.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return st;
}

// What /proc/self/fd reports for a descriptor; errno on failure (ENAMETOOLONG past a page).
std::optional<std::string> proc_fd_text(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) >= buffer.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool same_entry(const HostStat& a, const HostStat& b) { return a.dev == b.dev && a.ino == b.ino; }

// Beyond the longest path Windows takes (32,767 UTF-16 units, three bytes each at most).
constexpr std::size_t longest_kept_path = 128 * 1024;

// The path of a folder deeper than /proc/self/fd reports: up through its ".." folders, naming
// each by identity in the one above, to the first whose path /proc/self/fd reports.
std::optional<std::string> deep_folder_path(int fd, const HostStat& folder) {
    std::vector<std::string> names;  // from the folder up
    std::size_t length = 0;
    UniqueFd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return std::nullopt;
    HostStat current_stat = folder;
    std::string above;
    for (;;) {
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) return std::nullopt;
        auto parent_stat = statx_of(parent.get(), "", false, nullptr);
        if (!parent_stat || same_entry(*parent_stat, current_stat)) return std::nullopt;  // the root reports itself
        auto name = name_held(parent.get(), current_stat);
        if (!name) return std::nullopt;  // moved meanwhile
        length += name->size() + 1;
        if (length > longest_kept_path) return std::nullopt;
        names.push_back(std::move(*name));
        current = std::move(parent);
        current_stat = *parent_stat;
        if (auto text = proc_fd_text(current.get())) {
            if (!text->starts_with('/')) return std::nullopt;
            above = *text == "/" ? std::string() : std::move(*text);
            break;
        }
        if (errno != ENAMETOOLONG) return std::nullopt;
    }
    std::string path = std::move(above);
    path.reserve(path.size() + length);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path += '/';
        path += *name;
    }
    return path;
}

// Whether the host path `likely` leads to the folder `folder` now: walked from the host's root
// name by name by the kernel, no link followed and, past the first part a call takes, no mount
// point crossed (a mount deeper down could show the folder at a place it does not lie), reaching
// that very folder (device and inode).
bool leads_to(std::string_view likely, const HostStat& folder) {
    if (!likely.starts_with('/') || likely.size() > longest_kept_path) return false;
    auto parts = call_sized_parts(likely.substr(1));
    if (!parts) return false;
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (const auto& part : *parts) {
        if (!at.valid()) return false;
        at = UniqueFd(static_cast<int>(::syscall(SYS_openat2, at.get(), part.c_str(), &how, sizeof how)));
        how.resolve |= RESOLVE_NO_XDEV;
    }
    if (!at.valid()) return false;
    auto reached = statx_of(at.get(), "", false, nullptr);
    return reached && same_entry(*reached, folder);
}

// Whether renames on the file system holding `fd` all reach this host's watches: a local file
// system (a network or cluster file system, or one served by a user process, is renamed in behind
// the kernel's back).
bool renames_are_seen(int fd) {
    // Not every host header names these.
    constexpr unsigned long jfs_magic = 0x3153464a, ntfs3_magic = 0x7366746e, zfs_magic = 0x2fc12fc1, bcachefs_magic = 0xca451a4e;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case jfs_magic:
    case REISERFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case ntfs3_magic:
    case zfs_magic:
    case bcachefs_magic:
    case SQUASHFS_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case UDF_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// The places of deep folders found before, each kept while nothing could have moved it and an
// operation is open (ValidatedFolders): the watches they take come out of a budget every program
// of the user shares, and go when the last operation ends. A place is kept with a watch on the
// folder and on every folder above it up to the host's root (that very folder, by identity), each
// folder's name in the one above checked after its watch was set, each on a local file system; a
// folder moved or renamed (and so everything below it), removed, or replaced by a rename over it
// tells through its watch, and drops its place and the places below it. A change of the mounts
// drops every place. Every event is read before a place is given, so a place is given only while
// no event says it changed since it was checked. The places kept form a tree from the host's root:
// each holds its own name and the folder above it, never a whole path, so what a place takes does
// not grow with its depth (a name is 255 bytes at most, so the number of places bounds their
// memory); a path is put together from the names when it is given, going up only as far as the way
// last given (a walk asks about a folder, then its child or its parent). What the host cannot
// watch (no more watches, no mount identity) and what would pass the limit is not kept: the places
// kept stay, and a folder below them is checked from the deepest of them.
class KnownPlaces {
public:
    static KnownPlaces& instance() {
        static KnownPlaces places;
        return places;
    }

    // The kept place of the folder `st` describes (taken through its descriptor), reached through
    // the same mount.
    std::optional<std::string> find(const HostStat& st) {
        if (!st.mount_id) return std::nullopt;
        std::lock_guard lock(mutex_);
        read_events();
        auto found = places_.find(Key{st.dev, st.ino});
        if (found == places_.end() || found->second.mount != *st.mount_id) return std::nullopt;
        auto path = path_of(found);
        if (!path) return std::nullopt;
        return std::string(*path);
    }

    // Whether the folder open at `fd` (`st` taken through it) is at `path` now: from the folder up
    // to the first folder whose place is kept, or the host's root, each folder is found by identity
    // under its name in the folder above it (the one its ".." leads to), no link on the way and,
    // past the first part a call takes, no mount point crossed; and nothing kept changed while that
    // was done. A call so costs the folders below the places kept, not the whole depth. The place
    // is kept, with the places of the folders above it, each watched before its name is checked,
    // when they fit within the limit; past it, the topmost of them that fit are kept (so the places
    // kept always form the way down from the host's root) and the places kept stay.
    bool learn(int fd, const HostStat& st, const std::string& path) {
        if (!st.mount_id || !st.is_dir() || !path.starts_with('/') || path.size() > longest_kept_path) return false;
        std::lock_guard lock(mutex_);
        if (holders_ == 0 || !ready()) return false;
        read_events();
        const auto host_root = statx_of(AT_FDCWD, "/", false, nullptr);
        if (!host_root || !host_root->mount_id) return false;
        // The folders of the way are one per name of the path and the host's root at most: when
        // all of them fit, they are watched on the one way up.
        const auto folders = static_cast<std::size_t>(std::ranges::count(path, '/')) + 1;
        if (places_.size() + folders <= places_limit_) return keep(fd, st, path, *host_root, 0);
        std::size_t way = 0;  // the folders of the way below the first place kept
        const std::uint64_t epoch = epoch_;
        if (!climb(fd, st, path, *host_root, nullptr, &way)) return false;
        read_events();
        if (epoch_ != epoch) return false;  // something changed meanwhile: perhaps a folder of the way
        const std::size_t room = places_limit_ - std::min(places_limit_, places_.size());
        if (room > 0) keep(fd, st, path, *host_root, way - std::min(way, room));
        return true;
    }

    // An operation begins: places are kept until the last one ends.
    void hold() {
        std::lock_guard lock(mutex_);
        ++holders_;
    }

    // An operation ends: the last one lets every place and its watches go.
    void release() {
        std::lock_guard lock(mutex_);
        if (holders_ > 0 && --holders_ == 0) forget_all();
    }

private:
    struct Key {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return std::hash<std::uint64_t>{}(key.ino * 0x9E3779B97F4A7C15ull ^ key.dev); }
    };
    struct Place {
        std::uint64_t mount = 0;
        std::string name;  // in the folder above; empty for the host's root
        int watch = -1;
        std::optional<Key> parent;  // the folder above, whose place this one's is found from; none for the root
        std::size_t depth = 0;  // the folders above it
    };
    using Places = std::unordered_map<Key, Place, KeyHash>;

    // A folder of the way up, watched.
    struct Step {
        Key key;
        Place place;
    };

    // A folder of the way last given, and where its path ends in `way_path_`.
    struct WayFolder {
        Key key;
        std::size_t end = 0;
    };

    // The path of a kept place, put together from the names of the places above it up to the
    // first on the way last given (or the host's root), which then leads to this place. Valid until
    // the next call; none when a folder above it is not kept, which the tree of places never has.
    std::optional<std::string_view> path_of(Places::const_iterator place) {
        std::vector<Places::const_iterator> below;  // from the place up, off the way last given
        for (auto at = place;;) {
            const std::size_t depth = at->second.depth;
            if (depth < way_.size() && way_[depth].key == at->first) {
                cut_way(depth + 1);
                break;
            }
            below.push_back(at);
            if (!at->second.parent) {
                cut_way(0);
                break;
            }
            at = places_.find(*at->second.parent);
            if (at == places_.end()) return std::nullopt;
        }
        for (auto at = below.rbegin(); at != below.rend(); ++at) {
            if ((*at)->second.parent) {
                way_path_ += '/';
                way_path_ += (*at)->second.name;
            }
            way_.push_back(WayFolder{(*at)->first, way_path_.size()});
        }
        const std::size_t end = way_.back().end;
        return end == 0 ? std::string_view("/") : std::string_view(way_path_).substr(0, end);
    }

    // Keeps the first `folders` folders of the way last given.
    void cut_way(std::size_t folders) {
        if (folders >= way_.size()) return;
        way_.resize(folders);
        way_path_.resize(way_.empty() ? 0 : way_.back().end);
    }

    // The way up from the folder open at `fd` (`st` taken through it), named `path`, to the first
    // folder whose place is kept at the matching place or to the host's root (`host_root`), each
    // folder's name checked in the one above; the folders from the `watched_from`-th up (0 the
    // folder itself) watched first, each on a local file system, and given in `steps` (none
    // watched without it); `way`, when given, counts the folders of the way below the kept one.
    // The kept folder the way ended at (none at the host's root) when the way holds; else nothing,
    // and no watch is left set.
    std::optional<std::optional<Key>> climb(int fd, const HostStat& st, std::string_view path, const HostStat& host_root,
                                             std::vector<Step>* steps, std::size_t* way, std::size_t watched_from = 0) {
        const auto give_up = [&]() -> std::optional<std::optional<Key>> {
            if (steps) drop_watches(*steps);
            return std::nullopt;
        };
        UniqueFd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        HostStat current_stat = st;
        std::string_view current_path = path;
        for (std::size_t level = 0;; ++level) {
            if (!current.valid() || !current_stat.mount_id) return give_up();
            if (way) ++*way;
            const auto slash = current_path.rfind('/');
            const std::string name(current_path == "/" ? std::string_view() : current_path.substr(slash + 1));
            if (steps && level >= watched_from) {
                if ((steps->empty() || *current_stat.mount_id != steps->back().place.mount) && !renames_are_seen(current.get())) return give_up();
                const std::string proc = "/proc/self/fd/" + std::to_string(current.get());
                const int watch = ::inotify_add_watch(notify_.get(), proc.c_str(), watched_events);
                if (watch < 0) return give_up();
                steps->push_back({Key{current_stat.dev, current_stat.ino}, Place{*current_stat.mount_id, name, watch, std::nullopt, 0}});
            }
            // The way up ends at the host's root folder itself: a folder that only bears the names
            // of the way (the way moved below another folder whose names repeat it) is not it.
            if (current_path == "/") {
                if (!same_entry(current_stat, host_root) || current_stat.mount_id != host_root.mount_id) return give_up();
                return std::optional<Key>();
            }
            UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!parent.valid()) return give_up();
            auto parent_stat = statx_of(parent.get(), "", false, nullptr);
            if (!parent_stat || same_entry(*parent_stat, current_stat)) return give_up();  // the root of this process, not the host's
            if (parent_stat->mount_id != current_stat.mount_id && current_path.size() > longest_call_path) return give_up();
            const std::string_view parent_path = slash == 0 ? std::string_view("/") : current_path.substr(0, slash);
            auto named = statx_of(parent.get(), name, false, nullptr);
            if (name.empty() || !named || !same_entry(*named, current_stat)) return give_up();
            if (auto kept = places_.find(Key{parent_stat->dev, parent_stat->ino});
                kept != places_.end() && kept->second.mount == parent_stat->mount_id && path_of(kept) == parent_path)
                return std::optional<Key>(kept->first);
            current = std::move(parent);
            current_stat = *parent_stat;
            current_path = parent_path;
        }
    }

    // Keeps the places of the folders of the way up from the folder open at `fd` from the
    // `watched_from`-th up (climb). Whether they were kept.
    bool keep(int fd, const HostStat& st, const std::string& path, const HostStat& host_root, std::size_t watched_from) {
        const std::uint64_t epoch = epoch_;
        std::vector<Step> steps;
        const auto anchor = climb(fd, st, path, host_root, &steps, nullptr, watched_from);
        if (!anchor) return false;
        read_events();
        // Something changed meanwhile (perhaps a folder of the way), or a folder is kept at another
        // place (reached through another mount): that place and the places below it go, and this
        // one is found again at the next call.
        bool known_elsewhere = false;
        for (const auto& step : steps) {
            if (places_.contains(step.key)) {
                forget_below(step.key);
                known_elsewhere = true;
            }
        }
        const auto above = *anchor ? places_.find(**anchor) : places_.end();
        if (epoch_ != epoch || known_elsewhere || (*anchor && above == places_.end())) {
            drop_watches(steps);
            return false;
        }
        std::size_t depth = *anchor ? above->second.depth + steps.size() : steps.size() - 1;
        for (std::size_t i = 0; i < steps.size(); ++i, --depth) {
            auto& step = steps[i];
            step.place.parent = i + 1 < steps.size() ? std::optional<Key>(steps[i + 1].key) : *anchor;
            step.place.depth = depth;
            if (step.place.parent) children_[*step.place.parent].insert(step.key);
            watches_[step.place.watch] = step.key;
            places_.emplace(step.key, std::move(step.place));
        }
        return true;
    }

    // Removes the watches of `steps` that no place holds.
    void drop_watches(const std::vector<Step>& steps) {
        for (const auto& step : steps)
            if (!watches_.contains(step.place.watch)) ::inotify_rm_watch(notify_.get(), step.place.watch);
    }

    static constexpr std::uint32_t watched_events = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR;
    // Watches are shared by every program of the user: an eighth of the user's allowance at most
    // is held (at least 4,096 and at most 65,536), and only while an operation is open.
    static std::size_t watch_budget() {
        std::size_t allowed = 0;
        if (auto text = read_host_file("/proc/sys/fs/inotify/max_user_watches"))
            std::from_chars(text->data(), text->data() + text->size(), allowed);
        return std::clamp<std::size_t>(allowed / 8, 4'096, 65'536);
    }

    // The watch and the mount table's change signal, opened once (again after `forget_all`).
    bool ready() {
        if (!notify_.valid()) notify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!mounts_.valid()) mounts_ = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        return notify_.valid() && mounts_.valid();
    }

    // Reads what happened since the last read: a change of the mounts drops every place, an event
    // on a folder its place and the places below it; an event of a watch no place holds yet (one
    // being set) counts as a change.
    void read_events() {
        if (!notify_.valid() || !mounts_.valid()) return forget_all();
        std::array<pollfd, 2> polled{pollfd{notify_.get(), POLLIN, 0}, pollfd{mounts_.get(), POLLPRI, 0}};
        if (::poll(polled.data(), polled.size(), 0) < 0) return forget_all();
        if (polled[1].revents & (POLLPRI | POLLERR)) return forget_all();
        if (!(polled[0].revents & POLLIN)) return;
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t read = ::read(notify_.get(), buffer, sizeof buffer);
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) return;
            for (ssize_t offset = 0; offset < read;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) return forget_all();
                ++epoch_;
                if (auto watched = watches_.find(event->wd); watched != watches_.end()) forget_below(watched->second);
            }
        }
    }

    // Drops the place of `folder` and every place below it.
    void forget_below(Key folder) {
        std::vector<Key> below{folder};
        for (std::size_t i = 0; i < below.size(); ++i) {
            if (auto children = children_.find(below[i]); children != children_.end())
                below.insert(below.end(), children->second.begin(), children->second.end());
        }
        for (auto key = below.rbegin(); key != below.rend(); ++key)
            if (auto place = places_.find(*key); place != places_.end()) forget(place);
    }

    void forget(Places::iterator place) {
        watches_.erase(place->second.watch);
        ::inotify_rm_watch(notify_.get(), place->second.watch);
        if (place->second.depth < way_.size() && way_[place->second.depth].key == place->first) cut_way(place->second.depth);
        if (place->second.parent) {
            if (auto siblings = children_.find(*place->second.parent); siblings != children_.end()) {
                siblings->second.erase(place->first);
                if (siblings->second.empty()) children_.erase(siblings);
            }
        }
        children_.erase(place->first);
        places_.erase(place);
    }

    void forget_all() {
        ++epoch_;
        places_.clear();
        watches_.clear();
        children_.clear();
        way_.clear();
        way_path_.clear();
        notify_.reset();  // every watch goes with it
        mounts_.reset();
    }

    std::mutex mutex_;
    UniqueFd notify_;
    UniqueFd mounts_;
    Places places_;
    std::unordered_map<int, Key> watches_;
    std::unordered_map<Key, std::unordered_set<Key, KeyHash>, KeyHash> children_;
    std::vector<WayFolder> way_;  // the way down to the place last given, from the host's root
    std::string way_path_;  // its path, less the host's root ("" for it)
    std::uint64_t epoch_ = 0;
    std::size_t holders_ = 0;  // the operations open
    const std::size_t places_limit_ = watch_budget();
};

}  // namespace

void hold_known_places() { KnownPlaces::instance().hold(); }

void release_known_places() { KnownPlaces::instance().release(); }

std::optional<std::string> name_held(int parent, const HostStat& child) {
    // First among the names listed with its inode number, then (an entry that is the root of a
    // mount is listed with the number of the folder it covers) among the folders.
    UniqueFd stream(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!stream.valid()) return std::nullopt;
    std::vector<std::string> folders;
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const long read = ::syscall(SYS_getdents64, stream.get(), buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        for (long offset = 0; offset < read;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (entry->d_ino == child.ino) {
                if (auto st = statx_of(parent, std::string(name), false, nullptr); st && same_entry(*st, child))
                    return std::string(name);
            } else if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
                folders.emplace_back(name);
            }
        }
    }
    for (const auto& name : folders)
        if (auto st = statx_of(parent, name, false, nullptr); st && same_entry(*st, child)) return name;
    return std::nullopt;
}

bool is_deep_host_path(std::string_view path) {
    return path.size() > longest_call_path || std::ranges::count(path, '/') > static_cast<std::ptrdiff_t>(deep_path_names);
}

std::optional<HostStat> host_stat(int dirfd, std::string_view name, bool follow, int* error) {
    if (name.size() <= longest_call_path) return statx_of(dirfd, std::string(name), follow, error);
    auto parts = call_sized_parts(name);
    if (!parts) {
        if (error) *error = ENAMETOOLONG;
        return std::nullopt;
    }
    auto folder = folder_before_last(dirfd, *parts, [](int from, const std::string& part) {
        return ::openat(from, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    });
    if (!folder) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return statx_of(folder->get(), parts->back(), follow, error);
}

UniqueFd open_beneath(int dirfd, std::string_view relative, const struct open_how& how) {
    const auto call = [](int from, const std::string& path, const open_how& rules) {
        return static_cast<int>(::syscall(SYS_openat2, from, path.c_str(), &rules, sizeof rules));
    };
    if (relative.size() <= longest_call_path) return UniqueFd(call(dirfd, std::string(relative), how));
    auto parts = call_sized_parts(relative);
    if (!parts || parts->front().starts_with('/')) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    open_how folders{};
    folders.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    folders.resolve = how.resolve;
    auto folder = folder_before_last(dirfd, *parts, [&](int from, const std::string& part) { return call(from, part, folders); });
    if (!folder) return UniqueFd();
    return UniqueFd(call(folder->get(), parts->back(), how));
}

std::optional<std::string> descriptor_path(int fd, std::optional<HostStat>* taken, std::string_view likely) {
    // A folder last known at a deep place is looked for there first: past a page the kernel would
    // only refuse to tell its path, and below many names it puts it together name by name at every
    // call. (Reached by a path, it has a name.) Its place found before is given while nothing says
    // it changed since (KnownPlaces); else it is checked from its parent's, or walked, and kept.
    if (is_deep_host_path(likely)) {
        auto st = statx_of(fd, "", false, nullptr);
        if (st && st->is_dir() && st->nlink != 0) {
            if (auto known = KnownPlaces::instance().find(*st)) {
                if (taken) *taken = st;
                return known;
            }
            std::string place(likely);
            if (KnownPlaces::instance().learn(fd, *st, place) || leads_to(likely, *st)) {
                if (taken) *taken = st;
                return place;
            }
        }
    }
    auto text = proc_fd_text(fd);
    const int text_error = errno;
    // The entry's facts are taken after its path was read: an entry that has a name now had it
    // when its path was read (a removed entry never gets a name again), so the text is its path
    // and not the kernel's note of its removal.
    auto st = statx_of(fd, "", false, nullptr);
    if (taken) *taken = st;
    if (!st) return std::nullopt;
    if (st->nlink == 0) {
        errno = ENOENT;
        return std::nullopt;
    }
    if (!text) {
        if (text_error != ENAMETOOLONG || !st->is_dir()) {
            errno = text_error;
            return std::nullopt;
        }
        if (auto known = KnownPlaces::instance().find(*st)) return known;
        text = deep_folder_path(fd, *st);
        // Removed while its path was put together: the names found may be of its old place.
        auto after = statx_of(fd, "", false, nullptr);
        if (!text || !after || after->nlink == 0) return std::nullopt;
        KnownPlaces::instance().learn(fd, *after, *text);
    } else if (!text->starts_with('/')) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> read_host_file(const std::filesystem::path& path, int* error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (error) *error = errno;
        return std::nullopt;
    }
    std::string out;
    std::array<char, 65536> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace quillfern::platform::win32::emulated
