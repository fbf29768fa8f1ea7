/*
 * Carries out Win32-style file operations on Linux descriptors and answers with Windows error
 * codes. A path call makes its path absolute, asks the fault table whether to fail, then resolves
 * it to a Located: an open parent folder, a host name and, when the entry exists, its stat. Calls
 * on a folder handle build the same Located from the handle, so they reach the folder itself and
 * not whatever now has its path. Access is judged on the Located, and the host call then works
 * relative to its folder descriptor. After a successful change the name table is told, the change
 * journal gets its record, and attributes of an entry that is gone are dropped.
 */
#include "platform/win32/emulated/emulated_file_internals.hpp"
#include "platform/win32/emulated/emulated_share_modes.hpp"

#include <linux/fs.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>

namespace quillfern::platform::win32::emulated {

using namespace files_detail;
namespace usn_reason = win32::usn_reason;
namespace attr = core::filesystem::file_attribute;
namespace tag = core::filesystem::reparse_tag;

using core::filesystem::CreationDisposition;

namespace {

// True for CreateNew, CreateAlways and OpenAlways. Passed to locate, it decides whether a missing
// last name is an error or a Located without a stat.
bool may_create(const OpenRequest& request) {
    return request.disposition != CreationDisposition::OpenExisting &&
           request.disposition != CreationDisposition::TruncateExisting;
}

// DeleteFileW and MoveFileExW: 32 when an open of the regular file `name` does not share delete.
std::optional<std::uint32_t> delete_not_shared(int directory, const std::string& name, const HostStat& st) {
    // An empty result means go ahead; folders, links and special entries are not put to the share
    // test.
    if (!st.is_regular()) return std::nullopt;
    // O_PATH identifies the file without opening its data, so no read permission on it is needed,
    // and O_NOFOLLOW keeps a link put there meanwhile from leading to another file.
    UniqueFd fd(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // An entry that cannot be opened gives no sharing error; the caller's own unlink or rename
    // then reports what is wrong.
    if (!fd.valid()) return std::nullopt;
    return share_modes::check_delete(fd.get());
}

// CreateFileW follows a link or mount point at the end of the path unless asked for the entry.
bool follows_last(const OpenRequest& request) { return (request.flags & fs::file_flag::open_reparse_point) == 0; }

// A folder held open, as it is now: its facts, its host path and where it lies below its drive
// root.
struct FolderNow {
    // Its dev and ino become the holder identity of entries found in this folder.
    HostStat here;
    std::string host;
    // Starts the host_relative of a Located; the entry's own name is added to it afterwards.
    std::string relative;
};

// The folder `dir` holds, when it is still a folder (not turned into a mount point) below its
// drive root: a folder moved out of the drive is never reached through its handle.
IoResult<FolderNow> folder_now(const EmulatedHandle& dir) {
    std::optional<HostStat> here;
    // The stat comes back separately from the path, so a dead descriptor (invalid_handle) can be
    // told from a folder without a usable path (path_not_found).
    auto host = descriptor_path(dir.fd.get(), &here, dir.opened_host);
    if (!here) return fail(code::invalid_handle);
    // A handle marked drive_root was opened at a drive root or through an entered mount, where
    // being a mount is expected. For other handles it means the folder has become one since it was
    // opened.
    if (!here->is_dir() || (!dir.drive_root && is_mount(*here, dir.parent_dev))) return fail(code::directory);
    auto relative = host ? relative_to_root(*host, *dir.drive) : std::nullopt;
    if (!relative) return fail(code::path_not_found);
    return FolderNow{*here, std::move(*host), std::move(*relative)};
}

}  // namespace

namespace files_detail {

// The operation name is the key, and related calls share one: create_file_owner_only asks as
// create_file, read_file_at as read_file, move_file_at as move_file. Renaming a string here
// changes which configured faults apply.
std::optional<std::uint32_t> faulted(MachineState& state, std::string_view operation, const WindowsPath& subject) {
    if (auto code = state.faults.check(operation, subject.text())) return code;
    return std::nullopt;
}

}  // namespace files_detail

// Starts in the host's working directory when that maps to a drive, and otherwise at a drive root,
// so cwd_ is not left empty. With D as the sole drive and an unmapped host directory it becomes
// D:\.
EmulatedFileSystem::EmulatedFileSystem(std::shared_ptr<MachineState> state) : state_(std::move(state)) {
    std::array<char, 4096> buffer{};
    if (::getcwd(buffer.data(), buffer.size())) {
        if (auto mapped = windows_path_of_host(buffer.data())) cwd_ = *mapped;
    }
    if (cwd_.empty()) {
        // Drive C is preferred, then the first configured drive. With no drives at all the letter
        // C is still used, so relative paths have something to join to.
        const DriveConfig* fallback = state_->drive('C');
        if (!fallback && !state_->drives.empty()) fallback = &state_->drives.front();
        cwd_ = WindowsPath(std::string(1, fallback ? fallback->letter : 'C') + ":\\");
    }
}

// The absolute path as asked for, not the resolved one, becomes the handle's opened_path, so a
// file opened through a link keeps reporting the link's path.
IoResult<FileHandle> EmulatedFileSystem::create_file(const WindowsPath& path, const OpenRequest& request) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "create_file", *full)) return fail(*code);
    // FollowAncestors stops at the last entry, which is how a caller passing open_reparse_point
    // gets the link itself.
    auto located = locate(*full, may_create(request), follows_last(request) ? LinkMode::FollowAll : LinkMode::FollowAncestors);
    if (!located) return std::unexpected(located.error());
    return open_located(std::move(*located), std::move(*full), request);
}

