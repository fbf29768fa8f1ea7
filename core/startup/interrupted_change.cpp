#include "core/startup/interrupted_change.hpp"

#include "core/history/settling.hpp"
#include "core/shared/log.hpp"
#include "core/startup/aggregation.hpp"
#include "core/startup/service.hpp"

#include <algorithm>

namespace quillfern::core::startup {

namespace {

using shared::operation::HistoryItemStatus;
using shared::operation::OperationCategory;
using shared::operation::OperationOutcome;
using shared::operation::StartupHistoryState;

std::optional<StartupHistoryState> startup_state_now(const StartupStateReading& reading, const std::string& item_id) {
    const auto found = reading.states.find(item_id);
    if (found == reading.states.end()) return reading.complete ? std::optional(StartupHistoryState::Removed) : std::nullopt;
    switch (found->second) {
        case StartupConfiguredState::Enabled: return StartupHistoryState::Enabled;
        case StartupConfiguredState::Disabled: return StartupHistoryState::Disabled;
        default: return std::nullopt;
    }
}

bool has_pending_items(const history::OperationRecord& record) {
    const auto* details = record.details.get_if<history::StartupManagementOperationDetails>();
    return details != nullptr &&
           std::ranges::any_of(details->items, [](const auto& item) { return item.status == HistoryItemStatus::Pending; });
}

}  // namespace

StartupStateReading read_startup_states(const std::vector<PlatformStartupSourceReport>& reports) {
    StartupStateReading reading;
    reading.complete = !reports.empty();
    for (const auto& report : reports) {
        reading.complete = reading.complete && report.status == StartupCoverageStatus::Complete;
        for (const auto& item : report.items)
            reading.states.insert_or_assign(aggregation::item_id(report.source_id, item.provider_item_id), item.configured_state);
    }
    return reading;
}

std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const StartupStateReading& reading) {
    if (record.outcome != OperationOutcome::Interrupted || record.category != OperationCategory::StartupManagement) return std::nullopt;
    const auto* details = record.details.get_if<history::StartupManagementOperationDetails>();
    if (details == nullptr) return std::nullopt;
    history::StartupManagementOperationDetails settled = *details;
    bool any = false;
    for (auto& item : settled.items) {
        if (item.status != HistoryItemStatus::Pending) continue;
        const auto now = startup_state_now(reading, item.item_id);
        if (!now) continue;
        if (*now == item.desired_state && item.previous_state != item.desired_state) {
            item.status = HistoryItemStatus::Changed;
        } else if (*now == item.previous_state) {
            item.status = HistoryItemStatus::Unchanged;
        } else {
            continue;
        }
        any = true;
    }
    if (!any) return std::nullopt;
    history::OperationRecord amended = record;
    history::recount_settled_items(amended, settled.items);
    amended.details = std::move(settled);
    return amended;
}

std::size_t settle_interrupted_changes(const StartupPort& platform, const history::HistoryStore& history,
                                       shared::operation::OperationCoordinator& coordinator) {
    const auto open_records = [&]() -> std::optional<std::vector<history::OperationRecord>> {
        auto records = history.list_records();
        if (!records) {
            log::warn(service_log_target, "startup_interrupted_settle_failed stage=history error_digest={}",
                      log::error_digest(records.error().diagnostic));
            return std::nullopt;
        }
        std::erase_if(*records, [](const auto& record) {
            return record.outcome != OperationOutcome::Interrupted || record.category != OperationCategory::StartupManagement ||
                   !has_pending_items(record);
        });
        return std::move(*records);
    };
    // Most starts have nothing to settle and take no operation for it.
    if (auto first = open_records(); !first || first->empty()) return 0;
    auto operation = coordinator.begin(shared::operation::OperationKind::StartupScan);
    if (!operation) {
        log::warn(service_log_target, "startup_interrupted_settle_failed stage=operation error_digest={}",
                  log::error_digest(operation.error().diagnostic));
        return 0;
    }
    // Read again under the operation: a change may have completed its record meanwhile.
    auto records = open_records();
    if (!records || records->empty()) return 0;
    auto collected = platform.collect_startup_items([] { return false; });
    if (!collected) {
        log::warn(service_log_target, "startup_interrupted_settle_failed stage=collection error_digest={}",
                  log::error_digest(collected.error().message));
        return 0;
    }
    const auto reading = read_startup_states(*collected);
    std::vector<const history::OperationRecord*> open;
    for (const auto& record : *records) open.push_back(&record);
    const auto settled = history::store_settled_records(
        history, open, [&](const history::OperationRecord& record) { return settle_interrupted_record(record, reading); },
        service_log_target, "startup");
    operation->mark_completed();
    return settled;
}

}  // namespace quillfern::core::startup
