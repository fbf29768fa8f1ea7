#pragma once
// Project-artifact rules inside clean-up: the preview that turns one project-artifact scan into one
// clean-up candidate per catalogue rule, the execution-time rescan, and the execution of one rule,
// which deletes a directory only after capturing its identity, checking again that it still
// belongs to a project of the rule, and measuring it completely.
#include "core/cleanup/cleaners/project_artifact_scan.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/scanned_sources.hpp"
#include "core/history/records.hpp"

#include <unordered_set>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

// The candidate of one rule result (fixed fields of the "project" group), with the projects the scan
// found beyond those it offers.
CleanupCandidate candidate_of(const ProjectArtifactRuleScan& rule_scan, bool scan_incomplete, std::uint64_t scan_elapsed_share_ms,
                              std::uint64_t projects_not_offered = 0);

// The "project" group of the clean-up scan: one candidate per catalogue rule, in catalogue order;
// none when the catalogue failed to load; unselectable "limited" ones when the scan failed. With
// `found_projects`, the roots of every project the scan found are added to it.
std::vector<CleanupCandidate> preview(const ProjectScanEnvironment& environment, const std::vector<std::string>& roots, bool roots_are_volumes,
                                      const ProjectScanCallbacks& callbacks, std::vector<WindowsPath>* found_projects = nullptr);
std::vector<CleanupCandidate> preview_with_rules(const ProjectScanEnvironment& environment, const std::vector<std::string>& roots,
                                                 bool roots_are_volumes, const ProjectRules& rules, const ProjectScanCallbacks& callbacks,
                                                 std::vector<WindowsPath>* found_projects = nullptr);

// The scan an execution runs before deleting, without progress callbacks.
std::expected<ProjectArtifactScanResult, std::string> rescan_for_execution(const ProjectScanEnvironment& environment,
                                                                           const std::vector<std::string>& roots, bool roots_are_volumes,
                                                                           const ProjectRules& rules, const std::function<bool()>& cancel);

// A rule's resolved source selection: the comparison keys of the chosen paths and whether they
// are the ones to include or to leave out.
struct ProjectRuleSelection {
    std::unordered_set<std::string> keys;
    bool include = true;
    bool admits(const WindowsPath& path) const;
};

// Runs one rule of the rescan. `cancelled` is the operation's cancellation flag. With `scanned`
// (what the clean-up scan saw of this rule), a directory the scan did not list is left alone
// uncounted, and one that is another directory now (volume serial and file index) or holds
// another number of files is left alone as changed since the scan, one failed item each.
history::CleanupActionResult execute_rule(filesystem::FileSystem& files, const core::storage::StorageScanPort& platform, const ProjectArtifactRuleScan& rule_scan,
                                          const ProjectRuleSelection* selection, bool dry_run, const std::function<bool()>& cancelled,
                                          const scanned_sources::RuleSources* scanned = nullptr);

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
