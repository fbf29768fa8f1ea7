#include "core/shared/host_files.hpp"

#include "core/shared/error.hpp"
#include "core/shared/io_error_text.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace quillfern::core::shared::host_files {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::string errno_text(int error_number) { return io_error_text(IoError::from_errno(error_number)); }

void flush_directory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

std::expected<void, int> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    flush_directory(to.parent_path());
    return {};
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::fsync(fd) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace quillfern::core::shared::host_files