// Differs from create_file in the last argument alone, which narrows the mode of a file this call
// creates. An existing file is opened with the mode it has; is_owner_only tells which mode that
// is.
IoResult<FileHandle> EmulatedFileSystem::create_file_owner_only(const WindowsPath& path, const OpenRequest& request) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "create_file", *full)) return fail(*code);
    auto located = locate(*full, may_create(request), follows_last(request) ? LinkMode::FollowAll : LinkMode::FollowAncestors);
    if (!located) return std::unexpected(located.error());
    return open_located(std::move(*located), std::move(*full), request, true);
}

IoResult<FileHandle> EmulatedFileSystem::create_file_at(const FileHandle& directory, std::string_view name,
                                                        const OpenRequest& request) {
    return open_at(directory, name, request, false);
}

IoResult<FileHandle> EmulatedFileSystem::create_private_file_at(const FileHandle& directory, std::string_view name,
                                                                const OpenRequest& request) {
    // The narrow mode is applied at creation only. Any other disposition could hand back an
    // existing file with wider permissions, so it is refused before anything is looked up.
    if (request.disposition != CreationDisposition::CreateNew) return fail(code::invalid_parameter);
    return open_at(directory, name, request, true);
}

// Opens one name inside an already open folder. The folder is reached by its descriptor, so
// renaming it since does not lead the open elsewhere.
IoResult<FileHandle> EmulatedFileSystem::open_at(const FileHandle& directory, std::string_view name, const OpenRequest& request,
                                                 bool owner_only) {
    EmulatedHandle* dir = handle_state(directory);
    if (!dir) return fail(code::invalid_handle);
    // In this function the joined path serves as the fault subject and as the new handle's
    // opened_path; locate_at does not resolve it.
    WindowsPath opened = directory.opened_path().join(WindowsPath(name));
    if (auto code = faulted(*state_, "create_file_at", opened)) return fail(*code);
    if (!is_valid_windows_name(name)) return fail(code::invalid_name);
    // When this gives a result at all, success or error, it is the final answer; the general route
    // below runs only when it gives none.
    if (auto beneath = open_folder_beneath(*dir, name, request, opened)) return std::move(*beneath);
    auto at = locate_at(*dir, name);
    if (!at) return std::unexpected(at.error());
    Located located = std::move(*at);
    // locate_at reports a missing entry as a Located without a stat, not as an error, so the
    // disposition has to be judged here.
    if (!located.stat && !may_create(request)) return fail(code::file_not_found);
    if (located.stat && follows_last(request)) {
        if (located.stat->is_link()) {
            // The destination goes through locate like any full path, and may lie in another
            // folder or on another drive. The handle still gets the path under the folder that was
            // asked for.
            auto destination = link_destination(located.directory.get(), located.name, located.drive->letter, {});
            if (!destination) return std::unexpected(destination.error());
            auto reached = locate(*destination, may_create(request), LinkMode::FollowAll, 1);
            if (!reached) return std::unexpected(reached.error());
            return open_located(std::move(*reached), std::move(opened), request);
        }
        // Without this mark open_located would take the mount for a reparse point and refuse it
        // with cant_access_file.
        located.entered_mount = is_mount(*located.stat, located.parent_dev);
    }
    return open_located(std::move(located), std::move(opened), request, owner_only);
}

