/*
 * Carries out a prepared startup change and reports what became of its targets. execute_change
 * claims the operation, takes the plan, stores a pending history record, lets the platform apply
 * the batch, completes the record and collects the catalogue again. The per-target outcomes feed
 * the counters, the final history record and the returned items alike. An error is returned only
 * before the platform is asked to change anything; later failures go into the log and the result.
 */
#include "core/startup/change_execution.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/startup/service.hpp"
#include "core/startup/startup_port.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace quillfern::core::startup {

namespace {

using shared::CoreErrorCode;
using shared::PlatformErrorKind;
using shared::operation::HistoryItemStatus;
using shared::operation::StartupHistoryState;

// Also gives the length that startup_history_record cuts off to reuse the plan's digits.
constexpr std::string_view plan_prefix = "startup-plan-";

bool valid_plan_id(std::string_view id) {
    // The length is exact: 13 characters of prefix and 24 hexadecimal digits make 37. Testing it
    // first also rejects an id that is just the prefix, which the loop would let through.
    if (id.size() != plan_prefix.size() + 24 || !id.starts_with(plan_prefix)) return false;
    for (char c : id.substr(plan_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

StartupChangeFailureReason failure_reason_of(PlatformErrorKind kind) {
    switch (kind) {
    case PlatformErrorKind::AccessDenied: return StartupChangeFailureReason::PermissionDenied;
    case PlatformErrorKind::UserCancelled: return StartupChangeFailureReason::UserCancelled;
    case PlatformErrorKind::ItemChanged: return StartupChangeFailureReason::ItemChanged;
    case PlatformErrorKind::Unsupported: return StartupChangeFailureReason::Unsupported;
    // Kinds without a reason of their own end here, among them the InvalidData error that
    // execute_change makes for a wrong result count.
    default: return StartupChangeFailureReason::PlatformFailure;
    }
}

StartupHistoryState history_state(StartupConfiguredState state) {
    switch (state) {
    case StartupConfiguredState::Enabled: return StartupHistoryState::Enabled;
    case StartupConfiguredState::Disabled: return StartupHistoryState::Disabled;
    // NotApplicable has no counterpart in this mapping and is stored as Unknown.
    default: return StartupHistoryState::Unknown;
    }
}

StartupHistoryState history_state(StartupDesiredState state) {
    // Without a default label a compiler can warn when a new state is not handled; the return
    // after the switch covers values outside the enumeration.
    switch (state) {
    case StartupDesiredState::Enabled: return StartupHistoryState::Enabled;
    case StartupDesiredState::Disabled: return StartupHistoryState::Disabled;
    case StartupDesiredState::Removed: return StartupHistoryState::Removed;
    }
    return StartupHistoryState::Unknown;
}

std::uint64_t wall_clock(const ExecutionServices& services) {
    // Start, expiry, finish and session times all come through here, so a supplied now_ms governs
    // them together. The elapsed time in the log uses the steady clock instead.
    return services.now_ms ? services.now_ms() : filesystem::metadata::now_unix_ms();
}

// The log facts of one target.
struct TargetFacts {
    std::uint64_t operation_id;
    // Held by reference, so the target must outlive the facts. execute_change builds them as
    // temporaries over the taken plan's targets.
    const StartupChangeTarget& target;
    std::string_view desired;
    std::string_view path() const {
        // The same test counts elevated_count in execute_change, so the path logged per item
        // agrees with the batch totals.
        return change_needs_helper(target.record, target.desired_state) ? "elevated_helper" : "direct";
    }
};

// The message text is not written to the log, only its digest, or "none" without a message.
// `may_have_changed` keeps apart a failure that left the item untouched and one after which its
// real state is uncertain.
void log_item_failed(const TargetFacts& facts, std::string_view stage, std::string_view reason, bool may_have_changed,
                     const std::optional<std::string>& message) {
    const auto& target = facts.target;
    log::warn(service_log_target,
              "startup_change_item_failed operation_id={} item_id={} source_id={} source_kind={} scope={} "
              "control_capability={} execution_path={} desired_state={} expected_state={} failure_stage={} reason={} "
              "mutation_state={} diagnostic_digest={}",
              facts.operation_id, target.item_id, target.source_id, capitalised(shared::wire_name(target.record.source_kind)),
              capitalised(shared::wire_name(target.record.scope)),
              capitalised(shared::wire_name(target.record.control_capability)), facts.path(), facts.desired,
              capitalised(shared::wire_name(target.record.configured_state)), stage, reason,
              may_have_changed ? "may_have_changed" : "not_attempted", message ? log::error_digest(*message) : "none");
}

StartupChangeItemResult outcome_of(const TargetFacts& facts, PlatformStartupChangeResult result) {
    const auto& target = facts.target;
    StartupChangeItemResult outcome;
    outcome.item_id = target.item_id;
    if (!result) {
        const auto& error = result.error();
        log_item_failed(facts, "native_change", shared::platform_error_kind_name(error.kind), error.mutation_possible, error.message);
        outcome.status = HistoryItemStatus::Failed;
        // An error carries no new state, so the one recorded in the plan is reported, even when
        // the error says a mutation was possible.
        outcome.configured_state = target.record.configured_state;
        outcome.failure_reason = failure_reason_of(error.kind);
        return outcome;
    }
    outcome.configured_state = result->configured_state;
    // The platform answered but could not confirm the change. Its reported state is kept, unlike
    // after an error, yet the item counts as failed and is logged as possibly changed.
    if (!result->verified) {
        log_item_failed(facts, "verification", "OperationFailed", true, std::nullopt);
        outcome.status = HistoryItemStatus::Failed;
        outcome.failure_reason = StartupChangeFailureReason::VerificationFailed;
        return outcome;
    }
    outcome.verified = true;
    // Compares the platform's states before and after, not the plan's: disabling an item that was
    // disabled in the meantime gives Unchanged, which is a success.
    outcome.status = result->previous_state == result->configured_state ? HistoryItemStatus::Unchanged : HistoryItemStatus::Changed;
    log::info(service_log_target,
              "startup_change_item_completed operation_id={} item_id={} source_id={} source_kind={} scope={} "
              "control_capability={} execution_path={} desired_state={} previous_state={} configured_state={} "
              "outcome={} verified=true",
              facts.operation_id, target.item_id, target.source_id, capitalised(shared::wire_name(target.record.source_kind)),
              capitalised(shared::wire_name(target.record.scope)),
              capitalised(shared::wire_name(target.record.control_capability)), facts.path(), facts.desired,
              capitalised(shared::wire_name(result->previous_state)), capitalised(shared::wire_name(result->configured_state)),
              outcome.status == HistoryItemStatus::Changed ? "Changed" : "Unchanged");
    return outcome;
}

// The change's one history record ("startup-change-" and the plan id's digits), over its items.
history::OperationRecord startup_history_record(const StartupChangePlan& plan, history::StartupManagementOperationDetails details,
                                                std::uint64_t started_at_ms, std::uint64_t finished_at_ms) {
    history::OperationRecord record;
    record.schema_version = 2;
    // Derived from the plan id alone, so the pending record and the completed one carry the same
    // operation id.
    record.operation_id = "startup-change-" + plan.plan_id.substr(plan_prefix.size());
    record.category = shared::operation::OperationCategory::StartupManagement;
    record.started_at_ms = started_at_ms;
    record.finished_at_ms = finished_at_ms;
    record.dry_run = false;
    record.selected_item_count = details.items.size();
    for (const auto& item : details.items) {
        // Unchanged and pending items add to neither count: of five selected items with three
        // changed and one failed, the fifth shows up only in the selected count.
        record.affected_item_count += item.status == HistoryItemStatus::Changed;
        record.failed_item_count += item.status == HistoryItemStatus::Failed;
    }
    // Even a change in which all items failed is CompletedWithWarnings. A record just begun has no
    // failures and reads Completed, so its Pending items are what mark it as unfinished.
    record.outcome = record.failed_item_count > 0 ? shared::operation::OperationOutcome::CompletedWithWarnings
                                                  : shared::operation::OperationOutcome::Completed;
    record.expected_bytes = 0;
    record.released_bytes = std::nullopt;
    record.released_bytes_is_estimate = false;
    // Moved last, because the counts above are read from these items.
    record.details = std::move(details);
    return record;
}

// Stores what the change is asked to do before the platform changes anything: each target's item
// "pending". A failure is only logged.
history::OpenRecord begin_history(const ExecutionServices& services, const StartupChangePlan& plan,
                                  const std::vector<StartupChangeTarget>& targets, std::uint64_t started_at_ms) {
    history::StartupManagementOperationDetails details;
    details.plan_id = plan.plan_id;
    // Goes through the plan's items because they hold the display name and previous state; those
    // without a target are left out, as nothing will be asked for them.
    for (const auto& item : plan.items) {
        if (std::none_of(targets.begin(), targets.end(), [&](const StartupChangeTarget& t) { return t.item_id == item.item_id; }))
            continue;
        details.items.push_back({item.item_id, item.display_name, history_state(item.previous_state),
                                 history_state(plan.desired_state), HistoryItemStatus::Pending, std::nullopt});
    }
    if (details.items.empty()) return {};
    // The finish time is not known yet, so the start time fills both fields until the record is
    // completed.
    auto record = startup_history_record(plan, std::move(details), started_at_ms, started_at_ms);
    // Copied now, since the record is moved away before the warning below needs its id.
    const std::string history_id = record.operation_id;
    auto begun = services.history.begin_record(std::move(record));
    if (begun) return std::move(*begun);
    log::warn(service_log_target, "startup_history_begin_failed history_operation_id={} error_digest={}", history_id,
              log::error_digest(begun.error().diagnostic));
    return {};
}

}  // namespace

shared::Result<StartupChangeResult> execute_change(const ExecutionServices& services, std::string_view plan_id,
                                                   std::string_view authorization_prompt) {
    // Checked before the operation is claimed, so a malformed id never reaches the coordinator or
    // the plan store.
    if (!valid_plan_id(plan_id))
        return shared::fail(CoreErrorCode::InvalidInput, "startup change plan identifier is invalid", shared::CoreErrorReason::PlanUnavailable);
    // The guard lives until the function returns, so the claim also spans the history and the
    // catalogue refresh. When it is refused, the plan has not been taken yet.
    auto guard = services.coordinator.begin(shared::operation::OperationKind::StartupChange);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t started_at_ms = wall_clock(services);
    const auto operation_id = guard->id();

    auto taken = services.plans.take(plan_id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // Both references point into `taken`, as do the source views collected below, so it must stay
    // alive and unmoved to the end.
    const StartupChangePlan& plan = taken->plan;
    const std::vector<StartupChangeTarget>& targets = taken->targets;
    // The last valid moment is expires_at_ms itself: with 1000 there, a clock at 1000 passes and
    // one at 1001 is refused.
    if (wall_clock(services) > plan.expires_at_ms)
        return shared::fail(CoreErrorCode::InvalidInput, "startup change plan has expired", shared::CoreErrorReason::PlanUnavailable);

    std::vector<PlatformStartupChange> requests;
    std::set<std::string_view> sources;
    std::size_t elevated_count = 0;
    for (const auto& target : targets) {
        // Requests follow the order of the targets, and results are matched back by index, so
        // neither list may be reordered or filtered alone.
        requests.push_back({target.record, target.provider_item_id, target.source_id, target.desired_state});
        sources.insert(target.source_id);
        elevated_count += change_needs_helper(target.record, target.desired_state);
    }
    const std::size_t target_count = targets.size();
    const std::size_t direct_count = target_count - elevated_count;
    const std::string desired = capitalised(shared::wire_name(plan.desired_state));
    log::info(service_log_target,
              "startup_change_execution_started operation_id={} desired_state={} target_count={} source_count={} "
              "direct_count={} elevated_count={}",
              operation_id, desired, target_count, sources.size(), direct_count, elevated_count);

    std::vector<StartupChangeItemResult> outcomes;
    history::OpenRecord open_record;
    // Cancellation is looked at once, before anything is changed. The targets then fail with their
    // recorded state and no pending record is begun, but the final history record is still written
    // below.
    if (guard->is_cancelled()) {
        for (const auto& target : targets) {
            log_item_failed({operation_id, target, desired}, "before_native_change", "UserCancelled", false, std::nullopt);
            outcomes.push_back({target.item_id, HistoryItemStatus::Failed, target.record.configured_state, false,
                                StartupChangeFailureReason::UserCancelled});
        }
    } else {
        // Has to precede the platform call, so that a run cut short midway leaves a trace of what
        // was asked. Without a begun record the change still goes ahead.
        open_record = begin_history(services, plan, targets, started_at_ms);
        auto applied = services.platform.apply_startup_changes(requests, std::string(authorization_prompt));
        std::vector<PlatformStartupChangeResult> per_item;
        if (!applied) {
            const auto& error = applied.error();
            log::warn(service_log_target,
                      "startup_change_batch_failed operation_id={} target_count={} source_count={} direct_count={} "
                      "elevated_count={} reason={} mutation_state={} diagnostic_digest={}",
                      operation_id, target_count, sources.size(), direct_count, elevated_count, shared::platform_error_kind_name(error.kind),
                      error.mutation_possible ? "MayHaveChanged" : "NotAttempted", log::error_digest(error.message));
            // The batch error is copied to all targets, so they pass through outcome_of like
            // single failures and get their own result and log line.
            per_item.assign(target_count, std::unexpected(error));
        } else if (applied->size() != target_count) {
            // With a wrong number of results none can be assigned by index: two results for three
            // targets fail all three, even if some changes were made.
            log::warn(service_log_target, "startup_change_batch_failed operation_id={} reason=InvalidData", operation_id);
            per_item.assign(target_count, std::unexpected(shared::PlatformError::make(
                                              PlatformErrorKind::InvalidData,
                                              "startup platform returned an invalid batch result count", true)));
        } else {
            per_item = std::move(*applied);
        }
        for (std::size_t i = 0; i < target_count; ++i)
            outcomes.push_back(outcome_of({operation_id, targets[i], desired}, std::move(per_item[i])));
    }

    StartupChangeResult result;
    result.plan_id = std::string(plan_id);
    for (const auto& outcome : outcomes) {
        result.changed_count += outcome.status == HistoryItemStatus::Changed;
        result.failed_count += outcome.status == HistoryItemStatus::Failed;
    }
    // Unchanged items are verified too, so this may exceed the changed count: two changed, one
    // unchanged and one failed give 3.
    std::uint64_t verified_count = 0;
    for (const auto& outcome : outcomes) verified_count += outcome.verified;
    // Read before the catalogue refresh, so the history's finish time leaves the refresh out,
    // while the logged elapsed time includes it.
    const std::uint64_t finished_at_ms = wall_clock(services);

    history::StartupManagementOperationDetails details;
    details.plan_id = plan.plan_id;
    for (const auto& item : plan.items) {
        // Matched by id rather than index, because the plan may hold items without a target. Those
        // have no outcome and are skipped, as in begin_history.
        const auto outcome = std::find_if(outcomes.begin(), outcomes.end(),
                                          [&](const StartupChangeItemResult& o) { return o.item_id == item.item_id; });
        if (outcome == outcomes.end()) continue;
        details.items.push_back({item.item_id, item.display_name, history_state(item.previous_state),
                                 history_state(plan.desired_state), outcome->status,
                                 outcome->failure_reason ? std::optional<std::string>(shared::wire_name(*outcome->failure_reason))
                                                         : std::nullopt});
    }
    if (!details.items.empty()) {
        auto record = startup_history_record(plan, std::move(details), started_at_ms, finished_at_ms);
        const std::string history_id = record.operation_id;
        // open_record is empty here after a cancellation or a failed begin; the full record is
        // handed over either way.
        auto completed = services.history.complete_record(std::move(record), std::move(open_record));
        if (!completed)
            log::warn(service_log_target, "startup_history_save_failed history_operation_id={} error_digest={}", history_id,
                      log::error_digest(completed.error().diagnostic));
        // A record that could not be saved does not fail the call, since the platform has already
        // been asked to act.
        history::note_missing_record(completed, result.history_missing, result.history_missing_cause);
    }

    // Runs after cancelled and failed changes as well, so the catalogue shows what the platform
    // reports now rather than what the plan asked for.
    auto collected = services.platform.collect_startup_items([] { return false; });
    if (!collected) {
        log::warn(service_log_target, "startup_change_catalog_refresh_failed operation_id={} reason={} error_digest={}",
                  operation_id, shared::platform_error_kind_name(collected.error().kind), log::error_digest(collected.error().message));
    } else {
        auto session = make_session(std::move(*collected), wall_clock(services), 0, query_elevation(services.platform));
        // Copied before the session is moved into the store, because the result needs the
        // catalogue too.
        StartupCatalogSnapshot catalog = session.catalog;
        // The catalogue is returned only once its session is stored, so the caller does not
        // receive one the session store refused.
        if (auto stored = services.sessions.replace(std::move(session)); stored)
            result.catalog = std::move(catalog);
        else
            log::warn(service_log_target, "startup_change_catalog_refresh_failed operation_id={} reason=OperationFailed error_digest={}",
                      operation_id, log::error_digest("startup catalog session lock is poisoned"));
    }
    // Moved only now, after the counters and the history have read the outcomes.
    result.items = std::move(outcomes);
    log::info(service_log_target,
              "startup_change_completed operation_id={} desired_state={} changed_count={} failed_count={} verified_count={} "
              "catalog_refreshed={} elapsed_ms={}",
              operation_id, desired, result.changed_count, result.failed_count, verified_count,
              result.catalog ? "true" : "false", shared::elapsed_ms(started));
    // Reached with failed or cancelled items too; the early returns above leave without it.
    guard->mark_completed();
    return result;
}

}  // namespace quillfern::core::startup
