#pragma once
// The record of a real clean-up run while its rules run: each finished rule with its result and
// the rule under way with what it has removed so far (count and bytes), stored through
// history::RecordProgress, so that a run whose process ends part-way (killed) is on record with
// what left the disk.
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/history/progress.hpp"
#include "core/history/records.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::cleanup {

class CleanupRunRecording {
public:
    // `open`: the run's begun record (none when the begin failed: nothing is stored then).
    CleanupRunRecording(const history::HistoryStore& history, history::OpenRecord open, std::string operation_id,
                        std::uint64_t started_at_ms, std::vector<std::string> rule_ids, std::uint64_t asked_bytes,
                        std::vector<history::CleanupRuleName> rule_names);
    CleanupRunRecording(const CleanupRunRecording&) = delete;
    CleanupRunRecording& operator=(const CleanupRunRecording&) = delete;

    // The rule under way has removed what `totals` counts so far; `expected_bytes`: its measurement.
    void rule_progress(const std::string& rule_id, std::optional<std::uint64_t> expected_bytes,
                       const rule_execution::RuleExecutionTotals& totals);
    // A rule has ended with `action`.
    void rule_finished(const CleanupActionResult& action);
    // Ends the writer and hands back the mark, for the complete record.
    history::OpenRecord finish() { return progress_.finish(); }

    // The run's record as it stands: the finished rules, then the one under way ("partial", what
    // it removed so far), running.
    history::OperationRecord progress_record() const;

private:
    const std::string operation_id_;
    const std::uint64_t started_at_ms_;
    const std::vector<std::string> rule_ids_;
    const std::uint64_t asked_bytes_;
    const std::vector<history::CleanupRuleName> rule_names_;
    mutable std::mutex mutex_;
    std::vector<CleanupActionResult> finished_;
    std::optional<CleanupActionResult> current_;
    // Last: its writer, which reads the state above, ends before the rest goes.
    history::RecordProgress progress_;
};

}  // namespace quillfern::core::cleanup