// Builds a Located for one name in an open folder, as locate does for a path. The name must
// already have passed is_valid_windows_name, and a missing entry comes back with an empty stat.
IoResult<EmulatedFileSystem::Located> EmulatedFileSystem::locate_at(files_detail::EmulatedHandle& dir, std::string_view name) {
    auto now = folder_now(dir);
    if (!now) return std::unexpected(now.error());
    const HostStat& here = now->here;

    Located located;
    located.drive = dir.drive;
    located.host_relative = std::move(now->relative);
    // A duplicate, because the Located owns its descriptor and open_located may move it into a new
    // handle while the folder's handle stays open.
    located.directory.reset(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
    located.parent_dev = here.dev;
    located.holder_identity = KnownIdentities::Identity{here.dev, here.ino};
    // Two spellings are kept: requested is the caller's, used to create or rename, and name is the
    // one on the host. With Readme.txt in the folder and README.TXT asked for, requested is
    // README.TXT and name is Readme.txt.
    located.requested = std::string(name);
    auto found = state_->names.lookup(located.directory.get(), here, name);
    if (!found) return fail_errno(found.error());
    if (*found) located.stat = host_stat(located.directory.get(), **found, false);
    if (*found && !located.stat) {  // gone since the directory was listed: look again
        found = state_->names.lookup(located.directory.get(), name, true);
        if (!found) return fail_errno(found.error());
        if (*found) located.stat = host_stat(located.directory.get(), **found, false);
    }
    // If the second look finds nothing either, or the entry vanishes again, stat stays empty and
    // the name falls back to the caller's spelling.
    located.name = located.stat ? **found : std::string(name);
    // Has to follow the choice of name, so that the host path carries the spelling found in the
    // folder.
    located.add_host_name(located.name);
    return located;
}

// Turns a Located into a handle in two ways. A missing entry is created and returned at once; an
// existing one is first pinned with O_PATH, judged, checked for sharing and only then opened for
// data. Both the Located and the path are consumed.
IoResult<FileHandle> EmulatedFileSystem::open_located(Located located, WindowsPath opened_path, const OpenRequest& request, bool owner_only) {
    namespace right = fs::access_right;
    const auto disposition = request.disposition;
    bool wants_read = (request.desired_access & (right::generic_read | right::read_data)) != 0;
    bool wants_write = (request.desired_access & (right::generic_write | right::write_data | right::append_data)) != 0;
    // For a missing entry CreateAlways sets this too, but the creation branch returns before it
    // could lead to O_TRUNC.
    bool truncates = disposition == CreationDisposition::CreateAlways || disposition == CreationDisposition::TruncateExisting;
    // Judged by effect as well as by rights: OpenAlways with read access needs no permission to
    // change when the entry exists, but does when it would create one.
    bool changing = (request.desired_access & right::changing) != 0 || truncates ||
                    disposition == CreationDisposition::CreateNew ||
                    (disposition == CreationDisposition::OpenAlways && !located.exists());
    if (changing && !located.may_change(*state_)) return fail(code::access_denied);
    if (disposition == CreationDisposition::TruncateExisting && !wants_write) return fail(code::invalid_parameter);

    auto handle = std::make_unique<EmulatedHandle>();
    handle->opened_path = std::move(opened_path);
    handle->access = request.desired_access;
    handle->drive = located.drive;
    handle->parent_dev = located.parent_dev;
    if (located.drive) handle->opened_host = located.host_path();
    // An open that asks for neither reading nor writing, such as delete access alone, falls to
    // O_RDONLY when creating. can_read stays false then, so read_file still refuses it.
    int data_flags = wants_read && wants_write ? O_RDWR : wants_write ? O_WRONLY : O_RDONLY;

    if (!located.exists()) {
        if (located.is_root()) return fail(code::access_denied);
        // O_EXCL ensures the file is one made by this call: an entry that appeared since the
        // lookup gives file_exists and is neither opened nor followed. The process umask can
        // narrow both modes further.
        UniqueFd fd(::openat(located.directory.get(), located.requested.c_str(),
                             O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | data_flags, owner_only ? 0600 : 0666));
        if (!fd.valid()) return errno == EEXIST ? fail(code::file_exists) : fail_errno(errno);
        auto shared = share_modes::register_open(fd.get(), share_modes::rights_of(request.desired_access), request.share_mode);
        if (!shared) return fail(shared.error());
        handle->share_registration = std::move(*shared);
        // An empty old name reports an entry added and an empty new name one removed; later
        // lookups in this folder depend on being told.
        state_->names.changed(located.directory.get(), {}, located.requested);
        if (auto created = host_stat(fd.get(), "", false))  // change journal
            located.journal_change(*state_, located.requested, *created, usn_reason::file_create);
        handle->fd = std::move(fd);
        handle->can_read = wants_read;
        handle->can_write = wants_write;
        // Folder and name together say where the file lies, so rename_by_handle has to replace
        // both when it moves the file.
        handle->kept_name = std::move(located.requested);
        handle->kept_folder = std::move(located.directory);
        return FileHandle(std::move(handle));
    }
    if (disposition == CreationDisposition::CreateNew) return fail(code::file_exists);

    // Open the entry itself first, then judge what was opened: nothing can be swapped in between.
    UniqueFd fd(located.is_root() ? ::openat(located.directory.get(), ".", O_PATH | O_CLOEXEC)
                                  : ::openat(located.directory.get(), located.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? fail(code::file_not_found) : fail_errno(errno);
    auto st = host_stat(fd.get(), "", false);
    if (!st) return fail(code::file_not_found);
    // Four kinds count as reparse points: links, special entries, mounts not entered on purpose,
    // and regular files with a recorded tag. Drive roots and entered mounts are left out, being
    // folders the caller meant to reach.
    bool reparse = st->is_link() || is_special(*st) ||
                   (!located.is_root() && !located.entered_mount && is_mount(*st, located.parent_dev)) ||
                   (st->is_regular() && state_->attributes.reparse_tag(*st));
    // Following links is over by now, so a reparse point still found here can only be opened as
    // itself, which needs the flag.
    if (reparse && !(request.flags & fs::file_flag::open_reparse_point)) return fail(code::cant_access_file);
    // As with CreateFileW, a folder opens only with backup_semantics.
    if (st->is_dir() && !reparse && !(request.flags & fs::file_flag::backup_semantics)) return fail(code::access_denied);
    if ((st->is_dir() || reparse) && truncates) return fail(code::access_denied);
    // Only write access to the data is refused here. A read-only file can still be opened with
    // delete access; delete_by_handle tests the attribute itself.
    if (wants_write && (state_->attributes.bits(*st) & attr::readonly)) return fail(code::access_denied);

    handle->drive_root = located.is_root() || located.entered_mount;
    // Must be asked while located still has its folder and name, as both are moved into the handle
    // below.
    if (st->is_link()) handle->link_to_directory = link_leads_to_directory(located.directory.get(), located.name);
    // A data descriptor open for reading is a description of this handle's own: it carries the
    // share mode itself (no second descriptor), registered before anything is read through it.
    // Other opens register on a descriptor of their own, judged before a truncation below.
    const bool data_carries_share = st->is_regular() && !reparse && wants_read && !truncates;
    if (st->is_regular() && !reparse && !data_carries_share) {
        auto shared = share_modes::register_open(fd.get(), share_modes::rights_of(request.desired_access), request.share_mode);
        if (!shared) return fail(shared.error());
        handle->share_registration = std::move(*shared);
    }
    // Without read or write access the handle keeps the O_PATH descriptor, which is enough for
    // stat and identity.
    if (st->is_regular() && (wants_read || wants_write)) {
        // An O_PATH descriptor cannot read or write. Opening it again through /proc reaches the
        // very file judged above, where opening by name could reach a newer one.
        std::string reopen = "/proc/self/fd/" + std::to_string(fd.get());
        UniqueFd data(::open(reopen.c_str(), data_flags | O_CLOEXEC | (truncates ? O_TRUNC : 0)));
        if (!data.valid()) return fail_errno(errno);
        if (data_carries_share) {
            if (auto shared = share_modes::register_open_on(data.get(), {st->dev, st->ino}, share_modes::rights_of(request.desired_access), request.share_mode);
                !shared)
                return fail(shared.error());
        }
        fd = std::move(data);
        if (truncates) located.journal_change(*state_, located.name, *st, usn_reason::data_truncation);
        handle->can_read = wants_read;
        handle->can_write = wants_write;
    }
    // beneath_root is kept only for a folder reached through plain folders: no link followed, no
    // mount entered and, unless it is the root, a plain holder. Its dev and ino are noted beside
    // it to pin down which folder was meant.
    if (st->is_dir() && !reparse && !located.through_link && !located.entered_mount && located.beneath_root &&
        (located.is_root() || located.holder_plain)) {
        handle->beneath_root = std::move(located.beneath_root);
        handle->folder_dev = st->dev;
        handle->folder_ino = st->ino;
    }
    // A folder remembers its parent as holder, everything else as kept_folder. The root, or a
    // folder reached through a link, gets neither.
    if (st->is_dir() && !located.is_root() && located.holder_plain && !located.through_link) {
        // No slash means the folder lies directly in the drive root: true for Users, false for
        // Users/Public.
        handle->holder_is_drive_root = located.host_relative.find('/') == std::string::npos;
        handle->holder = std::move(located.directory);
    } else if (!st->is_dir()) {
        handle->kept_name = std::move(located.name);
        handle->kept_folder = std::move(located.directory);
    }
    handle->fd = std::move(fd);
    return FileHandle(std::move(handle));
}

// One read at the descriptor's own position, so the count may be short and 0 means end of file. An
// interrupted call is simply repeated.
IoResult<std::size_t> EmulatedFileSystem::read_file(const FileHandle& handle, std::span<std::byte> buffer) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "read_file", handle.opened_path())) return fail(*code);
    if (!h->can_read) return fail(code::access_denied);
    for (;;) {
        ssize_t n = ::read(h->fd.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return errno == EISDIR ? fail(code::invalid_function) : fail_errno(errno);
    }
}

// Leaves the handle's file position alone, so it can be mixed with read_file and write_file.
IoResult<std::size_t> EmulatedFileSystem::read_file_at(const FileHandle& handle, std::uint64_t offset,
                                                       std::span<std::byte> buffer) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "read_file", handle.opened_path())) return fail(*code);
    if (!h->can_read) return fail(code::access_denied);
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(code::invalid_parameter);
    // pread until the buffer is full or the file ends, as one synchronous ReadFile does.
    std::size_t filled = 0;
    // With a 10-byte file, offset 4 and a 16-byte buffer, the first pread gives 6 bytes, the next
    // one at 10 gives 0, and the result is 6. An error after some bytes is returned as the error,
    // without the count.
    while (filled < buffer.size()) {
        ssize_t n = ::pread(h->fd.get(), buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EISDIR ? fail(code::invalid_function) : fail_errno(errno);
        }
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

// Writes at the current position until all data is out, as a host write may take only part of it.
// A failure midway returns the error, not the number of bytes already written.
IoResult<std::size_t> EmulatedFileSystem::write_file(const FileHandle& handle, std::span<const std::byte> data) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "write_file", handle.opened_path())) return fail(*code);
    if (!h->can_write) return fail(code::access_denied);
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(h->fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (!h->write_journaled) {  // change journal: one record per handle, as NTFS gathers them until close
        // Set before the lookup, so a handle whose entry can no longer be located is not searched
        // for on each write. The write itself still succeeds without a record.
        h->write_journaled = true;
        if (auto located = locate_handle(handle))
            located->journal_change(*state_, located->name, *located->stat,
                          usn_reason::data_overwrite | usn_reason::data_extend);
    }
    return written;
}

