/*
 * Reads, replaces and creates files on POSIX hosts, passing failures back as errno values. Reads
 * open without waiting, check with fstat that a regular file was opened, and go through one loop
 * that counts bytes against a limit. Document writes first resolve a user's link, then fill a
 * temporary sibling that is renamed over the target. Files kept open for appending or locking are
 * checked on the open descriptor, and an unusable entry in their place is renamed under a numbered
 * name before a second open. The last part creates private folders and strips group and other
 * permissions from a tree. Checks are tied to descriptors or device and inode pairs, because other
 * processes may change the names meanwhile.
 */
#include "core/shared/host_files.hpp"

#include "core/shared/error.hpp"
#include "core/shared/io_error_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <cstdlib>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::core::shared::host_files {

std::string errno_text(int error_number) { return io_error_text(IoError::from_errno(error_number)); }

// Best effort: a folder that cannot be opened or flushed is passed over in silence, so callers
// cannot learn from here whether the rename is durable.
void flush_directory(const std::filesystem::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

namespace {

// Reads `fd` to its end, retrying interrupted reads; EFBIG past `limit` bytes.
std::expected<std::string, int> read_to_end(int fd, std::uint64_t limit) {
    std::string bytes;
    // Pieces gathered before an error are dropped with the local string, so a caller gets the
    // whole content or an errno, never a truncated text.
    auto read = read_in_pieces(fd, limit, [&](std::string_view piece) { bytes.append(piece); });
    if (!read) return std::unexpected(read.error());
    return bytes;
}

// Keeps `fd` when it is open on a regular file; EINVAL otherwise.
std::expected<UniqueFd, int> only_regular(UniqueFd fd) {
    // The type is read from the descriptor, not the path, so the answer holds for what was opened
    // even if the name has since been given to something else.
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    return fd;
}

}  // namespace

std::expected<std::uint64_t, int> read_in_pieces(int fd, std::uint64_t limit,
                                                 const std::function<void(std::string_view)>& consume) {
    std::uint64_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (count == 0) return total;
        // Tested before the piece is handed on, though earlier pieces already were. With a limit
        // of 100000, a first read of 65536 bytes is consumed; a second of 40000 would make 105536,
        // so it is withheld and EFBIG returned. A file of exactly `limit` bytes passes.
        if (total + static_cast<std::uint64_t>(count) > limit) return std::unexpected(EFBIG);
        total += static_cast<std::uint64_t>(count);
        consume(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
}

std::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, FinalLink final_link) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait; a regular file reads
    // the same either way.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return std::unexpected(errno);
    return only_regular(std::move(fd));
}

std::expected<UniqueFd, int> open_own_file(const std::filesystem::path& path, OwnFileAccess access, ::mode_t mode) {
    // O_NOFOLLOW: a link at the name is refused, so that no file it leads to (or that its creation
    // would make) is touched. O_NONBLOCK: a FIFO without a reader answers ENXIO at once instead of
    // waiting for one.
    const int access_flags = access == OwnFileAccess::Append ? O_WRONLY | O_APPEND : O_RDWR;
    UniqueFd fd(::open(path.c_str(), access_flags | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, mode));
    if (!fd.valid()) return std::unexpected(errno);
    // All the refusals below come before the fchmod, so an entry that is turned away keeps its
    // mode. They look at the descriptor, which cannot be swapped for another file between the
    // check and the change.
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    // A file with another name is also someone's file elsewhere, and another user's file is theirs:
    // neither is the application's to write or to make private.
    if (info.st_nlink > 1) return std::unexpected(EMLINK);
    if (info.st_uid != ::geteuid()) return std::unexpected(EPERM);
    // Only the group and other bits go: 0664 becomes 0600, while the owner's bits and the set-id
    // and sticky bits stay as they were.
    if ((info.st_mode & 077) != 0) ::fchmod(fd.get(), (info.st_mode & 07777) & ~::mode_t{077});
    return fd;
}

std::expected<UniqueFd, int> open_for_appending(const std::filesystem::path& path, ::mode_t mode) {
    return open_own_file(path, OwnFileAccess::Append, mode);
}

