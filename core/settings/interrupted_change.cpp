/*
 * Settles records of settings changes that were cut off, by comparing the stored recovery values
 * with what the settings hold now. settle_interrupted_changes picks the records, gathers their
 * setting ids, loads the recovery document and reads those settings together, then passes this
 * data to settle_interrupted_record for each record. That function works on its arguments alone
 * and returns an amended copy or nothing. Both use pending_optimisation_ids to decide whether a
 * record has anything to settle.
 */
#include "core/settings/interrupted_change.hpp"

#include "core/history/settling.hpp"
#include "core/settings/catalogue.hpp"
#include "core/settings/scan.hpp"
#include "core/shared/log.hpp"

#include <algorithm>
#include <set>

namespace quillfern::core::settings {

namespace {

using shared::operation::HistoryItemStatus;
using shared::operation::OperationCategory;
using shared::operation::OperationOutcome;

// The pending optimisations of an interrupted settings change.
std::vector<std::string> pending_optimisation_ids(const history::OperationRecord& record) {
    // Stays empty for a record of another outcome or category, so callers need only test for
    // emptiness.
    std::vector<std::string> ids;
    if (record.outcome != OperationOutcome::Interrupted || record.category != OperationCategory::SystemOptimization) return ids;
    const auto* details = record.details.get_if<history::SystemOptimizationOperationDetails>();
    if (details == nullptr) return ids;
    // The target is optional: comparing with true leaves out restorations as well as items whose
    // target is unknown.
    for (const auto& item : details->items)
        if (item.status == HistoryItemStatus::Pending && item.desired_optimized == true) ids.push_back(item.setting_id);
    return ids;
}

// The setting's value as the scan compares it: a stored value that is missing reads as the
// setting's unset value.
std::optional<PlatformSystemSettingValue> value_now(const PlatformSystemSettingState& state) {
    if (state.diagnostic) return std::nullopt;
    if (!state.raw_value.is_missing()) return state.value;
    const auto* definition = find_system_setting(state.setting_id);
    if (definition == nullptr) return std::nullopt;
    return definition->unset_value.to_value();
}

}  // namespace

// Items are settled independently, so a record can come back with some items still pending. The
// record passed in is not modified.
std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const std::vector<recovery::RecoveryItem>& remembered,
                                                                  const std::vector<PlatformSystemSettingState>& states) {
    if (pending_optimisation_ids(record).empty()) return std::nullopt;
    history::SystemOptimizationOperationDetails settled = *record.details.get_if<history::SystemOptimizationOperationDetails>();
    bool any = false;
    for (auto& item : settled.items) {
        if (item.status != HistoryItemStatus::Pending || item.desired_optimized != true) continue;
        const auto kept = std::ranges::find(remembered, item.setting_id, &recovery::RecoveryItem::setting_id);
        const auto state = std::ranges::find(states, item.setting_id, &PlatformSystemSettingState::setting_id);
        // Settling needs the remembered values and a readable present state; without either, the
        // item stays pending.
        if (kept == remembered.end() || state == states.end() || state->diagnostic) continue;
        const auto now = value_now(*state);
        // The raw value is compared first, so a setting that was missing before and is missing now
        // counts as unchanged, even if its unset value equals the optimised one.
        if (state->raw_value == kept->original_value) {
            item.status = HistoryItemStatus::Unchanged;
        } else if (now && *now == kept->optimized_value) {
            item.status = HistoryItemStatus::Changed;
        } else {
            // Skips the flag below, so a record in which only third values were found yields no
            // amended copy.
            continue;
        }
        any = true;
    }
    if (!any) return std::nullopt;
    history::OperationRecord amended = record;
    // Has to run before the move, which takes the items out of settled.
    history::recount_settled_items(amended, settled.items);
    amended.details = std::move(settled);
    return amended;
}

std::size_t settle_interrupted_changes(const SystemSettingsPort& platform, const shared::storage_paths::StoragePathsCell& storage,
                                       const history::HistoryStore& history, const history::InterruptedSettling& settling) {
    const auto records = history::interrupted_records(
        settling, [](const history::OperationRecord& record) { return !pending_optimisation_ids(record).empty(); });
    if (records.empty()) return 0;
    // The set merges ids across records: two interrupted changes of the same setting lead to one
    // read of it.
    std::set<std::string> asked;
    for (const auto& record : records)
        for (auto& id : pending_optimisation_ids(record)) asked.insert(std::move(id));
    auto document = recovery::load(storage);
    // A missing document is no failure and is not logged; there is just nothing to compare with.
    // Either way the records stay as they are.
    if (!document || !*document) {
        if (!document)
            log::warn(service_log_target, "system_settings_interrupted_settle_failed stage=recovery error_digest={}",
                      log::error_digest(document.error().diagnostic));
        return 0;
    }
    auto states = platform.read_system_settings(std::vector<std::string>(asked.begin(), asked.end()), [] { return false; });
    if (!states) {
        log::warn(service_log_target, "system_settings_interrupted_settle_failed stage=read error_digest={}",
                  log::error_digest(states.error().message));
        return 0;
    }
    const auto settled = history::store_settled_records(
        history, records,
        [&](const history::OperationRecord& record) { return settle_interrupted_record(record, (*document)->items, *states); },
        service_log_target, "system_settings");
    return settled;
}

}  // namespace quillfern::core::settings
