#pragma once
// Capturing what the clean-up scan and the uninstaller read of the machine's applications: the
// running processes and the installed-application inventory, both through the application port.
#include "core/applications/catalog.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/shared/port.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace quillfern::core::applications {
class ApplicationPort;
struct ProcessSnapshotEntry;
}

namespace quillfern::core::applications {

// The index of one process snapshot.
ProcessNameIndex build_process_name_index(std::span<const ProcessSnapshotEntry> processes);

inline constexpr std::string_view process_snapshot_cancelled = "windows process snapshot capture was cancelled";

// The running processes as lookup keys, with their count and known image paths. The platform's
// failure text on failure; "windows process snapshot capture was cancelled" once `cancelled`
// answers true.
std::expected<ProcessNameIndex, std::string> process_snapshot(const core::applications::ApplicationPort& platform,
                                                              const shared::CancellationCheck& cancelled);
// The same with a cancellation check that never answers true.
std::expected<ProcessNameIndex, std::string> process_snapshot_uncancellable(
    const core::applications::ApplicationPort& platform);

namespace catalog {

// The last inventory record collected at a known revision, kept in memory for the process's
// life so that a capture at an unchanged revision is a copy. Held only to compare and copy, never
// across a platform call; poisoned, it is neither read nor written.
struct CachedInventory {
    std::string revision;
    InstalledApplicationInventory record;
};
using InventoryCache = shared::PoisoningMutex<std::optional<CachedInventory>>;
InventoryCache& process_inventory_cache();

struct InventoryCapture {
    ApplicationInventory inventory;
    std::optional<std::string> revision;  // the one the applications were collected under, if known
};

// The inventory, never failing: a cancelled or failed collection gives an incomplete snapshot
// (the cached record when the collection failed, else the empty one) and no revision. Logs
// "application_inventory_capture_failed error_digest=" for a failure that was not a cancellation
// and "application_inventory_ready ..." (debug) on every path.
InventoryCapture capture_inventory(const ApplicationPort& platform, const shared::CancellationCheck& cancelled,
                                   InventoryCache& cache = process_inventory_cache());

// The installed-application inventory for the clean-up scan and the leftover scan: `capture_inventory`
// with a cancellation check that never fires, the revision dropped.
ApplicationInventory capture_inventory_uncancellable(const ApplicationPort& platform,
                                                     InventoryCache& cache = process_inventory_cache());

}  // namespace catalog
}  // namespace quillfern::core::applications