std::expected<std::filesystem::path, int> document_location(const std::filesystem::path& path) {
    struct stat named{};
    if (::lstat(path.c_str(), &named) != 0) {
        // A missing document is no error: its own name is the place where a write will create it.
        if (errno == ENOENT || errno == ENOTDIR) return path;
        return std::unexpected(errno);
    }
    if (!S_ISLNK(named.st_mode)) return path;
    // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. It
    // also fails for a dangling link, which the next line turns into ELOOP like any other link
    // that cannot be used.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::unexpected(ELOOP);
    // Looked at without opening it: a device or a FIFO there is neither opened nor read.
    struct stat target{};
    // A resolved path has no links left in it, so lstat sees the file itself; if a link has been
    // put there since, it is not a regular file and is refused too.
    if (::lstat(real.get(), &target) != 0 || !S_ISREG(target.st_mode) || target.st_uid != ::geteuid())
        return std::unexpected(ELOOP);
    return std::filesystem::path(real.get());
}

std::expected<std::string, int> read_document(const std::filesystem::path& path, std::uint64_t limit) {
    auto location = document_location(path);
    if (!location) return std::unexpected(location.error());
    // The location is already resolved, so the default refusal of a final link stays in force: a
    // link appearing there after the look gives ELOOP instead of being followed.
    return read_regular_file(*location, limit);
}

std::expected<void, int> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    flush_directory(to.parent_path());
    return {};
}

std::expected<void, int> move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the existence check and the move one step in the kernel. A separate
    // check beforehand would leave a gap in which another process's new entry could be
    // overwritten. `keep_aside` relies on the EEXIST to try its next name.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
    flush_directory(to.parent_path());
    return {};
}

std::expected<std::string, int> read_regular_file(int fd, std::uint64_t limit) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    // Spares reading a file that is plainly too large. The reading loop still counts for itself,
    // since the file may grow after this look. The size is that of the whole file, even when the
    // descriptor is already past its start.
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(EFBIG);
    return read_to_end(fd, limit);
}

std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                  FinalLink final_link) {
    auto fd = open_regular_file(path, final_link);
    if (!fd) return std::unexpected(fd.error());
    return read_regular_file(fd->get(), limit);
}

// Decides in `open_own_file_keeping_aside` whether an entry may be moved out of the way. Errors
// such as ENOENT, EACCES or EIO are not listed, so they are returned to the caller and nothing is
// moved.
bool is_not_a_usable_file(int error_number) {
    return error_number == ELOOP || error_number == EINVAL || error_number == EFBIG || error_number == EISDIR ||
           error_number == ENXIO || error_number == EMLINK || error_number == EPERM;
}

// Inode numbers are unique only within one file system, so the device must match as well. If
// either look fails the answer is false, and a link at `path` is compared as the link, not as its
// target.
bool names_open_file(const std::filesystem::path& path, int fd) {
    struct stat opened{}, named{};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A write may take only part of the bytes: if 4 of 10 are accepted, the next round offers
        // the remaining 6. Empty input makes no write call at all.
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

namespace {

constexpr std::string_view temporary_suffix = ".tmp";
// Sixteen hexadecimal digits hold the generator's full 64 bits. `is_temporary_sibling_name` uses
// this and the suffix to recognise the names, so a change here means that leftovers made under the
// old form are no longer found.
constexpr std::size_t temporary_digits = 16;

// Placed in the target's own folder because a rename cannot cross file systems. For "a/state.json"
// and a generated 255 the result is "a/.state.json.00000000000000ff.tmp"; the zero padding keeps
// the length fixed.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return path.parent_path() / fmt::format(".{}.{:0{}x}{}", path.filename().string(), generator(), temporary_digits, temporary_suffix);
}

// Null when no hook is installed; otherwise it points into the innermost living `ScopedWriteFault`
// of this thread. Writes on other threads do not see it.
thread_local const WriteFault* installed_fault = nullptr;

}  // namespace

// Remembers the hook installed before, so that scopes can nest. They must end in reverse order and
// on the thread that made them, or the pointer restored would be the wrong one.
ScopedWriteFault::ScopedWriteFault(WriteFault fault) : fault_(std::move(fault)), previous_(installed_fault) {
    installed_fault = &fault_;
}

ScopedWriteFault::~ScopedWriteFault() { installed_fault = previous_; }

