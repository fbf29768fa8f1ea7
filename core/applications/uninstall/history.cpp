/*
 * Turns an uninstall batch's plans and results into the records kept in the history. Plans and
 * results are paired by position, and each pair is joined to its catalogue entry by application
 * id. The begin function stores a first record with no results and hands back an open record,
 * which the final function passes on to the store when the batch is complete. The first, progress
 * and final records all go through one builder, so they share the same id as long as the caller
 * passes the same operation id and start time.
 */
#include "core/applications/uninstall/history.hpp"

#include "core/applications/uninstall/scan.hpp"
#include "core/history/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>
#include <string>

namespace quillfern::core::applications::uninstall {

namespace {

// Copies field by field into the history's own action type, keeping the order. The values are
// matched by position, so swapping two neighbours of the same type, such as the expected and
// released bytes, could compile and record wrong figures.
std::vector<history::ApplicationUninstallActionResult> history_actions(const std::vector<ApplicationUninstallActionResult>& from) {
    std::vector<history::ApplicationUninstallActionResult> actions;
    actions.reserve(from.size());
    for (const auto& action : from)
        actions.push_back({action.component_id, action.kind, action.status, action.reason, action.expected_bytes, action.released_bytes,
                           action.native_outcome, action.native_code});
    return actions;
}

std::vector<history::ApplicationUninstallActionResult> history_actions(const ApplicationUninstallApplicationResult& result) {
    return history_actions(result.actions);
}

std::vector<std::string> component_ids(const ApplicationUninstallPlan& plan) {
    std::vector<std::string> ids;
    ids.reserve(plan.items.size());
    for (const auto& item : plan.items) ids.push_back(item.component_id);
    return ids;
}

// What the plan and the result know of an application the catalogue no longer listed.
history::ApplicationUninstallApplicationDetails missing_application_details(const ApplicationUninstallPlan& plan,
                                                                            const ApplicationUninstallApplicationResult& result) {
    history::ApplicationUninstallApplicationDetails details;
    details.restart_required = result.restart_required;
    details.plan_id = plan.plan_id;
    details.application_id = plan.application_id;
    // With no catalogue entry to read, the name is the one the result carries, or else the
    // application id. Version, publisher and installer kind are not set here.
    details.application_name = result.application_name.value_or(plan.application_id);
    details.application_identifier = plan.application_id;
    details.application_platform = ApplicationUninstallPlatform::WindowsRegistry;
    details.component_ids = component_ids(plan);
    details.actions = history_actions(result);
    return details;
}

// One cancelled action in one application is enough; a batch without results or actions gives
// false.
bool any_cancelled(const std::vector<ApplicationUninstallApplicationResult>& results) {
    return std::ranges::any_of(results, [](const auto& result) {
        return std::ranges::any_of(result.actions, [](const auto& action) { return action.status == ApplicationUninstallActionStatus::Cancelled; });
    });
}

}  // namespace

// Name, identifier, version, publisher and platform come from the catalogue entry, so a name
// carried by the result is not used here. Only the actions and the restart flag are taken from the
// result.
history::ApplicationUninstallApplicationDetails application_history_details(const ApplicationUninstallPlan& plan,
                                                                            const ApplicationUninstallApplicationResult& result,
                                                                            const ApplicationUninstallCandidate& entry) {
    history::ApplicationUninstallApplicationDetails details;
    details.restart_required = result.restart_required;
    details.plan_id = plan.plan_id;
    details.application_id = plan.application_id;
    details.application_name = entry.name;
    details.application_identifier = entry.primary_identifier;
    details.application_version = entry.version;
    details.application_publisher = entry.publisher;
    details.application_platform = entry.platform;
    details.installer_kind = entry.installer_kind;
    details.component_ids = component_ids(plan);
    details.actions = history_actions(result);
    return details;
}

// Builds the whole record from its arguments and stores nothing. `left_running` is indexed like
// the plans and may be shorter or empty; `log_missing` lets repeated builds for one batch stay
// quiet about the same missing application.
history::OperationRecord build_batch_history_record(std::uint64_t operation_id, std::uint64_t started_at_ms,
                                                    std::uint64_t finished_at_ms, const ApplicationUninstallBatchPlan& batch,
                                                    const std::vector<ApplicationUninstallApplicationResult>& results,
                                                    const std::vector<ApplicationUninstallCandidate>& catalog_entries,
                                                    bool log_missing,
                                                    std::span<const std::vector<ApplicationUninstallActionResult>> left_running) {
    history::ApplicationUninstallOperationDetails details;
    details.batch_id = batch.batch_id;
    // Only complete pairs are recorded: with three plans and two results, the third plan gets no
    // entry and the selected count is 2.
    const std::size_t count = std::min(batch.plans.size(), results.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& plan = batch.plans[i];
        const auto entry = std::ranges::find(catalog_entries, plan.application_id, &ApplicationUninstallCandidate::application_id);
        if (entry == catalog_entries.end()) {
            if (log_missing)
                log::warn(service_log_target, "application_uninstall_history_identity_missing operation_id={}", operation_id);
            // A missing application still gets an entry, which keeps entry i in step with plan i.
            // The progress record relies on this when it picks an entry by index.
            details.applications.push_back(missing_application_details(plan, results[i]));
        } else {
            details.applications.push_back(application_history_details(plan, results[i], *entry));
        }
        details.restart_required = details.restart_required || results[i].restart_required;
        // Each pass appends exactly one entry, so the last one belongs to plan i.
        if (i < left_running.size()) details.applications.back().started_actions = history_actions(left_running[i]);
    }

    history::OperationRecord record;
    record.schema_version = history::current_record_schema_version;
    // Operation 7 started at 1000 gives "application-uninstall-7-1000". The finish time is left
    // out, so the id stays the same between a batch's first and last record.
    record.operation_id = "application-uninstall-" + std::to_string(operation_id) + "-" + std::to_string(started_at_ms);
    record.category = shared::operation::OperationCategory::ApplicationUninstall;
    record.started_at_ms = started_at_ms;
    record.finished_at_ms = finished_at_ms;
    record.dry_run = false;
    record.selected_item_count = details.applications.size();
    record.expected_bytes = batch.expected_bytes;
    std::uint64_t released = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& result = results[i];
        // These counters count applications, not items: one with three failed items adds 1. An
        // application that has both affected and failed items is counted in both.
        if (result.affected_item_count != 0) ++record.affected_item_count;
        if (result.failed_item_count != 0) ++record.failed_item_count;
        // The sum is built even when it may be dropped: with 100 measured bytes and 50 estimated,
        // the flag ends up set and the 150 is not recorded.
        released = shared::saturating_add(released, result.released_bytes);
        record.released_bytes_is_estimate = record.released_bytes_is_estimate || result.released_bytes_is_estimate;
    }
    // An estimate is not a measurement: no released bytes are claimed once one is present.
    if (!record.released_bytes_is_estimate) record.released_bytes = released;
    using Outcome = shared::operation::OperationOutcome;
    // The order decides: a batch with both a cancelled action and a failed application is recorded
    // as cancelled.
    record.outcome = any_cancelled(results)              ? Outcome::Cancelled
                     : record.failed_item_count != 0     ? Outcome::CompletedWithWarnings
                                                         : Outcome::Completed;
    record.details = std::move(details);
    return record;
}

