/*
 * Turns the disk clean-up port's estimates into preview candidates, runs one item at a time and
 * translates the platform's outcome into a CleanupActionResult. A rule id is first resolved to its
 * kind; previous installations then take the port's privileged calls, the other kinds its
 * unprivileged ones. The preview leaves its measured bytes in a process-wide table behind a mutex,
 * one slot per kind, and an execution whose own figures are missing falls back on that table.
 * Without an earlier ready estimate the fallback is 0.
 */
#include "core/cleanup/cleaners/windows_system_items.hpp"

#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/shared/log.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <array>
#include <string>

namespace quillfern::core::cleanup::cleaners::windows_system_cleanup {

namespace {

using Remembered = std::array<std::optional<std::uint64_t>, all_disk_cleanup_kinds.size()>;
// A function-local static is built on first use, and C++ makes that thread-safe. Each slot starts
// empty, which means "no figure", unlike a stored 0, which means a ready estimate of 0 bytes.
shared::PoisoningMutex<Remembered>& remembered_slot() {
    static shared::PoisoningMutex<Remembered> slot;
    return slot;
}

// Only the first rule id, the recycle bin, is reported as a Delete; the other items are Commands.
// The byte and item counts keep their defaults until the caller fills them in.
CleanupActionResult result_of(std::string_view rule_id, CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
    CleanupActionResult result;
    result.rule_id = std::string(rule_id);
    result.action_kind = rule_id == item_rule_ids[0] ? CleanupActionKind::Delete : CleanupActionKind::Command;
    result.status = status;
    result.reason_code = reason;
    return result;
}

// Counts the item as one failure whatever the status, so an item blocked by a cancellation also
// shows a failed count of 1.
CleanupActionResult failed(std::string_view rule_id, CleanupActionStatus status, CleanupReasonCode reason) {
    auto result = result_of(rule_id, status, reason);
    result.failed_item_count = 1;
    return result;
}

// Measures the item now and leaves the remembered table alone. The privileged estimate takes no
// cancellation check, so once it has started a cancellation does not stop it.
CleanupActionResult dry_run(const DiskCleanupPort& platform, std::string_view rule_id, DiskCleanupKind kind,
                            const shared::CancellationCheck& cancelled) {
    std::optional<DiskCleanupEstimate> estimate;
    if (kind == DiskCleanupKind::PreviousInstallations) {
        if (auto elevated = platform.estimate_disk_cleanup_privileged()) estimate = *elevated;
    } else if (auto estimates = platform.scan_disk_cleanup_handlers({kind}, DiskCleanupContext{cancelled}); estimates && !estimates->empty()) {
        // One kind was asked for and estimates come in request order, so the first entry is the
        // one wanted.
        estimate = estimates->front();
    }
    // A failed call, an empty answer and any availability but Ready end the same way, because only
    // a ready estimate has valid bytes.
    if (!estimate || estimate->availability != DiskCleanupAvailability::Ready)
        return failed(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
    auto result = result_of(rule_id, CleanupActionStatus::Previewed, std::nullopt);
    result.bytes_expected = estimate->bytes;
    return result;
}

// Maps the platform's status to a status and reason. An unconfirmed outcome becomes Partial, not
// Failed, since data may have changed. If the released bytes are an estimate and the expected
// bytes are 0, the scan's figure steps in: with 5000 remembered, the result expects 5000.
CleanupActionResult from_execution(std::string_view rule_id, const DiskCleanupExecutionResult& execution) {
    CleanupActionResult result;
    switch (execution.status) {
        case DiskCleanupExecutionStatus::Completed: result = result_of(rule_id, CleanupActionStatus::Completed, std::nullopt); break;
        case DiskCleanupExecutionStatus::Partial: result = result_of(rule_id, CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped); break;
        case DiskCleanupExecutionStatus::VerificationFailed:
            result = result_of(rule_id, CleanupActionStatus::Partial, CleanupReasonCode::VerificationFailed);
            break;
        case DiskCleanupExecutionStatus::Failed: result = result_of(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::ExecutionFailed); break;
        case DiskCleanupExecutionStatus::Cancelled: result = result_of(rule_id, CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled); break;
    }
    // The counts are copied for every status, so a cancelled run, reported as Blocked, still shows
    // what it freed before it stopped.
    result.bytes_expected = execution.bytes_expected;
    result.released_bytes = execution.released_bytes;
    result.released_bytes_is_estimate = execution.released_bytes_is_estimate;
    result.affected_item_count = execution.affected_item_count;
    result.failed_item_count = execution.failed_item_count;
    // Figures the work could not confirm expect at least what the scan showed.
    if (execution.released_bytes_is_estimate && result.bytes_expected == 0)
        result.bytes_expected = remembered_bytes(execution.kind).value_or(0);
    return result;
}

// Chooses the result for a privileged execution that returned an error instead of counts. The
// message itself is logged only as a digest.
CleanupActionResult elevated_failure(std::string_view rule_id, const shared::PlatformError& error) {
    log::warn(log_target, "windows_previous_installations_elevated_execution_failed code={} mutation_possible={} error_digest={}",
              shared::platform_error_kind_name(error.kind), error.mutation_possible, log::error_digest(error.message));
    // Tested before mutation_possible, so a declined prompt is reported as a cancellation whatever
    // that flag says.
    if (error.kind == shared::PlatformErrorKind::UserCancelled)
        return failed(rule_id, CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled);
    if (error.mutation_possible) {
        // The helper may have removed something and said nothing of it: the scan's figure is what
        // was expected, and nothing is known to have been freed.
        auto result = failed(rule_id, CleanupActionStatus::Partial, CleanupReasonCode::VerificationFailed);
        result.bytes_expected = remembered_bytes(DiskCleanupKind::PreviousInstallations).value_or(0);
        result.released_bytes_is_estimate = true;
        return result;
    }
    return failed(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::ExecutionFailed);
}

}  // namespace

// Updates only the kinds in the list; the others keep their earlier figure. An estimate that is
// not ready clears its slot: after 700 bytes, a Limited estimate leaves no figure rather than a
// stale 700. If the lock cannot be had, nothing is stored and the scan goes on.
void remember_estimates(const std::vector<DiskCleanupEstimate>& estimates) {
    auto slot = remembered_slot().lock();
    if (!slot) return;
    for (const auto& estimate : estimates) {
        const auto index = static_cast<std::size_t>(estimate.kind);
        // The kind serves as an array index, so a value outside the enum is skipped instead of
        // writing past the table.
        if (index >= (*slot)->size()) continue;
        (**slot)[index] = estimate.availability == DiskCleanupAvailability::Ready ? std::optional(estimate.bytes) : std::nullopt;
    }
}

// Empty when the lock cannot be had, the kind is out of range or its last estimate was not ready;
// the callers here turn all three into 0.
std::optional<std::uint64_t> remembered_bytes(DiskCleanupKind kind) {
    auto slot = remembered_slot().lock();
    if (!slot) return std::nullopt;
    const auto index = static_cast<std::size_t>(kind);
    return index < (*slot)->size() ? (**slot)[index] : std::nullopt;
}

// Pairs two arrays by position: index 5, "special.windows-update-cleanup", gives UpdateCleanup.
// Both must keep the same order and length, or an id would run another item's clean-up.
std::optional<DiskCleanupKind> kind_of_rule(std::string_view rule_id) {
    for (std::size_t i = 0; i < item_rule_ids.size(); ++i)
        if (item_rule_ids[i] == rule_id) return all_disk_cleanup_kinds[i];
    return std::nullopt;
}

// Estimates that are not ready still become candidates. When the call fails, each Windows system
// rule gets a placeholder and the remembered figures stay as they were.
std::vector<CleanupCandidate> preview(const DiskCleanupPort& platform, const shared::CancellationCheck& cancelled) {
    const std::vector<DiskCleanupKind> kinds(all_disk_cleanup_kinds.begin(), all_disk_cleanup_kinds.end());
    std::vector<CleanupCandidate> candidates;
    auto estimates = platform.scan_disk_cleanup_handlers_full(kinds, DiskCleanupContext{cancelled});
    if (!estimates) {
        log::warn(log_target, "windows_system_cleanup_preview_failed error_digest={}", log::error_digest(estimates.error().message));
        for (const auto& rule : fixed_cleaner_rules)
            if (rule.kind == FixedCleanerKind::WindowsSystem) candidates.push_back(placeholder_candidate(rule));
        return candidates;
    }
    remember_estimates(*estimates);
    candidates.reserve(estimates->size());
    for (const auto& estimate : *estimates) candidates.push_back(candidate_from_estimate(estimate));
    return candidates;
}

// Checks run from cheapest to most costly: the id, the cancellation, then the dry run, which
// returns before either execute call can be reached.
CleanupActionResult run(const DiskCleanupPort& platform, std::string_view rule_id, bool dry_run_only,
                        const shared::operation::OperationGuard& guard, const std::function<void(const DiskCleanupProgress&)>& progress) {
    const auto kind = kind_of_rule(rule_id);
    if (!kind) return failed(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::CleanerUnavailable);
    // Comes before any platform call, so a cancelled operation does not bring up the elevation
    // prompt.
    if (guard.is_cancelled()) return failed(rule_id, CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled);
    // Holds the guard by reference, so the check must not be used after this call has returned.
    const shared::CancellationCheck cancelled = [&guard] { return guard.is_cancelled(); };
    if (dry_run_only) return dry_run(platform, rule_id, *kind, cancelled);
    // Kept apart because an error here may follow a partial removal, which elevated_failure tells
    // by mutation_possible.
    if (*kind == DiskCleanupKind::PreviousInstallations) {
        auto execution = platform.execute_disk_cleanup_privileged(DiskCleanupExecutionRequest{cancelled, progress});
        if (!execution) return elevated_failure(rule_id, execution.error());
        return from_execution(rule_id, *execution);
    }
    auto execution = platform.execute_disk_cleanup(*kind, DiskCleanupExecutionRequest{cancelled, progress});
    if (!execution) {
        // The in-process clean-up reports its problems in the result; a failed call changed nothing it knows of.
        log::warn(log_target, "windows_system_cleanup_execution_failed kind={} error_digest={}", disk_cleanup_kind_log_name(*kind),
                  log::error_digest(execution.error().message));
        return failed(rule_id, CleanupActionStatus::Failed, CleanupReasonCode::ExecutionFailed);
    }
    return from_execution(rule_id, *execution);
}

}  // namespace quillfern::core::cleanup::cleaners::windows_system_cleanup
