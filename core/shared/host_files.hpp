#pragma once
// Small POSIX helpers for the application's own files in its storage directories (host paths,
// not Windows paths): an owned descriptor, whole-file reads, durable writes and replacements.
// Failures are errno values; `errno_text` renders one as the Windows-style I/O error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// The rest of the regular file open as `fd` (EINVAL for anything else), retrying interrupted
// reads; EFBIG once it holds more than `limit` bytes.
std::expected<std::string, int> read_regular_file(int fd, std::uint64_t limit);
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
// temporary sibling with a unique name, created exclusively with `mode`, written, flushed and
// closed, then renamed over `path`; the folder is flushed to make the rename durable. The
// temporary file is removed on every failure. The folder must exist. A failed folder flush after
// the rename is not reported: the new document is already in place.
std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                        ::mode_t mode = private_file_mode);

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
// this process's user, reporting each entry it changed or failed to change. Links are not followed
// and other file systems below the root are not entered; a missing root is nothing to do.
void make_tree_private(const std::filesystem::path& root, const std::function<void(const ModeChange&)>& report);

}  // namespace quillfern::core::shared::host_files
