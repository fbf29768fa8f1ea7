/*
 * Tracks how far one clean-up run has come and turns that state into payloads for the sink. Totals
 * of finished rules are kept apart from the counters of the rule under way, and a payload adds the
 * two. For each rule the expected order is begin, any number of reports, then finish, which moves
 * the rule's result into the finished totals. Direct emits go out at once, while reports pass
 * through one shared throttle.
 */
#include "core/cleanup/execution_progress.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>

namespace quillfern::core::cleanup {

namespace {
using shared::saturating_add;
}  // namespace

// The clock is read here, so elapsed time counts from construction and the clock must be callable.
// The interval of 80,000,000 ns becomes 80 ms for the throttle. The body reads the member list
// because the parameter has been moved from.
CleanupExecutionProgress::CleanupExecutionProgress(std::vector<std::string> planned_rule_ids, ExecutionProgressSink sink,
                                                   MonotonicClock clock)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      planned_rule_ids_(std::move(planned_rule_ids)),
      item_throttle_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(item_report_interval).count())) {
    started_ = clock_();
    total_rule_count_ = planned_rule_ids_.size();
    completed_rule_results_.reserve(planned_rule_ids_.size());
}

CleanupExecutionProgressPayload CleanupExecutionProgress::payload(CleanupExecutionStage stage,
                                                                  std::optional<std::string_view> current_rule_id) const {
    CleanupExecutionProgressPayload payload;
    payload.stage = stage;
    payload.planned_rule_ids = planned_rule_ids_;
    if (current_rule_id) payload.current_rule_id = std::string(*current_rule_id);
    payload.current_item_path = current_item_path_;
    payload.current_rule_affected_item_count = current_rule_affected_item_count_;
    payload.current_rule_released_bytes = current_rule_released_bytes_;
    payload.completed_rule_results = completed_rule_results_;
    payload.validated_rule_count = validated_rule_count_;
    payload.completed_rule_count = completed_rule_count_;
    payload.total_rule_count = total_rule_count_;
    payload.checked_item_count = checked_item_count_;
    payload.checked_bytes = checked_bytes_;
    // With 500 bytes from finished rules and 120 from the current one, the payload reports 620
    // released; the item count is summed the same way.
    payload.affected_item_count = saturating_add(completed_affected_item_count_, current_rule_affected_item_count_);
    payload.released_bytes = saturating_add(completed_released_bytes_, current_rule_released_bytes_);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started_);
    // A negative span is reported as 0, since converting it to unsigned would wrap to a huge
    // number.
    payload.elapsed_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    return payload;
}

void CleanupExecutionProgress::emit(CleanupExecutionStage stage, std::optional<std::string_view> current_rule_id) {
    if (sink_) sink_(payload(stage, current_rule_id));
}

// Reopening the throttle lets the next rule's first report out even if the previous rule sent one
// moments ago.
void CleanupExecutionProgress::reset_current_rule() {
    current_item_path_.reset();
    current_rule_affected_item_count_ = 0;
    current_rule_released_bytes_ = 0;
    item_throttle_.reopen();
}

void CleanupExecutionProgress::begin_rule(const std::string& rule_id) {
    reset_current_rule();
    if (watch_.began) watch_.began(rule_id);
    emit(CleanupExecutionStage::Cleaning, rule_id);
}

// The result holds the rule's complete totals, so the running counters must be zeroed or the rule
// would count twice: with 500 bytes finished, 120 reported so far and a result of 150, the total
// becomes 650, not 770. No event is sent here; the caller emits when it wants the new state shown.
void CleanupExecutionProgress::finish_rule(const CleanupActionResult& result) {
    if (watch_.finished) watch_.finished(result);
    reset_current_rule();
    // Capped at the planned count: with 3 planned rules, a fourth finish leaves 3, though its
    // totals and entry are still added.
    completed_rule_count_ = std::min(total_rule_count_, saturating_add(completed_rule_count_, 1));
    completed_affected_item_count_ = saturating_add(completed_affected_item_count_, result.affected_item_count);
    completed_released_bytes_ = saturating_add(completed_released_bytes_, result.released_bytes);
    // Filled by position, so reordering the struct's two integer fields would silently swap items
    // and bytes.
    completed_rule_results_.push_back({result.rule_id, result.status, result.affected_item_count, result.released_bytes});
}

