#pragma once
// Runs one catalogue or custom clean-up rule and turns whatever happens into one action result.
//
// - A rule whose required-stopped process runs is blocked; a dry run changes nothing.
// - Every root is checked again right before it is touched (a real directory reached without
//   links, allowed for the rule's kind of owner); a refused root counts one failed item.
// - Whole-root rules remove the root directory itself when the rule owns it alone and no source
//   selection narrows it; otherwise, and for every matching-contents rule, only the entries the
//   matcher selects and the plan gives to this rule are removed, one by one, and the rule root stays.
// - Every deletion goes through the permanent-delete engine, on a target opened without following
//   links. A file is re-checked (parent, kind, size, modification time) between opening and
//   deletion; a change or a failure counts as failed and the item is kept.
// - Entries the scan never measures (links, junctions, sockets, FIFOs, devices, cloud placeholders,
//   names a listing cannot show) are skipped: never opened. So is what the protected-root policy
//   keeps from the rule: the application's own folders (from every rule) and, below the home
//   folder, repository metadata, credentials and synced folders (from a custom rule); a folder it
//   keeps is not entered, and the files in it the rule would clean are what it skips. Skipped items
//   stay on disk, so the rule ends "partial" with "itemsSkipped" and counts them among its failed
//   items. No folder that holds one of the application's folders is removed as a whole.
// - With the scan's record of the rule's sources, a root or a folder directly in a root that is
//   another entry than the scan saw is left alone as changed since the scan (one failed item); a
//   root the scan did not see is left alone uncounted. New entries inside a source are normal.
// - Failures never abort the rule: they make it "partial".
#include "core/applications/catalog.hpp"
#include "core/cleanup/execution_models.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/cleanup/scanned_sources.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillfern::core::cleanup::rule_execution {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::rule_execution";

// Shared by every root of one rule; additions saturate.
struct RuleExecutionTotals {
    std::uint64_t measured_bytes = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_items = 0;
    std::uint64_t failed_items = 0;
    // Entries the rule would clean that stay: what the scan does not measure either (links,
    // placeholders, unlisted names), and what the deletion guard keeps by what it is where its path
    // did not show it. What the policy withholds by path is not counted: it is not the rule's.
    std::uint64_t skipped_items = 0;
    bool released_bytes_estimated = false;  // what some removed file freed could only be estimated
    friend bool operator==(const RuleExecutionTotals&, const RuleExecutionTotals&) = default;
};

// Called after deletions with the item's path and the rule's totals so far.
using RuleProgressSink = std::function<void(const filesystem::WindowsPath&, const RuleExecutionTotals&)>;

// The execution-time check of one rule root: its canonical path, or why it may not be cleaned.
using RootValidator = std::function<std::expected<filesystem::WindowsPath, std::string>(const rules::CleanupRule& rule,
                                                                                      const filesystem::WindowsPath& root)>;

struct RuleExecutionContext {
    filesystem::FileSystem& files;
    const rules::scan_plan::ScanPlan& plan;
    const applications::ProcessNameIndex& running;  // an empty index blocks nothing
    std::stop_token cancellation;
    const ResolvedSourceSelection* selected_sources = nullptr;  // null: the whole rule
    bool dry_run = false;
    RootValidator validate_root;
    const scanned_sources::RuleSources* scanned = nullptr;  // null: no scan record to compare with
};

// Always returns a result; the rule is `context.plan.rules[rule_index]`.
CleanupActionResult execute_rule(std::size_t rule_index, std::optional<std::uint64_t> expected_bytes,
                                 const RuleExecutionContext& context, const RuleProgressSink& progress);

// A rule the driver did not start because the operation was cancelled.
CleanupActionResult cancelled_result(std::string rule_id, CleanupActionKind kind, std::uint64_t expected_bytes);

// ---- checks, exposed for their own tests ------------------------------------------------------

// The canonical path of a real directory within `root`, or why it is not one.
std::expected<filesystem::WindowsPath, std::string> ensure_within_root(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                                                       const filesystem::WindowsPath& root);

}  // namespace quillfern::core::cleanup::rule_execution

namespace quillfern::core::cleanup::cleaners {

inline constexpr std::string_view universal_binaries_rule_id = "special.macos-universal-binaries";

// The fixed result of the universal-binary cleaner, which this platform does not have.
CleanupActionResult universal_binaries_unavailable_result();

}  // namespace quillfern::core::cleanup::cleaners
