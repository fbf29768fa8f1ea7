#include "app/shell/files.hpp"

#include "core/shared/host_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::app::shell {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string errno_text(int error) { return std::strerror(error); }

std::string temporary_name(const std::filesystem::path& target) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format(".{}.{:016x}.tmp", target.filename().string(), generator());
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    const auto parent = target.parent_path();
    if (const auto ec = core::shared::host_files::create_private_directories(parent); ec)
        return std::unexpected(fmt::format("failed to create the folder: {}", ec.message()));

    const auto temporary = parent / temporary_name(target);
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    core::shared::host_files::private_file_mode));
    if (file.get() < 0) return std::unexpected(fmt::format("failed to create a temporary file: {}", errno_text(errno)));

    auto fail = [&](std::string_view step, int error) -> std::expected<void, std::string> {
        file.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(fmt::format("failed to {}: {}", step, errno_text(error)));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write the temporary file", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) return fail("flush the temporary file", errno);
    if (::close(file.release()) != 0) return fail("close the temporary file", errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("replace the file", errno);
    // Make the rename itself durable; a failure here leaves a complete document in place.
    if (Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::fsync(dir.get());
    return {};
}

std::expected<std::string, ReadError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        int error = errno;
        return std::unexpected(ReadError{error == ENOENT || error == ENOTDIR ? ReadFailure::NotFound : ReadFailure::Io,
                                         errno_text(error)});
    }
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(ReadError{ReadFailure::Io, errno_text(errno)});
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadError{ReadFailure::NotAFile, "not a regular file"});
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return std::unexpected(ReadError{ReadFailure::TooLarge, "the file is too large"});
    std::string content;
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{ReadFailure::Io, errno_text(errno)});
        }
        if (n == 0) break;
        if (got + static_cast<std::size_t>(n) > max_bytes)  // grew while reading
            return std::unexpected(ReadError{ReadFailure::TooLarge, "the file is too large"});
        if (got + static_cast<std::size_t>(n) > content.size()) content.resize(got + static_cast<std::size_t>(n));
        std::memcpy(content.data() + got, buffer, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return content;
}

}  // namespace quillfern::app::shell
