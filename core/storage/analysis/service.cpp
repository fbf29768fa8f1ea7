#include "core/storage/analysis/service.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/analysis/remainder.hpp"
#include "core/storage/analysis/service_json.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/folder_standing.hpp"
#include "core/storage/permanent_delete.hpp"
#include "core/shared/record_codec.hpp"

#include <algorithm>
#include <chrono>

namespace quillfern::core::storage::analysis {

namespace {

using filesystem::WindowsPath;
using permanent_delete::AnalysisEntryDeletion;
using shared::CoreError;
using shared::CoreErrorCode;

// The entry lost part of its contents and the rest is back at its path: what is left is measured,
// the cache and the session take it, and the answer says what went and what stayed. None when what
// is left cannot be measured.
std::optional<AnalysisEntryDeleteResult> apply_partial_removal(const EntryServices& services,
                                                               const shared::operation::OperationGuard& guard,
                                                               std::uint64_t scan_id, const AnalysisEntryDeletion& entry,
                                                               const permanent_delete::PermanentDeleteError& failure) {
    const WindowsPath& path = entry.selected_path;
    // The cache knows the item by its canonical path, and what is below it by the names listed there.
    auto canonical = filesystem::metadata::access_validated_path(services.file_system, path);
    if (!canonical) {
        log::warn(service_log_target, "analysis_partial_delete_remainder_unmeasured operation_id={} scan_id={} error_digest={}",
                  guard.id(), scan_id, log::error_digest(canonical.error().message));
        return std::nullopt;
    }
    auto remaining = measure_remaining_tree(services.platform, services.file_system, *canonical);
    if (!remaining) {
        log::warn(service_log_target, "analysis_partial_delete_remainder_unmeasured operation_id={} scan_id={} error_digest={}",
                  guard.id(), scan_id, log::error_digest(remaining.error()));
        return std::nullopt;
    }
    const index::TreeTotals removed{shared::saturating_subtract(entry.allocated_bytes, remaining->totals.allocated_bytes),
                                    shared::saturating_subtract(entry.logical_bytes, remaining->totals.logical_bytes),
                                    shared::saturating_subtract(entry.file_count, remaining->totals.file_count)};
    services.cache.apply_partial_removal(*canonical, *remaining, removed);
    std::optional<index::ListedIdentity> identity;
    if (auto now = filesystem::link_metadata(services.file_system, *canonical))
        identity = index::ListedIdentity{now->volume_serial, now->file_index, now->size, now->last_write_time};
    if (auto updated = services.sessions.apply_partial_removal(scan_id, path, remaining->totals, identity); !updated) {
        log::warn(service_log_target, "analysis_session_update_skipped operation_id={} scan_id={} error_digest={}", guard.id(),
                  scan_id, log::error_digest(updated.error()));
    }
    log::info(service_log_target,
              "analysis_permanent_delete_partial operation_id={} scan_id={} path={} removed_file_count={} released_bytes={} "
              "remaining_file_count={} remaining_unlisted_count={} remaining_unlisted_file_count={} remaining_allocated_bytes={} "
              "remaining_unlisted_allocated_bytes={}",
              guard.id(), scan_id, filesystem::metadata::path_log_label(path), failure.affected_item_count, failure.released_bytes,
              remaining->totals.file_count, remaining->unlisted_names, remaining->unlisted.file_count,
              remaining->totals.allocated_bytes, remaining->unlisted.allocated_bytes);
    AnalysisEntryDeleteResult answer;
    answer.removed_path = path.text();
    answer.released_bytes = failure.released_bytes;
    answer.removed_file_count = failure.affected_item_count;
    answer.removed_bytes = removed.allocated_bytes;
    answer.complete = false;
    // What stayed under names no listing shows stayed too: the answer says what is left on disk,
    // while the cache and the session count what a listing shows, as a new analysis would.
    answer.remaining_bytes = shared::saturating_add(remaining->totals.allocated_bytes, remaining->unlisted.allocated_bytes);
    answer.remaining_file_count = shared::saturating_add(remaining->totals.file_count, remaining->unlisted.file_count);
    answer.failure_message = failure.message;
    if (failure.reason) answer.failure_reason = std::string(shared::core_error_reason_wire(*failure.reason));
    return answer;
}

shared::CoreError session_failure(std::string text) {
    return shared::session_failure_error(std::move(text), session_expired_message, {entry_not_in_session_message});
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
    if (!entry) return std::unexpected(session_failure(std::move(entry.error())));
    return std::move(entry->selected_path);
}

void mark_protected_entries(const filesystem::FilesystemPort& platform, index::AnalysisScanResult& result) {
    for (auto& entry : result.entries) {
        const FolderStanding standing = folder_standing(platform, WindowsPath(entry.path));
        entry.is_protected = standing.is_protected;
        entry.user_folder = standing.user_folder;
    }
}

shared::Result<AnalysisEntryDeleteResult> delete_entry_permanently(const EntryServices& services, std::uint64_t scan_id,
                                                                   std::string_view selected_path) {
    auto entry = services.sessions.resolve_entry(scan_id, selected_path);
    if (!entry) return std::unexpected(session_failure(std::move(entry.error())));
    auto guard = services.coordinator.begin(shared::operation::OperationKind::PermanentDelete);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const DeletionGuardScope protected_folders(DeletionGuard::take(services.file_system, DeletionGuard::folders_of(services.platform)));
    const auto started = std::chrono::steady_clock::now();

    // A stop request ends a directory's deletion at its next entry; what is left goes back to its path.
    auto removal = permanent_delete::delete_analysis_entry(services.platform, services.file_system, *entry,
                                                           [token = guard->cancellation_token()] { return token.stop_requested(); });
    if (!removal) {
        const auto& failure = removal.error();
        log::warn(service_log_target,
                  "analysis_permanent_delete_failed operation_id={} scan_id={} partial={} released_bytes={} error_digest={}",
                  guard->id(), scan_id, failure.partial ? "true" : "false", failure.released_bytes,
                  log::error_digest(failure.message));
        if (guard->is_cancelled()) {
            // Stopped: what is left went back to its path, but the cached sizes no longer hold.
            if (failure.partial) {
                if (auto cleared = services.cache.clear(); !cleared) {
                    log::error(service_log_target, "analysis_partial_delete_cache_clear_failed operation_id={} scan_id={} error_digest={}",
                               guard->id(), scan_id, log::error_digest(cleared.error()));
                }
            }
            return std::unexpected(CoreError::make(CoreErrorCode::OperationCancelled, failure.message));
        }
        if (!failure.partial) return shared::fail(CoreErrorCode::OperationFailed, failure.message, failure.reason);
        if (failure.remainder_restored) {
            if (auto answer = apply_partial_removal(services, *guard, scan_id, *entry, failure)) {
                guard->mark_completed();
                return std::move(*answer);
            }
        }
        // Something is gone while what is left cannot be told: no cached size can be trusted.
        if (auto cleared = services.cache.clear(); !cleared) {
            log::error(service_log_target, "analysis_partial_delete_cache_clear_failed operation_id={} scan_id={} error_digest={}",
                       guard->id(), scan_id, log::error_digest(cleared.error()));
        }
        return shared::fail(CoreErrorCode::OperationFailed, failure.message, failure.reason);
    }

    services.cache.apply_removal(removal->canonical_path, removal->logical_bytes, removal->allocated_bytes,
                                 removal->file_count, entry->is_directory);
    // The item is gone whatever happens to the session: a session evicted meanwhile is only logged.
    if (auto updated = services.sessions.apply_removal(scan_id, removal->canonical_path, removal->allocated_bytes); !updated) {
        log::warn(service_log_target, "analysis_session_update_skipped operation_id={} scan_id={} error_digest={}", guard->id(),
                  scan_id, log::error_digest(updated.error()));
    }
    const auto elapsed = shared::elapsed_ms(started);
    log::info(service_log_target,
              "analysis_permanent_delete_finished operation_id={} scan_id={} path={} entry_kind={} removed_logical_bytes={} "
              "released_allocated_bytes={} file_count={} elapsed_ms={}",
              guard->id(), scan_id, filesystem::metadata::path_log_label(removal->canonical_path),
              entry->is_directory ? "directory" : "file", removal->logical_bytes, removal->allocated_bytes, removal->file_count,
              elapsed);
    guard->mark_completed();
    AnalysisEntryDeleteResult answer;
    answer.removed_path = std::string(selected_path);
    answer.released_bytes = removal->released_bytes;
    answer.released_bytes_is_estimate = removal->released_bytes_estimated;
    // The answer says what left the disk. The folder may have held more than the listing showed
    // (namesakes that differ only in letter case, each hidden behind the one shown) or held less by
    // the time it went (a subfolder moved elsewhere meanwhile keeps its files); the cache and the
    // session above lose what they counted.
    answer.removed_file_count = removal->removed_file_count;
    answer.removed_bytes = removal->allocated_bytes;
    if (removal->removed_file_count > removal->file_count)
        answer.removed_bytes = std::max(removal->allocated_bytes, removal->freed_allocation);
    else if (removal->removed_file_count < removal->file_count)
        answer.removed_bytes = std::min(removal->allocated_bytes, removal->freed_allocation);
    return answer;
}

}  // namespace quillfern::core::storage::analysis
