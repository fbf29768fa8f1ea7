#pragma once
// Measuring and removing a tree below an open folder, as the emulated recycle bin and clean-up
// handlers do: every entry is opened itself, relative to its parent's handle, so a link or mount
// point is measured and removed as an entry and never entered, and an entry swapped for a link
// while the tree is removed is removed as that link, never followed.
#include "core/filesystem/file_system.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace quillfern::platform::win32::emulated {

struct TreeTally {
    std::uint64_t bytes = 0;  // file sizes (saturating)
    std::uint64_t files = 0;
    std::uint32_t first_error = 0;  // the first Windows error met, 0 when none
};

// Asked after each file with the tally so far; false stops the walk.
using TreeVisit = std::function<bool(const TreeTally&)>;

// The entry `name` below `parent` and, when it is a plain folder, everything under it.
TreeTally measure_entry(core::filesystem::FileSystem& files, const core::filesystem::FileHandle& parent, std::string_view name,
                        const TreeVisit& visit = {});
// The entry `name` below `parent`, its contents first. The tally counts what was removed.
TreeTally remove_entry(core::filesystem::FileSystem& files, const core::filesystem::FileHandle& parent, std::string_view name,
                       const TreeVisit& visit = {});

}  // namespace quillfern::platform::win32::emulated
