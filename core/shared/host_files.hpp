#pragma once
// Small POSIX helpers for the application's own files in its storage directories (host paths,
// not Windows paths): an owned descriptor, whole-file reads, durable writes and replacements.
// Failures are errno values; `errno_text` renders one as the Windows-style I/O error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "core/shared/unique_fd.hpp"

namespace quillfern::core::shared::host_files {

std::string errno_text(int error_number);

// Makes a rename in `directory` durable.
void flush_directory(const std::filesystem::path& directory);
// Moves `from` over `to` (replacing it) and flushes the directory.
std::expected<void, int> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `from` to `to` in the same folder unless `to` names an entry (EEXIST), and flushes the folder.
std::expected<void, int> move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// The rest of the regular file open as `fd` (EINVAL for anything else), retrying interrupted
// reads; EFBIG once it holds more than `limit` bytes.
std::expected<std::string, int> read_regular_file(int fd, std::uint64_t limit);

// What a whole-file read does when the path's last component is a symbolic link.
enum class FinalLink { Refuse, Follow };
// Opens the regular file at `path` for reading. The open never waits (a FIFO or a device in the
// file's place is not read) and refuses a link at the path itself unless told to follow it.
// Errors: as the whole-file read below, without EFBIG.
std::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, FinalLink final_link = FinalLink::Refuse);
// Hands the rest of `fd` to `consume` piece by piece, retrying interrupted reads: the number of
// bytes read, or EFBIG as soon as there are more than `limit` (nothing past the limit is handed on).
std::expected<std::uint64_t, int> read_in_pieces(int fd, std::uint64_t limit,
                                                 const std::function<void(std::string_view)>& consume);
// The whole regular file at `path`, at most `limit` bytes: the reader of every file of the
// application's own. The open never waits (a FIFO or a device in the file's place is not read)
// and refuses a link at the path itself unless told to follow it. Errors: ENOENT or ENOTDIR when
// nothing is there, ELOOP for a refused link, EINVAL for anything but a regular file, EFBIG when
// the file holds more than `limit` bytes, or the errno of the failed open or read.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                  FinalLink final_link = FinalLink::Refuse);
// Where the document named `path` is read and replaced. A document of the application's stands at
// its name; its user may instead keep it elsewhere and put a symbolic link to it there, as dotfile
// managers do. `path` itself when no link stands there (whatever else does, or nothing); the real
// path of the file the link leads to when that is a regular file of this process's user; ELOOP
// when the link leads to anything else (nothing, a folder, a FIFO, a device, another user's file),
// so that the caller sets the link aside as it is, its target untouched. Other errors: the errno
// of looking at `path`.
std::expected<std::filesystem::path, int> document_location(const std::filesystem::path& path);
// The whole document named `path` (at its `document_location`), read as `read_regular_file` reads.
std::expected<std::string, int> read_document(const std::filesystem::path& path, std::uint64_t limit);

// Whether a failure of the read above, or of `open_own_file`, means that what is at the path cannot
// be the file asked for (a link, a FIFO, a device, a folder, too large, a file with another name or
// another user's), as opposed to a missing file or a failing disk.
bool is_not_a_usable_file(int error_number);
// Whether `path` (its last component not followed) still names the file open as `fd`.
bool names_open_file(const std::filesystem::path& path, int fd);
// Writes every byte (retrying interrupted writes); flushing is the caller's.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// The application's own folders and files are its user's alone.
inline constexpr ::mode_t private_directory_mode = 0700;
inline constexpr ::mode_t private_file_mode = 0600;

// The steps of an atomic write, in order.
enum class WriteStep { Create, Write, Flush, Close, Rename, FlushFolder };
struct WriteFailure {
    WriteStep step = WriteStep::Create;
    int error = 0;  // errno
};
// A test's hook called before each step: a non-zero errno makes that step fail with it.
using WriteFault = std::function<int(WriteStep)>;

// Installs `fault` for the atomic writes of the calling thread while it lives.
class ScopedWriteFault {
public:
    explicit ScopedWriteFault(WriteFault fault);
    ~ScopedWriteFault();
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;

private:
    WriteFault fault_;
    const WriteFault* previous_;
};

// Replaces `path` with `bytes` so that a reader, or the file after a crash at any point, holds
// either the old document or the new one, never a part of one and never none. The bytes go to a
// temporary sibling with a unique name, created exclusively with exactly `mode` (whatever the
// umask), written, flushed and
// closed, then renamed over `path`; the folder is flushed to make the rename durable. The
// temporary file is removed on every failure. The folder must exist. A failed folder flush after
// the rename is not reported: the new document is already in place.
std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                        ::mode_t mode = private_file_mode);

