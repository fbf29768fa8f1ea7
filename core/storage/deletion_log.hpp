#pragma once
// What the deleting features write about a batch in their log lines: labels instead of paths.
#include <cstddef>
#include <string>
#include <vector>

namespace quillfern::core::storage {

inline constexpr std::size_t path_sample_size = 3;

// ["a.bin#0123456789ab", ...]: the log labels of the first three paths.
std::string path_log_sample(const std::vector<std::string>& paths);

}  // namespace quillfern::core::storage
