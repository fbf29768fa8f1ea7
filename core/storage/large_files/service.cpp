/*
 * Finds and permanently deletes files listed in a large-file session. A deletion turns the
 * selected paths into the facts recorded by the scan, takes the operation and folder guards,
 * removes the files one by one, then updates the session, history and log. Errors before the loop
 * end the request; errors inside it are collected in the result beside the removed paths. The
 * analysis cache is adjusted after each removal, the session once for the whole batch.
 */
#include "core/storage/large_files/service.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/deletion_batch.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/deletion_operation.hpp"
#include "core/storage/permanent_delete.hpp"

#include <chrono>

namespace quillfern::core::storage::large_files {

namespace {

using filesystem::metadata::now_unix_ms;
using shared::saturating_add;
using shared::CoreErrorCode;

// The session store reports errors as bare text, so their kind is worked out from the message
// constants both sides share. The selection check reads the text first because the second call
// moves it away.
shared::CoreError session_failure(std::string text) {
    if (auto refusal = shared::selection_refusal_for(text, selection_texts)) return std::move(*refusal);
    return shared::session_failure_error(std::move(text), session_expired_message,
                                         {entry_not_in_session_message, selection_not_in_session_message});
}

}  // namespace

// The result holds references, so the platform and file system passed in must outlive it.
DeletionServices process_deletion_services(const filesystem::FilesystemPort& platform, filesystem::FileSystem& file_system) {
    return DeletionServices{platform, file_system, shared::operation::OperationCoordinator::instance(), index::process_cache(),
                            process_sessions(), history::history_store()};
}

shared::Result<std::string> resolve_entry_path(const LargeFileSessionStore& sessions, std::uint64_t scan_id,
                                               std::string_view selected_path) {
    auto path = sessions.resolve_entry(scan_id, selected_path);
    if (!path) return std::unexpected(session_failure(std::move(path.error())));
    return std::move(*path);
}

shared::Result<permanent_delete::PermanentDeleteResult> delete_permanently(const DeletionServices& services,
                                                                          std::uint64_t scan_id,
                                                                          const std::vector<std::string>& selected_paths) {
    auto selection = services.sessions.select_for_deletion(scan_id, selected_paths);
    // A bad selection returns here, before an operation has begun or a file has been opened.
    if (!selection) return std::unexpected(session_failure(std::move(selection.error())));
    auto guard = services.coordinator.begin(shared::operation::OperationKind::PermanentDelete);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Must stay in scope for the whole loop: delete_staged refuses an item when its thread has no
    // current folder guard.
    const DeletionGuardScope protected_folders(DeletionGuard::take(services.file_system, DeletionGuard::folders_of(services.platform)));
    // Durations use the steady clock, which does not jump when the system time is set; the record
    // needs wall-clock time.
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t started_at_ms = now_unix_ms();

    const FileCleanupHistory how{history::FileCleanupKind::LargeFiles, history_operation_prefix, service_log_target,
                                 "large_file_history_save_failed", "large_file_history_begin_failed"};
    FileCleanupRecording recording(services.history, how, guard->id(), started_at_ms, selected_paths, selection->selected_bytes);

    permanent_delete::PermanentDeleteResult result;
    std::vector<RenewedIdentity> renewed;
    // Lets consecutive files of one folder share a staging directory instead of creating one each.
    // Declared after the guards, it is destroyed before them, so the last staging directory is
    // removed while they are still held.
    const permanent_delete::DeletionOperation operation(services.file_system);
    // Every selected file is attempted once the batch has started: no cancellation between files.
    for (std::size_t i = 0; i < selection->files.size(); ++i) {
        // A reference, not a copy: an earlier round may have replaced this request's expected
        // identity.
        const auto& request = selection->files[i];
        auto removal = permanent_delete::delete_scanned_file(services.platform, services.file_system, request);
        if (!removal) {
            result.failed.push_back({request.path, std::move(removal.error().message),
                                     permanent_delete::failure_reason(removal.error().reason)});
            // The error text was moved into the result, so it is read back from there.
            recording.failed(result.failed.back());
            continue;
        }
        // Removing this name changed its file's change time; another name of the same file,
        // unchanged as scanned up to now, is expected with the time this removal left, later in
        // this request and in later requests of the session alike.
        if (removal->surviving && request.expected_identity) {
            // Without this, check_scanned_file would refuse the next name as changed. Example:
            // names A and B were scanned with change time 10; removing A leaves 20, so B's request
            // must now expect 20.
            for (std::size_t later = i + 1; later < selection->files.size(); ++later) {
                auto& other = selection->files[later].expected_identity;
                if (other && *other == *request.expected_identity) other = removal->surviving;
            }
            // Keeps older renewals pointing at the latest identity. After 10 to 20, a second
            // removal from 20 to 30 turns the first record into 10 to 30, which is what a third
            // name, still listed with 10, needs.
            for (auto& earlier : renewed)
                if (earlier.now == *request.expected_identity) earlier.now = *removal->surviving;
            renewed.push_back({*request.expected_identity, *removal->surviving});
        }
        result.removed_paths.push_back(request.path);
        recording.removed(request.path);
        result.released_bytes = saturating_add(result.released_bytes, removal->released_bytes);
        // One estimated size makes the whole sum an estimate.
        result.released_bytes_is_estimate = result.released_bytes_is_estimate || removal->released_bytes_estimated;
        // The cache gets the file's own sizes, not the released bytes, which leave out data that
        // another name keeps.
        services.cache.apply_removal(removal->canonical_path, removal->logical_bytes, removal->allocated_bytes, 1, false);
    }

    // The files are gone whatever happens to the session: a session evicted meanwhile is only
    // logged, and the deletion is still recorded and reported.
    if (auto updated = services.sessions.apply_removals(scan_id, result.removed_paths, renewed); !updated) {
        log::warn(service_log_target, "large_file_session_update_skipped operation_id={} scan_id={} error_digest={}", guard->id(),
                  scan_id, log::error_digest(updated.error()));
    }

    // A history failure does not fail the request, since the files are already gone; it is noted
    // in the result.
    history::note_missing_record(recording.complete(result), result.history_missing, result.history_missing_cause);

    const auto elapsed = shared::elapsed_ms(started);
    log::info(service_log_target,
              "permanent_delete_batch_finished operation_id={} scan_id={} requested_count={} path_sample={} "
              "selected_allocated_bytes={} removed_count={} failed_count={} released_allocated_bytes={} elapsed_ms={}",
              guard->id(), scan_id, selected_paths.size(), path_log_sample(selected_paths), selection->selected_bytes,
              result.removed_paths.size(), result.failed.size(), result.released_bytes, elapsed);
    // Reached even when all files failed: the batch ran to its end and the result carries the
    // failures.
    guard->mark_completed();
    return result;
}

}  // namespace quillfern::core::storage::large_files
