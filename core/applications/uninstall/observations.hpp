#pragma once
// The observation refresh, run inside every uninstall catalogue scan: installed entries are
// recorded in the observations document with the application-data folders that match them;
// orphaned registrations get their possible related paths from the current matches and from the
// folders remembered while they were installed. The document is written back only when it changed,
// under one process-wide lock from loading to the end of the save, so overlapping refreshes (a
// catalogue scan beside a batch preparation) never interleave nor share the temporary file.
#include "core/applications/uninstall/catalog.hpp"
#include "core/shared/port.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quillfern::core::filesystem {
class FileSystem;
class FilesystemPort;
}
namespace quillfern::core::storage {
class StorageScanPort;
}
namespace quillfern::core::shared::storage_paths {
class StoragePathsCell;
}

namespace quillfern::core::applications::uninstall {

struct ObservationServices {
    const filesystem::FilesystemPort& folders;  // the known folders
    const storage::StorageScanPort& scans;      // the native folder enumeration
    filesystem::FileSystem& files;              // metadata and the plain listing
    const shared::storage_paths::StoragePathsCell& storage;
};

struct ObservationRefresh {
    std::uint64_t related_directory_count = 0;
    std::uint64_t elapsed_ms = 0;
};

// "operation cancelled" when the check answered true before a root or a candidate.
std::expected<ObservationRefresh, std::string> refresh_observations(const ObservationServices& services,
                                                                    std::vector<ApplicationUninstallCandidate>& candidates,
                                                                    const shared::CancellationCheck& cancelled);

// The document's source name of an inventory source: "windows_registry", "winget", ...
std::string_view observation_source_name(ApplicationSource source);

}  // namespace quillfern::core::applications::uninstall
