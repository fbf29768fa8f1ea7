#pragma once
// Reparse data undecoded (DeviceIoControl with FSCTL_GET_REPARSE_POINT on a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT): the whole REPARSE_DATA_BUFFER (tag, data length, two reserved
// bytes, data) of any reparse point, application execution aliases included. The file-system
// facility decodes links and junctions itself (FileSystem::reparse_target); this is for the kinds
// it does not decode.
#include "core/filesystem/file_system.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t io_reparse_tag_app_exec_link = 0x8000001B;  // IO_REPARSE_TAG_APPEXECLINK
inline constexpr std::uint32_t error_not_a_reparse_point = 4390;            // ERROR_NOT_A_REPARSE_POINT
// The buffer FSCTL_GET_REPARSE_POINT may fill at most (MAXIMUM_REPARSE_DATA_BUFFER_SIZE).
inline constexpr std::size_t maximum_reparse_data_buffer_size = 16384;

class ReparseData {
public:
    virtual ~ReparseData() = default;
    // FSCTL_GET_REPARSE_POINT on a handle of the machine's file system; 4390 when the entry is no
    // reparse point.
    virtual core::filesystem::IoResult<std::vector<std::byte>> get_reparse_point(const core::filesystem::FileHandle& handle) = 0;
};

}  // namespace quillfern::platform::win32