// Replaces the document named `path` at its `document_location`: a link the user made at the name
// stays and the file it leads to is replaced, keeping that file's permissions (it is the user's
// file, not the application's: `mode` is for a document at its own name). A link that leads to no
// file of the user's fails the Create step with ELOOP and nothing changes.
std::expected<void, WriteFailure> write_document(const std::filesystem::path& path, std::string_view bytes,
                                                 ::mode_t mode = private_file_mode);

// How `open_own_file` opens a file.
enum class OwnFileAccess { Append, ReadWrite };
// Opens the application's own file at `path` (a log, a lock file), creating it with `mode` when
// nothing is there: the opener of every such file. The open never waits and never follows a link
// at the path, and only a file that is the application's alone is kept open: anything else there is
// refused (`is_not_a_usable_file`) with ELOOP for a link, EINVAL, ENXIO or EISDIR for a FIFO, a
// device or a folder, EMLINK for a file that has another name elsewhere (a hard link) and EPERM for
// another user's file. Nothing refused is written or has its mode changed; a file of the
// application's own loses any group and other permissions it has.
std::expected<UniqueFd, int> open_own_file(const std::filesystem::path& path, OwnFileAccess access,
                                           ::mode_t mode = private_file_mode);
// `open_own_file` for appending.
std::expected<UniqueFd, int> open_for_appending(const std::filesystem::path& path, ::mode_t mode = private_file_mode);

// Whether `name` has the form of the temporary siblings `write_file_atomically` makes for a file
// named `target_name` (".<target_name>.<16 lowercase hexadecimal digits>.tmp").
bool is_temporary_sibling_name(std::string_view name, std::string_view target_name);

// Removes the temporary siblings of `path` that writes ended before their rename left behind (the
// process was killed): regular files in its folder under that name form that belong to this
// process's user; links, folders and other users' files stay. Call it only where no write of `path`
// can be under way. Answers how many were removed.
std::size_t remove_leftover_temporary_siblings(const std::filesystem::path& path);

// The names under which documents that cannot be used are kept aside in their folder, so that none
// replaces another: the first as `first` ("history.invalid.json"), the later ones as `stem`, a
// number from 2 and `extension` ("history.invalid.2.json", "history.invalid.3.json", ...).
struct KeptAsideNames {
    std::string_view first;
    std::string_view stem;
    std::string_view extension;
    std::uint32_t limit = 10'000;  // the highest number given

    // The `number`th name (1: `first`).
    std::string name(std::uint32_t number) const;
    // Which name `name` is (1 for `first`), if it is one of them.
    std::optional<std::uint32_t> number(std::string_view name) const;
};

// Moves `path` into its folder under the first of `names`, from the `from`th on, that names no entry
// (an entry is never replaced), and makes the move durable. The number taken, or the errno of the
// failure (EEXIST once every name up to the limit is taken).
std::expected<std::uint32_t, int> keep_aside(const std::filesystem::path& path, const KeptAsideNames& names,
                                             std::uint32_t from = 1);

// The application's own file open by `open_own_file_keeping_aside`, and the number under which
// what stood at its name was kept aside (none when nothing was).
struct OwnFile {
    UniqueFd fd;
    std::optional<std::uint32_t> kept_aside;
};
// `open_own_file`, except that an entry at the name that cannot be the application's file (a link,
// dangling or not, a FIFO, a device, a folder, a second name of someone's file, another user's
// file) does not stop it: the entry is kept aside in its folder under `names` as it stands, nothing
// it leads to or holds being touched, and the file is made anew at the name. A file that another
// process makes at the name meanwhile is never the one kept aside. Errors: as `open_own_file`; an
// entry that cannot be kept aside (every name up to the limit taken, the move refused) answers the
// open's refusal of it.
std::expected<OwnFile, int> open_own_file_keeping_aside(const std::filesystem::path& path, OwnFileAccess access,
                                                        const KeptAsideNames& names, ::mode_t mode = private_file_mode);

// Creates `directory` with every missing parent, each new folder with the private folder mode
// (folders that exist keep their mode). The error of the first step that failed, or none.
std::error_code create_private_directories(const std::filesystem::path& directory);

// One entry whose mode was tightened (or could not be): its path relative to the tree's root
// ("." for the root), the mode it had and the mode it was given, and the errno of a failed change.
struct ModeChange {
    std::filesystem::path path;
    ::mode_t old_mode = 0;
    ::mode_t new_mode = 0;
    int error = 0;
};

// Takes every group and other permission away from `root` and everything below it that belongs to
// this process's user, reporting each entry it changed or failed to change. Links are not followed,
// a file that has another name elsewhere (a hard link) is left as it is, and other file systems
// below the root are not entered; a missing root is nothing to do.
void make_tree_private(const std::filesystem::path& root, const std::function<void(const ModeChange&)>& report);

}  // namespace quillfern::core::shared::host_files
