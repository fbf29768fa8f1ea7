#pragma once
// Sizes and counts of everything counted below a directory. Kept free of other headers: the
// layout stream parser that fills them is also built on its own for fuzzing.
#include <cstdint>

namespace quillfern::core::storage {

struct DirectoryTotals {
    std::uint64_t logical_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t skipped_count = 0;

    friend bool operator==(const DirectoryTotals&, const DirectoryTotals&) = default;
};

}  // namespace quillfern::core::storage
