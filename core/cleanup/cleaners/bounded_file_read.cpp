/*
 * Reads a file block by block into one string, stopping as soon as the bytes really received would
 * pass the caller's limit.
 */
#include "core/cleanup/cleaners/bounded_file_read.hpp"

#include <array>
#include <span>

namespace quillfern::core::cleanup::cleaners {

std::expected<std::string, BoundedReadError> read_bounded_file(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                                               std::uint64_t max_bytes) {
    const auto failed = [](const shared::IoError& error) {
        const bool missing = error.category() == shared::IoCategory::NotFound;
        return std::unexpected(BoundedReadError{missing ? BoundedReadError::Kind::NotFound : BoundedReadError::Kind::Io, error});
    };
    auto handle = files.create_file(path, filesystem::OpenRequest::read_data());
    if (!handle) return failed(handle.error());
    std::string content;
    std::array<std::byte, 65'536> buffer{};
    while (true) {
        auto read = files.read_file(*handle, buffer);
        if (!read) return failed(read.error());
        if (*read == 0) break;
        // The test comes before the append, so the string cannot grow past the limit. With a limit
        // of 1,048,576 sixteen full blocks of 65,536 bytes fit exactly, and one more byte makes
        // the file TooLarge.
        if (content.size() + *read > max_bytes) return std::unexpected(BoundedReadError{BoundedReadError::Kind::TooLarge, {}});
        content.append(reinterpret_cast<const char*>(buffer.data()), *read);
    }
    return content;
}

}  // namespace quillfern::core::cleanup::cleaners
