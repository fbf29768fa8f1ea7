#include "core/cleanup/cleaners/registry.hpp"

#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_cleanup.hpp"
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/log.hpp"

#include <algorithm>
#include <array>

namespace quillfern::core::cleanup::cleaners {

namespace {

constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners";

// The registered cleaner rules: the fixed special cleaners (none built yet), then one rule per
// project-artifact catalogue rule, all with the same fixed attributes. Reading it loads the
// catalogue; a catalogue that fails to load adds no rule.
const std::vector<RegisteredCleanerRule>& registry() {
    static const std::vector<RegisteredCleanerRule> rules = [] {
        std::vector<RegisteredCleanerRule> built;
        if (auto catalog = project_artifacts::load_catalog()) {
            for (const auto& rule : **catalog) {
                RegisteredCleanerRule descriptor;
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

bool is_project_artifact_rule(std::string_view rule_id) { return project_artifacts::is_catalog_rule(rule_id); }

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

std::vector<RegisteredCleanerRule> registered_rules() { return registry(); }

bool is_registered_cleaner_rule(std::string_view rule_id) {
    return std::ranges::any_of(registry(), [rule_id](const RegisteredCleanerRule& rule) { return rule.id == rule_id; });
}

std::vector<std::string> project_artifact_rule_ids(std::span<const std::string> ids) {
    std::vector<std::string> ordered;
    ordered.reserve(ids.size());
    for (const auto& id : ids)
        if (!is_project_artifact_rule(id)) ordered.push_back(id);
    for (const auto& id : ids)
        if (is_project_artifact_rule(id)) ordered.push_back(id);
    return ordered;
}

std::vector<CleanupCandidate> preview_groups(filesystem::FileSystem& files, const storage::ScanPlatform& platform, const applications::ApplicationInventory&,
                                             std::span<const filesystem::WindowsPath>, std::span<const std::string> selected_volume_mount_points,
                                             bool volumes_selected, const PreviewCancelled& cancelled, const PreviewReport& report,
                                             const PreviewRecord& record) {
    // The fixed special cleaners' groups come first once they are built; today only the project group.
    std::vector<std::string> roots;
    if (volumes_selected) roots.assign(selected_volume_mount_points.begin(), selected_volume_mount_points.end());
    const project_artifacts::ProjectScanEnvironment environment{files, platform, {}};
    return project_artifacts::preview(environment, roots, volumes_selected, project_artifacts::ProjectScanCallbacks{cancelled, report, record});
}

std::vector<CleanupCandidate> unmeasured_cleaner_candidates() {
    std::vector<CleanupCandidate> candidates;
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
    auto catalog = project_artifacts::load_catalog();
    if (!catalog) {
        log::error(project_artifacts::log_target, "project_artifact_execute_failed reason=catalogLoad error_digest={}", log::error_digest(catalog.error()));
        return execute_rule_sequence(ids, progress, history::CleanupReasonCode::CleanerUnavailable);
    }
    const auto& operation = *context.operation;
    const project_artifacts::ProjectScanEnvironment environment{*context.files, *context.platform, {}};
    auto rescan = project_artifacts::rescan_for_execution(environment, context.project_roots, context.volume_scoped, **catalog,
                                                          [&operation] { return operation.is_cancelled(); });
    if (!rescan) {
        log::warn(project_artifacts::log_target, "project_artifact_execute_failed reason=preflight error_digest={}", log::error_digest(rescan.error()));
        return execute_rule_sequence(ids, progress, history::CleanupReasonCode::PreflightFailed);
    }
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
        progress.reset_current_rule();
        progress.emit(CleanupExecutionStage::Cleaning, id);
        history::CleanupActionResult result;
        if (auto found = scans_by_rule_id.find(id); found != scans_by_rule_id.end()) {
            std::optional<project_artifacts::ProjectRuleSelection> selection;
            if (const auto* resolved = index.get(id))
                selection = project_artifacts::ProjectRuleSelection{resolved->keys, resolved->mode == CleanupSourceSelectionMode::Include};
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

std::vector<history::CleanupActionResult> execute_registered_rules(const CleanerExecutionContext& context,
                                                                   CleanupExecutionProgress& progress) {
    // The planner orders the project-artifact rules last; the fixed special cleaners come before them.
    std::vector<std::string> fixed_ids, project_ids;
    for (const auto& rule_id : context.rule_ids) (is_project_artifact_rule(rule_id) ? project_ids : fixed_ids).push_back(rule_id);
    std::vector<history::CleanupActionResult> results;
    results.reserve(context.rule_ids.size());
    for (const auto& rule_id : fixed_ids) {
        log::error(log_target, "{} rule_id={} reason=notBuilt", cleaner_unavailable_log_event, rule_id);
        results.push_back(unavailable_result(rule_id));
    }
    if (!project_ids.empty())
        for (auto& result : execute_project_rules(context, project_ids, progress)) results.push_back(std::move(result));
    return results;
}

namespace windows_system_cleanup {

namespace {

constexpr std::array<std::string_view, 7> item_rule_ids{
    "special.windows-recycle-bin",         "special.windows-system-logs",    "special.windows-internet-cache",
    "special.windows-delivery-optimization", "special.windows-defender-cache", "special.windows-update-cleanup",
    previous_installations_rule_id};

bool recommended(DiskCleanupKind kind) {
    return kind == DiskCleanupKind::SystemLogs || kind == DiskCleanupKind::InternetCache ||
           kind == DiskCleanupKind::DeliveryOptimization || kind == DiskCleanupKind::DefenderCache;
}

}  // namespace

CleanupCandidate candidate_from_estimate(const DiskCleanupEstimate& estimate) {
    CleanupCandidate candidate;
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
    switch (estimate.availability) {
        case DiskCleanupAvailability::Ready:
            candidate.available = true;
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
        case DiskCleanupAvailability::ElevationRequired:
            candidate.available = true;
            candidate.status = CleanupCandidateStatus::RequiresElevation;
            break;
    }
    return candidate;
}

shared::PlatformResult<CleanupCandidate> scan_previous_installations_elevated(const core::cleanup::DiskCleanupPort& platform) {
    auto estimate = platform.estimate_disk_cleanup_privileged();
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    return candidate_from_estimate(*estimate);
}

}  // namespace windows_system_cleanup
}  // namespace quillfern::core::cleanup::cleaners
