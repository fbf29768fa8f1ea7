/*
 * Builds a checked set of three directories and publishes it at most once through an atomic
 * pointer. from_roots derives the directories and passes them to create, which refuses relative or
 * equal ones before it makes the value. StoragePathsCell moves that value to the heap and owns it,
 * and its readers get a reference into it instead of a copy. The free functions at the end do the
 * same on one cell shared by the whole process.
 */
#include "core/shared/storage_paths.hpp"

#include "core/shared/windows_path_text.hpp"

#include <vector>

namespace quillfern::core::shared::storage_paths {
namespace {

// Purely lexical: "/a//b/" gives "/", "a", "b", while ".." is kept and no link is resolved, so
// "/a/../b" and "/b" count as different.
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& element : path) {
        const std::string& text = element.native();
        if (text.empty()) continue;                   // trailing separator
        if (text == "." && !out.empty()) continue;   // "a/./b" is "a/b"; a leading "." stays
        out.push_back(text);
    }
    return out;
}

}  // namespace

bool is_absolute_directory(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (windows_path_text::is_windows_form(text)) return windows_path_text::is_absolute(text) && path.is_absolute();
    return path.is_absolute();
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

Result<ApplicationStoragePaths> ApplicationStoragePaths::from_roots(const std::filesystem::path& data_root,
                                                                    const std::filesystem::path& cache_root) {
    // The fixed last names keep the three apart even when both roots are the same directory.
    return create(data_root / "data", cache_root / "cache", data_root / "runtime");
}

Result<ApplicationStoragePaths> ApplicationStoragePaths::create(std::filesystem::path data,
                                                                std::filesystem::path cache,
                                                                std::filesystem::path runtime) {
    const std::pair<const std::filesystem::path*, const char*> named[] = {
        {&data, "data"}, {&cache, "cache"}, {&runtime, "runtime"}};
    for (const auto& [path, name] : named) {
        if (!is_absolute_directory(*path))
            return fail(CoreErrorCode::InvalidInput, std::string("application ") + name + " directory must be absolute");
    }
    // Only equality is refused; one directory may lie inside another.
    if (same_components(data, cache) || same_components(data, runtime) || same_components(cache, runtime))
        return fail(CoreErrorCode::InvalidInput, "application storage directories must be distinct");
    return ApplicationStoragePaths(std::move(data), std::move(cache), std::move(runtime));
}

bool ApplicationStoragePaths::same_as(const ApplicationStoragePaths& other) const {
    return same_components(data_, other.data_) && same_components(cache_, other.cache_) &&
           same_components(runtime_, other.runtime_);
}

StoragePathsCell::StoragePathsCell(ApplicationStoragePaths paths)
    : value_(new ApplicationStoragePaths(std::move(paths))) {}

// References handed out by get() point into this object, so none may be used after the cell is
// gone.
StoragePathsCell::~StoragePathsCell() { delete value_.load(std::memory_order_acquire); }

Status StoragePathsCell::configure(ApplicationStoragePaths paths) {
    if (const auto* current = value_.load(std::memory_order_acquire)) {
        if (current->same_as(paths)) return {};
        return fail(CoreErrorCode::OperationFailed, "application storage paths are already configured");
    }
    auto* fresh = new ApplicationStoragePaths(std::move(paths));
    const ApplicationStoragePaths* expected = nullptr;
    // The exchange succeeds only while the pointer is still null, and its release half makes the
    // finished object visible to the acquire loads. A thread that loses gets the error even if the
    // winner stored equal paths; it can delete its own copy because that was not yet shared.
    if (!value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        delete fresh;
        return fail(CoreErrorCode::OperationFailed, "failed to configure application storage paths");
    }
    return {};
}

Result<StoragePathsRef> StoragePathsCell::get() const {
    // A stored pointer is not replaced until the destructor runs, so the reference needs no lock.
    if (const auto* current = value_.load(std::memory_order_acquire)) return std::cref(*current);
    return fail(CoreErrorCode::OperationFailed, "application storage paths are not configured");
}

StoragePathsCell& process_storage_paths() {
    static auto* cell = new StoragePathsCell;  // never destroyed: readers may run during exit
    return *cell;
}

Status configure(ApplicationStoragePaths paths) { return process_storage_paths().configure(std::move(paths)); }
Result<StoragePathsRef> configured() { return process_storage_paths().get(); }

}  // namespace quillfern::core::shared::storage_paths
