#pragma once
// What the next start found on the machine for the items an interrupted change left "pending"
// (startup entries, system settings, started uninstalls): each domain settles its records' items
// from the machine; what stays the same for all of them is here, the records read under the
// settling's operation, the counts taken again from the items and the amended records stored in
// place of the interrupted ones, all under the one settling operation the start begins before it
// serves anything and holds until every domain has written.
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillfern::core::history {

// `record` with `items` (its details' items, settled) counted again: the items changed and the
// items failed.
template <typename Item>
void recount_settled_items(OperationRecord& record, const std::vector<Item>& items) {
    record.affected_item_count = static_cast<std::uint64_t>(std::ranges::count(items, HistoryItemStatus::Changed, &Item::status));
    record.failed_item_count = static_cast<std::uint64_t>(std::ranges::count(items, HistoryItemStatus::Failed, &Item::status));
}

// What a start settles from: the history's records, read once under the interrupted-record
// settling the start holds. The start begins that operation before it serves anything and before
// it reads, and holds it until every domain has written what it found: a change asked for
// meanwhile waits (it claims what the settling claims), so nothing it does is credited to the
// interrupted one, and each domain judges from the machine as the interrupted change left it.
struct InterruptedSettling {
    const shared::operation::OperationGuard& operation;
    std::span<const OperationRecord> records;
};

// The records of `settling` that `open` keeps.
std::vector<OperationRecord> interrupted_records(const InterruptedSettling& settling,
                                                 const std::function<bool(const OperationRecord&)>& open);

// Stores, for each of `records` that `settle` answers an amended record for, that record in place
// of the interrupted one, all in one write of the history (HistoryStore::amend_interrupted_records),
// logged on `log_target` as
// "<event>_interrupted_change_settled" or "<event>_interrupted_settle_failed stage=save". Answers
// how many were stored.
std::size_t store_settled_records(const HistoryStore& history, std::span<const OperationRecord> records,
                                  const std::function<std::optional<OperationRecord>(const OperationRecord&)>& settle,
                                  std::string_view log_target, std::string_view event);

}  // namespace quillfern::core::history
