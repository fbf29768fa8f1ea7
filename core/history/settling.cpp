/*
 * Turns interrupted records into settled ones and writes them back as one batch. The first
 * function picks records by a predicate; its result can be passed to the second, whose callback
 * judges each one. A failed save is logged and lowers the returned count instead of reaching the
 * caller as an error.
 */
#include "core/history/settling.hpp"

#include "core/shared/log.hpp"

#include <string>
#include <utility>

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
    std::vector<OperationRecord> settled;
    // A record without an answer is left out, so later positions count within `settled`, not
    // `records`.
    for (const OperationRecord& record : records)
        if (auto amended = settle(record)) settled.push_back(std::move(*amended));
    // Returns before the history locks are tried or the file is touched.
    if (settled.empty()) return 0;
    // Filled before `settled` is moved away, in the same order, so that entry i belongs to answer
    // i.
    std::vector<std::pair<std::string, std::uint64_t>> named;  // id and changed count, for the log
    named.reserve(settled.size());
    for (const auto& record : settled) named.emplace_back(record.operation_id, record.affected_item_count);
    // One write for all of them: the history is rewritten once, however many records settle.
    auto stored = history.amend_interrupted_records(std::move(settled));
    if (!stored) {
        for (const auto& [operation_id, affected] : named)
            log::warn(log_target, "{}_interrupted_settle_failed stage=save history_operation_id={} error_digest={}", event, operation_id,
                      log::error_digest(stored.error().diagnostic));
        return 0;
    }
    std::size_t settled_count = 0;
    for (std::size_t i = 0; i < named.size(); ++i) {
        const auto& [operation_id, affected] = named[i];
        // Answers of true, false and an error give one info line, one warning and a result of 1.
        const auto& answer = (*stored)[i];
        if (!answer) {
            log::warn(log_target, "{}_interrupted_settle_failed stage=save history_operation_id={} error_digest={}", event, operation_id,
                      log::error_digest(answer.error().diagnostic));
            continue;
        }
        // No interrupted record of that id is stored, so nothing was written: neither counted nor
        // logged.
        if (!*answer) continue;
        ++settled_count;
        log::info(log_target, "{}_interrupted_change_settled history_operation_id={} changed_count={}", event, operation_id, affected);
    }
    return settled_count;
}

}  // namespace quillfern::core::history