std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                        ::mode_t mode) {
    const WriteFault* fault = installed_fault;
    // Zero means carry on, which is also the answer when no hook is installed or the installed
    // function is empty.
    auto injected = [&](WriteStep step) { return fault && *fault ? (*fault)(step) : 0; };
    std::filesystem::path temporary;
    UniqueFd file;
    if (const int error = injected(WriteStep::Create); error != 0) return std::unexpected(WriteFailure{WriteStep::Create, error});
    // Tries up to nine names, attempts 0 to 8, and goes on only when the name was taken. Any other
    // error, or a collision on attempt 8, ends the write with nothing to clean up.
    for (int attempt = 0; !file.valid(); ++attempt) {
        temporary = temporary_sibling(path);
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!file.valid() && (errno != EEXIST || attempt == 8))
            return std::unexpected(WriteFailure{WriteStep::Create, errno});
    }
    // Common exit once the temporary file exists. The error arrives by value, so the close and
    // unlink here cannot change the errno that is reported.
    auto fail = [&](WriteStep step, int error) -> std::expected<void, WriteFailure> {
        file.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(WriteFailure{step, error});
    };
    // The umask may have taken permissions away that the document is to have.
    if (struct stat created{}; ::fstat(file.get(), &created) == 0 && (created.st_mode & 07777) != (mode & 07777) &&
                               ::fchmod(file.get(), mode & 07777) != 0)
        return fail(WriteStep::Create, errno);
    if (const int error = injected(WriteStep::Write); error != 0) return fail(WriteStep::Write, error);
    if (auto written = write_all(file.get(), bytes); !written) return fail(WriteStep::Write, written.error());
    if (const int error = injected(WriteStep::Flush); error != 0) return fail(WriteStep::Flush, error);
    // Must come before the rename: otherwise the new name could reach the disk ahead of the data,
    // and a crash would leave an empty or partial document.
    if (::fsync(file.get()) != 0) return fail(WriteStep::Flush, errno);
    if (const int error = injected(WriteStep::Close); error != 0) return fail(WriteStep::Close, error);
    // Ownership is given up before the close, so the descriptor is closed once even when close
    // reports an error and `fail` resets the holder.
    if (::close(file.release()) != 0) return fail(WriteStep::Close, errno);
    if (const int error = injected(WriteStep::Rename); error != 0) return fail(WriteStep::Rename, error);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, errno);
    // An injected error here only skips the flush; the write still succeeds. A bare file name has
    // an empty parent path, for which "." stands in.
    if (injected(WriteStep::FlushFolder) == 0) flush_directory(path.parent_path().empty() ? "." : path.parent_path());
    return {};
}

std::expected<void, WriteFailure> write_document(const std::filesystem::path& path, std::string_view bytes, ::mode_t mode) {
    auto location = document_location(path);
    if (!location) return std::unexpected(WriteFailure{WriteStep::Create, location.error()});
    // The location differs from the name only when a link was resolved. The write then happens at
    // the real path, with its temporary file in that folder, so the rename replaces the target and
    // not the link.
    if (*location != path) {
        // The file a link of the user's leads to keeps its permissions.
        struct stat target{};
        if (::lstat(location->c_str(), &target) != 0) return std::unexpected(WriteFailure{WriteStep::Create, errno});
        // Overrides the caller's mode: a linked file at 0644 is still 0644 after the write, even
        // with the default of 0600.
        mode = target.st_mode & 07777;
    }
    return write_file_atomically(*location, bytes, mode);
}

