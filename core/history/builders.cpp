/*
 * Turns what a deletion or clean-up run reports into history records, working out each record's
 * counts, bytes and outcome. File clean-ups go through one builder; the pending form runs it with
 * an empty result and then rewrites the item statuses. Deep clean-up totals come from the details
 * alone, so a merge only chooses which parts to keep and runs the same builder again instead of
 * adding up stored totals. The functions share no state.
 */
#include "core/history/builders.hpp"

#include "core/shared/saturating.hpp"

#include <algorithm>
#include <map>

namespace quillfern::core::history {

namespace {

using shared::saturating_add;

// A stop outranks failures: a cancelled run with 3 failed items is Cancelled, not
// CompletedWithWarnings. Running is never returned, so a caller that needs it must set it
// afterwards.
OperationOutcome outcome_of(bool cancelled, std::uint64_t failed_item_count) {
    if (cancelled) return OperationOutcome::Cancelled;
    return failed_item_count > 0 ? OperationOutcome::CompletedWithWarnings : OperationOutcome::Completed;
}

}  // namespace

OperationRecord build_file_cleanup_record(std::string operation_id, FileCleanupKind kind,
                                          std::uint64_t started_at_ms, std::uint64_t finished_at_ms,
                                          const std::vector<std::string>& selected_paths,
                                          std::uint64_t expected_bytes,
                                          const storage::permanent_delete::PermanentDeleteResult& result,
                                          bool cancelled, std::uint64_t partly_removed_count) {
    // The keys are views into the paths held by `result`, so the map must not outlive it. When a
    // path failed twice, try_emplace keeps the first failure, and that one's message is listed.
    std::map<std::string_view, const storage::permanent_delete::PermanentDeleteFailure*> failed_paths;
    for (const auto& failure : result.failed) failed_paths.try_emplace(failure.path, &failure);

    // Failures first, then the rest, each in the order selected, up to the limit: only the paths
    // that are listed are copied (a progress record is built again and again during a run).
    FileCleanupOperationDetails details;
    details.items.reserve(std::min(selected_paths.size(), file_cleanup_detail_limit));
    // The inner break ends only the current pass, but once the list is full the second pass stops
    // at its first path. With 250 paths selected and 3 of them failed, the list holds those 3 and
    // 197 others, and 50 are counted as omitted.
    for (const bool failed : {true, false}) {
        for (const auto& path : selected_paths) {
            if (details.items.size() == file_cleanup_detail_limit) break;
            if (failed_paths.contains(path) != failed) continue;
            details.items.push_back({path, failed ? FileCleanupItemStatus::Failed : FileCleanupItemStatus::Deleted});
        }
    }
    details.omitted_item_count = selected_paths.size() - details.items.size();
    // Only failures that made the list get their message and reason. The lookup finds each one,
    // because Failed was given only to paths present in the map.
    for (const auto& item : details.items) {
        if (item.status != FileCleanupItemStatus::Failed) break;  // failures come first
        const auto& failure = *failed_paths.at(item.path);
        details.failures.push_back({item.path, failure.message, failure.reason});
    }

    OperationRecord record;
    record.operation_id = std::move(operation_id);
    const bool large_files = kind == FileCleanupKind::LargeFiles;
    record.category = large_files ? OperationCategory::LargeFileCleanup : OperationCategory::DuplicateFileCleanup;
    record.started_at_ms = started_at_ms;
    record.finished_at_ms = finished_at_ms;
    // Outcome and failure count use the whole result, not the shortened list, so failures beyond
    // the limit still count.
    record.outcome = outcome_of(cancelled, result.failed.size());
    record.dry_run = false;
    record.selected_item_count = selected_paths.size();
    // A partly removed path is counted both here and as failed. With 10 selected, 7 removed and 3
    // failed, one of them partly, affected is 8 and failed is 3.
    record.affected_item_count = saturating_add(result.removed_paths.size(), partly_removed_count);
    record.expected_bytes = expected_bytes;
    // An estimate keeps its figure, flagged: the expected bytes would count what failed too.
    record.released_bytes_is_estimate = result.released_bytes_is_estimate;
    record.released_bytes = result.released_bytes;
    record.failed_item_count = result.failed.size();
    // The two categories share one payload type, so the flag has to carry the difference; it must
    // agree with the category set above.
    record.details = OperationDetails::file_cleanup(large_files, std::move(details));
    return record;
}

OperationRecord build_pending_file_cleanup_record(std::string operation_id, FileCleanupKind kind, std::uint64_t started_at_ms,
                                                  const std::vector<std::string>& selected_paths, std::uint64_t expected_bytes) {
    // With no failures in the result, the builder marks each listed item Deleted; the loop below
    // must replace that status before the record is handed out.
    storage::permanent_delete::PermanentDeleteResult nothing_yet;
    auto record = build_file_cleanup_record(std::move(operation_id), kind, started_at_ms, started_at_ms, selected_paths,
                                            expected_bytes, nothing_yet);
    // Not null here: the builder stores this payload type for either kind. The pointer refers into
    // `record`, so the items change in place.
    auto* details = record.details.get_if<FileCleanupOperationDetails>();
    for (auto& item : details->items) item.status = FileCleanupItemStatus::Pending;
    return record;
}

OperationRecord build_deep_cleanup_record(std::string operation_id, std::uint64_t started_at_ms,
                                          std::uint64_t finished_at_ms, bool dry_run,
                                          DeepCleanupOperationDetails details) {
    std::uint64_t selected = 0, affected = 0, failed = 0, expected = 0, cleanup_released = 0, leftover_released = 0;
    bool cancelled = false, estimated = false;
    if (const auto& cleanup = details.cleanup) {
        // Selected counts rules here and candidates below, while affected counts items. Two rules
        // that removed 40 and 5 items, plus 3 leftovers of which 2 completed, give 5 selected and
        // 47 affected.
        selected = saturating_add(selected, cleanup->selected_rule_ids.size());
        expected = saturating_add(expected, cleanup->expected_bytes);
        for (const auto& action : cleanup->actions) {
            affected = saturating_add(affected, action.affected_item_count);
            failed = saturating_add(failed, action.failed_item_count);
            cleanup_released = saturating_add(cleanup_released, action.released_bytes);
            // One estimated action is enough to make the record's whole byte figure an estimate.
            estimated = estimated || action.released_bytes_is_estimate;
            cancelled = cancelled || action.reason_code == CleanupReasonCode::Cancelled;
        }
    }
    if (const auto& leftovers = details.application_leftovers) {
        using shared::operation::ApplicationLeftoverActionStatus;
        selected = saturating_add(selected, leftovers->candidate_ids.size());
        expected = saturating_add(expected, leftovers->expected_bytes);
        for (const auto& action : leftovers->actions) {
            // A leftover action counts as at most one item, but its released bytes are added
            // whatever its status.
            if (action.status == ApplicationLeftoverActionStatus::Completed) affected = saturating_add(affected, 1);
            if (action.status == ApplicationLeftoverActionStatus::Failed) failed = saturating_add(failed, 1);
            cancelled = cancelled || action.status == ApplicationLeftoverActionStatus::Cancelled;
            leftover_released = saturating_add(leftover_released, action.released_bytes);
        }
    }

    OperationRecord record;
    record.operation_id = std::move(operation_id);
    record.category = OperationCategory::DeepCleanup;
    record.started_at_ms = started_at_ms;
    record.finished_at_ms = finished_at_ms;
    record.outcome = outcome_of(cancelled, failed);
    record.dry_run = dry_run;
    record.selected_item_count = selected;
    record.affected_item_count = affected;
    record.expected_bytes = expected;
    record.released_bytes = saturating_add(cleanup_released, leftover_released);
    record.released_bytes_is_estimate = estimated;
    record.failed_item_count = failed;
    // Moved only now, because the sums above are read from it.
    record.details = std::move(details);
    return record;
}

shared::Result<OperationRecord> merge_deep_cleanup_records(OperationRecord stored, OperationRecord incoming) {
    // Both records are taken by value, so their parts can be moved out through these pointers
    // without touching the caller's objects.
    auto* stored_details = stored.details.get_if<DeepCleanupOperationDetails>();
    auto* incoming_details = incoming.details.get_if<DeepCleanupOperationDetails>();
    if (!stored_details || !incoming_details)
        return shared::fail(shared::CoreErrorCode::Persistence,
                            "deep-cleanup history merge received incompatible details");
    if (stored.dry_run != incoming.dry_run)
        return shared::fail(shared::CoreErrorCode::Persistence, "deep-cleanup history steps disagree on dry-run mode");

    DeepCleanupOperationDetails combined;
    // A part is replaced whole, never mixed action by action, so a step that is recorded again
    // does not count twice. A stored clean-up with 5 affected items and incoming leftovers with 2
    // completed give 7.
    combined.cleanup =
        incoming_details->cleanup ? std::move(incoming_details->cleanup) : std::move(stored_details->cleanup);
    combined.application_leftovers = incoming_details->application_leftovers
                                         ? std::move(incoming_details->application_leftovers)
                                         : std::move(stored_details->application_leftovers);
    // The two operation ids are not compared and the incoming one is kept: the caller must pair
    // records of the same run.
    auto merged = build_deep_cleanup_record(std::move(incoming.operation_id),
                                            std::min(stored.started_at_ms, incoming.started_at_ms),
                                            std::max(stored.finished_at_ms, incoming.finished_at_ms), incoming.dry_run,
                                            std::move(combined));
    // A step that has only begun keeps the whole record running: nothing of it is measured yet.
    if (incoming.outcome == OperationOutcome::Running) {
        // This has to follow the builder, which would report a finished outcome. The bytes of the
        // earlier step are dropped as well, while the counts stay. A stored record that was
        // running does not matter, since only the incoming outcome is looked at.
        merged.outcome = OperationOutcome::Running;
        merged.released_bytes = std::nullopt;
    }
    return merged;
}

}  // namespace quillfern::core::history
