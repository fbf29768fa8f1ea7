#include "platform/win32/emulated/host_io.hpp"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <climits>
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

// statx of one call's path.
std::optional<HostStat> statx_of(int dirfd, const std::string& name, bool follow, int* error) {
    struct statx sx {};
    int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (name.empty() ? AT_EMPTY_PATH : 0);
    unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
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

}  // namespace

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
    // A folder last known at a place longer than /proc/self/fd reports is looked for there first:
    // the kernel would only refuse to tell its path. (Reached by a path, it has a name.)
    if (likely.size() > longest_call_path) {
        auto st = statx_of(fd, "", false, nullptr);
        if (st && st->is_dir() && leads_to(likely, *st)) {
            if (taken) *taken = st;
            return std::string(likely);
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
        text = deep_folder_path(fd, *st);
        // Removed while its path was put together: the names found may be of its old place.
        auto after = statx_of(fd, "", false, nullptr);
        if (!text || !after || after->nlink == 0) return std::nullopt;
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
