/*
 * Runs a whole clean-up scan, from the operation guard to the finished result. The rules are
 * withheld where a root is refused, checked for applicability and compiled into a plan, which the
 * scheduler then measures. The process snapshot and the cleaner previews are started before the
 * measurement, and the previews are collected after it. Repositories found by the measurement can
 * withhold more roots, in which case the plan is compiled and measured a second time.
 * Applicability, totals, sources and times are tied to the plan's rules by position alone, so they
 * must come from the same pass.
 */
#include "core/cleanup/scan/driver.hpp"

#include "core/applications/capture.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/custom_session.hpp"
#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/rules/applicability.hpp"
#include "core/cleanup/scan/candidate_sources.hpp"
#include "core/cleanup/scan/previews.hpp"
#include "core/cleanup/scan/scheduler.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/concurrency.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/saturating.hpp"
#include "core/filesystem/filesystem_port.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace quillfern::core::cleanup::scan {

namespace {

using filesystem::WindowsPath;
using shared::CoreErrorCode;
using shared::saturating_add;
using shared::progress::OperationStage;
using shared::progress::ScanProgressReporter;
using Clock = std::chrono::steady_clock;
namespace path_identity = filesystem::path_identity;

// The order of the checks decides. Skipped entries matter only when no bytes were found: 0 bytes
// with 2 skipped is Limited, 10 bytes with 2 skipped is Found, or RequiresClose when a blocking
// process runs. A rule that does not apply is NotApplicable whatever was counted.
CleanupCandidateStatus rule_status(bool applicable, std::uint64_t bytes, bool blocked, std::uint64_t skipped) {
    if (!applicable) return CleanupCandidateStatus::NotApplicable;
    if (bytes > 0) return blocked ? CleanupCandidateStatus::RequiresClose : CleanupCandidateStatus::Found;
    return skipped > 0 ? CleanupCandidateStatus::Limited : CleanupCandidateStatus::Clean;
}

// Takes the sources by value because their entries are moved into the listed form. Without a
// snapshot running_processes stays empty, so the status cannot be RequiresClose.
CleanupCandidate rule_candidate(const rules::CleanupRule& rule, bool applicable, const RuleTotals& totals,
                                std::uint64_t elapsed_ms, SourceTotalsMap sources,
                                const std::optional<applications::ProcessNameIndex>& snapshot) {
    CleanupCandidate candidate;
    candidate.rule_id = rule.id;
    candidate.category = rule.category;
    candidate.group = group_of(rule.category);
    candidate.risk = risk_of(rule.risk);
    candidate.default_selected = rule.default_selected;
    candidate.recommended_selected = rule.recommended_selected;
    candidate.requires_app_close = rule.requires_app_close;
    candidate.bytes = totals.bytes;
    candidate.file_count = totals.files;
    candidate.scan_elapsed_ms = elapsed_ms;
    candidate.available = applicable;
    // Running programs do not change this: a RequiresClose candidate is still selectable. A rule
    // that found only empty files is not, as it has no bytes.
    candidate.selectable = totals.bytes > 0 && applicable;
    if (rule.requires_app_close && snapshot)
        candidate.running_processes = applications::catalog::collect_matching_names(*snapshot, rule.required_stopped_processes);
    candidate.status = rule_status(applicable, totals.bytes, !candidate.running_processes.empty(), totals.skipped);
    // The cut to 256 sources affects the list only. The bytes and file count above come from the
    // rule's own totals and still cover the sources left out.
    auto listed = collect_candidate_sources(CleanupSourceMap(std::make_move_iterator(sources.begin()),
                                                             std::make_move_iterator(sources.end())));
    candidate.sources = std::move(listed.sources);
    candidate.source_count = listed.source_count;
    candidate.sources_truncated = listed.truncated;
    if (rule.withholding) candidate.withheld = rule_execution::withheld_record(*rule.withholding);
    return candidate;
}

// "browser:3,system:2": selectable candidates per group, by group name.
std::string result_group_counts(const std::vector<CleanupCandidate>& candidates) {
    // The ordered map sorts the groups by name, so the text does not depend on the order of the
    // candidates. Its keys are views, so the text behind a wire name has to outlive the map.
    std::map<std::string_view, std::uint64_t> counts;
    for (const auto& candidate : candidates)
        if (candidate.selectable) ++counts[shared::wire_name(candidate.group)];
    std::string text;
    for (const auto& [group, count] : counts) {
        if (!text.empty()) text.push_back(',');
        text += fmt::format("{}:{}", group, count);
    }
    return text;
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// What the scan saw of each rule's sources, kept for the execution of this scan: the identity of
// every root of a rule it measured and of every folder source, and which sources were files; the
// cleaners' sources with the identities they took.
scanned_sources::ScanSources record_sources(filesystem::FileSystem& files, const rules::scan_plan::ScanPlan& plan,
                                            const std::vector<SourceTotalsMap>& sources,
                                            const std::vector<CleanupCandidate>& cleaner_candidates) {
    scanned_sources::ScanSources record;
    for (std::size_t i = 0; i < plan.rules.size(); ++i) {
        // Indexing creates the entry, so a rule with no roots and no sources still appears in the
        // record.
        auto& rule = record.rules[plan.rules[i].id];
        // The binary search needs completed_without_io in ascending order. Rules listed there were
        // not measured, so no root identity is taken for them.
        if (!std::ranges::binary_search(plan.completed_without_io, i))
            for (const auto& root : plan.rules[i].roots) rule.add_root(root, identity_of(files, root));
        for (const auto& [path, totals] : sources[i]) {
            const WindowsPath source(path);
            if (totals.folder)
                rule.add_folder(source, identity_of(files, source));
            else
                rule.add_file(source);
        }
    }
    for (const auto& candidate : cleaner_candidates) {
        auto& rule = record.rules[candidate.rule_id];
        // Cleaner sources keep the identity their preview took; it is not read again here.
        for (const auto& source : candidate.sources) rule.add_folder(WindowsPath(source.path), source.identity);
    }
    return record;
}

// A catalogue root that passed its checks, to be judged for the repositories in it once the
// measurement has listed it.
struct UnjudgedRoot {
    // Held by value, because the registry these entries are taken from is moved into the plan
    // before they are looked up.
    std::string rule_id;
    WindowsPath root;       // as the rule names it
    WindowsPath canonical;
};

// The judgement of each unjudged root, in their order: the repositories in a root the plan measured
// are those its task's listings showed; a root it did not measure is searched here.
std::vector<std::optional<RootWithholding>> judge_roots(filesystem::FileSystem& files, const RepositoryPort& repositories,
                                                        const rules::scan_plan::ScanPlan& plan, const SchedulerOutcome& outcome,
                                                        const std::vector<UnjudgedRoot>& unjudged) {
    // Filled with one entry for each unjudged root, in the same order, because the caller pairs
    // judged[i] with unjudged[i]. An empty entry means that the root is not withheld.
    std::vector<std::optional<RootWithholding>> judged;
    judged.reserve(unjudged.size());
    for (const auto& each : unjudged) {
        const rule_execution::RepositoryListing* listing = nullptr;
        // Looks for the first task that has a listing and an activation for the same rule and
        // root. The rule has to match as well as the path, since different rules can name the same
        // root. The pointer leads into outcome, which stays unchanged while it is used.
        for (std::size_t t = 0; t < plan.root_tasks.size() && !listing; ++t) {
            if (!outcome.repositories[t]) continue;
            for (const auto& activation : plan.root_tasks[t].activations)
                if (plan.rules[activation.rule_index].id == each.rule_id && path_identity::paths_equal(activation.root, each.root))
                    listing = &*outcome.repositories[t];
        }
        if (listing)
            judged.push_back(rule_execution::judge_repositories(repositories, each.canonical,
                                                                listing->repositories_in(files, each.root, each.canonical)));
        else
            judged.push_back(rule_execution::repository_withholding(files, repositories, each.canonical));
    }
    return judged;
}

// One flag per rule, in the order of the rules. Only Unsatisfied turns a rule off; every other
// outcome keeps it in the scan. The flags are later read as applicable[i] beside plan->rules[i],
// so compiling the plan has to keep the rule order.
std::vector<bool> applicability(const ScanServices& services, const applications::ApplicationInventory& inventory,
                                const std::vector<rules::CleanupRule>& rules, const applications::ProcessNameIndex* snapshot) {
    std::vector<bool> applicable;
    applicable.reserve(rules.size());
    for (const auto& rule : rules)
        applicable.push_back(rules::evaluate_applicability(services.files, inventory, rule, snapshot) != rules::ApplicabilityOutcome::Unsatisfied);
    return applicable;
}

}  // namespace

// Zero stands for an unknown processor count and is treated as 2, so the budget does not fall to
// no workers on that account. The cap applies to both cases.
std::size_t worker_budget(std::size_t available_parallelism) {
    const std::size_t available = available_parallelism != 0 ? available_parallelism : 2;
    return std::min(available, max_scan_workers);
}

shared::Result<CleanupScanResult> scan_candidates(const ScanServices& services, const ScanRequest& request,
                                                  shared::progress::ProgressSink sink) {
    // A scan the coordinator does not admit ends here with the coordinator's own error, before any
    // work starts.
    auto begun = services.coordinator.begin(shared::operation::OperationKind::CleanupScan);
    if (!begun) return std::unexpected(std::move(begun.error()));
    shared::operation::OperationGuard guard = std::move(*begun);
    const filesystem::OperationScope file_operation(services.files);  // folders validated once for the whole scan
    const auto started = Clock::now();
    const std::stop_token cancelled = guard.cancellation_token();
    const bool standard = request.include_standard_rules;

    ProcessSnapshotSlot snapshot_slot;
    // Collected at one of two points: before the applicability check when a rule needs the running
    // processes for it, otherwise after the measurement.
    if (standard) snapshot_slot = start_process_snapshot(services.applications);

    // The result reports this volume, so failing to read it ends the scan. Failing to list the
    // other volumes further down is only logged.
    auto system_volume = services.filesystem.system_volume();
    if (!system_volume) return shared::fail(CoreErrorCode::OperationFailed, system_volume.error().message);

    auto registry = rules::registry_for_request(services.files, services.environment, services.filesystem, request.custom_rules, standard);
    if (!registry)
        return std::unexpected(std::move(registry.error()));
    // Nothing is offered that the execution would refuse: its root checks leave roots out here too.
    // The repositories in a catalogue root are found in the listings the measurement reads, so each
    // root is listed once; the roots are judged after it. When one is withheld, the rules are
    // withheld again as the execution withholds them and measured afresh.
    const RepositoryPort* repositories = services.cleaner_ports.repositories;
    std::vector<rules::CleanupRule> unwithheld;
    std::vector<UnjudgedRoot> unjudged;
    // A copy from before anything is withheld. The pass below changes the registry in place and
    // compiling moves it away, so a second pass needs the rules as they were.
    if (repositories) unwithheld = *registry;
    // The other root checks take effect now. The repository judge only notes each root it is asked
    // about and answers that nothing is withheld, which leaves the real judgement for after the
    // measurement. With no repository port an empty judge is passed, and unjudged stays empty.
    rule_execution::withhold_refused_roots(
        services.files, services.filesystem, *registry,
        repositories ? rule_execution::RepositoryJudge([&](const rules::CleanupRule& rule, const WindowsPath& root, const WindowsPath& canonical) {
            unjudged.push_back({rule.id, root, canonical});
            return std::optional<RootWithholding>();
        })
                     : rule_execution::RepositoryJudge());
    const auto applicability_started = Clock::now();

    const auto inventory = standard ? applications::catalog::capture_inventory_uncancellable(services.applications) : applications::ApplicationInventory::empty();

    std::optional<applications::ProcessNameIndex> snapshot;
    // Waits for the snapshot only if some rule's applicability depends on it. Otherwise the check
    // below receives a null pointer, and the snapshot is collected later.
    if (std::ranges::any_of(*registry, rules::applicability_needs_process_snapshot)) snapshot = collect_process_snapshot(snapshot_slot);

    std::vector<bool> applicable = applicability(services, inventory, *registry, snapshot ? &*snapshot : nullptr);

    std::vector<filesystem::LocalVolume> volumes;
    // On failure the list stays empty and the scan goes on: the plan is compiled without mount
    // points and the scheduler is configured without volume details.
    if (auto listed = services.filesystem.list_local_volumes()) {
        volumes = std::move(*listed);
    } else {
        log::warn(log_target, "scan_plan_volume_inventory_failed error_digest={}", log::error_digest(listed.error().message));
    }
    std::vector<WindowsPath> mount_points;
    for (const auto& volume : volumes) mount_points.emplace_back(volume.mount_point);

    // The rules move into the plan here. From now on they are read from plan->rules, and the
    // registry holds nothing usable until it is assigned again.
    auto plan = rules::scan_plan::compile(std::move(*registry), applicable, mount_points);
    if (!plan) return shared::fail(CoreErrorCode::OperationFailed, std::move(plan.error()));
    const std::uint64_t applicability_elapsed_ms = shared::elapsed_ms(applicability_started);

    // One step per rule and one per registered cleaner: 40 rules and 6 cleaners give 46. A scan of
    // custom rules alone counts no cleaners.
    const std::uint64_t total_steps =
        saturating_add(plan->rules.size(), standard ? cleaners::registered_rule_count() : 0);
    // Shared, because the cleaner preview holds the reporter too and reports through it while this
    // function measures.
    auto reporter = std::make_shared<ScanProgressReporter>(std::move(sink), guard.id(), total_steps);

    // Started before the measurement, so both run side by side. It gets the I/O roots of this
    // first plan and the same cancellation token as the scheduler.
    CleanerPreview preview = standard ? spawn_cleaner_preview(CleanerPreviewInput{
                                            &services.filesystem, &services.scans, &services.files, inventory, rules::scan_plan::io_roots(*plan), request.selected_volumes,
                                            request.volumes_selected, cancelled, reporter, services.cleaner_ports})
                                      : no_cleaner_preview();

    // A parallelism set by the caller takes precedence; 0 means that the machine's processor count
    // is used.
    const std::size_t budget = worker_budget(services.available_parallelism != 0 ? services.available_parallelism
                                                                                   : shared::concurrency::available_processors());
    const auto configuration = configure_scheduler(*plan, volumes, budget);
    log::info(log_target, "cleanup_scan_scheduler_configured worker_count={} available_worker_count={} device_classes={}",
              configuration.worker_count, budget, configuration.device_classes);

    const auto filesystem_started = Clock::now();
    // What the execution will keep by identity, whatever name reaches it, the scan neither offers
    // nor counts.
    const storage::DeletionGuard keeper = rule_execution::cleanup_guard(services.files, services.filesystem);
    RuleNameTallies names;
    // The last field is set only when roots wait for a judgement, which relies on the listings of
    // this walk. The guard and the tallies are passed by address and have to outlive the run.
    const MeasurementServices measurement{services.scans, services.files, &keeper, &names, !unjudged.empty()};
    auto outcome = run_scheduler(measurement, *plan, *reporter, cancelled, configuration.worker_count);
    // Judging needs a finished measurement and is skipped after a cancel. A non-empty unjudged
    // also means that repositories is not null, since only the judge made for a present port fills
    // it.
    if (outcome && !unjudged.empty() && !cancelled.stop_requested()) {
        const auto judged = judge_roots(services.files, *repositories, *plan, *outcome, unjudged);
        // If no root is withheld, the first measurement stands and nothing is walked twice.
        if (std::ranges::any_of(judged, [](const auto& withholding) { return withholding.has_value(); })) {
            *registry = std::move(unwithheld);
            // Starts again from the rules as they were, so the other root checks run anew and this
            // time the repository judgements count.
            rule_execution::withhold_refused_roots(
                services.files, services.filesystem, *registry,
                [&](const rules::CleanupRule& rule, const WindowsPath& root, const WindowsPath& canonical) {
                    // Finds the judgement made for this rule and root. The canonical path has to
                    // match too, so a root that now leads elsewhere does not get the old answer.
                    for (std::size_t i = 0; i < unjudged.size(); ++i)
                        if (unjudged[i].rule_id == rule.id && unjudged[i].root.text() == root.text() &&
                            path_identity::paths_equal(unjudged[i].canonical, canonical))
                            return judged[i];
                    // Reached for a root the first pass did not note, or whose canonical path has
                    // changed since; it is searched directly.
                    return rule_execution::repository_withholding(services.files, *repositories, canonical);
                });
            // Withheld roots can change what applies, so the flags are worked out again. They are
            // replaced together with the plan and the outcome, because all three are read by the
            // same index below.
            applicable = applicability(services, inventory, *registry, snapshot ? &*snapshot : nullptr);
            plan = rules::scan_plan::compile(std::move(*registry), applicable, mount_points);
            if (!plan) return shared::fail(CoreErrorCode::OperationFailed, std::move(plan.error()));
            // Measured again without the withheld roots: what another root of a rule offers, and
            // which rule owns what, may depend on them. Its progress was shown by the first walk.
            ScanProgressReporter quiet([](const shared::progress::OperationProgress&) {}, guard.id(), plan->rules.size());
            // Separate tallies, so that names counted in the first walk are not counted again in
            // this one.
            RuleNameTallies fresh;
            const MeasurementServices again{services.scans, services.files, &keeper, &fresh};
            // The worker count is derived again from the new plan, within the same budget. This
            // outcome replaces the first one entirely.
            outcome = run_scheduler(again, *plan, quiet, cancelled, configure_scheduler(*plan, volumes, budget).worker_count);
        }
    }
    if (!outcome) {
        // A cancel during measurement ends the scan as cancelled, not as a failure to retry.
        if (auto live = guard.ensure_not_cancelled(); !live) return std::unexpected(std::move(live.error()));
        return shared::fail(CoreErrorCode::OperationFailed, std::move(outcome.error()));
    }
    // Covers the judging and the second walk as well, when there was one.
    const std::uint64_t filesystem_elapsed_ms = shared::elapsed_ms(filesystem_started);

    // These rules had nothing to measure, so their progress steps are completed here with 0 bytes.
    // A rule without roots is shown as "/".
    for (auto index : plan->completed_without_io) {
        // A bad index means a broken plan, so it throws instead of reading past the end of the
        // rules.
        if (index >= plan->rules.size()) throw std::logic_error("scan plan lists a rule it does not hold");
        const auto& rule = plan->rules[index];
        reporter->complete_step(OperationStage::Analyzing,
                                rule.roots.empty() ? std::string("/") : path_identity::display_path(rule.roots.front()), 0);
    }
    log::info(log_target, "cleanup_scan_plan_compiled plan_id={} root_task_count={} rule_count={} completed_without_io={}",
              plan->digest, plan->root_tasks.size(), plan->rules.size(), plan->completed_without_io.size());
    if (auto live = guard.ensure_not_cancelled(); !live) return std::unexpected(std::move(live.error()));

    const auto snapshot_wait_started = Clock::now();
    // Collected now if applicability did not need it, since the candidates use it to name the
    // programs that have to be closed.
    if (!snapshot) snapshot = collect_process_snapshot(snapshot_slot);
    const std::uint64_t snapshot_wait_ms = shared::elapsed_ms(snapshot_wait_started);

    auto cleaners = collect_cleaner_preview(preview);
    const std::string system_root = path_identity::display_path(services.filesystem.system_drive_root());
    // Completes the steps that total_steps set aside for the cleaners, one for each candidate
    // returned.
    for (const auto& candidate : cleaners.candidates) reporter->complete_step(OperationStage::Analyzing, system_root, candidate.bytes);
    // Checked again because a cancel may have come during the waits above, and previews cut short
    // must not go into a result.
    if (auto live = guard.ensure_not_cancelled(); !live) return std::unexpected(std::move(live.error()));

    // RequiresClose falls into none of the three counts, so they need not add up to cleaner_count.
    // The time is summed for every candidate.
    std::uint64_t cleaner_ready = 0, cleaner_limited = 0, cleaner_not_applicable = 0, cleaner_scan_ms = 0;
    for (const auto& candidate : cleaners.candidates) {
        if (candidate.status == CleanupCandidateStatus::Found || candidate.status == CleanupCandidateStatus::Clean) ++cleaner_ready;
        if (candidate.status == CleanupCandidateStatus::Limited) ++cleaner_limited;
        if (candidate.status == CleanupCandidateStatus::NotApplicable) ++cleaner_not_applicable;
        cleaner_scan_ms = saturating_add(cleaner_scan_ms, candidate.scan_elapsed_ms);
    }

    // Has to come before the result is built: the loop below moves each rule's sources out of
    // outcome, and the cleaner candidates are moved after it. Without a store for the records, no
    // identities are read.
    auto scanned = services.source_records ? record_sources(services.files, *plan, outcome->sources, cleaners.candidates)
                                           : scanned_sources::ScanSources{};

    CleanupScanResult result;
    result.disk = filesystem::volume_info(*system_volume);
    std::uint64_t skipped = 0;
    result.rules.reserve(plan->rules.size() + cleaners.candidates.size());
    for (std::size_t i = 0; i < plan->rules.size(); ++i) {
        skipped = saturating_add(skipped, outcome->totals[i].skipped);
        // Index i picks the rule, its flag, its totals, its time and its sources, which is why
        // they all have to stem from the last plan measured.
        result.rules.push_back(rule_candidate(plan->rules[i], applicable[i], outcome->totals[i], outcome->elapsed_ms[i],
                                              std::move(outcome->sources[i]), snapshot));
    }
    const std::size_t cleaner_count = cleaners.candidates.size();
    // The cleaners follow the plan's rules in the result.
    std::ranges::move(cleaners.candidates, std::back_inserter(result.rules));

    result.application_icons =
        resolve_application_icons(result.rules, inventory, snapshot ? &*snapshot : nullptr, application_identifiers_by_rule(plan->rules));
    // Skipped entries plus limited cleaners: 3 skipped and 2 limited give 5.
    result.warning_count = saturating_add(skipped, cleaner_limited);
    derive_totals(result);
    result.applicability_elapsed_ms = applicability_elapsed_ms;
    result.inventory_application_count = inventory.application_count();
    result.inventory_process_count = snapshot ? snapshot->process_count : 0;

    std::uint64_t found = 0, clean = 0, truncated = 0;
    // Runs over the complete list, so these counts include the cleaners as well as the plan's
    // rules.
    for (const auto& candidate : result.rules) {
        if (candidate.selectable) ++found;
        if (candidate.status == CleanupCandidateStatus::Clean) ++clean;
        if (candidate.sources_truncated) ++truncated;
    }
    result.elapsed_ms = shared::elapsed_ms(started);
    log::info(log_target,
              "cleanup_scan_finished operation_id={} rule_count={} custom_rule_count={} include_standard_rules={} "
              "applicable_rule_count={} filtered_rule_count={} found_count={} clean_count={} truncated_source_rule_count={} "
              "result_group_counts={} reclaimable_bytes={} skipped_count={} applicability_elapsed_ms={} "
              "filesystem_scan_elapsed_ms={} cleaner_count={} cleaner_ready_count={} cleaner_limited_count={} "
              "cleaner_not_applicable_count={} cleaner_scan_elapsed_ms={} cleaner_wall_elapsed_ms={} cleaner_wait_ms={} "
              "process_snapshot_wait_ms={} inventory_application_count={} inventory_process_count={} application_icon_count={} "
              "elapsed_ms={}",
              guard.id(), result.rules.size(), request.custom_rules.size(), bool_text(standard), result.applicable_rule_count,
              result.filtered_rule_count, found, clean, truncated, result_group_counts(result.rules), result.reclaimable_bytes,
              result.warning_count, applicability_elapsed_ms, filesystem_elapsed_ms, cleaner_count, cleaner_ready,
              cleaner_limited, cleaner_not_applicable, cleaner_scan_ms, cleaners.wall_ms, cleaners.wait_ms, snapshot_wait_ms,
              result.inventory_application_count, result.inventory_process_count, result.application_icons.size(),
              result.elapsed_ms);
    reporter->emit_now(OperationStage::Analyzing, system_root);

    if (!request.custom_rules.empty()) {
        // The result carries the id under which the custom rules were published. If publishing
        // fails, the scan fails too, even though everything has been measured.
        auto scan_id = custom_session::publish(request.custom_rules, standard);
        if (!scan_id) return shared::fail(CoreErrorCode::OperationFailed, std::move(scan_id.error()));
        result.custom_scan_id = *scan_id;
    }
    // A custom scan id decides the scope first, then a volume selection, then the standard scope.
    // Custom rules scanned together with selected volumes are therefore stored under the custom
    // key. A scan with neither custom rules nor standard rules stores nothing.
    if (services.source_records && (result.custom_scan_id || standard)) {
        const std::string scope = result.custom_scan_id  ? scanned_sources::custom_scope_key(*result.custom_scan_id)
                                  : request.volumes_selected ? scanned_sources::volumes_scope_key(request.selected_volumes)
                                                             : scanned_sources::standard_scope_key();
        services.source_records->publish(scope, std::move(scanned));
    }

    // Marked only after both publishing steps, so each earlier return leaves the operation without
    // the completed mark.
    guard.mark_completed();
    result.scanned_at_ms = filesystem::metadata::now_unix_ms();
    return result;
}

}  // namespace quillfern::core::cleanup::scan