void CleanupExecutionProgress::record_validated_rule(std::uint64_t files, std::uint64_t bytes) {
    validated_rule_count_ = std::min(total_rule_count_, saturating_add(validated_rule_count_, 1));
    checked_item_count_ = saturating_add(checked_item_count_, files);
    checked_bytes_ = saturating_add(checked_bytes_, bytes);
}

void CleanupExecutionProgress::mark_all_validated() { validated_rule_count_ = total_rule_count_; }

// Both numbers are the rule's running totals, not increments, and replace the previous ones. They
// are stored before the throttle decides, so the next payload includes what a suppressed report
// brought.
void CleanupExecutionProgress::report_item(std::string_view rule_id, const filesystem::WindowsPath& path,
                                           std::uint64_t released_bytes, std::uint64_t affected_items) {
    current_rule_released_bytes_ = released_bytes;
    current_rule_affected_item_count_ = affected_items;
    // The throttle counts milliseconds since the run began, from 1 (0 stands for "nothing sent").
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started_).count();
    if (!item_throttle_.claim(static_cast<std::uint64_t>(std::max<std::int64_t>(since_start, 0)) + 1)) return;
    // Set only once the report is let through, so the path shown is that of the last report sent,
    // and suppressed ones skip the formatting.
    current_item_path_ = filesystem::metadata::display_path(path);
    emit(CleanupExecutionStage::Cleaning, rule_id);
}

// The watch is told before the throttle is asked, so it hears of every call, including those that
// send no event.
void CleanupExecutionProgress::report_rule(std::string_view rule_id, const rule_execution::RuleExecutionTotals& so_far) {
    if (watch_.progressed) watch_.progressed(std::string(rule_id), so_far);
    current_rule_released_bytes_ = so_far.released_bytes;
    current_rule_affected_item_count_ = so_far.affected_items;
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started_).count();
    if (!item_throttle_.claim(static_cast<std::uint64_t>(std::max<std::int64_t>(since_start, 0)) + 1)) return;
    // Without this, the event would pair the new totals with an item named by an earlier report.
    current_item_path_.reset();
    emit(CleanupExecutionStage::Cleaning, rule_id);
}

// The callback holds the progress object by reference, so that object must outlive it; the rule id
// is the callback's own copy.
rule_execution::RuleProgressSink throttled_execution_progress(CleanupExecutionProgress& progress, std::string rule_id) {
    return [&progress, rule_id = std::move(rule_id)](const filesystem::WindowsPath& path,
                                                     const rule_execution::RuleExecutionTotals& totals) {
        progress.report_item(rule_id, path, totals.released_bytes, totals.affected_items);
    };
}

}  // namespace quillfern::core::cleanup

namespace quillfern::core::cleanup::cleaners {

// Nothing is cleaned here: each id gets a failed result with the given reason and one failed item,
// in input order. An empty list sends no events and returns no results.
std::vector<CleanupActionResult> execute_rule_sequence(const std::vector<std::string>& rule_ids,
                                                       CleanupExecutionProgress& progress, CleanupReasonCode reason) {
    std::vector<CleanupActionResult> results;
    results.reserve(rule_ids.size());
    for (const auto& id : rule_ids) {
        progress.begin_rule(id);
        CleanupActionResult result;
        result.rule_id = id;
        result.action_kind = CleanupActionKind::Delete;
        result.status = CleanupActionStatus::Failed;
        result.reason_code = reason;
        result.failed_item_count = 1;
        progress.finish_rule(result);
        // Finishing a rule sends nothing by itself, so this emit is what shows the failure; its
        // payload already lists the rule among the completed ones.
        progress.emit(CleanupExecutionStage::Cleaning, id);
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace quillfern::core::cleanup::cleaners
