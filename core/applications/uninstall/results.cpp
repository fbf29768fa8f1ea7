/*
 * Builds uninstall results by copying identity and expected sizes from a plan and adding one
 * action per plan item. A preview looks each item up in the inspection and reports it as previewed
 * or failed, while the failed and cancelled builders give every item the same status without an
 * inspection. The summary then folds application results into batch totals. Nothing here carries
 * out an uninstall, so the application builders leave released bytes at zero.
 */
#include "core/applications/uninstall/results.hpp"

#include "core/shared/saturating.hpp"

namespace quillfern::core::applications::uninstall {

namespace {

ApplicationUninstallApplicationResult result_of(const ApplicationUninstallPlan& plan, std::optional<std::string> application_name) {
    ApplicationUninstallApplicationResult result;
    result.plan_id = plan.plan_id;
    result.application_id = plan.application_id;
    result.application_name = std::move(application_name);
    result.expected_bytes = plan.expected_bytes;
    return result;
}

// The braces fill the aggregate by position and must follow the field order of
// ApplicationUninstallActionResult: the 0 is released_bytes, and the two nullopt values are the
// native outcome and code.
ApplicationUninstallActionResult action_of(const ApplicationUninstallPlanItem& item, ApplicationUninstallActionStatus status,
                                           std::optional<ApplicationUninstallFailureReason> reason) {
    return {item.component_id, item.kind, status, reason, item.expected_bytes, 0, std::nullopt, std::nullopt};
}

}  // namespace

std::unordered_map<std::string, ApplicationUninstallInspectedComponent> index_components_by_id(
    const std::vector<ApplicationUninstallInspectedComponent>& components) {
    std::unordered_map<std::string, ApplicationUninstallInspectedComponent> index;
    for (const auto& component : components) index.insert_or_assign(component.component_id, component);
    return index;
}

ApplicationUninstallApplicationResult preview_application(const ApplicationUninstallPlan& plan,
                                                          const ApplicationUninstallInspection& inspection) {
    const auto index = index_components_by_id(inspection.components);
    auto result = result_of(plan, inspection.application_name);
    using Status = ApplicationUninstallActionStatus;
    using Reason = ApplicationUninstallFailureReason;
    // The plan drives the loop, so actions follow plan order, and an inspected component that the
    // plan does not name leaves no trace in the result.
    for (const auto& item : plan.items) {
        const auto found = index.find(item.component_id);
        if (found == index.end()) {
            result.actions.push_back(action_of(item, Status::Failed, Reason::ComponentUnavailable));
            ++result.failed_item_count;
            continue;
        }
        const auto& component = found->second;
        // All four values must still equal the plan's. If the plan expects 3 files of 900 bytes in
        // total and the inspection has 4 files of 900 bytes, the item fails with ComponentChanged
        // and adds nothing to previewed_bytes.
        if (component.kind != item.kind || component.expected_bytes != item.expected_bytes ||
            component.expected_file_count != item.expected_file_count ||
            component.expected_snapshot_fingerprint != item.expected_snapshot_fingerprint) {
            result.actions.push_back(action_of(item, Status::Failed, Reason::ComponentChanged));
            ++result.failed_item_count;
            continue;
        }
        result.actions.push_back(action_of(item, Status::Previewed, std::nullopt));
        result.previewed_bytes = shared::saturating_add(result.previewed_bytes, component.expected_bytes);
        ++result.previewed_item_count;
    }
    return result;
}

ApplicationUninstallApplicationResult failed_application_result(const ApplicationUninstallPlan& plan,
                                                                std::optional<std::string> application_name,
                                                                ApplicationUninstallFailureReason reason) {
    auto result = result_of(plan, std::move(application_name));
    for (const auto& item : plan.items) result.actions.push_back(action_of(item, ApplicationUninstallActionStatus::Failed, reason));
    // A plan without items gives no actions and a count of zero, so summarize_batch does not count
    // such a result as failed.
    result.failed_item_count = plan.items.size();
    return result;
}

// No item count is raised. The cancellation shows only in the action statuses, where
// completed_status finds it, and in summarize_batch such an application adds to the selected count
// alone.
ApplicationUninstallApplicationResult cancelled_application_result(const ApplicationUninstallPlan& plan,
                                                                   std::optional<std::string> application_name,
                                                                   std::optional<ApplicationUninstallFailureReason> reason) {
    auto result = result_of(plan, std::move(application_name));
    for (const auto& item : plan.items)
        result.actions.push_back(action_of(item, ApplicationUninstallActionStatus::Cancelled, reason));
    // result_of leaves dry_run at its default of true, so it has to be cleared here.
    result.dry_run = false;
    return result;
}

ApplicationUninstallBatchResult summarize_batch(const ApplicationUninstallBatchPlan& batch, bool dry_run,
                                                std::vector<ApplicationUninstallApplicationResult> results) {
    ApplicationUninstallBatchResult summary;
    summary.batch_id = batch.batch_id;
    // Taken from the batch plan and not summed from the results, so it keeps the planned size
    // whatever the results contain.
    summary.expected_bytes = batch.expected_bytes;
    summary.selected_application_count = results.size();
    for (const auto& each : results) {
        summary.previewed_bytes = shared::saturating_add(summary.previewed_bytes, each.previewed_bytes);
        summary.released_bytes = shared::saturating_add(summary.released_bytes, each.released_bytes);
        // These three counters count applications and do not exclude one another: an application
        // with 2 previewed items and 1 failed item raises both the previewed and the failed count
        // by one.
        if (each.previewed_item_count != 0) ++summary.previewed_application_count;
        if (each.affected_item_count != 0) ++summary.affected_application_count;
        if (each.failed_item_count != 0) ++summary.failed_application_count;
        summary.previewed_item_count = shared::saturating_add(summary.previewed_item_count, each.previewed_item_count);
        summary.affected_item_count = shared::saturating_add(summary.affected_item_count, each.affected_item_count);
        summary.failed_item_count = shared::saturating_add(summary.failed_item_count, each.failed_item_count);
        // One estimated part makes the whole sum an estimate, so the flag stays set once a result
        // sets it.
        summary.released_bytes_is_estimate = summary.released_bytes_is_estimate || each.released_bytes_is_estimate;
        summary.restart_required = summary.restart_required || each.restart_required;
    }
    summary.dry_run = dry_run;
    // The move takes the vector's contents, so it must come after the loop and after
    // results.size() is read.
    summary.results = std::move(results);
    return summary;
}

}  // namespace quillfern::core::applications::uninstall
