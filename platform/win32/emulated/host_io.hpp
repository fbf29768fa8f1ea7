#pragma once
// Small POSIX helpers of the emulated backend: statx and whole-file reads (owned descriptors
// and atomic writes are the shared ones of core/shared).
// Only the emulated backend talks to the host file system directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/shared/unique_fd.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct open_how;

namespace quillfern::platform::win32::emulated {

using core::shared::UniqueFd;


// A host file time as statx gives it: whole seconds since the Unix epoch (negative before it) and
// the nanoseconds past them. Kept in two parts, since nanoseconds alone overflow 64 bits after
// 2262-04-11 while a file system may hold times long after that.
struct HostTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    auto operator<=>(const HostTime&) const = default;
};

// statx with the fields the backend uses; errno on failure.
struct HostStat {
    mode_t mode = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    std::uint32_t nlink = 0;
    std::uint32_t uid = 0;  // the owner
    HostTime atime, mtime, ctime;
    std::optional<HostTime> btime;
    bool mount_root = false;  // the root of a mounted file system
    std::optional<std::uint64_t> mount_id;  // the mount it was reached through, where the host tells

    bool is_dir() const { return S_ISDIR(mode); }
    bool is_link() const { return S_ISLNK(mode); }
    bool is_regular() const { return S_ISREG(mode); }
};

// The longest path the kernel takes in one call (PATH_MAX less its terminating NUL).
inline constexpr std::size_t longest_call_path = 4095;

// A host path the kernel walks or names slowly, name by name: longer than one call takes, or of
// more than `deep_path_names` names.
inline constexpr std::size_t deep_path_names = 128;
bool is_deep_host_path(std::string_view path);

// statx(dirfd, name, flags); an empty name stats the descriptor itself. A name longer than the
// kernel takes in one call (PATH_MAX) is resolved a few kilobytes at a time, as one call would
// resolve it.
std::optional<HostStat> host_stat(int dirfd, std::string_view name, bool follow, int* error = nullptr);

// openat2(dirfd, relative, how): the kernel resolves `relative` under the rules of `how`; a
// relative path longer than it takes in one call is resolved a few kilobytes at a time, each part
// under the same rules from the folder the part before reached (so RESOLVE_BENEATH keeps the whole
// way beneath `dirfd`). Sets errno on failure.
UniqueFd open_beneath(int dirfd, std::string_view relative, const struct open_how& how);

// The name under which the folder open at `folder` holds the entry `entry` (found by identity,
// an entry that is the root of a mount included), if it holds it.
std::optional<std::string> name_held(int folder, const HostStat& entry);

// The host path a descriptor refers to now, or none when it names nothing any more (its link
// count is 0: removed or replaced, whatever its name reads) or lies beyond the root of this
// process. For a folder there is no length limit: past what /proc/self/fd reports (a page), its
// path is put together by walking its ".." folders, each name found by identity in the folder
// above, only as far up as /proc/self/fd cannot reach (a few syscalls per folder above that
// point, whatever the depth below it). Another entry's path is what /proc/self/fd reports.
// `taken`, when given, receives the entry's facts as they were when its path was read (none when
// they could not be taken), for a caller that needs them too. `likely`, when given, is where the
// caller last knew a folder to be (where it was opened): when it is longer than /proc/self/fd
// reports (or deep by its names: is_deep_host_path), that path is taken if the kernel, walking it
// with no link followed (and, past its first few kilobytes, no mount point crossed), reaches this
// very folder; else (moved or renamed since, a link or mount point put on the way) the folder's path
// is found as above. Within an operation (hold_known_places), a deep folder's path found so on a
// local file system is kept, with a watch on the folder and on every folder above it up to the
// host's root folder itself, and given again while none of them was moved, renamed or removed and
// no mount changed: a deep walk finds each folder's place once, from its parent's, instead of
// walking the whole way at every call. Each place kept holds its own name and the folder above
// it, not its whole path, so a place takes the same at any depth. Past the places kept (their
// number, a share of the user's watches), a folder's path is checked up from it to the deepest
// place kept.
std::optional<std::string> descriptor_path(int fd, std::optional<HostStat>* taken = nullptr, std::string_view likely = {});

// Deep folders' places found by descriptor_path are kept (with the watches that keep them true)
// only while an operation holds them: from the first hold to the last release.
void hold_known_places();
void release_known_places();

// The emulated machine's documents are readable by the tools that set them up.
inline constexpr mode_t machine_document_mode = 0644;

// Reads a whole host file; errno on failure.
std::optional<std::string> read_host_file(const std::filesystem::path& path, int* error = nullptr);

}  // namespace quillfern::platform::win32::emulated
