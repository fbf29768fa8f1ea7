#include "core/history/settling.hpp"

#include "core/shared/log.hpp"

namespace quillfern::core::history {

std::vector<OperationRecord> interrupted_records(const InterruptedSettling& settling,
                                                 const std::function<bool(const OperationRecord&)>& open) {
    std::vector<OperationRecord> records;
    for (const auto& record : settling.records)
        if (open(record)) records.push_back(record);
    return records;
}

std::size_t store_settled_records(const HistoryStore& history, std::span<const OperationRecord> records,
                                  const std::function<std::optional<OperationRecord>(const OperationRecord&)>& settle,
                                  std::string_view log_target, std::string_view event) {
    std::size_t settled_count = 0;
    for (const OperationRecord& record : records) {
        auto settled = settle(record);
        if (!settled) continue;
        const std::uint64_t affected = settled->affected_item_count;
        auto stored = history.amend_interrupted_record(std::move(*settled));
        if (!stored) {
            log::warn(log_target, "{}_interrupted_settle_failed stage=save history_operation_id={} error_digest={}", event,
                      record.operation_id, log::error_digest(stored.error().diagnostic));
            continue;
        }
        if (!*stored) continue;
        ++settled_count;
        log::info(log_target, "{}_interrupted_change_settled history_operation_id={} changed_count={}", event, record.operation_id,
                  affected);
    }
    return settled_count;
}

}  // namespace quillfern::core::history
