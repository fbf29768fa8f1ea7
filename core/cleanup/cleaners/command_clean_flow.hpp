#pragma once
// The measure → act → verify flow of the cleaners that work by running an external tool: the
// preview measures once; the execution measures again (the preflight), answers a dry run from
// that, acts, reads the state once more and settles the result from what it saw before and after.
// Each cleaner supplies the steps; the flow fixes their order and the results between them.
#include "core/cleanup/cleaners/contract.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/port.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace quillfern::core::cleanup::cleaners {

// A result of the rule with the given status and reason and every count 0.
CleanupActionResult command_result(std::string_view rule_id, CleanupActionKind kind, CleanupActionStatus status,
                                   std::optional<CleanupReasonCode> reason);

// The steps of one tool-driven cleaner. `Plan` is what the preflight measured (what would be
// cleaned), `Acted` what acting did, `Verified` what the read after acting found.
template <class Plan, class Error, class Acted, class Verified>
struct CommandCleanSteps {
    std::string_view rule_id;
    CleanupActionKind action_kind = CleanupActionKind::Command;
    // Measures before acting.
    std::function<std::expected<Plan, Error>(const shared::CancellationCheck&)> measure;
    // The failure of the preflight measurement (logging it where the cleaner does).
    std::function<CleanupActionResult(const Error&)> preflight_failed;
    // The answer of a dry run from the preflight's plan.
    std::function<CleanupActionResult(const Plan&)> dry_run;
    // Whether the plan holds nothing to do: then the result is completed with every count 0 and
    // nothing is run. Optional.
    std::function<bool(const Plan&)> nothing_to_do;
    // Acts on the plan; a failure that ends the execution is its result.
    std::function<std::expected<Acted, CleanupActionResult>(const Plan&, const shared::CancellationCheck&)> act;
    // Reads the state after acting.
    std::function<std::expected<Verified, Error>(const Plan&, const Acted&, const shared::CancellationCheck&)> verify;
    // The result from the plan, what acting did and the read after it (or its failure).
    std::function<CleanupActionResult(const Plan&, const Acted&, const std::expected<Verified, Error>&)> settle;
};

// The execution: preflight measurement, dry run, act, verify, settle, in that order.
template <class Plan, class Error, class Acted, class Verified>
CleanupActionResult run_command_clean(const CommandCleanSteps<Plan, Error, Acted, Verified>& steps, bool dry_run,
                                      const shared::CancellationCheck& cancelled) {
    auto plan = steps.measure(cancelled);
    if (!plan) return steps.preflight_failed(plan.error());
    if (dry_run) return steps.dry_run(*plan);
    if (steps.nothing_to_do && steps.nothing_to_do(*plan))
        return command_result(steps.rule_id, steps.action_kind, CleanupActionStatus::Completed, std::nullopt);
    auto acted = steps.act(*plan, cancelled);
    if (!acted) return std::move(acted.error());
    const auto verified = steps.verify(*plan, *acted, cancelled);
    return steps.settle(*plan, *acted, verified);
}

// The preview of a cleaner whose measurement is bytes and items: limited when the measurement
// failed (after `log_failure` was told why), else measured.
template <class Measurement, class Error, class LogFailure>
ExternalCommandPreview preview_from_measurement(const std::expected<Measurement, Error>& measured, LogFailure&& log_failure,
                                                std::chrono::steady_clock::time_point started) {
    if (!measured) {
        log_failure(measured.error());
        return ExternalCommandPreview{ExternalCommandPreview::Kind::Limited, 0, 0, shared::elapsed_ms(started)};
    }
    return ExternalCommandPreview{ExternalCommandPreview::Kind::Measured, measured->bytes, measured->items, shared::elapsed_ms(started)};
}

// The failures every tool-driven cleaner shares: the preflight could not measure
// (failed/preflightFailed), acting failed (failed/executionFailed), the read after acting failed
// (partial/verificationFailed); each with one failed item and `bytes_expected`.
CleanupActionResult preflight_failed_result(std::string_view rule_id, CleanupActionKind kind);
CleanupActionResult execution_failed_result(std::string_view rule_id, CleanupActionKind kind, std::uint64_t bytes_expected);
CleanupActionResult verification_failed_result(std::string_view rule_id, CleanupActionKind kind, std::uint64_t bytes_expected);

}  // namespace quillfern::core::cleanup::cleaners
