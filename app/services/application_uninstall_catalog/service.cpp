/*
 * Keeps the last uninstall catalogue in memory and runs the scans and closes that replace it. A
 * scan runs as a coordinator operation whose cancellation token is passed down as a callback.
 * Closing starts from a cached copy that must match the caller's revision, works on it outside the
 * cache's lock and stores it back on success. The services struct carries the cache and the
 * coordinator that these steps share.
 */
#include "app/services/application_uninstall_catalog/service.hpp"

#include "app/shell/identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <mutex>

namespace quillfern::app::services::application_uninstall_catalog {

// The identifier is defined in two layers; changing one alone stops the build here.
static_assert(core::applications::uninstall::own_application_identifier == shell::app_identifier,
              "the catalogue hides the application under its own identifier");

namespace {
constexpr std::string_view poisoned_text = "poisoned lock: another task failed inside";
}

void ApplicationUninstallCatalogCache::store(const ApplicationUninstallCatalog& catalog) {
    // Copied before locking, so readers do not wait for the copying, and a copy that throws leaves
    // the cache as it was.
    ApplicationUninstallCatalog copy = catalog;
    std::unique_lock held(lock_);
    if (poisoned_) {
        core::log::warn(log_target, "application_uninstall_catalog_cache_write_failed error={}", poisoned_text);
        return;
    }
    catalog_ = std::move(copy);
}

std::optional<ApplicationUninstallCatalog> ApplicationUninstallCatalogCache::cached(std::string_view revision) const {
    // Shared, so readers can copy at the same time; the returned copy is complete before the lock
    // is released.
    std::shared_lock held(lock_);
    if (poisoned_) {
        core::log::warn(log_target, "application_uninstall_catalog_cache_read_failed error={}", poisoned_text);
        return std::nullopt;
    }
    // An empty cache and a catalogue without a revision both miss, whatever `revision` is.
    if (!catalog_ || !catalog_->catalog_revision || *catalog_->catalog_revision != revision) return std::nullopt;
    return catalog_;
}

ApplicationUninstallCatalogCache& process_catalog_cache() {
    static ApplicationUninstallCatalogCache cache;
    return cache;
}

core::shared::Result<ApplicationUninstallCatalog> run_catalog_scan(const CatalogServices& services,
                                                                   core::shared::progress::ProgressSink progress) {
    auto operation = services.coordinator.begin(core::shared::operation::OperationKind::ApplicationScan);
    if (!operation) return std::unexpected(std::move(operation.error()));
    const auto token = operation->cancellation_token();
    // The callback owns a copy of the token, so it does not refer to the local `operation`.
    core::applications::uninstall::CatalogScanRequest request{operation->id(), true, std::move(progress),
                                                              [token] { return token.stop_requested(); }};
    auto catalog = core::applications::uninstall::scan_catalog(services.scan, request);
    // A failed or cancelled scan returns its error with the operation left unmarked.
    if (catalog) operation->mark_completed();
    return catalog;
}

core::shared::Result<ApplicationUninstallCatalog> scan_and_store(const CatalogServices& services,
                                                                 core::shared::progress::ProgressSink progress) {
    auto catalog = run_catalog_scan(services, std::move(progress));
    if (catalog) services.cache.store(*catalog);
    return catalog;
}

core::shared::Result<ApplicationUninstallCloseResponse> close_applications(const CatalogServices& services,
                                                                           const ApplicationUninstallCloseRequest& request,
                                                                           std::string_view revision) {
    auto catalog = services.cache.cached(revision);
    if (!catalog)
        return core::shared::fail(core::shared::CoreErrorCode::OperationFailed, "application uninstall catalog changed");
    // Works on the local copy, so a failed close leaves the cached catalogue untouched.
    auto closed = core::applications::uninstall::close_catalog_applications(services.coordinator, services.scan.applications,
                                                                            request, *catalog);
    if (!closed) return std::unexpected(std::move(closed.error()));
    // Stored before the return statement moves the catalogue out.
    services.cache.store(*catalog);
    return ApplicationUninstallCloseResponse{std::move(*closed), std::move(*catalog)};
}

}  // namespace quillfern::app::services::application_uninstall_catalog
