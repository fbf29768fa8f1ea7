#pragma once
// Whether an open file holds any allocated data, for callers that must not read a sparse file
// whose content is all zeros (the duplicate-file finder).
#include "core/filesystem/file_system.hpp"
#include "core/shared/error.hpp"
#include "core/filesystem/filesystem_port.hpp"

#include <cstdint>

namespace quillfern::platform::windows::file_layout {

// Empty: no allocated range (length 0, or all of the file is sparse); Allocated: at least one;
// Unsupported: the question cannot be answered for this file or file system.
using quillfern::core::filesystem::AllocatedRangeState;

// Asks for the first allocated range within [0, length): a length of 0 is `Empty` without a
// call, a negative one `Unsupported`; the not-supported answers of the file system (1, 50, 87)
// are `Unsupported`; any other failure is a PlatformError "query allocated file ranges: ...".
core::shared::PlatformResult<AllocatedRangeState> query_allocated_ranges(const core::filesystem::FileHandle& handle,
                                                                         std::int64_t length);

}  // namespace quillfern::platform::windows::file_layout
