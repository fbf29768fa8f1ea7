/*
 * Builds the three storage directories from two roots and keeps them in one process-wide value,
 * which is set once and then read as a copy under a mutex.
 */
#include "app/shell/storage_setup.hpp"

#include <atomic>
#include <mutex>

namespace quillfern::app::shell {
namespace {

std::mutex g_mutex;
std::optional<StorageDirectories> g_directories;

// Compares the paths as text with "." and ".." resolved, so "/a/x/../data" equals "/a/data";
// symbolic links are not followed.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::expected<void, std::string> configure_storage_directories(const std::filesystem::path& data_root,
                                                               const std::filesystem::path& cache_root) {
    StorageDirectories dirs{data_root / "data", cache_root / "cache", data_root / "runtime"};
    for (auto [path, name] : {std::pair{&dirs.data, "data"}, {&dirs.cache, "cache"}, {&dirs.runtime, "runtime"}})
        if (!path->is_absolute()) return std::unexpected(std::string("application ") + name + " directory must be absolute");
    if (same_path(dirs.data, dirs.cache) || same_path(dirs.data, dirs.runtime) || same_path(dirs.cache, dirs.runtime))
        return std::unexpected(std::string("application storage directories must be distinct"));
    // The test and the assignment share one lock, so of two first calls with different roots one
    // is stored and the other gets the error, leaving the stored set as it was.
    std::lock_guard lock(g_mutex);
    if (g_directories) {
        if (same_path(g_directories->data, dirs.data) && same_path(g_directories->cache, dirs.cache) &&
            same_path(g_directories->runtime, dirs.runtime))
            return {};
        return std::unexpected(std::string("application storage paths are already configured"));
    }
    g_directories = std::move(dirs);
    return {};
}

std::optional<StorageDirectories> configured_storage_directories() {
    std::lock_guard lock(g_mutex);
    return g_directories;
}

}  // namespace quillfern::app::shell
