/*
 * Translates what is known about an external tool into the models of the cleanup: a preview
 * becomes a candidate, and a tool that was not found becomes either a preview or a failed result.
 */
#include "core/cleanup/cleaners/contract.hpp"

#include <string>

namespace quillfern::core::cleanup::cleaners {

CleanupCandidate candidate_from_preview(const FixedCleanerRule& rule, const ExternalCommandPreview& preview) {
    CleanupCandidate candidate;
    candidate.rule_id = std::string(rule.id);
    candidate.category = rule.category;
    candidate.group = group_of(rule.category);
    candidate.risk = CleanupRisk::Recoverable;
    candidate.scan_elapsed_ms = preview.elapsed_ms;
    switch (preview.kind) {
        case ExternalCommandPreview::Kind::NotApplicable:
            candidate.status = CleanupCandidateStatus::NotApplicable;
            break;
        case ExternalCommandPreview::Kind::Limited:
            // The tool's area is offered as available, but its size and selectability keep their
            // defaults because nothing was measured.
            candidate.available = true;
            candidate.status = CleanupCandidateStatus::Limited;
            break;
        case ExternalCommandPreview::Kind::Measured:
            candidate.available = true;
            candidate.bytes = preview.bytes;
            candidate.file_count = preview.items;
            // Items without bytes are enough: 0 bytes and 2 items is Found, while 0 and 0 is
            // Clean.
            candidate.selectable = preview.bytes != 0 || preview.items != 0;
            candidate.status = candidate.selectable ? CleanupCandidateStatus::Found : CleanupCandidateStatus::Clean;
            break;
    }
    return candidate;
}

ExternalCommandPreview missing_tool_preview(const applications::ApplicationInventory& inventory, std::uint64_t elapsed_ms) {
    // Both searches must have been complete. After a partial one the tool might exist unseen, so
    // the answer is then Limited.
    const bool definitely_absent = inventory.system_complete && inventory.tools_complete;
    return ExternalCommandPreview{definitely_absent ? ExternalCommandPreview::Kind::NotApplicable : ExternalCommandPreview::Kind::Limited, 0,
                                  0, elapsed_ms};
}

CleanupActionResult tool_unavailable_result(const FixedCleanerRule& rule) {
    return failed_fixed_result(rule, CleanupActionStatus::Failed, CleanupReasonCode::RequiredToolUnavailable);
}

}  // namespace quillfern::core::cleanup::cleaners