IoStatus EmulatedFileSystem::flush_file_buffers(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "flush_file_buffers", handle.opened_path())) return fail(*code);
    // FlushFileBuffers needs write access too, so a read-only handle is refused although fsync
    // would accept it.
    if (!h->can_write) return fail(code::access_denied);
    if (::fsync(h->fd.get()) != 0) return fail_errno(errno);
    return {};
}

// Reads the open file's own status, so a rename or replacement of the path does not matter. Mode
// 0600 owned by the effective user gives true; 0640 leaves 040 under the mask and gives false.
IoResult<bool> EmulatedFileSystem::is_owner_only(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "is_owner_only", handle.opened_path())) return fail(*code);
    struct stat status{};
    if (::fstat(h->fd.get(), &status) != 0) return fail_errno(errno);
    return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

IoResult<WindowsPath> EmulatedFileSystem::current_directory() {
    if (auto code = state_->faults.check("current_directory")) return fail(*code);
    // The copy to return is made while the lock is held, so a concurrent change cannot tear it.
    std::lock_guard lock(cwd_mutex_);
    return cwd_;
}

IoStatus EmulatedFileSystem::set_current_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "set_current_directory", *full)) return fail(*code);
    auto located = locate(*full, false, LinkMode::FollowAll);
    if (!located) return std::unexpected(located.error());
    if (!located->stat->is_dir()) return fail(code::directory);
    auto target = parse_target(*full);
    std::string text = std::string(1, target->letter) + ":\\";
    for (std::size_t i = 0; i < target->names.size(); ++i) text += (i ? "\\" : "") + target->names[i];
    // Locked just for the swap, so the lookup on the host does not run under the mutex.
    std::lock_guard lock(cwd_mutex_);
    cwd_ = WindowsPath(std::move(text));
    return {};
}

