/*
 * Settles history records of startup changes that were cut off, by comparing each pending item
 * with the state the sources report now. settle_interrupted_changes picks the records, collects
 * the sources once, turns the reports into one StartupStateReading and passes that to
 * settle_interrupted_record for each record. Items match through aggregation::item_id, so both
 * sides must build their ids the same way. An item the reading can't decide stays pending, and a
 * record in which nothing was decided isn't amended.
 */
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
    // A missing item counts as Removed only if every source was read completely. After a partial
    // reading it may just not have been seen, so there is no answer and the item stays pending.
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
    // With no reports at all nothing was read, so complete starts false; otherwise every missing
    // item would pass for removed.
    reading.complete = !reports.empty();
    for (const auto& report : reports) {
        reading.complete = reading.complete && report.status == StartupCoverageStatus::Complete;
        // Items of an incomplete source are kept too: a state that was read can settle an item
        // even when absence proves nothing. On a duplicate id the later one wins.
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
        // From Enabled to a desired Disabled, Disabled now means Changed and Enabled now means
        // Unchanged. If both states were already Disabled, the second condition keeps this branch
        // from claiming a change, and the next one gives Unchanged.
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
    // The recount reads settled.items, so it has to come before settled is moved into the amended
    // record.
    history::recount_settled_items(amended, settled.items);
    amended.details = std::move(settled);
    return amended;
}

std::size_t settle_interrupted_changes(const StartupPort& platform, const history::HistoryStore& history,
                                       const history::InterruptedSettling& settling) {
    const auto records = history::interrupted_records(settling, [](const history::OperationRecord& record) {
        return record.outcome == OperationOutcome::Interrupted && record.category == OperationCategory::StartupManagement &&
               has_pending_items(record);
    });
    if (records.empty()) return 0;
    // The probe answers false each time, so this collection is never asked to stop.
    auto collected = platform.collect_startup_items([] { return false; });
    if (!collected) {
        log::warn(service_log_target, "startup_interrupted_settle_failed stage=collection error_digest={}",
                  log::error_digest(collected.error().message));
        return 0;
    }
    const auto reading = read_startup_states(*collected);
    const auto settled = history::store_settled_records(
        history, records, [&](const history::OperationRecord& record) { return settle_interrupted_record(record, reading); },
        service_log_target, "startup");
    return settled;
}

}  // namespace quillfern::core::startup
