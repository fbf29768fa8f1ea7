#pragma once
// The one place where start-up fixes the process-wide storage directories (data, cache, runtime).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillfern::app::shell {

struct StorageDirectories {
    std::filesystem::path data;
    std::filesystem::path cache;
    std::filesystem::path runtime;
};

// data = data root + "data", cache = cache root + "cache", runtime = data root + "runtime"; each must be
// absolute and the three distinct; set once per process (the same directories again are accepted).
// The error text is the one start-up reports.
std::expected<void, std::string> configure_storage_directories(const std::filesystem::path& data_root,
                                                               const std::filesystem::path& cache_root);

// The configured directories, once start-up has set them.
std::optional<StorageDirectories> configured_storage_directories();

}  // namespace quillfern::app::shell
