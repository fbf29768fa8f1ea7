/*
 * Runs a batch of planned uninstalls, or previews it in a dry run. The batch is validated and the
 * machine rescanned, then all plans are checked against that one fresh catalogue before the first
 * uninstaller starts. In a real run the applications go one after another: processes are checked
 * again, the start is put on record, the native uninstaller runs, and its outcome becomes a result
 * that is stored before the next application. A failure of one application becomes its result and
 * the batch goes on, while a failure that concerns the whole batch ends the call with an error.
 * One cancellation token reaches the scan, the wait for the history and the uninstaller.
 */
#include "core/applications/uninstall/execution.hpp"

#include "core/applications/application_port.hpp"
#include "core/applications/capture.hpp"
#include "core/applications/uninstall/history.hpp"
#include "core/applications/uninstall/preparation.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/history/progress.hpp"
#include "core/history/service.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quillfern::core::applications::uninstall {

namespace {

using Status = ApplicationUninstallActionStatus;
using Reason = ApplicationUninstallFailureReason;
using Stage = ApplicationUninstallExecutionStage;

constexpr std::string_view revision_unavailable = "application uninstall catalog revision is unavailable";
// How long an uninstaller waits for its started mark to be stored while the history is busy; the
// mark is stored later then, and the uninstaller runs.
constexpr std::chrono::milliseconds started_mark_wait{1'000};
// How often a start mark the history could not take is offered again.
constexpr std::chrono::milliseconds started_mark_retry_interval{200};

// These texts go to the log only. The switch has no default label, so a compiler can point out a
// reason added without a name; the return after it serves a value outside the enumeration.
std::string_view reason_log_name(Reason reason) {
    switch (reason) {
        case Reason::ApplicationUnavailable: return "application_unavailable";
        case Reason::ApplicationRunning: return "application_running";
        case Reason::ProcessStateUnavailable: return "process_state_unavailable";
        case Reason::CatalogChanged: return "catalog_changed";
        case Reason::ComponentUnavailable: return "component_unavailable";
        case Reason::ComponentChanged: return "component_changed";
        case Reason::UnsupportedExecutor: return "unsupported_executor";
        case Reason::ExecutionAborted: return "execution_aborted";
        case Reason::ExternalUninstallerContinuing: return "external_uninstaller_continuing";
        case Reason::PermanentDeleteFailed: return "permanent_delete_failed";
        case Reason::RecoveryRequired: return "recovery_required";
        case Reason::NativeInstallerFailed: return "native_installer_failed";
        case Reason::VerificationFailed: return "verification_failed";
    }
    return "native_installer_failed";
}

// Translates the executor's failure kinds into the vocabulary of the results. As above, the return
// after the switch covers values outside the enumeration, here as a native failure.
ApplicationUninstallNativeOutcome native_outcome_of(NativeUninstallFailureKind kind) {
    switch (kind) {
        case NativeUninstallFailureKind::unsupported: return ApplicationUninstallNativeOutcome::Unsupported;
        case NativeUninstallFailureKind::requires_elevation: return ApplicationUninstallNativeOutcome::RequiresElevation;
        case NativeUninstallFailureKind::user_cancelled: return ApplicationUninstallNativeOutcome::UserCancelled;
        case NativeUninstallFailureKind::registration_changed: return ApplicationUninstallNativeOutcome::RegistrationChanged;
        case NativeUninstallFailureKind::native_failure: return ApplicationUninstallNativeOutcome::NativeFailure;
        case NativeUninstallFailureKind::not_started: return ApplicationUninstallNativeOutcome::NotStarted;
    }
    return ApplicationUninstallNativeOutcome::NativeFailure;
}

// Failure results are built by the same helper that the preflight uses for previews, so a real run
// has to clear the dry-run flag itself.
ApplicationUninstallApplicationResult real_run_failure(const ApplicationUninstallPlan& plan, std::optional<std::string> name,
                                                       Reason reason) {
    auto result = failed_application_result(plan, std::move(name), reason);
    result.dry_run = false;
    return result;
}

// The process recheck: the reason that blocks the application, if any.
std::optional<Reason> process_recheck(const ApplicationPort& applications, const ApplicationUninstallPreflight& preflight) {
    // The snapshot starts out as an error, so a preflight without a process target takes the same
    // path as a capture that failed: the application is blocked, because nothing shows that it is
    // not running.
    std::expected<ProcessNameIndex, std::string> snapshot = std::unexpected(std::string("application process identity is unavailable"));
    // The user's cancel never interrupts the snapshot.
    if (preflight.process_target) snapshot = process_snapshot_uncancellable(applications);
    if (!snapshot) {
        log::warn(service_log_target, "application_uninstall_process_recheck_failed error_digest={}", log::error_digest(snapshot.error()));
        return Reason::ProcessStateUnavailable;
    }
    // A snapshot with a value exists only when the target was set, so this dereference is valid.
    const auto& target = *preflight.process_target;
    // The target is the one made from the rescanned catalogue entry, with its folder limit and
    // other applications' programs, so this check and closing identify processes by the same data.
    // A single match is enough to block.
    if (!catalog::collect_sorted_unique_names(*snapshot, target.executable_names, target.image_paths, target.name_folder,
                                              target.others_programs)
             .empty())
        return Reason::ApplicationRunning;
    return std::nullopt;
}

std::uint64_t wall_clock_ms(const UninstallExecutionServices& services) {
    // Callers may supply their own clock; without one the system's Unix time in milliseconds is
    // used.
    return services.now_ms ? services.now_ms() : filesystem::metadata::now_unix_ms();
}

}  // namespace

// Checks one plan against the fresh catalogue without starting an uninstaller. There are two
// levels of failure: a problem of this application is returned as a preflight holding a failed
// result and no inspection, while the unexpected value stands for a problem of the whole catalogue
// and makes execute_batch give up the batch.
std::expected<ApplicationUninstallPreflight, PlanFailure> preflight_application(const ApplicationPort& applications,
                                                                                const ApplicationUninstallPlan& plan,
                                                                                const ApplicationUninstallCatalog& catalog,
                                                                                std::chrono::steady_clock::time_point started,
                                                                                const RunningUninstallers* running) {
    ApplicationUninstallPreflight preflight;
    const auto entry = std::ranges::find(catalog.candidates, plan.application_id, &ApplicationUninstallCandidate::application_id);
    if (entry == catalog.candidates.end()) {
        preflight.result = failed_application_result(plan, std::nullopt, Reason::ApplicationUnavailable);
        return preflight;
    }
    preflight.process_target = close_target_for_candidate(*entry);
    // This comes before the capability check, so an application whose earlier uninstaller is still
    // going reports that reason even when the catalogue also shows it as running.
    if (running != nullptr && running->running(plan.application_id)) {
        preflight.result = failed_application_result(plan, entry->name, Reason::ExternalUninstallerContinuing);
        return preflight;
    }
    switch (entry->capability) {
        case ApplicationUninstallReadiness::Ready:
        // An entry that needs elevation goes on like a ready one; a declined prompt is dealt with
        // after the run, in execute_application.
        case ApplicationUninstallReadiness::RequiresElevation: break;
        case ApplicationUninstallReadiness::ApplicationRunning:
            preflight.result = failed_application_result(plan, entry->name, Reason::ApplicationRunning);
            return preflight;
        case ApplicationUninstallReadiness::ProtectedApplication:
        case ApplicationUninstallReadiness::ViewOnly:
            preflight.result = failed_application_result(plan, entry->name, Reason::UnsupportedExecutor);
            return preflight;
    }
    // The revision belongs to the catalogue rather than to this entry, so its absence is returned
    // as an error and not as one application's failed result.
    if (!catalog.catalog_revision) return std::unexpected(std::string(revision_unavailable));
    auto inspection = windows::inspect_native_component(applications, *entry, *catalog.catalog_revision, started);
    if (!inspection) {
        log::warn(service_log_target, "application_uninstall_preflight_inspection_failed error_digest={}",
                  log::error_digest(inspection.error()));
        preflight.result = failed_application_result(plan, entry->name, Reason::ComponentUnavailable);
        return preflight;
    }
    // The preview compares with the inspection, so it has to be made before the inspection is
    // moved away. It may itself report failed items, which is why execute_application looks at the
    // failure count as well as at the presence of an inspection.
    preflight.result = preview_application(plan, *inspection);
    preflight.inspection = std::move(*inspection);
    return preflight;
}

// Uninstalls one application, with the checks in a fixed order: preflight, processes, component,
// claim, started mark, then the uninstaller. Every return before run_and_wait leaves the
// uninstaller unstarted. `starting` may be empty; otherwise it must return true for the
// uninstaller to run.
ApplicationUninstallApplicationResult execute_application(const UninstallExecutionServices& services,
                                                          const ApplicationUninstallPlan& plan,
                                                          const ApplicationUninstallPreflight& preflight, std::stop_token cancelled,
                                                          const UninstallerStarting& starting) {
    if (preflight.result.failed_item_count != 0 || !preflight.inspection) {
        // The preflight's result is a preview and cannot be returned as it is, so its first
        // recorded reason is carried into a new real-run failure. If no action names a reason, the
        // component counts as changed. For example, actions with no reason and then
        // verification_failed give verification_failed.
        const auto first = std::ranges::find_if(preflight.result.actions, [](const auto& action) { return action.reason.has_value(); });
        const Reason reason = first == preflight.result.actions.end() ? Reason::ComponentChanged : *first->reason;
        return real_run_failure(plan, preflight.result.application_name, reason);
    }
    const auto& inspection = *preflight.inspection;
    // All preflights were made before the first uninstaller ran, so by now earlier uninstalls of
    // the batch may have taken a long time and the application may have been opened since.
    if (auto blocked = process_recheck(services.applications, preflight))
        return real_run_failure(plan, inspection.application_name, *blocked);

    const auto component = std::ranges::find(inspection.components, ApplicationUninstallComponentKind::NativeInstaller,
                                             &ApplicationUninstallInspectedComponent::kind);
    if (component == inspection.components.end())
        return real_run_failure(plan, inspection.application_name, Reason::ComponentUnavailable);

    // The application is listed among the running uninstallers until its uninstaller has ended, also
    // when this batch stops waiting for it.
    windows::WaitThreadClaim claim{std::nullopt, services.probe_registration};
    if (services.running_uninstallers != nullptr) {
        // An empty claim means that an uninstaller for this application is already listed, so a
        // second one is not started. The claim is taken before the started mark, so a refused
        // application is never put on record as started by this batch.
        claim.claim = services.running_uninstallers->claim(plan.application_id);
        if (!claim.claim) return real_run_failure(plan, inspection.application_name, Reason::ExternalUninstallerContinuing);
    }
    // Describes the action as it will stand if all goes well. It is used twice: `starting`
    // receives it as what the uninstaller is about to do, and the success result at the end
    // contains it unchanged. The sizes are the inspected estimate, since nothing is measured
    // afterwards.
    const ApplicationUninstallActionResult completed_action{component->component_id, component->kind, Status::Completed, std::nullopt,
                                                            component->expected_bytes, component->expected_bytes, std::nullopt,
                                                            std::nullopt};
    // False from `starting` means that the user cancelled while the mark was waiting to be stored;
    // nothing has run, so the cancel carries no reason.
    if (starting && !starting({completed_action})) return cancelled_application_result(plan, inspection.application_name, std::nullopt);
    // The claim moves into the wait, which may end before the uninstaller does, so it must not
    // stay tied to this function's scope.
    const auto outcome = windows::run_and_wait(services.run_native_uninstall, inspection.native_component, std::move(cancelled), std::move(claim));
    // The batch stopped waiting but the uninstaller goes on. The reason set here, together with
    // the cancelled status, is how execute_batch recognises an application left running.
    if (std::holds_alternative<windows::Detached>(outcome))
        return cancelled_application_result(plan, inspection.application_name, Reason::ExternalUninstallerContinuing);
    if (const auto* failure = std::get_if<windows::WaitFailure>(&outcome)) {
        log::warn(service_log_target, "application_uninstall_native_execution_result_failed reason={}", reason_log_name(failure->reason));
        auto result = real_run_failure(plan, inspection.application_name, failure->reason);
        // Native detail is present only for some failures. The outcome is copied whenever it is
        // there, the numeric code only for the kinds that carry one.
        if (failure->native) {
            for (auto& action : result.actions) {
                action.native_outcome = native_outcome_of(failure->native->kind);
                if (carries_native_code(failure->native->kind)) action.native_code = failure->native->native_code;
            }
        }
        return result;
    }
    // Detached and failed outcomes have returned above, so the variant holds a success here. A
    // declined elevation prompt is one of its values and becomes a cancelled result, not a
    // failure.
    const auto success = std::get<windows::WaitSuccess>(outcome);
    if (success == windows::WaitSuccess::ElevationDeclined) {
        log::info(service_log_target, "application_uninstall_native_execution_result_cancelled reason=elevation_prompt");
        // The user declined: the result says so rather than leaving the cancel unexplained.
        auto result = cancelled_application_result(plan, inspection.application_name, std::nullopt);
        for (auto& action : result.actions) action.native_outcome = native_outcome_of(NativeUninstallFailureKind::user_cancelled);
        return result;
    }
    ApplicationUninstallApplicationResult result;
    result.plan_id = plan.plan_id;
    result.application_id = plan.application_id;
    result.application_name = inspection.application_name;
    // The expected size comes from the plan the user was shown, the released size from the
    // component as inspected in this run. The latter is a recorded size and not a measurement,
    // hence the estimate flag below.
    result.expected_bytes = plan.expected_bytes;
    result.released_bytes = component->expected_bytes;
    result.affected_item_count = 1;
    result.released_bytes_is_estimate = true;
    result.restart_required = success == windows::WaitSuccess::CompletedRestartRequired;
    result.dry_run = false;
    result.actions.push_back(completed_action);
    return result;
}

// Runs the batch from validation to summary. A real run gives one result per plan, in plan order,
// also after a cancel, and `results`, `preflights` and `left_running` rely on that shared order.
// The completed mark is set at the very end, so an early error return leaves the operation without
// it.
shared::Result<ApplicationUninstallBatchResult> execute_batch(const UninstallExecutionServices& services,
                                                              const ApplicationUninstallBatchPlan& batch, bool dry_run,
                                                              std::string_view /*authorization_prompt*/,
                                                              const UninstallProgressSink& progress) {
    // A plan that does not hold together (no applications, or digests that do not match what it
    // holds: made or changed outside the application) is refused for good: prepare again.
    if (auto valid = validate_batch_plan(batch); !valid)
        return shared::fail(shared::CoreErrorCode::InvalidInput, std::move(valid.error()), shared::CoreErrorReason::PlanUnavailable);
    auto operation = services.coordinator.begin(shared::operation::OperationKind::Applications);
    if (!operation) return std::unexpected(std::move(operation.error()));
    const auto cancelled = operation->cancellation_token();

    // Two clocks are kept: wall time goes into the history records, while the steady clock
    // measures durations and does not jump when the system time is changed.
    const std::uint64_t started_at_ms = wall_clock_ms(services);
    const auto started = std::chrono::steady_clock::now();
    ApplicationUninstallProgressTracker tracker(progress, batch.plans.size());
    tracker.emit(Stage::Validating, std::nullopt);

    // The plans may be older than the machine's present state, so they are judged against a new
    // scan. The callback holds its own copy of the token, which lets a cancel reach the scan.
    auto catalog = services.rescan(CatalogScanRequest{operation->id(), false, {}, [cancelled] { return cancelled.stop_requested(); }});
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    if (!catalog->catalog_actionable) return shared::fail(shared::CoreErrorCode::OperationFailed, "application uninstall catalog is not actionable");

    // Every plan gets its preflight before any uninstaller starts, so an error that concerns the
    // whole batch ends the call while nothing has been removed yet.
    std::vector<ApplicationUninstallPreflight> preflights;
    preflights.reserve(batch.plans.size());
    for (const auto& plan : batch.plans) {
        auto preflight = preflight_application(services.applications, plan, *catalog, started, services.running_uninstallers);
        if (!preflight) return shared::fail(shared::CoreErrorCode::OperationFailed, std::move(preflight.error()));
        preflights.push_back(std::move(*preflight));
    }

    std::vector<ApplicationUninstallApplicationResult> results;
    results.reserve(batch.plans.size());
    bool history_saved = false;
    if (dry_run) {
        for (auto& preflight : preflights) {
            tracker.record_completed(preflight.result);
            tracker.emit(Stage::Validating, preflight.result.application_id);
            // Moved last, because the tracker still reads the result and its application id just
            // above. A dry run ends here: it writes no history, and `history_saved` stays false.
            results.push_back(std::move(preflight.result));
        }
    } else {
        // Each application's result is on record soon after it is known, so that a batch ended with
        // its process is on record with every uninstall it saw finish. A batch begun while another
        // program holds the history goes on: it is on record (with every application marked
        // started meanwhile) as soon as the history frees.
        history::RecordProgress progress(services.history,
                                         begin_batch_history(services.history, operation->id(), started_at_ms, batch, catalog->candidates),
                                         batch_progress_record(operation->id(), started_at_ms, started_at_ms, batch, {}, catalog->candidates));
        // Per application: what its uninstaller was started for, when the batch left it running.
        std::vector<std::vector<ApplicationUninstallActionResult>> left_running;
        left_running.reserve(batch.plans.size());
        for (std::size_t i = 0; i < batch.plans.size(); ++i) {
            const auto& plan = batch.plans[i];
            tracker.emit(Stage::Uninstalling, plan.application_id);
            // An application is on record as started before its uninstaller runs: a batch ended
            // with its process while the uninstaller ran, or before its result was stored, leaves
            // it to be settled from the machine at the next start.
            // An uninstaller starts only once its application is on record as started: while another
            // program holds the history it waits (the screen says so), until the user cancels.
            std::vector<ApplicationUninstallActionResult> started;
            // Passed to execute_application as `starting` and called there within this iteration,
            // so capturing by reference is sound. `started` here is this application's list of
            // actions and hides the batch's start time of the same name.
            const auto mark_started = [&](const std::vector<ApplicationUninstallActionResult>& actions) {
                started = actions;
                // The record is built once and offered again unchanged on each retry. It holds the
                // results of the applications before this one, the actions now starting, and those
                // left running earlier.
                const auto record = batch_progress_record(operation->id(), started_at_ms, wall_clock_ms(services), batch, results,
                                                          catalog->candidates, actions, left_running);
                bool waiting = false;
                while (!progress.store_now(record, started_mark_wait)) {
                    // Cancel is looked at after a failed attempt only: once the mark is stored,
                    // the lambda returns true and the token goes on to the uninstaller's wait.
                    if (cancelled.stop_requested()) return false;
                    // The log line and the waiting notice are given once per application, however
                    // many attempts follow.
                    if (!waiting) {
                        log::info(service_log_target, "application_uninstall_waiting_for_history operation_id={}", operation->id());
                        tracker.emit(Stage::Uninstalling, plan.application_id, true);
                        waiting = true;
                    }
                    // Nothing notifies this condition variable and its predicate is never true; it
                    // serves as a sleep that the stop token can cut short. With the attempt
                    // allowed 1,000 ms and the pause 200 ms, a busy history is tried again about
                    // every 1.2 seconds.
                    std::mutex pause_mutex;
                    std::condition_variable_any pause;
                    std::unique_lock lock(pause_mutex);
                    (void)pause.wait_for(lock, cancelled, started_mark_retry_interval, [] { return false; });
                }
                // Sent again without the waiting argument, so the progress no longer shows this
                // application as waiting for the history.
                if (waiting) tracker.emit(Stage::Uninstalling, plan.application_id);
                return true;
            };
            // After a cancel the remaining applications are not started but still get a cancelled
            // result, which keeps `results` in step with the plans.
            auto result = cancelled.stop_requested()
                              ? cancelled_application_result(plan, preflights[i].result.application_name, std::nullopt)
                              : execute_application(services, plan, preflights[i], cancelled, mark_started);
            tracker.record_completed(result);
            tracker.emit(Stage::Uninstalling, plan.application_id);
            // Left running: the application is settled from the machine once its uninstaller has ended.
            const bool detached = std::ranges::any_of(result.actions, [](const auto& action) {
                // Both conditions are needed: the same reason also appears when the application
                // was refused because an uninstaller was already listed, and that one was not
                // started by this batch.
                return action.status == Status::Cancelled && action.reason == Reason::ExternalUninstallerContinuing;
            });
            // An entry is added for every application, empty unless it was left running, so index
            // i means the same application here and in `results`. This has to precede the update
            // below, whose record includes it.
            left_running.push_back(detached ? std::move(started) : std::vector<ApplicationUninstallActionResult>{});
            results.push_back(std::move(result));
            // The list of starting actions is empty now, since this application's result has taken
            // its place in the record.
            progress.update(batch_progress_record(operation->id(), started_at_ms, wall_clock_ms(services), batch, results,
                                                  catalog->candidates, {}, left_running));
        }
        const std::uint64_t finished_at_ms = wall_clock_ms(services);
        // Finishing the progress comes first and its outcome is handed to the final recording,
        // which writes the batch with its end time.
        const auto recorded = record_batch_history(services.history, progress.finish(), operation->id(), started_at_ms,
                                                   finished_at_ms, batch, results, catalog->candidates, left_running);
        history_saved = recorded.has_value();
        // Saving concerns the batch as one record, so each result gets the same flag. A history
        // that could not be written does not turn the uninstalls into failures.
        for (auto& result : results) {
            result.history_saved = history_saved;
            history::note_missing_record(recorded, result.history_missing, result.history_missing_cause);
        }
    }

    std::uint64_t component_count = 0;
    for (const auto& plan : batch.plans) component_count += plan.items.size();
    // Counts applications, not actions: one with two cancelled actions adds 1. It has to run
    // before the summary, which takes `results` over by move.
    const auto cancelled_count = std::ranges::count_if(results, [](const auto& result) {
        return std::ranges::any_of(result.actions, [](const auto& action) { return action.status == Status::Cancelled; });
    });
    auto summary = summarize_batch(batch, dry_run, std::move(results));
    tracker.emit(Stage::Finalizing, std::nullopt);
    log::info(service_log_target,
              "application_uninstall_batch_finished operation_id={} dry_run={} application_count={} affected_application_count={} "
              "failed_application_count={} cancelled_application_count={} component_count={} affected_count={} failed_count={} "
              "expected_bytes={} released_bytes={} history_saved={} elapsed_ms={}",
              operation->id(), dry_run, summary.selected_application_count, summary.affected_application_count,
              summary.failed_application_count, cancelled_count, component_count, summary.affected_item_count,
              summary.failed_item_count, summary.expected_bytes, summary.released_bytes, history_saved, shared::elapsed_ms(started));
    // Reached by dry runs and real runs alike, also when single applications failed or were
    // cancelled: the completed mark speaks of the batch having run to its end.
    operation->mark_completed();
    return summary;
}

}  // namespace quillfern::core::applications::uninstall
