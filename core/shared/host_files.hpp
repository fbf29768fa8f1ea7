#pragma once
// Small POSIX helpers for the application's own files in its storage directories (host paths,
// not Windows paths): an owned descriptor, whole-file reads, durable writes and replacements.
// Failures are errno values; `errno_text` renders one as the Windows-style I/O error text.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace quillfern::core::shared::host_files
