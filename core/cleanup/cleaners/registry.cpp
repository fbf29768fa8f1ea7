#include "core/cleanup/cleaners/registry.hpp"

#include "core/shared/log.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::cleaners {

namespace {

constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners";

// The registered cleaner rules. Empty until the dedicated cleaners and the project-artifact
// catalogue are built; they add their descriptors here.
const std::vector<RegisteredCleanerRule>& registry() {
    static const std::vector<RegisteredCleanerRule> rules;
    return rules;
}

// The project-artifact rule ids of the loaded catalogue: none until that catalogue is built.
bool is_project_artifact_rule(std::string_view) { return false; }

history::CleanupActionResult unavailable_result(const std::string& rule_id) {
    history::CleanupActionResult result;
    result.rule_id = rule_id;
    result.action_kind = history::CleanupActionKind::Delete;
    result.status = history::CleanupActionStatus::Failed;
    result.reason_code = history::CleanupReasonCode::CleanerUnavailable;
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

std::vector<CleanupCandidate> preview_groups(const applications::ApplicationInventory&, std::span<const filesystem::WindowsPath>,
                                             std::span<const std::string>, bool, const PreviewCancelled&, const PreviewReport&,
                                             const PreviewRecord&) {
    return {};  // one group per registered cleaner: none is registered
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

std::vector<history::CleanupActionResult> execute_registered_rules(const CleanerExecutionContext& context,
                                                                   CleanupExecutionProgress&) {
    std::vector<history::CleanupActionResult> results;
    results.reserve(context.rule_ids.size());
    for (const auto& rule_id : context.rule_ids) {
        log::error(log_target, "{} rule_id={} reason=notBuilt", cleaner_unavailable_log_event, rule_id);
        results.push_back(unavailable_result(rule_id));
    }
    return results;
}

namespace windows_system_cleanup {

shared::PlatformResult<CleanupCandidate> scan_previous_installations_elevated(const platform::contracts::DiskCleanupPlatform& platform) {
    auto estimate = platform.estimate_disk_cleanup_privileged();
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    // The estimate's figures and the candidate built from them come with the Windows disk
    // clean-up cleaner; until then a successful estimate cannot be turned into a candidate.
    return std::unexpected(shared::PlatformError::make(
        shared::PlatformErrorKind::Unsupported,
        "the previous Windows installations cleaner is not available yet: it comes with the Windows disk clean-up cleaners"));
}

}  // namespace windows_system_cleanup
}  // namespace quillfern::core::cleanup::cleaners