// The common end of create_directory and create_directory_at; expects a Located that may lack a
// stat.
IoStatus EmulatedFileSystem::make_directory(const Located& located) {
    // Tested before access, so an existing folder in a protected place answers already_exists and
    // not access_denied.
    if (located.exists()) return fail(code::already_exists);
    if (!located.may_change(*state_)) return fail(code::access_denied);
    // EEXIST is still possible here when someone else creates the entry after the lookup.
    if (::mkdirat(located.directory.get(), located.requested.c_str(), 0777) != 0)
        return errno == EEXIST ? fail(code::already_exists) : fail_errno(errno);
    state_->names.changed(located.directory.get(), {}, located.requested);
    // mkdirat returns no facts about the new folder, so it is read back for the journal. If it is
    // gone already, only the record is lost.
    if (auto created = host_stat(located.directory.get(), located.requested, false))  // change journal
        located.journal_change(*state_, located.requested, *created, usn_reason::file_create);
    return {};
}

IoStatus EmulatedFileSystem::create_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "create_directory", *full)) return fail(*code);
    auto located = locate(*full, true);
    if (!located) return std::unexpected(located.error());
    return make_directory(*located);
}

// Handles two kinds of entry: a link that leads to a folder, where the link goes and its
// destination stays, and a real folder, which must be empty.
IoStatus EmulatedFileSystem::remove_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "remove_directory", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (!located->may_change(*state_) || located->is_root()) return fail(code::access_denied);
    const HostStat& st = *located->stat;
    int dirfd = located->directory.get();
    if (st.is_link()) {
        if (!link_leads_to_directory(dirfd, located->name)) return fail(code::directory);
        // A link is not a directory to the host, so it is unlinked without AT_REMOVEDIR.
        if (::unlinkat(dirfd, located->name.c_str(), 0) != 0) return fail_errno(errno);
        state_->names.changed(dirfd, located->name, {});
        located->journal_change(*state_, located->name, st, usn_reason::file_delete);  // change journal
        return {};
    }
    if (!st.is_dir()) return fail(code::directory);
    if (is_mount(st, located->parent_dev)) return fail(code::access_denied);
    if (state_->attributes.bits(st) & attr::readonly) return fail(code::access_denied);
    // The host does the emptiness test as part of the removal, so there is no gap between looking
    // and deleting. POSIX allows either errno for a folder with entries.
    if (::unlinkat(dirfd, located->name.c_str(), AT_REMOVEDIR) != 0)
        return (errno == ENOTEMPTY || errno == EEXIST) ? fail(code::dir_not_empty) : fail_errno(errno);
    state_->names.changed(dirfd, located->name, {});
    located->journal_change(*state_, located->name, st, usn_reason::file_delete);  // change journal
    // Attributes are looked up by stat, and the host may reuse an inode number; a later folder
    // could otherwise inherit these.
    state_->attributes.forget(st);
    return {};
}

