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

std::size_t settle_interrupted_batches(const history::HistoryStore& history, shared::operation::OperationCoordinator& coordinator,
                                       const CatalogRescan& rescan, const RunningUninstallers* running) {
    const auto open_records = [&]() -> std::optional<std::vector<history::OperationRecord>> {
        auto records = history.list_records();
        if (!records) {
            log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=history error_digest={}",
                      log::error_digest(records.error().diagnostic));
            return std::nullopt;
        }
        std::erase_if(*records, [](const auto& record) { return !has_started_applications(record); });
        return std::move(*records);
    };
    // Most starts have nothing to settle and take no operation for it.
    if (auto first = open_records(); !first || first->empty()) return 0;
    // Read as a preparation reads: beside the screen's catalogue scans, while an uninstall waits.
    auto operation = coordinator.begin(shared::operation::OperationKind::ApplicationPreparation);
    if (!operation) {
        log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=operation error_digest={}",
                  log::error_digest(operation.error().diagnostic));
        return 0;
    }
    // Read again under the operation: what was read before it may have changed meanwhile.
    auto records = open_records();
    if (!records || records->empty()) return 0;
    auto catalog = rescan(CatalogScanRequest{operation->id(), false, {}, [] { return false; }});
    if (!catalog) {
        log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=inventory error_digest={}",
                  log::error_digest(catalog.error().diagnostic));
        return 0;
    }
    std::vector<const history::OperationRecord*> open;
    for (const auto& record : *records) open.push_back(&record);
    const auto settled = history::store_settled_records(
        history, open, [&](const history::OperationRecord& record) { return settle_interrupted_record(record, *catalog, running); },
        service_log_target, "application_uninstall");
    operation->mark_completed();
    return settled;
}

}  // namespace quillfern::core::applications::uninstall
