#include "core/history/settling.hpp"

#include "core/shared/log.hpp"

namespace quillfern::core::history {

std::optional<OpenInterruptedRecords> open_interrupted_records(const HistoryStore& history,
                                                               shared::operation::OperationCoordinator& coordinator,
                                                               const std::function<bool(const OperationRecord&)>& open,
                                                               std::string_view log_target, std::string_view event) {
    const auto read = [&]() -> std::optional<std::vector<OperationRecord>> {
        auto records = history.list_records();
        if (!records) {
            log::warn(log_target, "{}_interrupted_settle_failed stage=history error_digest={}", event,
                      log::error_digest(records.error().diagnostic));
            return std::nullopt;
        }
        std::erase_if(*records, [&](const OperationRecord& record) { return !open(record); });
        return std::move(*records);
    };
    if (auto first = read(); !first || first->empty()) return std::nullopt;
    auto operation = coordinator.begin(shared::operation::OperationKind::InterruptedRecordSettling);
    if (!operation) {
        log::warn(log_target, "{}_interrupted_settle_failed stage=operation error_digest={}", event,
                  log::error_digest(operation.error().diagnostic));
        return std::nullopt;
    }
    auto records = read();
    if (!records || records->empty()) return std::nullopt;
    return OpenInterruptedRecords{std::move(*operation), std::move(*records)};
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