IoStatus EmulatedFileSystem::delete_file(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "delete_file", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (!located->may_change(*state_) || located->is_root()) return fail(code::access_denied);
    const HostStat& st = *located->stat;
    if (st.is_dir()) return fail(code::access_denied);
    // A link to a folder counts as a folder here; remove_directory is the call that takes it away.
    if (st.is_link() && link_leads_to_directory(located->directory.get(), located->name)) return fail(code::access_denied);
    if (state_->attributes.bits(st) & attr::readonly) return fail(code::access_denied);
    if (auto code = delete_not_shared(located->directory.get(), located->name, st)) return fail(*code);
    if (::unlinkat(located->directory.get(), located->name.c_str(), 0) != 0) return fail_errno(errno);
    state_->names.changed(located->directory.get(), located->name, {});
    located->journal_change(*state_, located->name, st, usn_reason::file_delete);  // change journal
    // The count was read before the unlink: 1 means the last name is gone, while 2 means the file
    // lives on under another name and keeps its attributes.
    if (st.nlink <= 1) state_->attributes.forget(st);
    return {};
}

// Deletes an entry only if it still matches what a listing showed, and returns its facts as they
// were just before the deletion.
IoResult<FileInformation> EmulatedFileSystem::delete_file_at(const FileHandle& directory, std::string_view name,
                                                             const FindData& listed) {
    EmulatedHandle* dir = handle_state(directory);
    if (!dir) return fail(code::invalid_handle);
    const WindowsPath subject = directory.opened_path().join(WindowsPath(name));
    if (auto code = faulted(*state_, "delete_file_at", subject)) return fail(*code);
    // Asked under both names, so a fault set for delete_file strikes this route as well.
    if (auto code = faulted(*state_, "delete_file", subject)) return fail(*code);
    if (!is_valid_windows_name(name)) return fail(code::invalid_name);
    auto now = folder_now(*dir);
    if (!now) return std::unexpected(now.error());
    const HostStat& here = now->here;
    // Borrowed from the handle, unlike the duplicate in locate_at; it must not be closed here.
    const int dirfd = dir->fd.get();
    auto found = state_->names.lookup(dirfd, here, name);
    if (!found) return fail_errno(found.error());
    if (!*found) return fail(code::file_not_found);
    auto st = host_stat(dirfd, **found, false);
    if (!st) return fail(code::file_not_found);

    Located located;  // for the access check only
    located.drive = dir->drive;
    located.host_relative = std::move(now->relative);
    located.add_host_name(**found);
    located.name = **found;
    located.stat = st;
    located.holder_identity = KnownIdentities::Identity{here.dev, here.ino};
    if (!located.may_change(*state_)) return fail(code::access_denied);
    if (st->is_dir()) return fail(code::access_denied);
    const bool to_directory = st->is_link() && link_leads_to_directory(dirfd, **found);
    if (to_directory) return fail(code::access_denied);
    const FileInformation information =
        information_of(*st, facts_of(*state_, *st, false, here.dev, to_directory), state_->volume_of(*dir->drive, st->dev));
    // A different index or changed attributes means the listed entry is no longer what has this
    // name. It is reported as not found and left in place.
    if (information.file_index != listed.file_index || information.attributes != listed.attributes) return fail(code::file_not_found);
    if (information.attributes & attr::readonly) return fail(code::access_denied);
    if (auto code = delete_not_shared(dirfd, **found, *st)) return fail(*code);  // opened with delete access
    if (::unlinkat(dirfd, (**found).c_str(), 0) != 0) return fail_errno(errno);
    state_->names.changed(dirfd, **found, {});
    // Recorded directly from the folder facts gathered above, since the Located here has no folder
    // descriptor.
    record_change(*state_, *dir->drive, here, now->host, **found, *st, usn_reason::file_delete);  // change journal
    if (st->nlink <= 1) state_->attributes.forget(*st);
    return information;
}

