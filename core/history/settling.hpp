#pragma once
// What the next start found on the machine for the items an interrupted change left "pending"
// (startup entries, system settings, started uninstalls): each domain settles its records' items
// from the machine; what stays the same for all of them is here, the records read under the
// settling's operation, the counts taken again from the items and the amended records stored in
// place of the interrupted ones.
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

// The records a start settles, read under the operation it settles them in.
struct OpenInterruptedRecords {
    shared::operation::OperationGuard operation;
    std::vector<OperationRecord> records;
};

// The history's records that `open` keeps, when there are any: read, then (most starts have none
// and take no operation) read again under an interrupted-record settling of `coordinator`, as a
// change may have completed its record meanwhile. None when nothing is left to settle, or when the
// history cannot be read or the operation not begun (logged on `log_target` as
// "<event>_interrupted_settle_failed stage=history" or "stage=operation").
std::optional<OpenInterruptedRecords> open_interrupted_records(const HistoryStore& history,
                                                               shared::operation::OperationCoordinator& coordinator,
                                                               const std::function<bool(const OperationRecord&)>& open,
                                                               std::string_view log_target, std::string_view event);

// Stores, for each of `records` that `settle` answers an amended record for, that record in place
// of the interrupted one (HistoryStore::amend_interrupted_record), logged on `log_target` as
// "<event>_interrupted_change_settled" or "<event>_interrupted_settle_failed stage=save". Answers
// how many were stored.
std::size_t store_settled_records(const HistoryStore& history, std::span<const OperationRecord> records,
                                  const std::function<std::optional<OperationRecord>(const OperationRecord&)>& settle,
                                  std::string_view log_target, std::string_view event);

}  // namespace quillfern::core::history
