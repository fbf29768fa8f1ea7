/*
 * Runs a prepared settings plan at most once and turns the platform's answer into results, JSON
 * and history. execute_change holds the coordinator's guard throughout, takes the plan out of its
 * slot and passes its entries through recovery, the platform, results_of and history_record. The
 * recovery document and the pending history record are written before the platform call, so a
 * process that dies midway leaves the earlier values and the list of what was asked. Results stay
 * in the order of the entries, because later steps match the two by index. Once the platform has
 * been called, failures are reported inside the result and no longer as an error.
 */
#include "core/settings/execution.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/settings/recovery.hpp"
#include "core/settings/settings_json.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <algorithm>

namespace quillfern::core::settings {

namespace {

using shared::CoreErrorCode;
using shared::PlatformErrorKind;


std::string_view status_wire(HistoryItemStatus status) {
    switch (status) {
        case HistoryItemStatus::Changed: return "changed";
        case HistoryItemStatus::Unchanged: return "unchanged";
        case HistoryItemStatus::Failed: return "failed";
        case HistoryItemStatus::Pending: return "pending";
    }
    // Reached only by a value outside the enumerators; it reads as a failure rather than as a
    // success.
    return "failed";
}

std::string_view reason_wire(SystemSettingFailureReason reason) {
    switch (reason) {
        case SystemSettingFailureReason::SettingChanged: return "settingChanged";
        case SystemSettingFailureReason::PermissionDenied: return "permissionDenied";
        case SystemSettingFailureReason::Unsupported: return "unsupported";
        case SystemSettingFailureReason::VerificationFailed: return "verificationFailed";
        case SystemSettingFailureReason::PlatformFailure: return "platformFailure";
        case SystemSettingFailureReason::UserCancelled: return "userCancelled";
    }
    // Falls back to the same general reason that failure_reason_of gives to kinds without a reason
    // of their own.
    return "platformFailure";
}

// Keeps the parts of a failed item together: never verified, and always with a reason.
SystemSettingChangeItemResult failed(const std::string& id, SystemSettingFailureReason reason) {
    return {id, false, HistoryItemStatus::Failed, reason};
}

}  // namespace

// Kinds without a case fold into PlatformFailure, so a newly added kind is still reported, but
// only in general terms until it gets its own case.
SystemSettingFailureReason failure_reason_of(PlatformErrorKind kind) {
    switch (kind) {
        case PlatformErrorKind::AccessDenied: return SystemSettingFailureReason::PermissionDenied;
        case PlatformErrorKind::UserCancelled: return SystemSettingFailureReason::UserCancelled;
        case PlatformErrorKind::ItemChanged: return SystemSettingFailureReason::SettingChanged;
        case PlatformErrorKind::Unsupported: return SystemSettingFailureReason::Unsupported;
        default: return SystemSettingFailureReason::PlatformFailure;
    }
}

// Handles three depths of failure: the whole call, an answer of the wrong length, and single
// items. Each path pushes exactly one item per entry, which is what lets execute_change read
// entries[i] for items[i].
ChangeResults results_of(const std::vector<SystemSettingChangeEntry>& entries,
                         const shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>>& answer,
                         std::uint64_t operation_id) {
    ChangeResults results;
    results.items.reserve(entries.size());
    // One error stands for the whole batch, so each entry gets the same reason. With three entries
    // and a UserCancelled error that rules out a mutation, the result is three failed items and an
    // empty uncertain set.
    if (!answer) {
        const auto& error = answer.error();
        log::warn(service_log_target, "system_settings_change_batch_failed operation_id={} code={} error_digest={}", operation_id,
                  shared::platform_error_kind_name(error.kind), log::error_digest(error.message));
        for (const auto& entry : entries) {
            results.items.push_back(failed(entry.setting_id, failure_reason_of(error.kind)));
            if (error.mutation_possible) results.uncertain.insert(entry.setting_id);
        }
        return results;
    }
    // Outcomes are matched to entries by position alone, so with a differing count none can be
    // attributed, not even a success. Two outcomes for three entries give three PlatformFailure
    // items, all of them uncertain because the platform may have written some.
    if (answer->size() != entries.size()) {
        log::error(service_log_target, "system_settings_change_batch_count_invalid operation_id={} expected_count={} actual_count={}",
                   operation_id, entries.size(), answer->size());
        for (const auto& entry : entries) {
            results.items.push_back(failed(entry.setting_id, SystemSettingFailureReason::PlatformFailure));
            results.uncertain.insert(entry.setting_id);
        }
        return results;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& id = entries[i].setting_id;
        const auto& outcome = (*answer)[i];
        if (!outcome) {
            const auto& error = outcome.error();
            results.items.push_back(failed(id, failure_reason_of(error.kind)));
            // A failure counts as uncertain only when the error says the setting may have been
            // written; the set goes to the reconciliation of the recovery document.
            if (error.mutation_possible) results.uncertain.insert(id);
            log::warn(service_log_target,
                      "system_setting_change_failed operation_id={} setting_id={} code={} mutation_state={} error_digest={}",
                      operation_id, id, shared::platform_error_kind_name(error.kind), error.mutation_possible ? "MayHaveChanged" : "NotAttempted",
                      log::error_digest(error.message));
        } else if (outcome->verified) {
            // A verified outcome without a change is a success too, but it does not add to the
            // changed count or ask for a restart.
            results.items.push_back(
                {id, true, outcome->changed ? HistoryItemStatus::Changed : HistoryItemStatus::Unchanged, std::nullopt});
        } else {
            results.items.push_back(failed(id, SystemSettingFailureReason::VerificationFailed));
            // Without verification nothing shows which value the setting now holds, so the id is
            // uncertain whatever the outcome says about a change.
            results.uncertain.insert(id);
            log::warn(service_log_target,
                      "system_setting_change_verification_failed operation_id={} setting_id={} mutation_state=may_have_changed",
                      operation_id, id);
        }
    }
    return results;
}

// Serves both ends of an execution: first with pending items and the start time as the finish
// time, then with the real results. The operation id is built from the plan id and the start time,
// which are the same in both calls; the finish time must stay out of it.
history::OperationRecord history_record(std::string_view plan_id, const std::vector<SystemSettingChangeEntry>& entries,
                                        const std::vector<SystemSettingChangeItemResult>& results, std::uint64_t started_at_ms,
                                        std::uint64_t finished_at_ms) {
    history::SystemOptimizationOperationDetails details;
    details.plan_id = std::string(plan_id);
    details.restoration = false;
    bool cancelled = false;
    std::uint64_t changed = 0;
    std::uint64_t failed_count = 0;
    for (const auto& result : results) {
        std::optional<bool> desired_optimized;
        // The first match is enough, since prepare_change refuses a selection that names a setting
        // twice. A result without an entry keeps an unset target.
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const SystemSettingChangeEntry& e) { return e.setting_id == result.setting_id; });
        if (entry != entries.end()) desired_optimized = entry->target == SystemSettingTargetState::Optimized;
        details.items.push_back({result.setting_id, result.status, result.failure_reason, desired_optimized});
        // One cancelled item marks the whole record as cancelled, even if others were changed. One
        // Changed and one UserCancelled item give the outcome Cancelled with one affected and one
        // failed item.
        cancelled = cancelled || result.failure_reason == SystemSettingFailureReason::UserCancelled;
        changed += result.status == HistoryItemStatus::Changed;
        failed_count += result.status == HistoryItemStatus::Failed;
    }
    history::OperationRecord record;
    record.schema_version = 2;
    record.operation_id = stable_id(history_id_prefix, {std::string(plan_id), std::to_string(started_at_ms)});
    record.category = shared::operation::OperationCategory::SystemOptimization;
    record.started_at_ms = started_at_ms;
    record.finished_at_ms = finished_at_ms;
    // Cancellation is tested first because a cancelled item is also a failed one and would
    // otherwise end as CompletedWithWarnings.
    record.outcome = cancelled            ? shared::operation::OperationOutcome::Cancelled
                     : failed_count > 0 ? shared::operation::OperationOutcome::CompletedWithWarnings
                                        : shared::operation::OperationOutcome::Completed;
    record.dry_run = false;
    record.selected_item_count = results.size();
    record.affected_item_count = changed;
    record.expected_bytes = 0;
    record.released_bytes = std::nullopt;
    record.released_bytes_is_estimate = false;
    record.failed_item_count = failed_count;
    record.details = std::move(details);
    return record;
}

