/*
 * Builds the results that tool-driven cleaners share: the three failure builders start from
 * command_result and add one failed item, and the two for failures after the preflight also carry
 * the bytes that were expected.
 */
#include "core/cleanup/cleaners/command_clean_flow.hpp"

#include <string>

namespace quillfern::core::cleanup::cleaners {

CleanupActionResult command_result(std::string_view rule_id, CleanupActionKind kind, CleanupActionStatus status,
                                   std::optional<CleanupReasonCode> reason) {
    CleanupActionResult out;
    out.rule_id = std::string(rule_id);
    out.action_kind = kind;
    out.status = status;
    out.reason_code = reason;
    return out;
}

// Takes no expected bytes, since the measurement that would have supplied them is what failed.
CleanupActionResult preflight_failed_result(std::string_view rule_id, CleanupActionKind kind) {
    auto out = command_result(rule_id, kind, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
    out.failed_item_count = 1;
    return out;
}

CleanupActionResult execution_failed_result(std::string_view rule_id, CleanupActionKind kind, std::uint64_t bytes_expected) {
    auto out = command_result(rule_id, kind, CleanupActionStatus::Failed, CleanupReasonCode::ExecutionFailed);
    out.bytes_expected = bytes_expected;
    out.failed_item_count = 1;
    return out;
}

// Partial and not Failed, because the tool has already acted when the read after it fails; the
// released bytes stay 0, as nothing confirmed them.
CleanupActionResult verification_failed_result(std::string_view rule_id, CleanupActionKind kind, std::uint64_t bytes_expected) {
    auto out = command_result(rule_id, kind, CleanupActionStatus::Partial, CleanupReasonCode::VerificationFailed);
    out.bytes_expected = bytes_expected;
    out.failed_item_count = 1;
    return out;
}

}  // namespace quillfern::core::cleanup::cleaners
