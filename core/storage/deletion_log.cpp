/*
 * Builds the bracketed label list for a batch's log line from at most the first three paths; an
 * empty batch gives [] and further paths are dropped without a mark.
 */
#include "core/storage/deletion_log.hpp"

#include "core/filesystem/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillfern::core::storage {

std::string path_log_sample(const std::vector<std::string>& paths) {
    std::string sample = "[";
    const std::size_t count = std::min(paths.size(), path_sample_size);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sample += ", ";
        sample += fmt::format("\"{}\"", filesystem::metadata::path_log_label(filesystem::WindowsPath(paths[i])));
    }
    return sample + "]";
}

}  // namespace quillfern::core::storage
