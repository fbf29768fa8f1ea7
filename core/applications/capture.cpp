/*
 * Asks the application port for running processes and installed applications and turns the answers
 * into the catalogue's lookup records. A process capture ends in an index or an error text. An
 * inventory capture goes from cancellation check to revision query, cache comparison, collection
 * and cache write, and its exits pass through one helper that builds the snapshot and logs it. The
 * cache is the shared state here, locked only between platform calls.
 */
#include "core/applications/capture.hpp"

#include "core/applications/application_port.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"

#include <chrono>

namespace quillfern::core::applications {

namespace {
constexpr std::string_view log_target = "quillfern_core::applications::catalog";
}

ProcessNameIndex build_process_name_index(std::span<const ProcessSnapshotEntry> processes) {
    ProcessNameIndex index;
    for (const auto& process : processes) catalog::add_process(index, process.executable_name, process.image_path);
    return index;
}

std::expected<ProcessNameIndex, std::string> process_snapshot(const core::applications::ApplicationPort& platform,
                                                              const shared::CancellationCheck& cancelled) {
    const auto is_cancelled = [&] { return cancelled && cancelled(); };
    if (is_cancelled()) return std::unexpected(std::string(process_snapshot_cancelled));
    // The platform is handed a callable check even when the caller's is empty.
    auto processes = platform.capture_process_snapshot(cancelled ? cancelled : shared::CancellationCheck([] { return false; }));
    if (!processes) {
        // Asked again after a failure, so that a cancellation during the capture gives the fixed
        // text and not the platform's message. A capture that succeeded is still indexed.
        if (is_cancelled()) return std::unexpected(std::string(process_snapshot_cancelled));
        return std::unexpected(std::move(processes.error().message));
    }
    return build_process_name_index(*processes);
}

std::expected<ProcessNameIndex, std::string> process_snapshot_uncancellable(
    const core::applications::ApplicationPort& platform) {
    return process_snapshot(platform, [] { return false; });
}

namespace catalog {

InventoryCache& process_inventory_cache() {
    static InventoryCache cache;
    return cache;
}

namespace {

InventoryCapture ready(InstalledApplicationInventory record, bool system_complete, std::optional<std::string> revision,
                       std::chrono::steady_clock::time_point started) {
    InventoryCapture out{ApplicationInventory::from_installed(std::move(record), system_complete), std::move(revision)};
    log::debug(log_target,
               "application_inventory_ready application_count={} tool_count={} filesystem_count={} capability_count={} "
               "system_complete={} elapsed_ms={}",
               out.inventory.application_count(), out.inventory.tools.size(), out.inventory.file_systems.size(),
               out.inventory.capabilities.size(), system_complete, shared::elapsed_ms(started));
    return out;
}

}  // namespace

InventoryCapture capture_inventory(const ApplicationPort& platform, const shared::CancellationCheck& cancelled, InventoryCache& cache) {
    const auto started = std::chrono::steady_clock::now();
    const auto is_cancelled = [&] { return cancelled && cancelled(); };
    if (is_cancelled()) return ready({}, false, std::nullopt, started);

    // Read before the collection: a change made meanwhile leaves the record stored under the older
    // revision, so a capture that sees the newer one collects again.
    auto revision = platform.inventory_revision(cancelled);
    if (revision) {
        std::optional<InstalledApplicationInventory> hit;
        // The record is copied out so that the lock ends with this statement, before the snapshot
        // is built.
        if (auto slot = cache.lock(); slot && **slot && (**slot)->revision == *revision) hit = (**slot)->record;
        if (hit) return ready(std::move(*hit), true, std::move(*revision), started);
    }

    auto collected = platform.collect_installed_applications(cancelled);
    if (!collected) {
        if (is_cancelled()) return ready({}, false, std::nullopt, started);
        log::warn(log_target, "application_inventory_capture_failed error_digest={}", log::error_digest(collected.error().message));
        InstalledApplicationInventory fallback;
        // The cached record may belong to another revision, hence the false verdict and the absent
        // revision. Its four list flags are kept as collected.
        if (auto slot = cache.lock(); slot && **slot) fallback = (**slot)->record;
        return ready(std::move(fallback), false, std::nullopt, started);
    }
    if (!revision) return ready(std::move(*collected), true, std::nullopt, started);
    // Stored as copies, because the next line moves both values into the result.
    if (auto slot = cache.lock()) **slot = CachedInventory{*revision, *collected};
    return ready(std::move(*collected), true, std::move(*revision), started);
}

ApplicationInventory capture_inventory_uncancellable(const ApplicationPort& platform, InventoryCache& cache) {
    return capture_inventory(platform, [] { return false; }, cache).inventory;
}

}  // namespace catalog
}  // namespace quillfern::core::applications
