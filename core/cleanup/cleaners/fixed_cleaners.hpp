#pragma once
// The fixed special cleaners behind the registry: their previews, group by group, and the
// execution of one fixed rule. A cleaner whose platform part the caller did not hand over answers
// its placeholder instead of inventing a result: a "limited" candidate and a failed
// "cleanerUnavailable" result, each logged as "registered_cleaner_unavailable ... reason=noPlatform".
#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners {

// What the fixed cleaners that read files reach during a scan, borrowed for the call; a cleaner
// whose part is missing answers its placeholder.
struct FixedPreviewReach {
    filesystem::FileSystem* files = nullptr;
    const filesystem::FilesystemPort* platform = nullptr;
    std::span<const std::string> project_roots;  // the roots the project-artifact preview scans, then the projects it found
};

// The candidates of the 26 fixed rules, in table order; the groups run one after another on the
// calling thread, each timed ("cleanup_cleaner_group_preview_finished group=<name> elapsed_ms=<n>").
std::vector<CleanupCandidate> preview_fixed_groups(const applications::ApplicationInventory& inventory, const CleanerPorts& ports,
                                                   const PreviewCancelled& cancelled, const PreviewReport& report,
                                                   const PreviewRecord& record, const FixedPreviewReach& reach = {});

// The result of one fixed rule that was not cancelled before it began: refused when the request
// holds a source selection for a rule without sources, else the rule's cleaner. A cleaner that
// reports how far it has come while it runs (a Windows clean-up item's purge) tells `progress`.
using FixedRuleProgress = std::function<void(const rule_execution::RuleExecutionTotals& so_far)>;
CleanupActionResult execute_fixed_rule(const CleanerExecutionContext& context, const FixedCleanerRule& rule,
                                       const FixedRuleProgress& progress = {});

// The debug record of one preview group.
void log_group_finished(std::string_view group, std::chrono::steady_clock::time_point started);

}  // namespace quillfern::core::cleanup::cleaners
