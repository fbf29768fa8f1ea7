#include "core/applications/uninstall/interrupted_batch.hpp"

#include "core/applications/uninstall/scan.hpp"
#include "core/history/settling.hpp"
#include "core/shared/log.hpp"

#include <algorithm>

namespace quillfern::core::applications::uninstall {

namespace {

using shared::operation::OperationCategory;
using shared::operation::OperationOutcome;

bool started_without_result(const history::ApplicationUninstallApplicationDetails& application) {
    return !application.started_actions.empty() && application.actions.empty();
}

bool has_started_applications(const history::OperationRecord& record) {
    if (record.outcome != OperationOutcome::Interrupted || record.category != OperationCategory::ApplicationUninstall) return false;
    const auto* details = record.details.get_if<history::ApplicationUninstallOperationDetails>();
    return details != nullptr && std::ranges::any_of(details->applications, started_without_result);
}

bool any_action(const history::ApplicationUninstallApplicationDetails& application, ApplicationUninstallActionStatus status) {
    return std::ranges::any_of(application.actions, [status](const auto& action) { return action.status == status; });
}

}  // namespace

std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const ApplicationUninstallCatalog& catalog,
                                                                  const RunningUninstallers* running) {
    if (!has_started_applications(record)) return std::nullopt;
    auto settled = *record.details.get_if<history::ApplicationUninstallOperationDetails>();
    bool any = false;
    for (auto& application : settled.applications) {
        if (!started_without_result(application)) continue;
        if (running != nullptr && running->running(application.application_id)) continue;
        const bool listed = std::ranges::find(catalog.candidates, application.application_id,
                                              &ApplicationUninstallCandidate::application_id) != catalog.candidates.end();
        if (!listed && !catalog.inventory_complete) continue;
        application.actions = std::move(application.started_actions);
        application.started_actions.clear();
        if (listed) {
            for (auto& action : application.actions) {
                action.status = ApplicationUninstallActionStatus::Failed;
                action.reason = ApplicationUninstallFailureReason::ExecutionAborted;
                action.released_bytes = 0;
            }
        }
        any = true;
    }
    if (!any) return std::nullopt;
    history::OperationRecord amended = record;
    amended.affected_item_count = static_cast<std::uint64_t>(std::ranges::count_if(
        settled.applications, [](const auto& application) { return any_action(application, ApplicationUninstallActionStatus::Completed); }));
    amended.failed_item_count = static_cast<std::uint64_t>(std::ranges::count_if(
        settled.applications, [](const auto& application) { return any_action(application, ApplicationUninstallActionStatus::Failed); }));
    amended.details = std::move(settled);
    return amended;
}

std::size_t settle_interrupted_batches(const history::HistoryStore& history, const history::InterruptedSettling& settling,
                                       const CatalogRescan& rescan, const RunningUninstallers* running) {
    const auto records = history::interrupted_records(
        settling, [](const history::OperationRecord& record) { return has_started_applications(record); });
    if (records.empty()) return 0;
    auto catalog = rescan(CatalogScanRequest{settling.operation.id(), false, {}, [] { return false; }});
    if (!catalog) {
        log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=inventory error_digest={}",
                  log::error_digest(catalog.error().diagnostic));
        return 0;
    }
    const auto settled = history::store_settled_records(
        history, records,
        [&](const history::OperationRecord& record) { return settle_interrupted_record(record, *catalog, running); },
        service_log_target, "application_uninstall");
    return settled;
}

}  // namespace quillfern::core::applications::uninstall
