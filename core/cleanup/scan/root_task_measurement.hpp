#pragma once
// Measuring one root task of a clean-up scan: for every rule activated in the task, the bytes and
// files below the task root that the rule owns, the entries left out because they could not be
// read or examined, and the spread of the bytes over the rule's sources (the direct children of
// its root). A task that one rule owns whole with a match-everything matcher is measured by the
// platform's directory aggregate; every other task, and a task whose aggregate failed, by a walk
// that opens each directory relative to its parent, reads its listing in batches and asks the scan
// plan which rule owns each entry (directories that concern no rule of the task are not entered).
// Links, junctions, offline files and cloud placeholders are never entered, followed or read.
#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/cleanup/scan/candidate_sources.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/released_space.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillfern::core::storage {
class StorageScanPort;
class DeletionGuard;
}

namespace quillfern::core::cleanup::scan {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::scan";

using rules::scan_plan::CompiledCleanupRule;
using rules::scan_plan::ScanRootTask;

struct RuleTotals {
    std::uint64_t bytes = 0;    // saturating
    std::uint64_t files = 0;    // saturating
    std::uint64_t skipped = 0;  // saturating
    friend bool operator==(const RuleTotals&, const RuleTotals&) = default;
};
void add_totals(RuleTotals& into, const RuleTotals& more);

using SourceTotals = CleanupSourceAggregate;
// One rule's sources by path text.
using SourceTotalsMap = std::unordered_map<std::string, SourceTotals>;
// Adds `more` into the source of that path: counts summed, the later modification kept.
void merge_source(SourceTotalsMap& into, const std::string& path, const SourceTotals& more);

// What one task measured, by rule index (a task activates only a few rules).
struct TaskMeasurement {
    std::vector<std::pair<std::size_t, RuleTotals>> totals;
    std::vector<std::pair<std::size_t, SourceTotalsMap>> sources;
    // What the task's listings showed of the repositories in its tree, when asked for.
    std::optional<rule_execution::RepositoryListing> repositories;

    RuleTotals& totals_of(std::size_t rule_index);
    SourceTotalsMap& sources_of(std::size_t rule_index);
};

// The names of files with several names that each rule's measurement met so far, over all the
// tasks that measure its roots: a file with a name in two roots of a rule is offered once, as the
// run that takes both frees it (see SharedOfferedNames). One per scan. Thread-safe.
class RuleNameTallies {
public:
    storage::permanent_delete::SharedOfferedNames& of(std::size_t rule_index);

private:
    std::mutex mutex_;
    std::map<std::size_t, storage::permanent_delete::SharedOfferedNames> tallies_;
};

// Where measurement reads the file system: the platform's directory aggregate and the listings of
// the file-system facility.
struct MeasurementServices {
    const storage::StorageScanPort& scans;
    filesystem::FileSystem& files;
    // The folders the execution keeps from every rule by identity (the application's own, the
    // home folder's protected content): nothing in them is offered or counted. Null: none.
    const storage::DeletionGuard* keeper = nullptr;
    // The scan's tallies of names by rule. Null: a task measured alone tallies the names it meets.
    RuleNameTallies* names = nullptr;
    // Whether each task also learns the repositories in its tree from the listings it reads
    // (`TaskMeasurement::repositories`), so that its roots are judged without being listed again.
    bool repositories = false;
};

// The source an entry counts towards: the rule root joined with the first component of the entry
// below it; the root itself when the entry is not strictly below it.
filesystem::WindowsPath source_key(const filesystem::WindowsPath& rule_root, const filesystem::WindowsPath& entry);

// Measures the task's root into `out`. Never fails: an unreadable root contributes nothing,
// unreadable entries become skipped counts of their structural owner. Cancellation ends the
// measurement early.
void aggregate_directory(const MeasurementServices& services, const ScanRootTask& task,
                         std::span<const CompiledCleanupRule> rules, shared::progress::ScanProgressReporter& reporter,
                         const std::stop_token& cancelled, TaskMeasurement& out);

}  // namespace quillfern::core::cleanup::scan