// Does the rename for the three public move calls. The source must have a stat; the target may be
// missing. It covers a respelling of the same entry, a replacement, and a move to a free name.
IoStatus EmulatedFileSystem::rename_entry(const Located& source, const Located& target, bool replace_existing) {
    if (source.drive != target.drive) return fail(code::not_same_device);
    // The target is tested here only for system ownership; may_change is asked of it further down,
    // once another existing entry is to be replaced.
    if (!source.may_change(*state_) || target.system_owned(*state_) || source.is_root() || target.is_root())
        return fail(code::access_denied);
    const HostStat& from = *source.stat;
    if (target.exists()) {
        const HostStat& to = *target.stat;
        // Turning a.txt into A.txt finds the source itself as the target, so this must come before
        // the replace_existing test or it would fail with already_exists.
        if (to.dev == from.dev && to.ino == from.ino) {
            // The same entry under another spelling: a change of letter case only.
            if (source.name == target.requested) return {};
            if (::renameat(source.directory.get(), source.name.c_str(), target.directory.get(), target.requested.c_str()) != 0)
                return fail_errno(errno);
            renamed(source, target, target.requested);
            return {};
        }
        if (!replace_existing) return fail(code::already_exists);
        if (!target.may_change(*state_)) return fail(code::access_denied);
        // Only an ordinary file can be replaced, whatever the caller's flag says.
        if (to.is_dir() || to.is_link() || is_special(to)) return fail(code::access_denied);
        if (state_->attributes.bits(to) & attr::readonly) return fail(code::access_denied);
        if (auto code = delete_not_shared(target.directory.get(), target.name, to)) return fail(*code);
        // Uses the name found on the host, not the one asked for. With Log.txt present and LOG.TXT
        // requested, the requested spelling would leave two entries side by side on a
        // case-sensitive host.
        if (::renameat(source.directory.get(), source.name.c_str(), target.directory.get(), target.name.c_str()) != 0)
            return errno == EXDEV ? fail(code::not_same_device) : fail_errno(errno);
        renamed(source, target, {});  // the target name stays, now for the moved entry
        if (to.nlink <= 1) state_->attributes.forget(to);
        return {};
    }
    // The target was missing at lookup. RENAME_NOREPLACE turns an entry that appeared since into
    // already_exists, where a plain rename would overwrite it.
    if (::renameat2(source.directory.get(), source.name.c_str(), target.directory.get(), target.requested.c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return fail(code::already_exists);
        if (errno == EXDEV) return fail(code::not_same_device);
        return fail_errno(errno);
    }
    renamed(source, target, target.requested);
    return {};
}

// To be called after the host rename has succeeded. An empty new_name means a replacement, where
// the target's old name stays in use. Both journal records use the source's stat from before the
// move.
void EmulatedFileSystem::renamed(const Located& source, const Located& target, std::string_view new_name) {
    // change journal
    source.journal_change(*state_, source.name, *source.stat, usn_reason::rename_old_name);
    target.journal_change(*state_, new_name.empty() ? std::string_view(target.name) : new_name,
                  *source.stat, usn_reason::rename_new_name);
    // Source and target hold separate descriptors even for one folder, so dev and ino decide
    // whether it is the same.
    auto a = host_stat(source.directory.get(), "", false);
    auto b = host_stat(target.directory.get(), "", false);
    if (a && b && a->dev == b->dev && a->ino == b->ino) {
        // One call swaps the names within a folder. On a replacement new_name is empty, so this
        // merely removes the old name; the target's name is listed already.
        state_->names.changed(source.directory.get(), source.name, new_name);
    } else {
        state_->names.changed(source.directory.get(), source.name, {});
        state_->names.changed(target.directory.get(), {}, new_name);
    }
}

IoStatus EmulatedFileSystem::move_file(const WindowsPath& from, const WindowsPath& to, std::uint32_t flags) {
    auto source_path = absolute(from);
    if (!source_path) return std::unexpected(source_path.error());
    auto target_path = absolute(to);
    if (!target_path) return std::unexpected(target_path.error());
    // Faults for a move are matched against the source path, not the target.
    if (auto code = faulted(*state_, "move_file", *source_path)) return fail(*code);
    auto source = locate(*source_path, false);
    if (!source) return std::unexpected(source.error());
    auto target = locate(*target_path, true);
    if (!target) return std::unexpected(target.error());
    // Asked only when the source may be changed, so that rename_entry's access_denied takes
    // precedence over a sharing error.
    if (source->may_change(*state_) && !source->is_root())  // opened with delete access, sharing everything
        if (auto code = delete_not_shared(source->directory.get(), source->name, *source->stat)) return fail(*code);
    return rename_entry(*source, *target, (flags & fs::move_flag::replace_existing) != 0);
}

IoStatus EmulatedFileSystem::create_directory_at(const FileHandle& directory, std::string_view name) {
    EmulatedHandle* dir = handle_state(directory);
    if (!dir) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "create_directory", directory.opened_path().join(WindowsPath(name)))) return fail(*code);
    if (!is_valid_windows_name(name)) return fail(code::invalid_name);
    auto located = locate_at(*dir, name);
    if (!located) return std::unexpected(located.error());
    return make_directory(*located);
}

