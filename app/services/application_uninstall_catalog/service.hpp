#pragma once
// The application's uninstall catalogue service: the in-memory cache of the last catalogue (keyed
// by its revision, copies in and out, the later store wins) and the bodies of the catalogue scan
// and of closing applications from the cached catalogue.
#include "core/applications/uninstall/close.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "core/shared/error.hpp"
#include "core/shared/progress.hpp"

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}

namespace quillfern::app::services::application_uninstall_catalog {

using core::applications::uninstall::ApplicationUninstallCatalog;
using core::applications::uninstall::ApplicationUninstallCloseRequest;
using core::applications::uninstall::ApplicationUninstallCloseResponse;

inline constexpr std::string_view log_target = "quillfern_lib::services::application_uninstall_catalog";

// A reader-writer lock around the last catalogue. Once poisoned (a holder failed inside), reads
// miss and writes are skipped, each logged.
class ApplicationUninstallCatalogCache {
public:
    // Replaces the cached catalogue by a copy.
    void store(const ApplicationUninstallCatalog& catalog);
    // A copy of the cached catalogue when its revision equals `revision` byte for byte.
    std::optional<ApplicationUninstallCatalog> cached(std::string_view revision) const;
    // For tests: behaves as after a holder failed inside the lock.
    void poison() { poisoned_ = true; }

private:
    mutable std::shared_mutex lock_;
    std::atomic<bool> poisoned_{false};
    std::optional<ApplicationUninstallCatalog> catalog_;
};

// The process's cache, empty until the first successful scan.
ApplicationUninstallCatalogCache& process_catalog_cache();

struct CatalogServices {
    core::applications::uninstall::CatalogScanServices scan;
    core::shared::operation::OperationCoordinator& coordinator;
    ApplicationUninstallCatalogCache& cache;
};

// The scan under an "application_scan" operation, with component summaries and `progress`.
core::shared::Result<ApplicationUninstallCatalog> run_catalog_scan(const CatalogServices& services,
                                                                   core::shared::progress::ProgressSink progress);
// run_catalog_scan, then the catalogue stored; nothing stored on failure.
core::shared::Result<ApplicationUninstallCatalog> scan_and_store(const CatalogServices& services,
                                                                 core::shared::progress::ProgressSink progress);
// "application uninstall catalog changed" when the revision is not the cached one; otherwise the
// close on a copy, stored back (same revision) when it succeeded.
core::shared::Result<ApplicationUninstallCloseResponse> close_applications(const CatalogServices& services,
                                                                           const ApplicationUninstallCloseRequest& request,
                                                                           std::string_view revision);

}  // namespace quillfern::app::services::application_uninstall_catalog