// Describes a batch that is still under way, with `now_ms` standing as the finish time. `results`
// holds the applications done so far, in plan order.
history::OperationRecord batch_progress_record(std::uint64_t operation_id, std::uint64_t started_at_ms, std::uint64_t now_ms,
                                               const ApplicationUninstallBatchPlan& batch,
                                               const std::vector<ApplicationUninstallApplicationResult>& results,
                                               const std::vector<ApplicationUninstallCandidate>& catalog_entries,
                                               const std::vector<ApplicationUninstallActionResult>& started_actions,
                                               std::span<const std::vector<ApplicationUninstallActionResult>> left_running) {
    // Padded to one result per plan, since the builder would otherwise leave out the applications
    // not yet reached. Those carry only their ids and have no actions.
    std::vector<ApplicationUninstallApplicationResult> so_far(batch.plans.size());
    for (std::size_t i = 0; i < batch.plans.size(); ++i) {
        if (i < results.size()) {
            so_far[i] = results[i];
            continue;
        }
        so_far[i].plan_id = batch.plans[i].plan_id;
        so_far[i].application_id = batch.plans[i].application_id;
    }
    // An application missing from the catalogue is logged once, when the batch is recorded at its end.
    auto record = build_batch_history_record(operation_id, started_at_ms, now_ms, batch, so_far, catalog_entries, false, left_running);
    auto* details = record.details.get_if<history::ApplicationUninstallOperationDetails>();
    // The number of results is also the index of the application now being run: with two done out
    // of five, the actions go to entry 2, the third. They replace what `left_running` put there.
    // When all plans have results, no entry is left to mark.
    if (!started_actions.empty() && details != nullptr && results.size() < details->applications.size())
        details->applications[results.size()].started_actions = history_actions(started_actions);
    return record;
}

// Lists every plan before any result exists, with the start time as the finish time too. If the
// store fails, that is logged and a default open record is returned, so the caller gets no error.
history::OpenRecord begin_batch_history(const history::HistoryStore& history, std::uint64_t operation_id, std::uint64_t started_at_ms,
                                        const ApplicationUninstallBatchPlan& batch,
                                        const std::vector<ApplicationUninstallCandidate>& catalog_entries) {
    auto record = batch_progress_record(operation_id, started_at_ms, started_at_ms, batch, {}, catalog_entries);
    auto begun = history.begin_record(std::move(record));
    if (begun) return std::move(*begun);
    log::warn(service_log_target, "application_uninstall_history_begin_failed operation_id={} error_digest={}", operation_id,
              log::error_digest(begun.error().diagnostic));
    return {};
}

// Consumes the open record, which may be the default one left by a failed begin. This is the build
// that logs missing applications. A failed save is both logged and returned, leaving the caller to
// decide what it means for the batch.
shared::Status record_batch_history(const history::HistoryStore& history, history::OpenRecord open, std::uint64_t operation_id,
                          std::uint64_t started_at_ms, std::uint64_t finished_at_ms, const ApplicationUninstallBatchPlan& batch,
                          const std::vector<ApplicationUninstallApplicationResult>& results,
                          const std::vector<ApplicationUninstallCandidate>& catalog_entries,
                          std::span<const std::vector<ApplicationUninstallActionResult>> left_running) {
    auto record = build_batch_history_record(operation_id, started_at_ms, finished_at_ms, batch, results, catalog_entries, true, left_running);
    auto completed = history.complete_record(std::move(record), std::move(open));
    if (!completed)
        log::warn(service_log_target, "application_uninstall_history_save_failed operation_id={} error_digest={}", operation_id,
                  log::error_digest(completed.error().diagnostic));
    return completed;
}

}  // namespace quillfern::core::applications::uninstall