IoStatus EmulatedFileSystem::move_file_at(const FileHandle& from, std::string_view from_name, const FileHandle& to,
                                          std::string_view to_name) {
    EmulatedHandle* source_folder = handle_state(from);
    EmulatedHandle* target_folder = handle_state(to);
    if (!source_folder || !target_folder) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "move_file", from.opened_path().join(WindowsPath(from_name)))) return fail(*code);
    if (!is_valid_windows_name(from_name) || !is_valid_windows_name(to_name)) return fail(code::invalid_name);
    auto source = locate_at(*source_folder, from_name);
    if (!source) return std::unexpected(source.error());
    // locate_at does not fail for a missing name, and the share test and rename_entry below both
    // read the source's stat.
    if (!source->exists()) return fail(code::file_not_found);
    auto target = locate_at(*target_folder, to_name);
    if (!target) return std::unexpected(target.error());
    if (source->may_change(*state_))  // opened with delete access, sharing everything
        if (auto code = delete_not_shared(source->directory.get(), source->name, *source->stat)) return fail(*code);
    // This call does not replace: another entry with the target name gives already_exists, while a
    // change of letter case still works.
    return rename_entry(*source, *target, false);
}

IoStatus EmulatedFileSystem::rename_by_handle(const FileHandle& handle, const WindowsPath& target_path, bool replace_existing) {
    if (!handle_state(handle)) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "rename_by_handle", handle.opened_path())) return fail(*code);
    // The right must have been granted when the handle was opened; it is not judged afresh from
    // the file.
    if (!(handle.state()->access & fs::access_right::delete_access)) return fail(code::access_denied);
    auto full = absolute(target_path);
    if (!full) return std::unexpected(full.error());
    auto source = locate_handle(handle);
    if (!source) return std::unexpected(source.error());
    auto target = locate(*full, true);
    if (!target) return std::unexpected(target.error());
    if (auto moved = rename_entry(*source, *target, replace_existing); !moved) return moved;
    // The entry is now in the target's folder, under the name it replaced or the name asked for.
    EmulatedHandle* h = handle_state(handle);
    // Only handles that keep a folder and name need this. opened_path is left as it was, so later
    // faults still match the path first opened.
    if (h->kept_folder.valid()) {
        // target still describes the state before the move. An entry with another identity was
        // replaced and its spelling lives on; otherwise the requested spelling is now on the host.
        const bool replaced = target->exists() && (target->stat->dev != source->stat->dev || target->stat->ino != source->stat->ino);
        h->kept_name = replaced ? target->name : target->requested;
        h->kept_folder = std::move(target->directory);
        if (target->drive) h->opened_host = target->host_path();
    }
    return {};
}

// The name goes at once, not when the handle closes; the open descriptor itself stays usable.
IoStatus EmulatedFileSystem::delete_by_handle(const FileHandle& handle) {
    if (!handle_state(handle)) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "delete_by_handle", handle.opened_path())) return fail(*code);
    if (!(handle.state()->access & fs::access_right::delete_access)) return fail(code::access_denied);
    auto located = locate_handle(handle);
    if (!located) return std::unexpected(located.error());
    if (!located->may_change(*state_) || located->is_root()) return fail(code::access_denied);
    const HostStat& st = *located->stat;
    if (is_mount(st, located->parent_dev)) return fail(code::access_denied);
    if (state_->attributes.bits(st) & attr::readonly) return fail(code::access_denied);
    int flags = st.is_dir() ? AT_REMOVEDIR : 0;
    if (::unlinkat(located->directory.get(), located->name.c_str(), flags) != 0)
        return (errno == ENOTEMPTY || errno == EEXIST) ? fail(code::dir_not_empty) : fail_errno(errno);
    state_->names.changed(located->directory.get(), located->name, {});
    located->journal_change(*state_, located->name, st, usn_reason::file_delete);  // change journal
    // A folder is tested by type because its link count is commonly 2 even when empty, which would
    // fail the test for the last name.
    if (st.is_dir() || st.nlink <= 1) state_->attributes.forget(st);
    return {};
}

}  // namespace quillfern::platform::win32::emulated
