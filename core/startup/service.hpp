#pragma once
// The startup catalogue scan: removes the obsolete recovery file, collects every source through
// the startup port under a "startup_scan" operation, aggregates the catalogue and keeps it with
// the collected records as the process's one catalogue session (read by change preparation and
// replaced after every change).
#include "core/shared/error.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/startup/records.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}
namespace quillfern::core::shared::storage_paths {
class StoragePathsCell;
}

namespace quillfern::core::startup {

class StartupPort;

inline constexpr std::string_view service_log_target = "quillfern_core::startup::service";

struct IndexedStartupItem {
    PlatformStartupItem item;
    std::string source_id;
};

struct StartupCatalogSession {
    StartupCatalogSnapshot catalog;
    // Every collected item by item id (bytewise order); the later of two equal ids wins.
    std::map<std::string, IndexedStartupItem> item_index;
};

// The process's one catalogue session, behind one lock that a failing holder poisons.
class StartupSessionSlot {
public:
    // "startup catalog session lock is poisoned" once poisoned.
    shared::Status replace(StartupCatalogSession session);
    // A copy of the session, none when there is none.
    shared::Result<std::optional<StartupCatalogSession>> read();
    // For tests: behaves as after a holder failed.
    void poison() { slot_.poison(); }

private:
    shared::PoisoningMutex<std::optional<StartupCatalogSession>> slot_;
};

StartupSessionSlot& process_session_slot();

// The item index of a collection, keyed as the catalogue's item ids.
std::map<std::string, IndexedStartupItem> index_items(const std::vector<PlatformStartupSourceReport>& reports);

// A session from one collection, as a scan keeps it: catalogue, scan id and item index.
StartupCatalogSession make_session(std::vector<PlatformStartupSourceReport> reports, std::uint64_t scanned_at_ms,
                                   std::uint64_t elapsed_ms, bool elevation_available);

// Whether the port says administrator rights can be had; a failed query is logged and taken as yes.
bool query_elevation(const StartupPort& platform);

struct ScanServices {
    const StartupPort& platform;
    shared::operation::OperationCoordinator& coordinator;
    StartupSessionSlot& sessions;
    const shared::storage_paths::StoragePathsCell& storage;
};

shared::Result<StartupCatalogSnapshot> scan_catalog(const ScanServices& services);

}  // namespace quillfern::core::startup
