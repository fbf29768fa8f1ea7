/*
 * Joins two families of cleaners, a fixed table of special rules and one rule per project-artifact
 * catalogue entry, behind one list of descriptors, one preview and one execution entry. A preview
 * scans the projects first because the roots it finds feed the fixed cleaners' preview, then
 * returns the fixed candidates ahead of the project ones. Execution splits the requested ids the
 * same way, runs the fixed rules singly and the project rules as a batch after a fresh rescan,
 * then sorts the results back into request order. Failure and cancellation are turned into result
 * records, so a requested rule is still reported. The last part turns Windows disk clean-up
 * estimates into candidates.
 */
#include "core/cleanup/cleaners/registry.hpp"

#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "core/cleanup/cleaners/dropbox_cache.hpp"
#include "core/cleanup/cleaners/fixed_cleaners.hpp"
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_cleanup.hpp"
#include "core/cleanup/cleaners/rust_toolchains.hpp"
#include "core/cleanup/cleaners/windows_system_items.hpp"
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/log.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace quillfern::core::cleanup::cleaners {

namespace {

// Used for the broken-registry error below; the project-artifact failures are logged under their
// own target instead.
constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners";

// The registered cleaner rules: the fixed special rules, then one rule per project-artifact
// catalogue rule, all with the same fixed attributes. Reading it loads the catalogue; a catalogue
// that fails to load adds no rule.
const std::vector<RegisteredCleanerRule>& registry() {
    // Built on the first call and kept for the life of the process; the language makes this
    // initialisation safe when several threads arrive at once. The outcome of the catalogue load
    // is frozen with it: later calls do not rebuild the list.
    static const std::vector<RegisteredCleanerRule> rules = [] {
        std::vector<RegisteredCleanerRule> built;
        // The descriptor is filled by position, so the order must follow the struct's fields. The
        // literal false is default_selected; swapping it with one of the neighbouring bools would
        // still compile.
        for (const auto& fixed : fixed_cleaner_rules)
            built.push_back(RegisteredCleanerRule{std::string(fixed.id), fixed.category, CleanupRisk::Recoverable, false,
                                                  fixed.recommended_selected, fixed.requires_app_close, fixed.action_kind});
        if (auto catalog = project_artifacts::load_catalog()) {
            for (const auto& rule : **catalog) {
                RegisteredCleanerRule descriptor;
                // Only three fields are set. The rest keep the struct's defaults: not selected,
                // not recommended, no application to close, and Delete as the action kind.
                descriptor.id = rule.id;
                descriptor.category = RuleCategory::Project;
                descriptor.risk = CleanupRisk::Recoverable;
                built.push_back(std::move(descriptor));
            }
        }
        return built;
    }();
    return rules;
}

// Asks the catalogue directly rather than searching registry(), so this answer does not depend on
// the cached descriptor list.
bool is_project_artifact_rule(std::string_view rule_id) { return project_artifacts::is_catalog_rule(rule_id); }

// The common failure record for a rule that could not be served. It counts one failed item, so the
// failure shows in the figures as well as in the status. Delete is the project rules' action kind;
// registry_invariant_result replaces it.
history::CleanupActionResult unavailable_result(const std::string& rule_id) {
    history::CleanupActionResult result;
    result.rule_id = rule_id;
    result.action_kind = history::CleanupActionKind::Delete;
    result.status = history::CleanupActionStatus::Failed;
    result.reason_code = history::CleanupReasonCode::CleanerUnavailable;
    result.failed_item_count = 1;
    return result;
}

}  // namespace

std::size_t registered_rule_count() { return registry().size(); }

// Returns a copy, so a caller may reorder or edit the list without touching the shared one.
std::vector<RegisteredCleanerRule> registered_rules() { return registry(); }

bool is_registered_cleaner_rule(std::string_view rule_id) {
    return find_fixed_rule(rule_id) != nullptr || is_project_artifact_rule(rule_id);
}

// Nothing is filtered out, despite the name: two passes over the input give a stable partition.
// With p1 and p2 as project rules, [p1, f1, p2, f2] becomes [f1, f2, p1, p2]. Repeated ids are
// kept.
std::vector<std::string> project_artifact_rule_ids(std::span<const std::string> ids) {
    std::vector<std::string> ordered;
    ordered.reserve(ids.size());
    for (const auto& id : ids)
        if (!is_project_artifact_rule(id)) ordered.push_back(id);
    for (const auto& id : ids)
        if (is_project_artifact_rule(id)) ordered.push_back(id);
    return ordered;
}

std::vector<CleanupCandidate> preview_groups(filesystem::FileSystem& files, const storage::ScanPlatform& platform, const applications::ApplicationInventory& inventory,
                                             std::span<const filesystem::WindowsPath>, std::span<const std::string> selected_volume_mount_points,
                                             bool volumes_selected, const PreviewCancelled& cancelled, const PreviewReport& report,
                                             const PreviewRecord& record, const CleanerPorts& ports) {
    // The project artefacts are scanned first and listed last.
    const auto started = std::chrono::steady_clock::now();
    // Stays empty unless volumes were selected; volumes_selected is passed on as well, so the
    // project preview can tell the two cases apart.
    std::vector<std::string> roots;
    if (volumes_selected) roots.assign(selected_volume_mount_points.begin(), selected_volume_mount_points.end());
    const project_artifacts::ProjectScanEnvironment environment{files, platform, {}, ports.repositories};
    std::vector<filesystem::WindowsPath> found_projects;
    // Must run before the fixed preview: it fills found_projects, which the pinning roots below
    // are built from.
    auto project = project_artifacts::preview(environment, roots, volumes_selected, project_artifacts::ProjectScanCallbacks{cancelled, report, record},
                                              &found_projects);
    log_group_finished("projectArtifacts", started);
    // The toolchains the projects of the scan's scope pin are theirs, whether or not the index
    // remembers those projects yet.
    std::vector<std::string> pinning_roots = roots;
    for (const auto& project_root : found_projects) pinning_roots.push_back(project_root.text());
    // The fixed candidates form the start of the returned list and the project candidates are
    // moved in behind them, which restores the listing order although the scans ran the other way
    // round.
    auto candidates = preview_fixed_groups(inventory, ports, cancelled, report, record, FixedPreviewReach{&files, &platform.files, pinning_roots});
    candidates.reserve(candidates.size() + project.size());
    for (auto& candidate : project) candidates.push_back(std::move(candidate));
    return candidates;
}

std::vector<CleanupCandidate> unmeasured_cleaner_candidates() {
    // Nothing was previewed: no AI model rule may execute on an earlier scan's findings.
    for (const auto& provider : ai_model_storage::providers()) ai_model_storage::store_preview(provider.rule_id, std::nullopt);
    // These stored previews are cleared for the same reason as the model ones above: a later
    // execution must not act on findings this scan did not make.
    dropbox_cache::store_preview_snapshot(std::nullopt);
    rust_toolchains::store_preview(std::nullopt);
    std::vector<CleanupCandidate> candidates;
    // Walks the full registry, so the list has one entry per registered rule. Available but not
    // selectable, with status Limited, shows the rule without letting it be chosen.
    for (const auto& rule : registry()) {
        CleanupCandidate candidate;
        candidate.rule_id = rule.id;
        candidate.category = rule.category;
        candidate.group = group_of(rule.category);
        candidate.risk = rule.risk;
        candidate.default_selected = rule.default_selected;
        candidate.recommended_selected = rule.recommended_selected;
        candidate.available = true;
        candidate.selectable = false;
        candidate.status = CleanupCandidateStatus::Limited;
        candidate.requires_app_close = rule.requires_app_close;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

namespace {

// The requested project-artifact rules: load the catalogue, rescan the projects, then run each rule
// on its rescan result.
std::vector<history::CleanupActionResult> execute_project_rules(const CleanerExecutionContext& context, const std::vector<std::string>& ids,
                                                                CleanupExecutionProgress& progress) {
    // A failed load or rescan does not drop the batch: the whole id list goes to
    // execute_rule_sequence with the matching reason code, CleanerUnavailable for the catalogue
    // and PreflightFailed for the rescan.
    auto catalog = project_artifacts::load_catalog();
    if (!catalog) {
        log::error(project_artifacts::log_target, "project_artifact_execute_failed reason=catalogLoad error_digest={}", log::error_digest(catalog.error()));
        return execute_rule_sequence(ids, progress, history::CleanupReasonCode::CleanerUnavailable);
    }
    // From here on the context's operation, files, platform and source_selections pointers are
    // dereferenced without a check, so the caller must have set all four.
    const auto& operation = *context.operation;
    const project_artifacts::ProjectScanEnvironment environment{*context.files, *context.platform, {}, context.ports.repositories};
    // Deletion works from this new look at the disk, not from the preview's results. The lambda
    // holds the operation by reference and lets the rescan notice a cancellation while it runs.
    auto rescan = project_artifacts::rescan_for_execution(environment, context.project_roots, context.volume_scoped, **catalog,
                                                          [&operation] { return operation.is_cancelled(); });
    if (!rescan) {
        log::warn(project_artifacts::log_target, "project_artifact_execute_failed reason=preflight error_digest={}", log::error_digest(rescan.error()));
        return execute_rule_sequence(ids, progress, history::CleanupReasonCode::PreflightFailed);
    }
    // The map stores pointers into rescan->rule_results, so rescan must stay alive and its results
    // unmoved until the call below returns. If a rule id occurred twice, emplace would keep the
    // first scan.
    ProjectRuleScans scans;
    for (const auto& rule_scan : rescan->rule_results) scans.emplace(rule_scan.rule.id, &rule_scan);
    return execute_project_artifact_rules(ids, progress, scans, *context.source_selections, context.dry_run, operation, *context.files,
                                          context.platform->scans, context.scanned);
}

}  // namespace

std::vector<history::CleanupActionResult> execute_project_artifact_rules(
    const std::vector<std::string>& rule_ids, CleanupExecutionProgress& progress, const ProjectRuleScans& scans_by_rule_id,
    const RuleIndex& index, bool dry_run, const shared::operation::OperationGuard& operation, filesystem::FileSystem& files,
    const core::storage::StorageScanPort& platform, const scanned_sources::ScanSources* scanned) {
    std::vector<history::CleanupActionResult> results;
    results.reserve(rule_ids.size());
    for (const auto& id : rule_ids) {
        // Each id goes through begin, finish and emit whether or not it has a scan, so progress
        // advances by one rule per requested id.
        progress.begin_rule(id);
        history::CleanupActionResult result;
        if (auto found = scans_by_rule_id.find(id); found != scans_by_rule_id.end()) {
            // Stays empty when the index holds nothing for the id, and execute_rule then receives
            // a null pointer instead of an empty selection. The flag is true for Include mode,
            // telling whether the keys name what to take; any other mode gives false.
            std::optional<project_artifacts::ProjectRuleSelection> selection;
            if (const auto* resolved = index.get(id))
                selection = project_artifacts::ProjectRuleSelection{resolved->keys, resolved->mode == CleanupSourceSelectionMode::Include};
            // Cancellation is passed in as a callback, so it can also be noticed inside a rule.
            // The last argument is null when no scan record was supplied.
            result = project_artifacts::execute_rule(files, platform, *found->second, selection ? &*selection : nullptr, dry_run,
                                                     [&operation] { return operation.is_cancelled(); },
                                                     scanned ? scanned->find(id) : nullptr);
        } else {
            result = unavailable_result(id);
        }
        progress.finish_rule(result);
        progress.emit(CleanupExecutionStage::Cleaning, id);
        results.push_back(std::move(result));
    }
    return results;
}

namespace {

// Reached for an id that was sorted among the fixed rules but has no entry in the fixed table. It
// is logged as an error because the request and the registry disagree.
history::CleanupActionResult registry_invariant_result(const std::string& rule_id) {
    log::error(log_target, "cleanup_cleaner_execute_failed reason=registryInvariant rule_id={}", rule_id);
    history::CleanupActionResult result = unavailable_result(rule_id);
    result.action_kind = history::CleanupActionKind::Command;
    return result;
}

// Cancellation is reported as Blocked, not Failed, so it can be told apart from a cleaner that ran
// and went wrong. The caller passes the kind because fixed and project rules differ in it.
history::CleanupActionResult cancelled_result(const std::string& rule_id, history::CleanupActionKind kind) {
    history::CleanupActionResult result;
    result.rule_id = rule_id;
    result.action_kind = kind;
    result.status = history::CleanupActionStatus::Blocked;
    result.reason_code = history::CleanupReasonCode::Cancelled;
    result.failed_item_count = 1;
    return result;
}

// A context without an operation counts as not cancelled. Otherwise a falsy answer from
// ensure_not_cancelled means the operation was cancelled.
bool operation_cancelled(const CleanerExecutionContext& context) {
    return context.operation != nullptr && !context.operation->ensure_not_cancelled();
}

// Begins the rule, takes its result, closes it: the four progress steps of one rule.
template <typename Run>
history::CleanupActionResult run_reported(const std::string& rule_id, CleanupExecutionProgress& progress, Run&& run) {
    // The callback runs between begin and finish, so interim totals it reports fall inside the
    // rule they belong to. The result must exist before finish_rule, which takes it.
    progress.begin_rule(rule_id);
    history::CleanupActionResult result = run();
    progress.finish_rule(result);
    progress.emit(CleanupExecutionStage::Cleaning, rule_id);
    return result;
}

}  // namespace

std::vector<history::CleanupActionResult> execute_registered_rules(const CleanerExecutionContext& context,
                                                                   CleanupExecutionProgress& progress) {
    // The fixed special cleaners run first, one at a time; the project-artifact rules after them
    // as one batch (one rescan of the projects).
    std::vector<std::string> fixed_ids, project_ids;
    // The conditional yields a reference to one of the two vectors, so each id lands in exactly
    // one group and keeps its request order there. An id unknown to both families goes to
    // fixed_ids and is caught below.
    for (const auto& rule_id : context.rule_ids) (is_project_artifact_rule(rule_id) ? project_ids : fixed_ids).push_back(rule_id);
    std::vector<history::CleanupActionResult> results;
    results.reserve(context.rule_ids.size());
    for (const auto& rule_id : fixed_ids) {
        const FixedCleanerRule* rule = find_fixed_rule(rule_id);
        results.push_back(run_reported(rule_id, progress, [&] {
            // Worked out before the checks so that a cancelled rule still reports its own action
            // kind. Cancellation is tested ahead of the null rule, so an unknown id in a cancelled
            // run is reported as cancelled, not as a registry error.
            const auto kind = rule != nullptr ? rule->action_kind : history::CleanupActionKind::Command;
            if (operation_cancelled(context)) return cancelled_result(rule_id, kind);
            if (rule == nullptr) return registry_invariant_result(rule_id);
            return execute_fixed_rule(context, *rule,
                                      [&](const rule_execution::RuleExecutionTotals& so_far) { progress.report_rule(rule_id, so_far); });
        }));
    }
    if (!project_ids.empty()) {
        // Tested once for the whole batch, before the costly rescan; later cancellation is left to
        // the callbacks passed further down. When already cancelled, each id is still begun and
        // finished so that none lacks a result.
        if (operation_cancelled(context)) {
            for (const auto& rule_id : project_ids)
                results.push_back(run_reported(rule_id, progress, [&] { return cancelled_result(rule_id, history::CleanupActionKind::Delete); }));
        } else {
            // Not wrapped in run_reported: the batch is handed the progress object and reports its
            // rules itself, so wrapping it would report them twice.
            for (auto& result : execute_project_rules(context, project_ids, progress)) results.push_back(std::move(result));
        }
    }
    // Back into request order.
    std::unordered_map<std::string_view, std::size_t> position;
    // The keys are views into context.rule_ids, which must not change while the map is in use; the
    // context is const here.
    position.reserve(context.rule_ids.size());
    // try_emplace keeps the first position of a repeated id, so its results end up side by side: a
    // request [a, b, a] comes back as a, a, b.
    for (std::size_t i = 0; i < context.rule_ids.size(); ++i) position.try_emplace(context.rule_ids[i], i);
    // For a request [p, f, g] with p a project rule, the results arrive as f, g, p with positions
    // 1, 2, 0 and are sorted to p, f, g. A result whose id was not requested gets the position
    // past the end and goes last.
    std::ranges::stable_sort(results, {}, [&](const history::CleanupActionResult& result) {
        const auto found = position.find(result.rule_id);
        return found == position.end() ? context.rule_ids.size() : found->second;
    });
    return results;
}

namespace windows_system_cleanup {

namespace {

bool recommended(DiskCleanupKind kind) {
    return kind == DiskCleanupKind::SystemLogs || kind == DiskCleanupKind::InternetCache ||
           kind == DiskCleanupKind::DeliveryOptimization || kind == DiskCleanupKind::DefenderCache;
}

}  // namespace

CleanupCandidate candidate_from_estimate(const DiskCleanupEstimate& estimate) {
    CleanupCandidate candidate;
    // The kind's numeric value is the index into item_rule_ids, so the enum and that table must
    // keep the same order. A value beyond the table makes at() throw instead of naming a wrong
    // rule.
    candidate.rule_id = std::string(item_rule_ids.at(static_cast<std::size_t>(estimate.kind)));
    candidate.category = RuleCategory::System;
    candidate.group = CleanupGroup::System;
    candidate.risk = CleanupRisk::Recoverable;
    candidate.default_selected = false;
    candidate.recommended_selected = recommended(estimate.kind);
    candidate.bytes = estimate.bytes;
    candidate.file_count = estimate.item_count;
    candidate.scan_elapsed_ms = estimate.elapsed_ms;
    candidate.source_count = 0;
    candidate.requires_app_close = false;
    // There is no default branch, and a case sets only what it changes; the fields it leaves alone
    // keep the candidate's initial values.
    switch (estimate.availability) {
        case DiskCleanupAvailability::Ready:
            candidate.available = true;
            // Either figure is enough: 0 bytes with 3 items is Found and selectable, while 0 bytes
            // with 0 items is Clean and not selectable.
            candidate.selectable = estimate.bytes != 0 || estimate.item_count != 0;
            candidate.status = candidate.selectable ? CleanupCandidateStatus::Found : CleanupCandidateStatus::Clean;
            break;
        case DiskCleanupAvailability::NotApplicable:
            candidate.status = CleanupCandidateStatus::NotApplicable;
            break;
        case DiskCleanupAvailability::Limited:
            candidate.available = true;
            candidate.status = CleanupCandidateStatus::Limited;
            break;
        // The item is shown as available with a status that asks for elevation, and selectable is
        // not set, since there is no usable measurement yet.
        case DiskCleanupAvailability::ElevationRequired:
            candidate.available = true;
            candidate.status = CleanupCandidateStatus::RequiresElevation;
            break;
    }
    return candidate;
}

shared::PlatformResult<CleanupCandidate> scan_previous_installations_elevated(const core::cleanup::DiskCleanupPort& platform) {
    auto estimate = platform.estimate_disk_cleanup_privileged();
    // Returns before remember_estimates, so a failed or declined request records nothing and the
    // platform's error reaches the caller unchanged.
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    // Hands the elevated figures on before the candidate is built from the same estimate, so what
    // is remembered and what is shown agree.
    remember_estimates({*estimate});
    return candidate_from_estimate(*estimate);
}

}  // namespace windows_system_cleanup
}  // namespace quillfern::core::cleanup::cleaners
