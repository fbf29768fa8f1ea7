/*
 * Maps scan inputs to the result's own enums and computes the summary figures that are derived
 * from the finished rule list.
 */
#include "core/cleanup/models.hpp"

#include "core/shared/saturating.hpp"

namespace quillfern::core::cleanup {

CleanupGroup group_of(RuleCategory category) {
    switch (category) {
        case RuleCategory::Custom: return CleanupGroup::Custom;
        case RuleCategory::System: return CleanupGroup::System;
        case RuleCategory::Browser: return CleanupGroup::Browser;
        case RuleCategory::Application: return CleanupGroup::Application;
        case RuleCategory::Development: return CleanupGroup::Development;
        case RuleCategory::Project: return CleanupGroup::Project;
        case RuleCategory::Xcode: return CleanupGroup::Xcode;
        case RuleCategory::ApplicationOptimization: return CleanupGroup::ApplicationOptimization;
        case RuleCategory::Ai: return CleanupGroup::Ai;
        case RuleCategory::Container: return CleanupGroup::Container;
    }
    // Reached only by a value that no case names. With no default label, a compiler can warn when
    // an enumerator is left out above.
    return CleanupGroup::Custom;
}

CleanupRisk risk_of(rules::SourceRisk risk) {
    return risk == rules::SourceRisk::Safe ? CleanupRisk::Safe : CleanupRisk::Recoverable;
}

// Starts from zero, so a repeated call does not count twice. For example, a safe selectable rule
// of 100 bytes, a recoverable selectable one of 50 and an unselectable NotApplicable one give 100
// safe, 150 reclaimable, 1 filtered and 2 applicable.
void derive_totals(CleanupScanResult& result) {
    result.safe_bytes = 0;
    result.reclaimable_bytes = 0;
    result.filtered_rule_count = 0;
    for (const auto& candidate : result.rules) {
        if (candidate.status == CleanupCandidateStatus::NotApplicable) ++result.filtered_rule_count;
        if (!candidate.selectable) continue;
        result.reclaimable_bytes = shared::saturating_add(result.reclaimable_bytes, candidate.bytes);
        if (candidate.risk == CleanupRisk::Safe) result.safe_bytes = shared::saturating_add(result.safe_bytes, candidate.bytes);
    }
    // Cannot wrap below zero: each rule adds at most one to the filtered count.
    result.applicable_rule_count = result.rules.size() - result.filtered_rule_count;
}

}  // namespace quillfern::core::cleanup
