#pragma once
// The cloud-sync cache: the entries inside the ".dropbox.cache" folder at the top of every account
// folder the sync client's own "info.json" names. The scan measures them and keeps the complete
// list in a process-wide snapshot; the execution deletes the chosen entries only while the client
// is not running and only when the cache still holds exactly what the scan saw. The cache folder
// itself is never removed.
#include "core/applications/catalog.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/execution_models.hpp"
#include "core/cleanup/repository_port.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners::dropbox_cache {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::dropbox_cache";
inline constexpr std::uint64_t max_info_json_bytes = 1'048'576;
inline constexpr std::string_view cache_folder_name = ".dropbox.cache";
// The client's processes, in the order and spelling they are reported.
inline constexpr std::array<std::string_view, 2> guarded_process_names{"Dropbox.exe", "DropboxUpdate.exe"};

struct DropboxCacheCandidate {
    std::optional<std::uint64_t> modified_at_ms;
    filesystem::WindowsPath cache_root;  // the ".dropbox.cache" folder holding the entry
    filesystem::WindowsPath path;        // the entry
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
};

enum class DropboxDiscoveryError : std::uint8_t { NotFound, Cancelled, Incomplete };

// The path as text, every "\" turned into "/", names folded as the file system compares them
// (unicode::name_fold_key), so two folders the file system keeps apart keep two keys.
std::string path_key(const filesystem::WindowsPath& path);

using ProcessSnapshot = std::function<std::expected<applications::ProcessNameIndex, std::string>()>;

// What the cleaner reaches: the files, the known folders and the running processes.
struct DropboxCacheServices {
    filesystem::FileSystem& files;
    const filesystem::FilesystemPort& platform;
    ProcessSnapshot process_snapshot;
    // What the repositories around and in the entries hold of the user's work; none: not asked.
    const RepositoryPort* repositories = nullptr;
};

struct DiscoveryCallbacks {
    PreviewCancelled cancelled;
    PreviewReport report;   // may be empty
    PreviewRecord record;   // may be empty
    // An entry left out for a repository around or in it that holds the user's work or cannot be
    // read (a clone worked in, a folder a repository tracks), and why; may be empty.
    std::function<void(const filesystem::WindowsPath& entry, const RootWithholding&)> withheld;
};

// The account folders' cache entries, largest first (equal sizes by path key), without those a
// repository keeps (with `services.repositories`).
std::expected<std::vector<DropboxCacheCandidate>, DropboxDiscoveryError> discover(const DropboxCacheServices& services,
                                                                                   const DiscoveryCallbacks& callbacks);

// The guarded names that run, in table order; none when no snapshot could be taken.
std::optional<std::vector<std::string>> running_process_names(const ProcessSnapshot& snapshot);

// Replaces the stored preview; false (the slot unchanged) when its lock is unusable.
bool store_preview_snapshot(std::optional<std::vector<DropboxCacheCandidate>> candidates);

CleanupCandidate preview(const DropboxCacheServices& services, const DiscoveryCallbacks& callbacks);
CleanupActionResult clean(const DropboxCacheServices& services, const ResolvedSourceSelection* selection, bool dry_run,
                          const shared::operation::OperationGuard& guard);

}  // namespace quillfern::core::cleanup::cleaners::dropbox_cache