// Needs a plan stored by prepare_change under this id. An error returned from here means that the
// platform was not asked to change anything; per-item failures arrive in a successful result.
shared::Result<SystemSettingsChangeResult> execute_change(const ExecutionServices& services, std::string_view plan_id) {
    if (plan_id.empty() || plan_id.size() > 128)
        return shared::fail(CoreErrorCode::InvalidInput, "system settings plan identifier is invalid", shared::CoreErrorReason::PlanUnavailable);
    // Comes before the plan is taken, so a refused start leaves the pending plan in its slot for
    // another attempt.
    auto guard = services.coordinator.begin(shared::operation::OperationKind::SystemSettingsChange);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Gives the start time, the expiry check and the finish time one common source, which a caller
    // can replace.
    const auto now = [&] { return services.now_ms ? services.now_ms() : filesystem::metadata::now_unix_ms(); };
    const std::uint64_t started_at_ms = now();
    const std::uint64_t operation_id = guard->id();

    auto taken = services.plans.take_matching(plan_id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return shared::fail(CoreErrorCode::InvalidInput, "system settings change plan is unavailable", shared::CoreErrorReason::PlanUnavailable);
    // From here on the plan is consumed, whatever happens next.
    const PendingSystemSettingsPlan pending = std::move(**taken);
    const auto& entries = pending.entries;
    // The expiry moment itself still counts as valid; one millisecond later the plan is refused,
    // and a new one has to be prepared.
    if (now() > pending.plan.expires_at_ms) return shared::fail(CoreErrorCode::InvalidInput, "system settings change plan has expired", shared::CoreErrorReason::PlanUnavailable);
    // The last check for cancellation before the recovery document is written and settings are
    // changed.
    if (guard->is_cancelled()) return std::unexpected(shared::operation::operation_cancelled_error());

    // Kept apart from the merged items, because the reconciliation below needs both the document
    // as it was and the one written for this plan.
    auto previous = recovery::load(services.storage);
    if (!previous) return std::unexpected(std::move(previous.error()));
    // A failed write ends the execution while the settings are still untouched; going on would
    // change values whose originals were not stored. An empty merge has nothing to store and skips
    // the write.
    auto merged = recovery::merge_plan_entries(*previous, entries);
    if (!merged.empty())
        if (auto written = recovery::write(services.storage, plan_id, merged, operation_id); !written)
            return std::unexpected(std::move(written.error()));

    std::vector<PlatformSystemSettingChangeRequest> requests;
    requests.reserve(entries.size());
    // The value stored at scan time travels with the desired one, so a setting that has changed
    // since the scan can be told apart.
    for (const auto& entry : entries) requests.push_back({entry.setting_id, entry.expected_value, entry.desired_value});
    // Stays empty if there are no entries or the begin fails. A failed begin is only logged and
    // does not stop the change; complete_record then receives the empty one.
    history::OpenRecord open_record;
    if (!entries.empty()) {
        // What the change is asked to do, stored before the platform changes anything.
        std::vector<SystemSettingChangeItemResult> asked;
        for (const auto& entry : entries) asked.push_back({entry.setting_id, false, HistoryItemStatus::Pending, std::nullopt});
        auto record = history_record(plan_id, entries, asked, started_at_ms, started_at_ms);
        // Copied out first, because the record is moved away before the log line needs its id.
        const std::string history_id = record.operation_id;
        if (auto begun = services.history.begin_record(std::move(record)); begun)
            open_record = std::move(*begun);
        else
            log::warn(service_log_target, "system_settings_history_begin_failed history_operation_id={} error_digest={}", history_id,
                      log::error_digest(begun.error().diagnostic));
    }
    const auto answer = services.platform.apply_system_setting_changes(requests);
    auto results = results_of(entries, answer, operation_id);

    // Reduces the results to what reconciliation reads. Statuses other than Changed and Unchanged
    // become Failed, so nothing unclear passes as done.
    std::vector<SystemSettingChangeItemOutcome> outcomes;
    outcomes.reserve(results.items.size());
    for (const auto& item : results.items)
        outcomes.push_back({item.setting_id, item.verified,
                            item.status == HistoryItemStatus::Changed     ? SystemSettingChangeItemStatus::Changed
                            : item.status == HistoryItemStatus::Unchanged ? SystemSettingChangeItemStatus::Unchanged
                                                                          : SystemSettingChangeItemStatus::Failed});
    const bool recovery_left =
        recovery::reconcile(services.storage, *previous, plan_id, std::move(merged), entries, outcomes, results.uncertain, operation_id);

    SystemSettingsChangeResult result;
    result.plan_id = std::string(plan_id);
    for (std::size_t i = 0; i < results.items.size(); ++i) {
        const auto& item = results.items[i];
        result.changed_count += item.status == HistoryItemStatus::Changed;
        result.failed_count += item.status == HistoryItemStatus::Failed;
        // Only a setting that really changed asks for a restart; one that needs a restart but
        // failed or was already right does not.
        if (item.status == HistoryItemStatus::Changed && entries[i].requires_restart) result.requires_restart = true;
    }
    // The answer of the reconciliation stands unless the new snapshot below replaces it.
    result.recovery_available = recovery_left;
    const ScanServices scan_services{services.platform, services.coordinator, services.sessions, services.storage};
    // The changes stand even if this read fails; the result then goes out without a catalogue. The
    // snapshot is copied before the session is moved into the slot, and returned only if the slot
    // took it: prepare_change compares scan ids with the slot, so a catalogue that was not stored
    // could not be used for the next selection.
    if (auto session = build_snapshot(scan_services, *guard)) {
        SystemSettingsSnapshot snapshot = session->snapshot;
        if (services.sessions.replace(std::move(*session))) {
            result.recovery_available = snapshot.recovery_available;
            result.catalog = std::move(snapshot);
        }
    }
    log::info(service_log_target,
              "system_settings_change_finished operation_id={} changed_count={} failed_count={} uncertain_mutation_count={} "
              "recovery_available={}",
              operation_id, result.changed_count, result.failed_count, results.uncertain.size(),
              result.recovery_available ? "true" : "false");
    // Moved only after the loops and the log line above have finished with the results.
    result.items = std::move(results.items);

    // A plan whose items were all skipped gets no history record, matching the begin step above.
    if (!result.items.empty()) {
        auto record = history_record(plan_id, entries, result.items, started_at_ms, now());
        const std::string history_id = record.operation_id;
        auto completed = services.history.complete_record(std::move(record), std::move(open_record));
        if (!completed)
            log::warn(service_log_target, "system_settings_history_save_failed history_operation_id={} error_digest={}", history_id,
                      log::error_digest(completed.error().diagnostic));
        // A lost record does not turn the finished change into an error; the result carries the
        // fact and its cause.
        history::note_missing_record(completed, result.history_missing, result.history_missing_cause);
    }
    // Set only on the way to a result; the early error returns leave the operation unmarked.
    guard->mark_completed();
    return result;
}

// Builds the items with the writer in a string of their own and joins the outer object by hand, so
// the commas and the key order there are part of the literals. Text goes through write_escaped;
// numbers and booleans need no escaping.
std::string change_result_json(const SystemSettingsChangeResult& result) {
    std::string items;
    json::Writer writer(items, false);
    writer.begin_array();
    for (const auto& item : result.items) {
        writer.begin_object();
        writer.key("settingId");
        writer.string(item.setting_id);
        writer.key("status");
        writer.string(status_wire(item.status));
        writer.key("verified");
        writer.boolean(item.verified);
        // The key is present for successes too, with null as its value.
        writer.key("failureReason");
        if (item.failure_reason)
            writer.string(reason_wire(*item.failure_reason));
        else
            writer.null();
        writer.end_object();
    }
    writer.end_array();
    std::string out = "{\"planId\":";
    json::write_escaped(out, result.plan_id);
    out += ",\"changedCount\":" + std::to_string(result.changed_count);
    out += ",\"failedCount\":" + std::to_string(result.failed_count);
    out += std::string(",\"requiresRestart\":") + (result.requires_restart ? "true" : "false");
    out += std::string(",\"recoveryAvailable\":") + (result.recovery_available ? "true" : "false");
    out += ",\"items\":" + items;
    out += ",\"catalog\":" + (result.catalog ? snapshot_json(*result.catalog) : std::string("null"));
    if (result.history_missing) {
        out += ",\"historyMissing\":true,\"historyMissingCause\":";
        json::write_escaped(out, result.history_missing_cause);
    }
    out += '}';
    return out;
}

}  // namespace quillfern::core::settings
