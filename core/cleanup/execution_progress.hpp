#pragma once
// The progress state of one clean-up execution and its "cleanup-execution-progress" payloads:
// which rule is being validated or cleaned, the last item it touched, what finished rules
// achieved. Rule boundaries are always sent; per-item reports of one rule at most every 80 ms,
// its first report always. Counters saturate. Owned and used by the execution's thread only.
#include "core/cleanup/execution_models.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/shared/progress_throttle.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup {

inline constexpr std::chrono::nanoseconds item_report_interval{80'000'000};

// Delivers one payload to the web UI; a failure is the sink's own business and never the run's.
using ExecutionProgressSink = std::function<void(const CleanupExecutionProgressPayload&)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class CleanupExecutionProgress {
public:
    // Sends nothing yet.
    CleanupExecutionProgress(std::vector<std::string> planned_rule_ids, ExecutionProgressSink sink,
                             MonotonicClock clock = std::chrono::steady_clock::now);

    // Sends the current state at once.
    void emit(CleanupExecutionStage stage, std::optional<std::string_view> current_rule_id);
    // Before a rule starts: no current item, current counters 0, the throttle cleared.
    void reset_current_rule();
    // Resets the current rule and records the finished rule's result.
    void finish_rule(const CleanupActionResult& result);
    // A rule begins cleaning: the current rule reset, the watch told, the state sent.
    void begin_rule(const std::string& rule_id);

    // Told of each rule that `begin_rule` begins and `finish_rule` ends from now on, beside the
    // payloads: the run's record follows the rules the cleaners run.
    struct RuleWatch {
        std::function<void(const std::string& rule_id)> began;
        std::function<void(const CleanupActionResult& result)> finished;
        // What the rule under way has done so far, as its cleaner reports it (`report_rule`).
        std::function<void(const std::string& rule_id, const rule_execution::RuleExecutionTotals& so_far)> progressed = {};
    };
    void watch_rules(RuleWatch watch) { watch_ = std::move(watch); }

    // One measured rule of the validation pass.
    void record_validated_rule(std::uint64_t files, std::uint64_t bytes);
    void mark_all_validated();

    // A per-item report of the rule `rule_id`: the counters are always taken; an event goes out
    // for the rule's first report and then at most every 80 ms.
    void report_item(std::string_view rule_id, const filesystem::WindowsPath& path, std::uint64_t released_bytes,
                     std::uint64_t affected_items);
    // How far the cleaner of the rule `rule_id` has come, without an item to name (a purge): the
    // counters taken and the watch told at once, an event sent as `report_item` sends one. Called
    // while the rule's cleaner runs, one report at a time (a handler may report from a thread of
    // its own while the execution's thread waits on it).
    void report_rule(std::string_view rule_id, const rule_execution::RuleExecutionTotals& so_far);

    const std::vector<std::string>& planned_rule_ids() const { return planned_rule_ids_; }
    CleanupExecutionProgressPayload payload(CleanupExecutionStage stage, std::optional<std::string_view> current_rule_id) const;

private:
    ExecutionProgressSink sink_;
    RuleWatch watch_;
    MonotonicClock clock_;
    std::vector<std::string> planned_rule_ids_;
    std::vector<CleanupCompletedRuleResult> completed_rule_results_;
    std::optional<std::string> current_item_path_;
    std::chrono::steady_clock::time_point started_;
    // Item reports of the current rule: one event per interval.
    shared::progress::ProgressThrottle item_throttle_;
    std::uint64_t total_rule_count_ = 0;
    std::uint64_t validated_rule_count_ = 0;
    std::uint64_t completed_rule_count_ = 0;
    std::uint64_t checked_item_count_ = 0;
    std::uint64_t checked_bytes_ = 0;
    std::uint64_t completed_affected_item_count_ = 0;
    std::uint64_t completed_released_bytes_ = 0;
    std::uint64_t current_rule_affected_item_count_ = 0;
    std::uint64_t current_rule_released_bytes_ = 0;
};

// The per-item callback handed to rule execution for one rule.
rule_execution::RuleProgressSink throttled_execution_progress(CleanupExecutionProgress& progress, std::string rule_id);

}  // namespace quillfern::core::cleanup

namespace quillfern::core::cleanup::cleaners {

// One failed result per id, reported as a rule of its own: the start, then the finished rule.
std::vector<CleanupActionResult> execute_rule_sequence(const std::vector<std::string>& rule_ids,
                                                       CleanupExecutionProgress& progress, CleanupReasonCode reason);

}  // namespace quillfern::core::cleanup::cleaners
