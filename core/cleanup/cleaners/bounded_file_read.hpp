#pragma once
// Reading a small file of another program whole, through the file system it is reached through,
// with an upper bound on its size.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace quillfern::core::cleanup::cleaners {

struct BoundedReadError {
    enum class Kind : std::uint8_t { NotFound, TooLarge, Io };
    Kind kind = Kind::Io;
    shared::IoError io{};  // NotFound and Io
};

// The file's bytes, at most `max_bytes` (a longer file is TooLarge, whatever its size said when
// opened). A missing file or folder on the way is NotFound; links on the way are followed as an
// ordinary open follows them.
std::expected<std::string, BoundedReadError> read_bounded_file(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                                               std::uint64_t max_bytes);

}  // namespace quillfern::core::cleanup::cleaners
