/*
 * Runs a startup scan and keeps its result as the process's current session. scan_catalog
 * registers the operation with the coordinator, collects the sources, builds a session from the
 * reports and stores it in the StartupSessionSlot before it returns a copy of the catalogue.
 * Cancelling or failing on the way leaves the earlier session in place. The session also keeps the
 * original platform items, indexed by item id, next to the catalogue made from them.
 */
#include "core/startup/service.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/elevation.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/startup/aggregation.hpp"
#include "core/startup/startup_port.hpp"

#include <cerrno>
#include <chrono>
#include <memory>

#include <unistd.h>

namespace quillfern::core::startup {

namespace {

using shared::CoreErrorCode;

constexpr std::string_view poisoned_text = "startup catalog session lock is poisoned";

// AccessDenied has the wire name "accessDenied" and is logged as "Some(AccessDenied)".
std::string optional_name(const std::optional<StartupCoverageReason>& reason) {
    if (!reason) return "None";
    return "Some(" + capitalised(shared::wire_name(*reason)) + ")";
}

// The file earlier versions kept in the data directory; never fails the scan.
void remove_obsolete_recovery_file(const shared::storage_paths::StoragePathsCell& storage) {
    std::optional<std::string> failure;
    auto paths = storage.get();
    if (!paths) {
        failure = "application storage paths are not configured";
    } else {
        const auto file = paths->get().data() / "startup" / "recovery.json";
        // A file that is already gone is the normal case. ENOTDIR means that part of the path is
        // not a directory, so the file can't exist there either.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            failure = "failed to remove obsolete startup recovery data: " + shared::host_files::errno_text(errno);
    }
    if (failure)
        log::warn(service_log_target, "startup_legacy_recovery_cleanup_failed error_digest={}", log::error_digest(*failure));
}

}  // namespace

// Swaps the whole session under the lock, so a reader gets either the old one or the new one,
// never a mixture.
shared::Status StartupSessionSlot::replace(StartupCatalogSession session) {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(poisoned_text));
    **guard = std::move(session);
    return {};
}

shared::Result<std::optional<StartupCatalogSession>> StartupSessionSlot::read() {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(poisoned_text));
    // Returns a copy made while the lock is held; a later replace does not change what the caller
    // has. Success with an empty optional means that the slot holds no session.
    return **guard;
}

StartupSessionSlot& process_session_slot() {
    // Created on first use and never deleted, so the slot stays valid for threads that still run
    // while the process exits.
    static auto* slot = new StartupSessionSlot();
    return *slot;
}

std::map<std::string, IndexedStartupItem> index_items(const std::vector<PlatformStartupSourceReport>& reports) {
    std::map<std::string, IndexedStartupItem> index;
    // Copies each item with its source id, so the index does not depend on the reports afterwards.
    // If an id comes up twice, the later item replaces the earlier one.
    for (const auto& report : reports)
        for (const auto& item : report.items)
            index.insert_or_assign(aggregation::item_id(report.source_id, item.provider_item_id),
                                   IndexedStartupItem{item, report.source_id});
    return index;
}

StartupCatalogSession make_session(std::vector<PlatformStartupSourceReport> reports, std::uint64_t scanned_at_ms,
                                   std::uint64_t elapsed_ms, bool elevation_available) {
    StartupCatalogSession session;
    // Must come before build_catalog, which takes over the reports by move; indexing afterwards
    // would read moved-from vectors.
    session.item_index = index_items(reports);
    auto aggregate = aggregation::build_catalog(std::move(reports));
    auto& catalog = session.catalog;
    catalog.schema_version = catalog_schema_version;
    catalog.catalog_revision = std::move(aggregate.catalog_revision);
    catalog.complete = aggregate.complete;
    catalog.artifacts = std::move(aggregate.items);
    catalog.groups = std::move(aggregate.groups);
    catalog.coverage = std::move(aggregate.coverage);
    catalog.summary = aggregate.summary;
    catalog.scanned_at_ms = scanned_at_ms;
    catalog.scan_id = "startup-" + std::to_string(catalog.scanned_at_ms) + "-" + catalog.catalog_revision.substr(0, 16);
    catalog.elapsed_ms = elapsed_ms;
    catalog.elevation_available = elevation_available;
    return session;
}

bool query_elevation(const StartupPort& platform) {
    return shared::elevation_available_or_assumed(platform.elevation_available(), service_log_target,
                                                  "startup_elevation_query_failed");
}

shared::Result<StartupCatalogSnapshot> scan_catalog(const ScanServices& services) {
    // Runs before the coordinator is asked, so the cleanup happens even when the scan is then
    // refused. Its failures are just logged.
    remove_obsolete_recovery_file(services.storage);

    auto guard = services.coordinator.begin(shared::operation::OperationKind::StartupScan);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The clock starts after the operation was granted and is read before the catalogue is built,
    // so elapsed_ms covers the collection alone.
    const auto started = std::chrono::steady_clock::now();

    // The probe outlives this call if a source thread keeps it: it holds its own flag reference.
    auto token = std::make_shared<std::stop_token>(guard->cancellation_token());
    auto collected = services.platform.collect_startup_items([token] { return token->stop_requested(); });
    if (!collected) return std::unexpected(shared::operation::core_error_from_platform(std::move(collected.error())));
    // A collection that was told to stop may still return the reports it had. Without this check
    // such a partial result would replace the stored session. Later cancellation is not looked at.
    if (guard->is_cancelled()) return std::unexpected(shared::operation::operation_cancelled_error());
    const auto elapsed_ms = shared::elapsed_ms(started);

    StartupCatalogSession session =
        make_session(std::move(*collected), filesystem::metadata::now_unix_ms(), elapsed_ms, query_elevation(services.platform));
    const auto& catalog = session.catalog;

    std::uint64_t incomplete = 0;
    for (const auto& entry : catalog.coverage) {
        // Adds 1 for each source whose status is not Complete.
        incomplete += entry.status != StartupCoverageStatus::Complete;
        log::info(service_log_target,
                  "startup_source_scanned operation_id={} source_id={} status={} reason={} item_count={} elapsed_ms={}",
                  guard->id(), entry.source_id, capitalised(shared::wire_name(entry.status)),
                  optional_name(entry.reason), entry.item_count, entry.elapsed_ms);
    }
    log::info(service_log_target,
              "startup_catalog_ready operation_id={} item_count={} group_count={} incomplete_source_count={} "
              "complete={} elapsed_ms={}",
              guard->id(), catalog.summary.item_count, catalog.summary.group_count, incomplete,
              catalog.complete ? "true" : "false", catalog.elapsed_ms);

    // catalog refers into session, so the copy has to be made before session is moved into the
    // slot.
    StartupCatalogSnapshot result = catalog;
    if (auto stored = services.sessions.replace(std::move(session)); !stored) return std::unexpected(std::move(stored.error()));
    // Reached only once the session is stored; every earlier return leaves the operation without
    // this mark.
    guard->mark_completed();
    return result;
}

}  // namespace quillfern::core::startup
