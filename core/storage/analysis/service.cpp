#include "core/storage/analysis/service.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/storage/analysis/service_json.hpp"
#include "core/shared/record_codec.hpp"

#include <chrono>

namespace quillfern::core::storage::analysis {

namespace {

using filesystem::WindowsPath;
using shared::CoreError;
using shared::CoreErrorCode;

std::unexpected<CoreError> failed(std::string message, std::optional<shared::CoreErrorReason> reason = std::nullopt) {
    return std::unexpected(CoreError::make(CoreErrorCode::OperationFailed, std::move(message), reason));
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const AnalysisEntryDeleteResult& result) {
    json = shared::record_codec::write(result);
}

std::string AnalysisEntryDeleteResult::to_json() const { return nlohmann::ordered_json(*this).dump(); }

EntryServices process_entry_services(const filesystem::FilesystemPort& platform, filesystem::FileSystem& file_system) {
    return EntryServices{platform, file_system, shared::operation::OperationCoordinator::instance(), index::process_cache(), process_sessions()};
}

shared::Result<WindowsPath> resolve_entry_path(const AnalysisSessionStore& sessions, std::uint64_t scan_id,
                                               std::string_view selected_path) {
    auto entry = sessions.resolve_entry(scan_id, selected_path);
    if (!entry) return failed(std::move(entry.error()));
    return std::move(entry->selected_path);
}

shared::Result<AnalysisEntryDeleteResult> delete_entry_permanently(const EntryServices& services, std::uint64_t scan_id,
                                                                   std::string_view selected_path) {
    auto entry = services.sessions.resolve_entry(scan_id, selected_path);
    if (!entry) return failed(std::move(entry.error()));
    auto guard = services.coordinator.begin(shared::operation::OperationKind::PermanentDelete);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const auto started = std::chrono::steady_clock::now();

    // A stop request ends a directory's deletion at its next entry; what is left goes back to its path.
    auto removal = permanent_delete::delete_analysis_entry(services.platform, services.file_system, *entry,
                                                           [token = guard->cancellation_token()] { return token.stop_requested(); });
    if (!removal) {
        const auto& failure = removal.error();
        if (failure.partial) {
            // Something is gone while the item is not gone as a whole: no cached size can be trusted.
            if (auto cleared = services.cache.clear(); !cleared) {
                log::error(service_log_target, "analysis_partial_delete_cache_clear_failed operation_id={} scan_id={} error_digest={}",
                           guard->id(), scan_id, log::error_digest(cleared.error()));
            }
        }
        log::warn(service_log_target,
                  "analysis_permanent_delete_failed operation_id={} scan_id={} partial={} released_logical_bytes={} error_digest={}",
                  guard->id(), scan_id, failure.partial ? "true" : "false", failure.released_bytes,
                  log::error_digest(failure.message));
        if (guard->is_cancelled()) return std::unexpected(CoreError::make(CoreErrorCode::OperationCancelled, failure.message));
        return failed(failure.message, failure.reason);
    }

    services.cache.apply_removal(removal->canonical_path, removal->logical_bytes, removal->allocated_bytes,
                                 removal->file_count, entry->is_directory);
    // The item is gone whatever happens to the session: a session evicted meanwhile is only logged.
    if (auto updated = services.sessions.apply_removal(scan_id, removal->canonical_path, removal->allocated_bytes); !updated) {
        log::warn(service_log_target, "analysis_session_update_skipped operation_id={} scan_id={} error_digest={}", guard->id(),
                  scan_id, log::error_digest(updated.error()));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(service_log_target,
              "analysis_permanent_delete_finished operation_id={} scan_id={} path={} entry_kind={} removed_logical_bytes={} "
              "released_allocated_bytes={} file_count={} elapsed_ms={}",
              guard->id(), scan_id, filesystem::metadata::path_log_label(removal->canonical_path),
              entry->is_directory ? "directory" : "file", removal->logical_bytes, removal->allocated_bytes, removal->file_count,
              elapsed.count());
    guard->mark_completed();
    return AnalysisEntryDeleteResult{std::string(selected_path), removal->allocated_bytes, removal->file_count};
}

}  // namespace quillfern::core::storage::analysis
