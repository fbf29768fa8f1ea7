#pragma once
// Small POSIX helpers for the application's own files in its storage directories (host paths,
// not Windows paths): an owned descriptor, whole-file reads, durable writes and replacements.
// Failures are errno values; `errno_text` renders one as the Windows-style I/O error text.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace quillfern::core::shared::host_files {

// Closes its descriptor on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errno_text(int error_number);

// Makes a rename in `directory` durable.
void flush_directory(const std::filesystem::path& directory);
// Moves `from` over `to` (replacing it) and flushes the directory.
std::expected<void, int> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// Writes every byte, then flushes the file to disk.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// The application's own folders and files are its user's alone.
inline constexpr ::mode_t private_directory_mode = 0700;
inline constexpr ::mode_t private_file_mode = 0600;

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
