/*
 * Keeps the state of a running clean-up and renders it as a history record on demand.
 * rule_progress replaces the entry of the rule under way, and rule_finished moves the run on by
 * clearing that entry and appending the final result. Both change the state under mutex_ and then
 * tell progress_ that something changed. progress_ holds a callback to progress_record, which
 * copies the state under the same mutex and builds the record from the copy.
 */
#include "core/cleanup/run_recording.hpp"

#include "core/history/builders.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>

namespace quillfern::core::cleanup {

// The callback captures this, so the object has to stay at its address. progress_ is initialised
// last, after the fields the callback reads.
CleanupRunRecording::CleanupRunRecording(const history::HistoryStore& history, history::OpenRecord open, std::string operation_id,
                                         std::uint64_t started_at_ms, std::vector<std::string> rule_ids, std::uint64_t asked_bytes,
                                         std::vector<history::CleanupRuleName> rule_names)
    : operation_id_(std::move(operation_id)),
      started_at_ms_(started_at_ms),
      rule_ids_(std::move(rule_ids)),
      asked_bytes_(asked_bytes),
      rule_names_(std::move(rule_names)),
      progress_(history, std::move(open), [this] { return progress_record(); }) {}

void CleanupRunRecording::rule_progress(const std::string& rule_id, std::optional<std::uint64_t> expected_bytes,
                                        const rule_execution::RuleExecutionTotals& totals) {
    {
        std::lock_guard lock(mutex_);
        CleanupActionResult action;
        action.rule_id = rule_id;
        action.action_kind = CleanupActionKind::Delete;
        action.status = CleanupActionStatus::Partial;
        // The larger figure counts: expected 100 with 140 measured gives 140, and no expectation
        // with 140 measured also gives 140.
        action.bytes_expected = std::max(expected_bytes.value_or(0), totals.measured_bytes);
        action.released_bytes = totals.released_bytes;
        action.affected_item_count = totals.affected_items;
        action.failed_item_count = totals.failed_items;
        current_ = std::move(action);
    }
    // Called after the lock is released, because progress_record locks the same non-recursive
    // mutex.
    progress_.changed();
}

void CleanupRunRecording::rule_finished(const CleanupActionResult& action) {
    {
        std::lock_guard lock(mutex_);
        // Cleared and appended under one lock, so a record never shows the rule twice or not at
        // all.
        current_.reset();
        finished_.push_back(action);
    }
    progress_.changed();
}

history::OperationRecord CleanupRunRecording::progress_record() const {
    history::CleanupOperationDetails cleanup{rule_ids_, 0, {}, rule_names_};
    {
        std::lock_guard lock(mutex_);
        cleanup.actions = finished_;
        if (current_) cleanup.actions.push_back(*current_);
    }
    std::uint64_t expected = 0;
    for (const auto& action : cleanup.actions) expected = shared::saturating_add(expected, action.bytes_expected);
    // With 500 asked, actions of 300 and 150 give 500, while 300 and 400 give 700.
    cleanup.expected_bytes = std::max(asked_bytes_, expected);
    history::DeepCleanupOperationDetails details;
    details.cleanup = std::move(cleanup);
    // Finished when it started, as a begun record is: a deep clean-up's stored step and its next
    // step are merged by their latest finish, which must be the run's own.
    return history::build_deep_cleanup_record(operation_id_, started_at_ms_, started_at_ms_, false, std::move(details));
}

}  // namespace quillfern::core::cleanup
