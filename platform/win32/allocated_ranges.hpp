#pragma once
// DeviceIoControl with FSCTL_QUERY_ALLOCATED_RANGES: the ranges of a file that hold allocated
// data (the rest of a sparse file reads as zeros without occupying the disk).
#include "platform/win32/files.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_invalid_function = 1;  // ERROR_INVALID_FUNCTION

// FILE_ALLOCATED_RANGE_BUFFER.
struct AllocatedRange {
    std::int64_t file_offset = 0;
    std::int64_t length = 0;

    bool operator==(const AllocatedRange&) const = default;
};

// The allocated ranges of the open file within `query`, in file order, at most `capacity` of
// them; 234 (ERROR_MORE_DATA) when there are more, 1 when the volume's file system does not keep
// allocation ranges (FAT, exFAT ...), 87 for a negative offset or length.
IoResult<std::vector<AllocatedRange>> query_allocated_ranges(FileSystem& files, const FileHandle& handle,
                                                              AllocatedRange query, std::size_t capacity);

}  // namespace quillfern::platform::win32
