#pragma once
// The clean-up execution's result and the payload of its progress event. Each rule ends in one
// `CleanupActionResult` (the history record's own type, so the result and the history agree).
// Plain records; their JSON form is in execution_models_json.hpp.
#include "core/history/records.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::cleanup {

using history::CleanupActionKind;
using history::CleanupActionResult;
using history::CleanupActionStatus;
using history::CleanupReasonCode;

enum class CleanupExecutionStage : std::uint8_t { Validating, Cleaning, Finalizing };

struct CleanupCompletedRuleResult {
    std::string rule_id;
    CleanupActionStatus status = CleanupActionStatus::Completed;
    std::uint64_t affected_item_count = 0;
    std::uint64_t released_bytes = 0;
    friend bool operator==(const CleanupCompletedRuleResult&, const CleanupCompletedRuleResult&) = default;
};

// The payload of "cleanup-execution-progress".
struct CleanupExecutionProgressPayload {
    CleanupExecutionStage stage = CleanupExecutionStage::Validating;
    std::vector<std::string> planned_rule_ids;
    std::optional<std::string> current_rule_id;
    std::optional<std::string> current_item_path;  // display form
    std::uint64_t current_rule_affected_item_count = 0;
    std::uint64_t current_rule_released_bytes = 0;
    std::vector<CleanupCompletedRuleResult> completed_rule_results;  // in finishing order
    std::uint64_t validated_rule_count = 0;
    std::uint64_t completed_rule_count = 0;
    std::uint64_t total_rule_count = 0;
    std::uint64_t checked_item_count = 0;
    std::uint64_t checked_bytes = 0;
    std::uint64_t affected_item_count = 0;  // the whole run, the current rule included
    std::uint64_t released_bytes = 0;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const CleanupExecutionProgressPayload&, const CleanupExecutionProgressPayload&) = default;
};

struct CleanupExecutionResult {
    std::string plan_id;    // "plan-" and the start time in Unix milliseconds
    std::string plan_hash;  // SHA-256 of the request, 64 lower-case hex digits
    std::uint64_t expected_bytes = 0;
    std::uint64_t released_bytes = 0;
    // What some rule freed is an estimate: in the answer only when true.
    bool released_bytes_is_estimate = false;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    bool dry_run = false;
    std::vector<CleanupActionResult> actions;  // in execution order
    history::OperationRecord record;           // built for this run, saved or not
    bool history_saved = false;
    // The run's record could not be written to the operation history: the screen says so. In the
    // answer only when true.
    bool history_missing = false;
    // Why it is missing (history::missing_record_cause); in the answer only with `history_missing`.
    std::string history_missing_cause;
    friend bool operator==(const CleanupExecutionResult&, const CleanupExecutionResult&) = default;
};

}  // namespace quillfern::core::cleanup

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::CleanupExecutionStage> {
    static constexpr std::array<std::string_view, 3> names{"validating", "cleaning", "finalizing"};
};
}  // namespace quillfern::core::shared
