/*
 * Turns a one-range query on an open file handle into a three-way answer, so that a caller learns
 * whether data is allocated without reading the file.
 */
#include "platform/windows/file_layout_ranges.hpp"

#include "platform/win32/allocated_ranges.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::file_layout {

namespace error = core::shared::win32_error;

core::shared::PlatformResult<AllocatedRangeState> query_allocated_ranges(const core::filesystem::FileHandle& handle,
                                                                         std::int64_t length) {
    if (length == 0) return AllocatedRangeState::Empty;
    // Settled before the query, which takes {0, length} as its range.
    if (length < 0) return AllocatedRangeState::Unsupported;
    // Room for one range: one is enough to know that the file holds data.
    auto ranges = win32::query_allocated_ranges(*win32::files(), handle, {0, length}, 1);
    if (ranges) return ranges->empty() ? AllocatedRangeState::Empty : AllocatedRangeState::Allocated;
    const auto code = ranges.error().windows_code;
    // The buffer has room for a single range, so a file with two separate ranges can end here: too
    // many to return still proves that data is allocated.
    if (code == error::more_data) return AllocatedRangeState::Allocated;
    if (code == win32::error_invalid_function || code == error::not_supported || code == error::invalid_parameter)
        return AllocatedRangeState::Unsupported;
    return std::unexpected(core::shared::PlatformError::from_io("query allocated file ranges", ranges.error()));
}

}  // namespace quillfern::platform::windows::file_layout
