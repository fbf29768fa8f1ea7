#pragma once
// The application's own storage directories (data, cache, runtime) and their once-per-process
// configuration. These are host directories: the application writes real files there.
#include "core/shared/error.hpp"

#include <atomic>
#include <filesystem>
#include <functional>

namespace quillfern::core::shared::storage_paths {

class ApplicationStoragePaths {
public:
    // data = data_root/"data", cache = cache_root/"cache", runtime = data_root/"runtime", then validated.
    static Result<ApplicationStoragePaths> from_roots(const std::filesystem::path& data_root,
                                                      const std::filesystem::path& cache_root);
    // Each directory must be absolute (checked in the order data, cache, runtime) and the three
    // must differ component by component.
    static Result<ApplicationStoragePaths> create(std::filesystem::path data, std::filesystem::path cache,
                                                  std::filesystem::path runtime);

    const std::filesystem::path& data() const { return data_; }
    const std::filesystem::path& cache() const { return cache_; }
    const std::filesystem::path& runtime() const { return runtime_; }

    // Component-wise equality of all three directories.
    bool same_as(const ApplicationStoragePaths& other) const;

private:
    ApplicationStoragePaths(std::filesystem::path data, std::filesystem::path cache, std::filesystem::path runtime)
        : data_(std::move(data)), cache_(std::move(cache)), runtime_(std::move(runtime)) {}

    std::filesystem::path data_;
    std::filesystem::path cache_;
    std::filesystem::path runtime_;
};

using StoragePathsRef = std::reference_wrapper<const ApplicationStoragePaths>;

// Absoluteness of a storage directory. Text in Windows form is judged by the Windows rule
// (drive or UNC prefix and a root); on this POSIX host such text never names a host directory, so
// it must also pass the host rule. Everything else is judged by the host rule.
bool is_absolute_directory(const std::filesystem::path& path);

// Lexical comparison component by component: repeated and trailing separators and "." components
// (other than a leading one) do not matter; letter case does.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// A once-only holder of storage paths: set at most once, then read without locks.
// The process has one (`process_storage_paths()`); tests make their own.
class StoragePathsCell {
public:
    StoragePathsCell() = default;
    explicit StoragePathsCell(ApplicationStoragePaths paths);
    ~StoragePathsCell();
    StoragePathsCell(const StoragePathsCell&) = delete;
    StoragePathsCell& operator=(const StoragePathsCell&) = delete;

    // Equal paths again: success without change; other paths: "already configured"; lost race:
    // "failed to configure application storage paths".
    Status configure(ApplicationStoragePaths paths);
    // "application storage paths are not configured" before configuration.
    Result<StoragePathsRef> get() const;

private:
    std::atomic<const ApplicationStoragePaths*> value_{nullptr};
};

// The process-wide cell (never destroyed).
StoragePathsCell& process_storage_paths();

// Shorthands for the process-wide cell.
Status configure(ApplicationStoragePaths paths);
Result<StoragePathsRef> configured();

}  // namespace quillfern::core::shared::storage_paths
