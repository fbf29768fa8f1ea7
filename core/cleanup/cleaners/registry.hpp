#pragma once
// The registered special cleaners: rules served by a dedicated cleaner instead of the declarative
// rule execution (the fixed special rules and one rule per project-artifact catalogue rule). The
// scan asks them for their rule count, descriptors and previews; the execution hands them the
// selected cleaner rules.
//
// Registered: the 26 fixed special rules (fixed_rules.hpp), then one rule per project-artifact
// catalogue rule (none when the catalogue fails to load). A fixed cleaner whose platform part is
// missing answers its placeholder instead of inventing a result (fixed_cleaners.hpp).
//
// Types the execution side defines and that this seam only passes through, by reference:
// `CleanupExecutionProgress` (the progress state of one execution) and `RuleIndex` (the resolved
// source selections by rule id) are classes of namespace quillfern::core::cleanup, declared here
// and defined with the clean-up execution.
#include "core/applications/catalog.hpp"
#include "core/cleanup/cleaners/cleaner_ports.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/scanned_sources.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/history/records.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/storage/scan_platform.hpp"
#include "core/cleanup/disk_cleanup_port.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::core::cleanup {

class CleanupExecutionProgress;
class RuleIndex;

}  // namespace quillfern::core::cleanup

namespace quillfern::core::cleanup::cleaners::project_artifacts {

struct ProjectArtifactRuleScan;

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts

namespace quillfern::core::cleanup::cleaners {

// What the scan and the execution know of a registered cleaner rule before running it.
struct RegisteredCleanerRule {
    std::string id;
    RuleCategory category = RuleCategory::System;
    CleanupRisk risk = CleanupRisk::Recoverable;
    bool default_selected = false;
    bool recommended_selected = false;
    bool requires_app_close = false;
    history::CleanupActionKind action_kind = history::CleanupActionKind::Delete;
    friend bool operator==(const RegisteredCleanerRule&, const RegisteredCleanerRule&) = default;
};

// The number of registered cleaner rules: the 26 fixed special rules plus the project-artifact
// catalogue's rules; reading it loads the catalogue.
std::size_t registered_rule_count();
// The descriptors: the fixed ones, then the project-artifact rules in catalogue order.
std::vector<RegisteredCleanerRule> registered_rules();

// True for the ids served by a dedicated cleaner.
bool is_registered_cleaner_rule(std::string_view rule_id);
// The same ids reordered into two groups, each in input order: first those that are not
// project-artifact rules, then the project-artifact rule ids.
std::vector<std::string> project_artifact_rule_ids(std::span<const std::string> ids);

// Callbacks of a preview: a path being looked at, and items and bytes measured under a path.
using PreviewCancelled = std::function<bool()>;
using PreviewReport = std::function<void(const filesystem::WindowsPath& path)>;
using PreviewRecord = std::function<void(const filesystem::WindowsPath& path, std::uint64_t items, std::uint64_t bytes)>;

// The registered cleaners' candidates for a scan: the fixed rules in table order, then the
// project-artifact rules (scanned first, listed last). The project-artifact group scans the
// selected volumes when volumes are selected, else the user profile (and the remembered project
// roots). `platform` is borrowed for the call.
std::vector<CleanupCandidate> preview_groups(filesystem::FileSystem& files, const storage::ScanPlatform& platform, const applications::ApplicationInventory& inventory,
                                             std::span<const filesystem::WindowsPath> io_roots,
                                             std::span<const std::string> selected_volume_mount_points, bool volumes_selected,
                                             const PreviewCancelled& cancelled, const PreviewReport& report,
                                             const PreviewRecord& record, const CleanerPorts& ports = {});
// One candidate per registered cleaner rule, measured as nothing ("limited", not selectable): for
// a scan whose preview thread could not run.
std::vector<CleanupCandidate> unmeasured_cleaner_candidates();

// What the execution hands the cleaners. The pointers are borrowed for the call.
struct CleanerExecutionContext {
    std::vector<std::string> rule_ids;                  // the selected cleaner rules, request order
    std::vector<filesystem::WindowsPath> io_roots;      // of the scan plan
    std::vector<std::string> project_roots;             // the roots of the project-artifact rescan
    const applications::ApplicationInventory* inventory = nullptr;
    const RuleIndex* source_selections = nullptr;
    const shared::operation::OperationGuard* operation = nullptr;  // cancellation
    const storage::ScanPlatform* platform = nullptr;                // the project-artifact rescan and deletion
    filesystem::FileSystem* files = nullptr;                        // the same
    bool volume_scoped = false;
    bool dry_run = false;
    const scanned_sources::ScanSources* scanned = nullptr;  // what the scan saw; null: not compared
    CleanerPorts ports;
};

inline constexpr std::string_view cleaner_unavailable_log_event = "registered_cleaner_unavailable";

// One result per requested cleaner rule, in request order. The fixed rules run first, one at a
// time, each checked for cancellation before it begins ("blocked"/"cancelled" once the operation
// is cancelled), then the project-artifact rules as one batch. A fixed cleaner whose platform part
// is missing fails with cleanerUnavailable ("registered_cleaner_unavailable rule_id=<id> reason=noPlatform");
// an id no branch serves is a broken registry, failed with cleanerUnavailable and logged at error
// level as "cleanup_cleaner_execute_failed reason=registryInvariant rule_id=<id>".
std::vector<history::CleanupActionResult> execute_registered_rules(const CleanerExecutionContext& context,
                                                                   CleanupExecutionProgress& progress);

// The selected project-artifact rules, each reported as a rule of its own: one result per id, in
// order, from the rule's scan in `scans_by_rule_id`; an id the rescan has no scan for fails with
// cleanerUnavailable. With `scanned`, each rule's directories are compared with what the scan saw.
using ProjectRuleScans = std::unordered_map<std::string, const project_artifacts::ProjectArtifactRuleScan*>;
std::vector<history::CleanupActionResult> execute_project_artifact_rules(
    const std::vector<std::string>& rule_ids, CleanupExecutionProgress& progress, const ProjectRuleScans& scans_by_rule_id,
    const RuleIndex& index, bool dry_run, const shared::operation::OperationGuard& operation, filesystem::FileSystem& files,
    const core::storage::StorageScanPort& platform, const scanned_sources::ScanSources* scanned = nullptr);

namespace windows_system_cleanup {

inline constexpr std::string_view previous_installations_rule_id = "special.windows-previous-installations";

// The candidate of a Windows system item built from the platform's estimate of its kind: the
// item's fixed attributes (category and group "system", risk recoverable, recommended for the
// system logs, internet cache, Delivery Optimization and Defender cache only), its figures, and a
// status by availability (ready: found, or clean when nothing was measured; notApplicable;
// limited; elevationRequired: requiresElevation). Only a ready item with something in it is
// selectable.
CleanupCandidate candidate_from_estimate(const core::cleanup::DiskCleanupEstimate& estimate);

// The previous-installations candidate measured through the elevated disk clean-up estimate, or
// the estimate's PlatformError (kind userCancelled when the user declined elevation).
shared::PlatformResult<CleanupCandidate> scan_previous_installations_elevated(
    const core::cleanup::DiskCleanupPort& platform);

}  // namespace windows_system_cleanup
}  // namespace quillfern::core::cleanup::cleaners
