#pragma once
// What lies under a path for a rule: the logical size and number of the files a matcher and an
// acceptance predicate accept, and how many entries could not be examined. Reads metadata and
// listings only: never opens a file, follows a link, recalls a placeholder or changes anything.
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quillfern::core::cleanup::rule_execution {

struct MeasurementTotals {
    std::uint64_t bytes = 0;    // logical sizes of the accepted files (measure_rule: what deleting them frees)
    std::uint64_t files = 0;    // accepted files
    std::uint64_t skipped = 0;  // placeholders and links, unlistable directories, unreadable entries
    friend bool operator==(const MeasurementTotals&, const MeasurementTotals&) = default;
};

using AcceptancePredicate = std::function<bool(const filesystem::WindowsPath&, const filesystem::EntryMetadata&)>;

// Measures `path`; `root` is what the matcher's relative tests are evaluated against. Without a
// matcher every file goes to the predicate. A vanished or unreadable path measures nothing; a
// placeholder or link counts one skipped entry and is not entered.
MeasurementTotals measure_matching_tree(filesystem::FileSystem& files, const filesystem::WindowsPath& root, const filesystem::WindowsPath& path,
                                        const rules::CleanupMatcher* matcher, const AcceptancePredicate& accept);

// The files of rule `rule_index` under its roots as written (no root validation) that the rule
// owns in the plan and, with a selection, that the selection keeps, judged as the scan and the run
// judge them: nothing in a folder the deletion guard on this thread keeps by what it is, whatever
// name reached it (nothing at all without a guard, as the run then deletes nothing), and each file
// at what deleting it frees, a file with several names once, with its last name met, and not at
// all while one of its names lies outside what is measured. Fails when a selected source was not
// seen.
std::expected<MeasurementTotals, std::string> measure_rule(filesystem::FileSystem& files, const rules::scan_plan::ScanPlan& plan, std::size_t rule_index,
                                                           const ResolvedSourceSelection* selection);

// The source a path belongs to: the rule root joined with the first name below it, or the root
// itself for the root.
filesystem::WindowsPath source_of(const filesystem::WindowsPath& rule_root, const filesystem::WindowsPath& path);

// Whether rule `rule_index` owns an entry: the first root task holding the path decides. The root
// tasks' comparison keys are taken once, for the many entries one rule meets.
class EntryOwnership {
public:
    EntryOwnership(const rules::scan_plan::ScanPlan& plan, std::size_t rule_index);
    bool owns(const filesystem::WindowsPath& path, const filesystem::EntryMetadata& metadata) const;

private:
    const rules::scan_plan::ScanPlan& plan_;
    std::size_t rule_index_;
    std::vector<std::string> task_keys_;  // in plan order
};

}  // namespace quillfern::core::cleanup::rule_execution
