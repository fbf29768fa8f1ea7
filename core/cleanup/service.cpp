/*
 * Carries one clean-up from its request to its history record. `execute_in_scope` turns the scan's
 * scope into custom rules or project roots, looks up the scan record under that scope's key and
 * calls `execute`, which holds the coordinator's guard for the whole run. `execute` checks the
 * selection, compiles the registry into a scan plan, measures, opens the record, cleans rule by
 * rule, runs the special cleaners and completes the record. The steps share indexes into the
 * compiled plan: `to_run` lists them and `measured` is looked up by them. Errors returned come
 * before the first deletion; later trouble ends up in the actions or the log.
 */
#include "core/cleanup/service.hpp"
#include "core/shared/result_sessions.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/run_recording.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/staging_journal.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/plan_hash.hpp"
#include "core/cleanup/rule_execution/matched_size.hpp"
#include "core/cleanup/rules/applicability.hpp"
#include "core/cleanup/rules/custom_rules.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/cleanup/volume_scope.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/history/builders.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/selection.hpp"
#include "core/shared/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

namespace quillfern::core::cleanup {

namespace {

using shared::CoreErrorCode;
using shared::saturating_add;
using Clock = std::chrono::steady_clock;

using shared::elapsed_ms;

std::string_view outcome_log_text(history::OperationOutcome outcome) {
    switch (outcome) {
        case history::OperationOutcome::Completed: return "completed";
        case history::OperationOutcome::CompletedWithWarnings: return "completed_with_warnings";
        case history::OperationOutcome::Cancelled: return "cancelled";
        case history::OperationOutcome::Running: return "running";
        case history::OperationOutcome::Interrupted: return "interrupted";
    }
    // Reached only by a value that matches no case above; without it such a value would run off
    // the end of a non-void function, which is undefined behaviour.
    return "completed";
}

// The check of a rule's root right before it is cleaned, by the kind of its owner.
rule_execution::RootValidator root_validator(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform) {
    // The returned validator keeps references to both ports, so it must not outlive them;
    // `execute` uses it only while its services are alive.
    return [&files, &platform](const rules::CleanupRule& rule, const filesystem::WindowsPath& root) {
        return rule_execution::validate_rule_root(files, platform, rule, root);
    };
}

// A selected rule that cannot run here: its roots cannot be resolved, or every one is refused.
CleanupActionResult unavailable_rule_result(const rules::CleanupRule& rule) {
    log::warn(service_log_target, "cleanup_rule_skipped rule_id={} reason=unavailable", rule.id);
    CleanupActionResult result;
    result.rule_id = rule.id;
    result.action_kind = CleanupActionKind::Delete;
    result.status = CleanupActionStatus::Failed;
    result.reason_code = CleanupReasonCode::PreflightFailed;
    // The rule counts as one failed item itself, so a run in which only this rule was selected
    // still ends with a failed count of 1 and not 0.
    result.failed_item_count = 1;
    if (rule.withholding) result.withheld = rule_execution::withheld_record(*rule.withholding);
    return result;
}

// Roots the scan measured that the root checks refuse now count as failed items of their rule.
void count_withheld_scanned_roots(CleanupActionResult& action, const std::vector<rule_execution::WithheldRoot>& withheld,
                                  const scanned_sources::RuleSources* scanned) {
    // With no scan record of the rule there is nothing to compare with, so a refused root cannot
    // be told from one the scan never saw.
    if (!scanned) return;
    std::uint64_t refused = 0;
    for (const auto& root : withheld)
        if (root.rule_id == action.rule_id && scanned_sources::root_was_present(*scanned, root.root)) ++refused;
    // Blocked and previewed actions keep their counts as they are. For the others the refused
    // roots are added: a rule with three roots present at the scan, one of them refused now, goes
    // from 0 to 1 failed items.
    if (refused == 0 || action.status == CleanupActionStatus::Blocked || action.status == CleanupActionStatus::Previewed) return;
    log::warn(service_log_target, "cleanup_source_changed_since_scan rule_id={} refused_root_count={}", action.rule_id, refused);
    action.failed_item_count = saturating_add(action.failed_item_count, refused);
    // Only a completed action is lowered to partial. A failed or cancelled one already says more,
    // so it keeps its status and reason and gains just the count.
    if (action.status == CleanupActionStatus::Completed) {
        action.status = CleanupActionStatus::Partial;
        action.reason_code = CleanupReasonCode::ItemsSkipped;
    }
}

// The scan record of the scope being executed; null when the scope was never scanned here.
std::expected<std::shared_ptr<const scanned_sources::ScanSources>, std::string> scan_record(const ExecutionServices& services,
                                                                                             const std::string& scope_key) {
    // The result has three forms: an error when the lookup failed, a null pointer when there is no
    // store or no record for the key, and otherwise the record. Callers must test both the
    // expected and the pointer in it.
    if (!services.source_records) return std::shared_ptr<const scanned_sources::ScanSources>{};
    auto found = services.source_records->find(scope_key);
    if (found && !*found) log::info(service_log_target, "cleanup_scan_record_missing");
    return found;
}

// The names of the user's own rules among the selected ones, kept with the run's record: the
// history names them after they are renamed or deleted.
std::vector<history::CleanupRuleName> custom_rule_names(const std::vector<CustomCleanupRule>& rules,
                                                        const std::unordered_set<std::string>& selected) {
    std::vector<history::CleanupRuleName> names;
    for (const auto& rule : rules) {
        // The selection holds compiled ids while the user's rules hold bare ones, so the prefix is
        // added before the lookup. The record keeps the prefixed id, which matches the rule ids
        // saved beside it.
        std::string id = std::string(rules::custom::compiled_id_prefix) + rule.id;
        if (selected.contains(id))
            names.push_back({std::move(id), std::string(shared::unicode::trim_white_space(rule.name))});
    }
    return names;
}

// The selection split by who does the deleting. `planned_rule_ids` joins both parts, file rules
// first, and its size is compared with the request's to prove that no selected rule was lost or
// planned twice.
struct Plan {
    std::vector<std::string> filesystem_rule_ids;  // registry order
    std::vector<std::string> cleaner_ids;          // request order
    std::vector<std::string> planned_rule_ids;
};

}  // namespace

shared::Status check_deep_cleanup_operation_id(std::string_view id) {
    if (shared::unicode::trim_white_space(id).empty())
        return shared::fail(CoreErrorCode::InvalidInput, "deep cleanup operation id must not be empty");
    // Bytes of 0x80 and above are refused whether `char` is signed or not: signed they are
    // negative and fail the lower bound, unsigned they exceed 0x7E.
    const bool printable = std::ranges::all_of(id, [](char c) { return c >= 0x20 && c <= 0x7E; });
    // The size is in bytes, which equals the number of characters once all are ASCII. An id of 128
    // passes and one of 129 is refused.
    if (id.size() > max_deep_cleanup_operation_id_length || !printable)
        return shared::fail(CoreErrorCode::InvalidInput, "deep cleanup operation id must be 1 to 128 printable ASCII characters");
    return {};
}

// The request is taken by value because the selected-volumes branch replaces its project roots;
// the caller's copy stays unchanged.
shared::Result<CleanupExecutionResult> execute_in_scope(const ExecutionServices& services, CleanupRequest request,
                                                        const std::optional<CleanupScanScope>& scan_scope,
                                                        const std::string& deep_cleanup_operation_id,
                                                        const ExecutionProgressSink& progress_sink) {
    ExecutionScope scope;
    std::string scope_key;
    // A request without a scope is treated as the standard one. Project roots it carries are not
    // cleared here but make `execute` refuse it, since `volume_scoped` stays false.
    if (!scan_scope || std::holds_alternative<StandardScope>(*scan_scope)) {
        scope_key = scanned_sources::standard_scope_key();
    } else if (const auto* volumes = std::get_if<SelectedVolumesScope>(&*scan_scope)) {
        auto resolved = volume_scope::resolve(volumes->volume_mount_points, volume_scope::VolumeScopeOperation::Cleanup,
                                              services.platform);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        // The key must be built before the next line moves the resolved volumes into the request;
        // afterwards the list would be left in an unspecified state.
        scope_key = scanned_sources::volumes_scope_key(*resolved);
        request.project_roots = std::move(*resolved);
        scope.volume_scoped = true;
    } else {
        const auto& custom = std::get<CustomScope>(*scan_scope);
        // A custom scan no longer held (or never named) is refused for good: scan again.
        if (!custom.scan_id)
            return shared::fail(CoreErrorCode::InvalidInput, std::string(custom_session::expired_message), shared::CoreErrorReason::ScanExpired);
        auto rules = services.sessions.resolve(*custom.scan_id, custom.rules, custom.include_standard_rules);
        if (!rules)
            return std::unexpected(shared::session_failure_error(std::move(rules.error()), custom_session::expired_message, {}));
        scope_key = scanned_sources::custom_scope_key(*custom.scan_id);
        scope.custom_rules = std::move(*rules);
        // When this is false, `execute` leaves out the special cleaners and the application
        // inventory, and refuses a cleaner's rule id as unknown.
        scope.include_standard_rules = custom.include_standard_rules;
    }
    auto scanned = scan_record(services, scope_key);
    // A failed lookup stops the run, unlike a missing record, which goes on with a null `scanned`
    // and no comparison.
    if (!scanned) return shared::fail(CoreErrorCode::OperationFailed, std::move(scanned.error()));
    scope.scanned = std::move(*scanned);
    return execute(services, request, deep_cleanup_operation_id, scope, progress_sink);
}

shared::Result<CleanupExecutionResult> execute(const ExecutionServices& services, const CleanupRequest& request,
                                               const std::string& deep_cleanup_operation_id, const ExecutionScope& scope,
                                               const ExecutionProgressSink& progress_sink) {
    // Taken before any check, so the guard covers the validation as well and is released by its
    // destructor on each early return. It also carries the operation id and the cancellation state
    // used below.
    auto guard = services.coordinator.begin(shared::operation::OperationKind::Cleanup);
    if (!guard) return std::unexpected(std::move(guard.error()));

    constexpr shared::SelectionTexts rule_selection{"at least one cleanup rule must be selected", "the cleanup plan contains duplicate rules"};
    // Later steps count on ids being unique: `selected` is a set, and the plan's size is compared
    // with `rule_ids.size()`, which a duplicate would throw off.
    if (auto checked = shared::check_selection(request.rule_ids, rule_selection); !checked) return std::unexpected(std::move(checked.error()));
    if (auto valid = check_deep_cleanup_operation_id(deep_cleanup_operation_id); !valid) return std::unexpected(valid.error());
    // Project roots widen what the project-artifact cleaner deletes: only the selected-volume
    // scope sets them, from volumes it has resolved itself.
    if (!scope.volume_scoped && !request.project_roots.empty())
        return shared::fail(CoreErrorCode::InvalidInput, "cleanup project roots are only accepted for selected volumes");

    // Two clocks are read on purpose. The wall clock dates the record and names the plan, while
    // the steady clock measures durations, which a change of the system time must not distort.
    const std::uint64_t started_at_ms = filesystem::metadata::now_unix_ms();
    const auto started = Clock::now();

    const std::unordered_set<std::string> selected(request.rule_ids.begin(), request.rule_ids.end());

    // The result is asked per rule with `get`, which gives null for a rule without a source
    // selection; that null later decides whether a real run measures the rule.
    auto selections = validate_source_selections(selected, request.source_selections);
    if (!selections) return std::unexpected(std::move(selections.error()));

    auto registry = rules::registry_for_request(services.files, services.environment, services.platform, scope.custom_rules,
                                                scope.include_standard_rules);
    if (!registry)
        return std::unexpected(std::move(registry.error()));
    // Must come before `compile`, which takes over the registry. The returned list is kept so that
    // each rule's refused roots can be compared with the scan's after the rule has run.
    const auto withheld = rule_execution::withhold_refused_roots(services.files, services.platform, *registry, services.cleaner_ports.repositories);

    std::unordered_set<std::string> registry_ids;
    for (const auto& rule : *registry) registry_ids.insert(rule.id);
    for (const auto& id : request.rule_ids) {
        // The special cleaners' ids are looked up separately from the registry and count as known
        // only with the standard rules included. A custom scan without them therefore refuses such
        // an id instead of silently dropping it.
        const bool known = registry_ids.contains(id) ||
                           (scope.include_standard_rules && cleaners::is_registered_cleaner_rule(id));
        if (!known)
            return shared::fail(CoreErrorCode::InvalidInput, "the cleanup plan contains an unknown rule", shared::CoreErrorReason::NotInScan);
    }

    Plan plan;
    // Walking the registry and not the request gives the file rules registry order, whatever order
    // the ids were sent in.
    for (const auto& rule : *registry)
        if (selected.contains(rule.id)) plan.filesystem_rule_ids.push_back(rule.id);
    if (scope.include_standard_rules) {
        for (const auto& id : request.rule_ids)
            if (cleaners::is_registered_cleaner_rule(id)) plan.cleaner_ids.push_back(id);
    }
    plan.planned_rule_ids = plan.filesystem_rule_ids;
    for (auto& id : cleaners::project_artifact_rule_ids(plan.cleaner_ids)) plan.planned_rule_ids.push_back(std::move(id));
    // Three file rules and two cleaner rules must give five planned ids. Four would mean a
    // selected rule nobody runs, six a rule planned on both sides; either way the run stops while
    // nothing has been deleted.
    if (plan.planned_rule_ids.size() != request.rule_ids.size())
        return shared::fail(CoreErrorCode::OperationFailed, "cleanup execution planning did not preserve every selected rule");

    CleanupExecutionProgress progress(plan.planned_rule_ids, progress_sink);
    const auto validation_started = Clock::now();

    // `capture_inventory` may be an empty function, and calling one throws, hence the test before
    // the call. Without standard rules the inventory stays empty and is not captured at all.
    const applications::ApplicationInventory inventory =
        scope.include_standard_rules && services.capture_inventory ? services.capture_inventory()
                                                                    : applications::ApplicationInventory::empty();
    std::optional<applications::ProcessNameIndex> applicability_snapshot;
    // The snapshot is taken only when some rule's applicability depends on it. A failure here is
    // logged and not fatal: the rules are then judged with a null snapshot.
    if (std::ranges::any_of(*registry, rules::applicability_needs_process_snapshot)) {
        auto snapshot = services.capture_processes();
        if (snapshot) {
            applicability_snapshot = std::move(*snapshot);
        } else {
            log::warn(service_log_target, "cleanup_applicability_process_snapshot_failed error_digest={}",
                      log::error_digest(snapshot.error()));
        }
    }
    // Holds one entry per registry rule in the same order, since `compile` gets the two side by
    // side. Skipping a rule in the loop would shift the verdicts of those after it.
    std::vector<bool> applicable;
    applicable.reserve(registry->size());
    for (const auto& rule : *registry) {
        const auto verdict = rules::evaluate_applicability(services.files, inventory, rule,
                                                           applicability_snapshot ? &*applicability_snapshot : nullptr);
        // Only a clear Unsatisfied rules a rule out; any other outcome leaves it applicable.
        applicable.push_back(verdict != rules::ApplicabilityOutcome::Unsatisfied);
    }
    const std::size_t custom_rule_count = scope.custom_rules.size();
    // The registry is moved from here on, so rules are read from `scan_plan.rules` only.
    // `scan_plan` refers into `compiled`, which must stay alive until the cleaners are done.
    auto compiled = rules::scan_plan::compile(std::move(*registry), applicable, {});
    if (!compiled) return shared::fail(CoreErrorCode::OperationFailed, std::move(compiled.error()));
    const rules::scan_plan::ScanPlan& scan_plan = *compiled;

    // Indexes and not rules are collected because `measure_rule` and `execute_rule` need a rule's
    // place within the whole plan, unselected rules included.
    std::vector<std::size_t> to_run;
    for (std::size_t i = 0; i < scan_plan.rules.size(); ++i)
        if (selected.contains(scan_plan.rules[i].id)) to_run.push_back(i);
    // A dry run measures each available rule; a real run only those with a source selection. With
    // three available rules selected, one of them narrowed to some sources, a dry run measures
    // three and a real run one.
    auto needs_measurement = [&](std::size_t index) {
        if (scan_plan.rules[index].unavailable_reason) return false;
        return request.dry_run || selections->get(scan_plan.rules[index].id) != nullptr;
    };
    auto scanned_rule = [&](const rules::CleanupRule& rule) { return scope.scanned ? scope.scanned->find(rule.id) : nullptr; };
    const std::size_t measured_rule_count = static_cast<std::size_t>(std::ranges::count_if(to_run, needs_measurement));

    progress.emit(measured_rule_count != 0 ? CleanupExecutionStage::Validating : CleanupExecutionStage::Cleaning, std::nullopt);
    // Sized for the whole plan so that a plan index can be used directly. An empty entry means not
    // measured, which differs from a rule measured at 0 bytes.
    std::vector<std::optional<std::uint64_t>> measured(scan_plan.rules.size());
    // The folders on the way are validated once for the measurement and the rules' walks together.
    const filesystem::OperationScope folders(services.files);
    // The folders no rule and no cleaner may take, known by identity from here to the end: the
    // measurement judges by them as the run does.
    const storage::DeletionGuardScope deletion_guard(rule_execution::cleanup_guard(services.files, services.platform));
    for (const std::size_t index : to_run) {
        // Checked before each rule, and once more after the loop so that a cancel arriving during
        // the last measurement still ends the run before anything is deleted.
        if (auto running = guard->ensure_not_cancelled(); !running) return std::unexpected(running.error());
        if (!needs_measurement(index)) continue;
        const auto& rule = scan_plan.rules[index];
        // Sent before measuring to name the rule being worked on, and again afterwards with its
        // files and bytes added.
        progress.emit(CleanupExecutionStage::Validating, rule.id);
        auto totals = rule_execution::measure_rule(services.files, scan_plan, index, selections->get(rule.id));
        if (!totals) return shared::fail(CoreErrorCode::OperationFailed, std::move(totals.error()));
        measured[index] = totals->bytes;
        progress.record_validated_rule(totals->files, totals->bytes);
        progress.emit(CleanupExecutionStage::Validating, rule.id);
    }
    if (auto running = guard->ensure_not_cancelled(); !running) return std::unexpected(running.error());

    applications::ProcessNameIndex execution_snapshot;
    if (std::ranges::any_of(to_run, [&](std::size_t index) { return scan_plan.rules[index].requires_app_close; })) {
        // Taken anew after the measurement, which may have lasted long enough for applications to
        // start or close. Unlike the applicability snapshot, a failure is fatal: rules that
        // require a closed application must not run without knowing what is running.
        auto snapshot = services.capture_processes();
        if (!snapshot) return shared::fail(CoreErrorCode::OperationFailed, "failed to verify running applications: " + snapshot.error());
        execution_snapshot = std::move(*snapshot);
    }
    const std::uint64_t validation_elapsed_ms = elapsed_ms(validation_started);

    log::info(service_log_target,
              "cleanup_started operation_id={} ownership_plan_id={} rule_count={} custom_rule_count={} include_standard_rules={} "
              "filesystem_rule_count={} cleaner_rule_count={} measured_rule_count={} validation_elapsed_ms={} rule_ids={} dry_run={}",
              guard->id(), scan_plan.digest, request.rule_ids.size(), custom_rule_count, scope.include_standard_rules,
              to_run.size(), plan.cleaner_ids.size(), measured_rule_count, validation_elapsed_ms, request.rule_ids,
              request.dry_run);

    CleanupExecutionResult result;
    // The id comes from the start time: a run started at 1700000000000 ms is "plan-1700000000000".
    // It is passed into the hash as well, so it has to be set first.
    result.plan_id = fmt::format("plan-{}", started_at_ms);
    result.plan_hash = models::execution_plan_hash(result.plan_id, request.rule_ids, request.project_roots,
                                                   request.source_selections, request.dry_run);
    result.dry_run = request.dry_run;
    if (measured_rule_count != 0) progress.mark_all_validated();

    // A real run is recorded before its first deletion: the rules it is asked to run and the bytes
    // measured for them.
    std::vector<history::CleanupRuleName> rule_names = custom_rule_names(scope.custom_rules, selected);
    // Stays default for a dry run and when the record could not be begun; it is still handed to
    // `recording` and comes back from `finish` for the final save.
    history::OpenRecord open_record;
    std::uint64_t asked_bytes = 0;
    if (!request.dry_run) {
        // Rules that were not measured add 0, so the sum covers only what is known: entries of
        // 500, none and 200 give 700.
        for (const std::size_t index : to_run) asked_bytes = saturating_add(asked_bytes, measured[index].value_or(0));
        history::DeepCleanupOperationDetails asked;
        asked.cleanup = history::CleanupOperationDetails{request.rule_ids, asked_bytes, {}, rule_names};
        // The start time stands in for the finish time as well, because the run has not ended yet;
        // the final record below brings the real one. A failure to begin is logged and the
        // clean-up goes on.
        auto begun = services.history.begin_record(
            history::build_deep_cleanup_record(deep_cleanup_operation_id, started_at_ms, started_at_ms, false, std::move(asked)));
        if (begun)
            open_record = std::move(*begun);
        else
            log::warn(service_log_target, "cleanup_history_begin_failed operation_id={} run_id={} error_digest={}", guard->id(),
                      deep_cleanup_operation_id, log::error_digest(begun.error().diagnostic));
    }

    // Each rule's deletions are on record soon after they happen (a dry run records nothing).
    CleanupRunRecording recording(services.history, std::move(open_record), deep_cleanup_operation_id, started_at_ms,
                                  request.rule_ids, asked_bytes, rule_names);

    // The run's staging journal entries name its record and each the rule it removes for, so that
    // the next start settles a record its process left interrupted from what left the disk.
    std::optional<storage::staging_journal::Naming> naming;
    // Held in an optional so that a dry run names nothing. It lives until `execute` returns and so
    // covers the special cleaners too.
    if (!request.dry_run) naming.emplace(deep_cleanup_operation_id);

    const rule_execution::RootValidator validate_root = root_validator(services.files, services.platform);
    for (const std::size_t index : to_run) {
        const auto& rule = scan_plan.rules[index];
        // Set before the rule runs, so that what it removes is not booked to the previous rule.
        if (naming) naming->set_part(rule.id);
        // Reset before the emit, or the new rule would first be shown with the previous one's
        // counts.
        progress.reset_current_rule();
        progress.emit(CleanupExecutionStage::Cleaning, rule.id);
        CleanupActionResult action;
        // The loop does not break on a cancel: each rule still to come gets its own cancelled
        // result. With five rules and a cancel during the second, rules three to five are reported
        // this way. It is tested before availability, so an unavailable rule is then cancelled and
        // not failed.
        if (guard->is_cancelled()) {
            action = rule_execution::cancelled_result(rule.id, CleanupActionKind::Delete, measured[index].value_or(0));
        } else if (rule.unavailable_reason) {
            action = unavailable_rule_result(rule);
        } else {
            // Holds references and pointers to locals of this function, so it is built for each
            // rule and must not be kept beyond the `execute_rule` call.
            const rule_execution::RuleExecutionContext context{services.files,
                                                               scan_plan,
                                                               execution_snapshot,
                                                               guard->cancellation_token(),
                                                               selections->get(rule.id),
                                                               request.dry_run,
                                                               validate_root,
                                                               scanned_rule(rule)};
            // Throttling applies to the progress sink only; `recording` gets each callback.
            auto report = throttled_execution_progress(progress, rule.id);
            action = rule_execution::execute_rule(
                index, measured[index], context,
                [&](const filesystem::WindowsPath& path, const rule_execution::RuleExecutionTotals& totals) {
                    report(path, totals);
                    recording.rule_progress(rule.id, measured[index], totals);
                });
            // Needs the finished action, since it looks at the final status and may lower it. It
            // also has to come before `finish_rule` and the recording, which would otherwise keep
            // the uncorrected result.
            count_withheld_scanned_roots(action, withheld, scanned_rule(rule));
            if (rule.withholding) action.withheld = rule_execution::withheld_record(*rule.withholding);
        }
        // Progress and recording both read the action, so they come before the move into the
        // result.
        progress.finish_rule(action);
        progress.emit(CleanupExecutionStage::Cleaning, rule.id);
        recording.rule_finished(action);
        result.actions.push_back(std::move(action));
    }

    // The special cleaners' rules are on record as they run, as the rules above are: begun, then
    // with their result; what they removed before a kill is settled from the journal.
    if (!request.dry_run)
        progress.watch_rules({[&](const std::string& rule_id) {
                                  if (naming) naming->set_part(rule_id);
                                  recording.rule_progress(rule_id, std::nullopt, {});
                              },
                              [&](const CleanupActionResult& action) { recording.rule_finished(action); },
                              [&](const std::string& rule_id, const rule_execution::RuleExecutionTotals& so_far) {
                                  recording.rule_progress(rule_id, std::nullopt, so_far);
                              }});
    const storage::ScanPlatform cleaner_platform{services.platform, services.scans};
    // Passes pointers to `inventory`, `selections`, the guard and `cleaner_platform`, which must
    // all outlive the call below. It carries the plan's roots and the dry-run flag too, so the
    // cleaners work under the same plan and mode.
    cleaners::CleanerExecutionContext cleaner_context{plan.cleaner_ids,    rules::scan_plan::io_roots(scan_plan),
                                                      request.project_roots, &inventory,
                                                      &*selections,          &*guard,
                                                      &cleaner_platform,     &services.files,
                                                      scope.volume_scoped,
                                                      request.dry_run,       scope.scanned.get(),
                                                      services.cleaner_ports};
    for (auto& action : cleaners::execute_registered_rules(cleaner_context, progress)) result.actions.push_back(std::move(action));

    // Totals are built from the actions after both groups have run, so file rules and cleaners
    // count alike. Additions stop at the largest value instead of wrapping to a small one, and a
    // single estimated action makes the released total an estimate.
    for (const auto& action : result.actions) {
        result.expected_bytes = saturating_add(result.expected_bytes, action.bytes_expected);
        result.released_bytes = saturating_add(result.released_bytes, action.released_bytes);
        result.released_bytes_is_estimate = result.released_bytes_is_estimate || action.released_bytes_is_estimate;
        result.affected_item_count = saturating_add(result.affected_item_count, action.affected_item_count);
        result.failed_item_count = saturating_add(result.failed_item_count, action.failed_item_count);
    }
    progress.emit(CleanupExecutionStage::Finalizing, std::nullopt);

    // Recording must end before the record is completed: it hands back the open record that
    // `complete_record` then takes over.
    open_record = recording.finish();
    const std::uint64_t finished_at_ms = filesystem::metadata::now_unix_ms();
    history::DeepCleanupOperationDetails details;
    // The actions are copied because the caller still gets them in `result`; the names are moved,
    // this being their last use.
    details.cleanup =
        history::CleanupOperationDetails{request.rule_ids, result.expected_bytes, result.actions, std::move(rule_names)};
    // Uses the same operation id and start time as the record begun earlier, now with the real
    // finish time, the actions and the dry-run flag. A dry run gets here as well, with a default
    // `open_record`.
    result.record = history::build_deep_cleanup_record(deep_cleanup_operation_id, started_at_ms, finished_at_ms,
                                                       request.dry_run, std::move(details));
    auto saved = services.history.complete_record(result.record, std::move(open_record));
    // A failed save does not turn the run into an error: files may already be gone, and the caller
    // needs the actions to know which.
    result.history_saved = saved.has_value();
    history::note_missing_record(saved, result.history_missing, result.history_missing_cause);
    if (!saved) {
        log::warn(service_log_target, "cleanup_history_save_failed operation_id={} run_id={} error_digest={}", guard->id(),
                  deep_cleanup_operation_id, log::error_digest(saved.error().diagnostic));
    }
    log::info(service_log_target,
              "cleanup_finished operation_id={} status={} expected_bytes={} released_bytes={} affected_item_count={} "
              "failed_item_count={} history_saved={} elapsed_ms={}",
              guard->id(), outcome_log_text(result.record.outcome), result.expected_bytes, result.released_bytes,
              result.affected_item_count, result.failed_item_count, result.history_saved, elapsed_ms(started));
    // Reached also by a run cancelled while cleaning, since that ends with ordinary results. Early
    // returns skip it and leave the guard without the completed mark.
    guard->mark_completed();
    return result;
}

}  // namespace quillfern::core::cleanup
