/*
 * Answers questions about the fixed rules from the constant table and builds the two starting
 * values for them: a candidate nothing has measured yet and a result for work that was not done.
 * Lookups return pointers into that table, so callers own nothing and the pointers stay valid
 * until the program ends.
 */
#include "core/cleanup/cleaners/fixed_rules.hpp"

#include <algorithm>
#include <string>

namespace quillfern::core::cleanup::cleaners {

const FixedCleanerRule* find_fixed_rule(std::string_view rule_id) {
    const auto found = std::ranges::find(fixed_cleaner_rules, rule_id, &FixedCleanerRule::id);
    return found == fixed_cleaner_rules.end() ? nullptr : &*found;
}

bool is_windows_item_rule(std::string_view rule_id) {
    const auto* rule = find_fixed_rule(rule_id);
    return rule != nullptr && rule->kind == FixedCleanerKind::WindowsSystem;
}

CleanupCandidate placeholder_candidate(const FixedCleanerRule& rule) {
    CleanupCandidate candidate;
    candidate.rule_id = std::string(rule.id);
    candidate.category = rule.category;
    candidate.group = group_of(rule.category);
    candidate.risk = CleanupRisk::Recoverable;
    candidate.default_selected = false;
    candidate.recommended_selected = rule.recommended_selected;
    candidate.requires_app_close = rule.requires_app_close;
    candidate.available = true;
    // Available yet not selectable: the rule stays listed, but the candidate offers nothing to
    // choose as long as no measurement backs it.
    candidate.selectable = false;
    candidate.status = CleanupCandidateStatus::Limited;
    return candidate;
}

CleanupActionResult failed_fixed_result(const FixedCleanerRule& rule, CleanupActionStatus status, CleanupReasonCode reason) {
    CleanupActionResult result;
    result.rule_id = std::string(rule.id);
    result.action_kind = rule.action_kind;
    result.status = status;
    result.reason_code = reason;
    result.failed_item_count = 1;
    return result;
}

}  // namespace quillfern::core::cleanup::cleaners
