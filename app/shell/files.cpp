#include "app/shell/files.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::app::shell {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    const auto parent = target.parent_path();
    if (const auto ec = core::shared::host_files::create_private_directories(parent); ec)
        return std::unexpected(fmt::format("failed to create the folder: {}", ec.message()));

    auto written = core::shared::host_files::write_file_atomically(target, bytes);
    if (written) return {};
    using core::shared::host_files::WriteStep;
    const auto& failure = written.error();
    if (failure.step == WriteStep::Create)
        return std::unexpected(fmt::format("failed to create a temporary file: {}", errno_text(failure.error)));
    const std::string_view step = failure.step == WriteStep::Write   ? "write the temporary file"
                                  : failure.step == WriteStep::Flush ? "flush the temporary file"
                                  : failure.step == WriteStep::Close ? "close the temporary file"
                                                                     : "replace the file";
    return std::unexpected(fmt::format("failed to {}: {}", step, errno_text(failure.error)));
}

std::expected<std::string, ReadError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    core::shared::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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
