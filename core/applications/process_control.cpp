/*
 * Closes the processes of a batch of applications through the platform port and gathers the
 * outcomes into one result with totals. The whole batch is checked first, so a single bad target
 * stops it before the port is called. After that, outcomes are matched to targets by position, and
 * a missing or failed one becomes a failed entry while the loop goes on. The caller thus gets one
 * entry per target, in the order given.
 */
#include "core/applications/process_control.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/applications/application_port.hpp"

#include <chrono>
#include <unordered_set>

namespace quillfern::core::applications::process_control {

namespace {

constexpr std::string_view log_target = "quillfern_core::applications::process_control";

using core::applications::ProcessCloseOutcome;
using core::applications::ProcessCloseTarget;

std::unexpected<shared::CoreError> invalid(std::string_view text) {
    return shared::fail(shared::CoreErrorCode::InvalidInput, std::string(text));
}

// Refuses an empty batch as well as one that is too large, and stops at the first target that
// breaks a rule.
shared::Status check_targets(const std::vector<ApplicationCloseTarget>& targets) {
    if (targets.empty() || targets.size() > max_targets) return invalid("the application close target count is invalid");
    std::unordered_set<std::string_view> seen;
    for (const auto& target : targets) {
        // The length limit counts bytes, not characters. The insert stands last because it also
        // records the id, which makes a second target with the same id fail.
        if (shared::unicode::is_blank(target.target_id) || target.target_id.size() > max_target_id_bytes ||
            !seen.insert(target.target_id).second)
            return invalid("the application close target identity is invalid");
        // Names and paths count together: one name without a path is enough, and 2 names with 3
        // paths count as 5 against the limit.
        const std::size_t identities = target.executable_names.size() + target.image_paths.size();
        if (identities < 1 || identities > max_target_identities)
            return invalid("the application close process identity count is invalid");
    }
    return {};
}

// The kind's name as error_code values write it: AccessDenied, UserCancelled, ..., Io.
std::string error_code_name(shared::PlatformErrorKind kind) {
    std::string name(shared::platform_error_kind_wire(kind));
    // Shifts the first letter by the ASCII distance between the cases, 'a' (97) becoming 'A' (65).
    // This relies on the wire name starting with a lower-case ASCII letter.
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The zero counts and empty process list add nothing to the batch totals; the cause is found only
// in the log.
ApplicationCloseTargetResult failed_target(const ApplicationCloseTarget& target) {
    return ApplicationCloseTargetResult{target.target_id, ApplicationCloseTargetStatus::Failed, 0, 0, {}};
}

}  // namespace

// An error is returned only for targets that fail the check; platform failures appear as entries
// inside a successful result.
shared::Result<ApplicationCloseResult> close_applications(const core::applications::ApplicationPort& platform,
                                                          const std::vector<ApplicationCloseTarget>& targets,
                                                          ApplicationCloseMode mode) {
    if (auto checked = check_targets(targets); !checked) return std::unexpected(std::move(checked.error()));
    // Started after the check, so the elapsed time covers the platform call and the gathering of
    // results.
    const auto started = std::chrono::steady_clock::now();
    const auto mode_name = shared::wire_name(mode);

    std::vector<ProcessCloseTarget> platform_targets;
    platform_targets.reserve(targets.size());
    // The target id is not passed on, so position is the only link between a target and its
    // outcome; skipping or reordering here would credit outcomes to the wrong application.
    for (const auto& target : targets) platform_targets.push_back(
            ProcessCloseTarget{target.executable_names, target.image_paths, target.names_in_folder_only, target.name_folder,
                               target.others_programs});
    const auto outcomes = platform.close_application_processes(platform_targets, mode);

    ApplicationCloseResult result;
    result.mode = mode;
    // Runs over the targets, not the outcomes: with 3 targets and 2 outcomes, index 2 is recorded
    // as failed, and surplus outcomes would be ignored.
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const auto& target = targets[index];
        if (index >= outcomes.size()) {
            log::error(log_target, "application_close_target_result_missing target_id={} mode={} target_index={}", target.target_id,
                       mode_name, index);
            result.targets.push_back(failed_target(target));
        } else if (!outcomes[index]) {
            const auto& error = outcomes[index].error();
            // The platform's message goes into this record only as a digest, next to the error
            // kind.
            log::warn(log_target, "application_close_target_failed target_id={} mode={} error_code={} error_digest={}", target.target_id,
                      mode_name, error_code_name(error.kind), log::error_digest(error.message));
            result.targets.push_back(failed_target(target));
        } else {
            const ProcessCloseOutcome& outcome = *outcomes[index];
            log::info(log_target,
                      "application_close_target_finished target_id={} mode={} matched_process_count={} requested_process_count={} "
                      "remaining_process_count={}",
                      target.target_id, mode_name, outcome.matched_process_count, outcome.requested_process_count,
                      outcome.remaining_process_names.size());
            // Completed means the platform answered for this target, not that its processes are
            // gone; those still running are listed in the entry.
            result.targets.push_back(ApplicationCloseTargetResult{target.target_id, ApplicationCloseTargetStatus::Completed,
                                                                  outcome.matched_process_count, outcome.requested_process_count,
                                                                  outcome.remaining_process_names});
        }
        // The reference holds only until the next push_back, so it is taken afresh in each round.
        const auto& added = result.targets.back();
        // Totals are added from the stored entry, whichever branch made it. A completed target
        // with 3 matched, 3 requested and 1 remaining plus a failed one gives 3, 3, 1 and one
        // failed target.
        result.matched_process_count = shared::saturating_add(result.matched_process_count, added.matched_process_count);
        result.requested_process_count = shared::saturating_add(result.requested_process_count, added.requested_process_count);
        result.remaining_process_count = shared::saturating_add(result.remaining_process_count, added.remaining_processes.size());
        if (added.status == ApplicationCloseTargetStatus::Failed) ++result.failed_target_count;
    }
    result.elapsed_ms = shared::elapsed_ms(started);
    log::info(log_target,
              "application_close_batch_finished mode={} target_count={} matched_process_count={} requested_process_count={} "
              "remaining_process_count={} failed_target_count={} elapsed_ms={}",
              mode_name, targets.size(), result.matched_process_count, result.requested_process_count, result.remaining_process_count,
              result.failed_target_count, result.elapsed_ms);
    return result;
}

}  // namespace quillfern::core::applications::process_control