bool is_temporary_sibling_name(std::string_view name, std::string_view target_name) {
    // For "a.json" the length must be 1 + 6 + 1 + 16 + 4 = 28. Settling this first keeps the
    // substring positions below within the name.
    if (name.size() != 1 + target_name.size() + 1 + temporary_digits + temporary_suffix.size()) return false;
    if (!name.starts_with('.') || name.substr(1, target_name.size()) != target_name || !name.ends_with(temporary_suffix)) return false;
    // Starts at the dot after the target name, so the digits begin at its second character.
    // Uppercase digits are refused because the names are formatted in lowercase.
    const auto digits = name.substr(1 + target_name.size());
    return digits.front() == '.' && std::ranges::all_of(digits.substr(1, temporary_digits), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::size_t remove_leftover_temporary_siblings(const std::filesystem::path& path) {
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const std::string target = path.filename().string();
    // The checks and removals below go through this descriptor, so they stay in the listed folder
    // even if its path is renamed meanwhile.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return 0;
    // On success the listing owns the descriptor and closedir closes it, which is why only the
    // failure branch closes it by hand and why closedir comes after the last use of `folder_fd`.
    DIR* listing = ::fdopendir(folder_fd);
    if (listing == nullptr) {
        ::close(folder_fd);
        return 0;
    }
    // Names are collected first so that the folder is not altered while it is being read.
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(listing))
        if (is_temporary_sibling_name(entry->d_name, target)) leftovers.emplace_back(entry->d_name);
    std::size_t removed = 0;
    for (const auto& name : leftovers) {
        struct stat status{};
        // Looks at the entry itself: a link that happens to have the name form is seen as a link
        // and stays. An entry that has vanished is simply skipped.
        if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
        if (::unlinkat(folder_fd, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(listing);
    if (removed > 0) flush_directory(folder);
    return removed;
}

std::string KeptAsideNames::name(std::uint32_t number) const {
    if (number == 1) return std::string(first);
    return fmt::format("{}{}{}", stem, number, extension);
}

// The inverse of `name`: each number has exactly one accepted spelling, so two different names
// never yield the same number.
std::optional<std::uint32_t> KeptAsideNames::number(std::string_view name) const {
    if (name == first) return 1;
    // The stem and the extension could match by sharing characters: with "log." and ".txt", the
    // name "log.txt" fits both but has 7 characters, not the 8 needed. Without the size test the
    // length computed below would wrap around.
    if (!name.starts_with(stem) || !name.ends_with(extension) || name.size() < stem.size() + extension.size()) return std::nullopt;
    const auto digits = name.substr(stem.size(), name.size() - stem.size() - extension.size());
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    std::uint32_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Rejects numbers too large for 32 bits, trailing characters as in "2x", and 1, whose name is
    // `first`.
    if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size() || value < 2) return std::nullopt;
    return value;
}

// Going by the result of each move, not by a listing, lets several processes set entries aside at
// once. With the first two names taken, the entry gets number 3. Errors other than EEXIST end the
// search, since another number would not help; a `from` of 0 counts as 1.
std::expected<std::uint32_t, int> keep_aside(const std::filesystem::path& path, const KeptAsideNames& names, std::uint32_t from) {
    for (std::uint32_t number = std::max<std::uint32_t>(from, 1); number <= names.limit; ++number) {
        auto moved = move_without_replacing(path, path.parent_path() / names.name(number));
        if (moved) return number;
        if (moved.error() != EEXIST) return std::unexpected(moved.error());
    }
    return std::unexpected(EEXIST);
}

namespace {

// Whether the entry `status` describes can be a file of the application's own: what `open_own_file`
// keeps open.
bool is_own_file_entry(const struct stat& status) {
    // Has to agree with the checks in `open_own_file`: if the two differ, a usable file could be
    // set aside or a refused one left in place.
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

}  // namespace

std::expected<OwnFile, int> open_own_file_keeping_aside(const std::filesystem::path& path, OwnFileAccess access,
                                                        const KeptAsideNames& names, ::mode_t mode) {
    auto opened = open_own_file(path, access, mode);
    // Only a refusal of the entry itself leads on to the move; a missing folder or a disk error is
    // returned with the entry untouched.
    if (opened || !is_not_a_usable_file(opened.error())) {
        if (!opened) return std::unexpected(opened.error());
        return OwnFile{std::move(*opened), std::nullopt};
    }
    struct stat refused{};
    if (::lstat(path.c_str(), &refused) != 0) return std::unexpected(errno);
    std::optional<std::uint32_t> kept;
    // Another process may have set the entry aside and made the file since the open above.
    if (!is_own_file_entry(refused)) {
        auto moved = keep_aside(path, names);
        // Reports why the entry was refused, not why it could not be moved.
        if (!moved) return std::unexpected(opened.error());
        kept = *moved;
        // The entry moved is the one refused, unless another process put the file in its place
        // between the look and the move: that file goes back to its name.
        const auto aside = path.parent_path() / names.name(*moved);
        struct stat now{};
        // A differing device or inode shows that the move caught something other than the entry
        // looked at. It is moved back only if the name is still free, and no number is reported.
        if (::lstat(aside.c_str(), &now) == 0 && (now.st_dev != refused.st_dev || now.st_ino != refused.st_ino)) {
            (void)move_without_replacing(aside, path);
            kept.reset();
        }
    }
    // Tried once more and no further: if yet another unusable entry has appeared, its refusal is
    // returned, so the function cannot loop against a busy process.
    opened = open_own_file(path, access, mode);
    if (!opened) return std::unexpected(opened.error());
    return OwnFile{std::move(*opened), kept};
}

std::error_code create_private_directories(const std::filesystem::path& directory) {
    struct stat status{};
    // Follows links, so a link to a folder counts as the folder. An existing directory is accepted
    // here without its parents being visited.
    if (::stat(directory.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
    if (directory.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::filesystem::path prefix;
    // For "/a/b/c" with only "/a" present, "/" is skipped, "/a" answers EEXIST and is checked to
    // be a folder, then "/a/b" and "/a/b/c" are made.
    for (const auto& part : directory) {
        prefix /= part;
        // A trailing slash gives an empty last part, and the root cannot be created; neither needs
        // a mkdir.
        if (part.empty() || prefix == prefix.root_path()) continue;
        // Creating first and examining EEXIST afterwards means that a folder made by another
        // process at the same moment is accepted.
        if (::mkdir(prefix.c_str(), private_directory_mode) == 0) continue;
        const int error_number = errno;
        if (error_number != EEXIST) return std::error_code(error_number, std::generic_category());
        if (::stat(prefix.c_str(), &status) != 0) return std::error_code(errno, std::generic_category());
        if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

namespace {

// Folders nested deeper than this below the root are left as they are.
constexpr int private_tree_depth_limit = 64;

// Carries what stays the same through the recursion: the owner and device an entry must match to
// be touched, and the callback. The callback is held by reference, so the walk must not outlive
// the call that made it.
struct PrivateTreeWalk {
    ::uid_t user;
    ::dev_t device;
    const std::function<void(const ModeChange&)>& report;

    // Gives the entry `name` of `parent_fd` its private mode when it has group or other permissions.
    void tighten(int parent_fd, const char* name, const struct stat& status, const std::filesystem::path& relative) const {
        const ::mode_t old_mode = status.st_mode & 07777;
        // 0755 becomes 0700 and 0644 becomes 0600. An entry already without those bits is neither
        // changed nor reported.
        const ::mode_t new_mode = old_mode & ~::mode_t{077};
        if (new_mode == old_mode) return;
        const int changed = ::fchmodat(parent_fd, name, new_mode, AT_SYMLINK_NOFOLLOW);
        report(ModeChange{relative, old_mode, new_mode, changed == 0 ? 0 : errno});
    }

    void walk(int directory_fd, const std::filesystem::path& relative, int depth) const {
        // closedir closes the descriptor it was given, while `directory_fd` is still needed for
        // the lookups below, so the listing works on a duplicate.
        const int listing_fd = ::dup(directory_fd);
        if (listing_fd < 0) return;
        DIR* listing = ::fdopendir(listing_fd);
        if (listing == nullptr) {
            ::close(listing_fd);
            return;
        }
        // Reading all names and closing the listing before descending leaves one open descriptor
        // per level; together with the depth limit this bounds how many the walk holds.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(listing);

        for (const auto& name : names) {
            struct stat status{};
            if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Skipped folders are not entered either, so whatever lies below another user's folder
            // or a mount point stays as it is.
            if (S_ISLNK(status.st_mode) || status.st_uid != user || status.st_dev != device) continue;
            // A file with another name is also a file elsewhere, not the application's own.
            if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) continue;
            // Paths are reported without a leading "./": an entry of the root is "logs", one below
            // it "logs/a.txt".
            const auto path = relative == "." ? std::filesystem::path(name) : relative / name;
            tighten(directory_fd, name.c_str(), status, path);
            // A folder at the depth limit has had its own mode tightened by now; only its contents
            // are left out.
            if (!S_ISDIR(status.st_mode) || depth >= private_tree_depth_limit) continue;
            UniqueFd child(::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) continue;
            struct stat opened{};
            // Walk only the folder that was looked at, not one put in its place since.
            if (::fstat(child.get(), &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
                continue;
            walk(child.get(), path, depth + 1);
        }
    }
};

}  // namespace

void make_tree_private(const std::filesystem::path& root, const std::function<void(const ModeChange&)>& report) {
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) {
        // No mode could be read, so both are reported as zero next to the error.
        if (errno != ENOENT) report(ModeChange{".", 0, 0, errno});
        return;
    }
    struct stat status{};
    if (::fstat(root_fd.get(), &status) != 0) {
        report(ModeChange{".", 0, 0, errno});
        return;
    }
    const PrivateTreeWalk walk{::geteuid(), status.st_dev, report};
    // A root owned by someone else ends the work without a report, even if it holds files of this
    // user.
    if (status.st_uid != walk.user) return;
    const ::mode_t old_mode = status.st_mode & 07777;
    const ::mode_t new_mode = old_mode & ~::mode_t{077};
    if (new_mode != old_mode) {
        // Changed through the descriptor, so the mode goes to the folder whose owner was just
        // checked, whatever the path names by now.
        const int changed = ::fchmod(root_fd.get(), new_mode);
        report(ModeChange{".", old_mode, new_mode, changed == 0 ? 0 : errno});
    }
    walk.walk(root_fd.get(), ".", 1);
}

}  // namespace quillfern::core::shared::host_files
