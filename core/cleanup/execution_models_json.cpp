/*
 * Encodes a clean-up run's progress payload and its final result as JSON, building each object key
 * by key and nesting the finished-rule entries, actions and history record inside it. The keys
 * come out in the order they are assigned here, because an ordered JSON object keeps insertion
 * order. The text overloads go through the same builders, so both forms carry the same content.
 * Nothing is kept between calls.
 */
#include "core/cleanup/execution_models_json.hpp"

#include "core/cleanup/models_json.hpp"
#include "core/history/record_json.hpp"

namespace quillfern::core::cleanup {

namespace {

// An absent value becomes JSON null, so its key is still written; a present but empty string stays
// an empty string and remains distinct from null.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const CleanupCompletedRuleResult& result) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["ruleId"] = result.rule_id;
    value["status"] = std::string(shared::wire_name(result.status));
    value["affectedItemCount"] = result.affected_item_count;
    value["releasedBytes"] = result.released_bytes;
    return value;
}

nlohmann::ordered_json to_json(const CleanupExecutionProgressPayload& payload) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["stage"] = std::string(shared::wire_name(payload.stage));
    value["plannedRuleIds"] = payload.planned_rule_ids;
    value["currentRuleId"] = optional_text(payload.current_rule_id);
    value["currentItemPath"] = optional_text(payload.current_item_path);
    value["currentRuleAffectedItemCount"] = payload.current_rule_affected_item_count;
    value["currentRuleReleasedBytes"] = payload.current_rule_released_bytes;
    // Started as an explicit array because a default-constructed value is null: with no finished
    // rule yet, the key must hold an empty array.
    nlohmann::ordered_json completed = nlohmann::ordered_json::array();
    for (const auto& result : payload.completed_rule_results) completed.push_back(to_json(result));
    value["completedRuleResults"] = std::move(completed);
    value["validatedRuleCount"] = payload.validated_rule_count;
    value["completedRuleCount"] = payload.completed_rule_count;
    value["totalRuleCount"] = payload.total_rule_count;
    value["checkedItemCount"] = payload.checked_item_count;
    value["checkedBytes"] = payload.checked_bytes;
    value["affectedItemCount"] = payload.affected_item_count;
    value["releasedBytes"] = payload.released_bytes;
    value["elapsedMs"] = payload.elapsed_ms;
    return value;
}

nlohmann::ordered_json to_json(const CleanupExecutionResult& result) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["planId"] = result.plan_id;
    value["planHash"] = result.plan_hash;
    value["expectedBytes"] = result.expected_bytes;
    value["releasedBytes"] = result.released_bytes;
    // Left out when false, so a reader has to take a missing key as "not an estimate".
    if (result.released_bytes_is_estimate) value["releasedBytesIsEstimate"] = true;
    value["affectedItemCount"] = result.affected_item_count;
    value["failedItemCount"] = result.failed_item_count;
    value["dryRun"] = result.dry_run;
    nlohmann::ordered_json actions = nlohmann::ordered_json::array();
    for (const auto& action : result.actions) actions.push_back(history::cleanup_action_result_json(action));
    value["actions"] = std::move(actions);
    value["record"] = history::record_json(result.record);
    value["historySaved"] = result.history_saved;
    // The two keys appear together or not at all; a cause set while the flag is false is not
    // written.
    if (result.history_missing) {
        value["historyMissing"] = true;
        value["historyMissingCause"] = result.history_missing_cause;
    }
    return value;
}

std::string to_text(const CleanupExecutionProgressPayload& payload) { return compact_text(to_json(payload)); }
std::string to_text(const CleanupExecutionResult& result) { return compact_text(to_json(result)); }

}  // namespace quillfern::core::cleanup
