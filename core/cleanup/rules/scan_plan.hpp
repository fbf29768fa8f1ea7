#pragma once
// The scan plan of one scan or execution: every root of an applicable rule becomes an activation,
// activations are grouped into one root task per outermost root on a volume (walked once for all
// of them), and a boundary tree per task finds the rules that reach a path by one descent. The plan
// refuses rule sets in which two rules cannot be told apart, and carries a digest that names it in
// logs. Immutable once compiled; shared read-only by the scan workers and rule execution.
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfern::core::cleanup::rules::scan_plan {

using CompiledCleanupRule = CleanupRule;

struct RuleActivation {
    filesystem::WindowsPath root;  // the rule root, as in the rule
    std::size_t rule_index = 0;    // into ScanPlan::rules
    std::size_t depth = 0;         // path components of the root, prefix and root separator included
};

struct BoundaryNode {
    std::vector<std::size_t> activation_indexes;   // activations whose root is exactly this node
    std::map<std::string, BoundaryNode> children;  // by component comparison key
};

struct ScanRootTask {
    filesystem::WindowsPath root;    // the root of activations[0], the shallowest of the task
    filesystem::WindowsPath volume;  // the volume the task belongs to
    std::vector<RuleActivation> activations;
    BoundaryNode boundaries;  // the node of `root`
};

struct ScanPlan {
    std::string digest;  // 64 lower-case hex digits
    std::vector<CompiledCleanupRule> rules;
    std::vector<ScanRootTask> root_tasks;           // in scheduling order
    std::vector<std::size_t> completed_without_io;  // ascending: not applicable, or without roots
};

// `applicable[i]` is the applicability verdict of rule i; `volumes` are the local volumes' mount
// points for a scan and empty for an execution.
std::expected<ScanPlan, std::string> compile(std::vector<CompiledCleanupRule> rules, const std::vector<bool>& applicable,
                                             const std::vector<filesystem::WindowsPath>& volumes);

// Two activations conflict when they share a root and depth, neither rule is custom, and their
// rules have the same ownership class and matcher specificity.
std::expected<void, std::string> check_ownership(std::span<const CompiledCleanupRule> rules,
                                                 std::span<const RuleActivation> entries);
// The same over every root of every rule, in rule order and root order.
std::expected<void, std::string> check_catalog_ownership(std::span<const CompiledCleanupRule> rules);

// Adds an activation to a task's list and boundary tree; refused when it lies outside the task root.
std::expected<void, std::string> check_boundaries(ScanRootTask& task, RuleActivation activation);

// The comparison keys of the components of `path` below `root` (empty for the root itself); none
// when the path is outside the root or a component is not Unicode.
std::optional<std::vector<std::string>> relative_component_keys(const filesystem::WindowsPath& root,
                                                                const filesystem::WindowsPath& path);

// 0 for system rules, 2 for custom rules, 1 for every other category.
std::uint8_t ownership_class(RuleCategory category);

// Queries of a compiled plan; read-only, safe from any number of threads.

// The activations whose root is the path or one of its ancestors inside the task, shallowest first.
std::vector<RuleActivation> active_activations(const ScanRootTask& task, const filesystem::WindowsPath& path);
// Whether anything below the directory can concern the task's rules (a root below it, or a rule
// above it whose depth limit is not yet reached).
bool should_descend(const ScanRootTask& task, const filesystem::WindowsPath& directory,
                    std::span<const CompiledCleanupRule> rules);
// The rule that owns the entry among those whose matcher accepts it: custom rules first, then
// the deepest root, the higher ownership class, the more specific matcher.
std::optional<RuleActivation> owning_activation(const ScanRootTask& task, const filesystem::WindowsPath& path,
                                                const filesystem::EntryMetadata& metadata,
                                                std::span<const CompiledCleanupRule> rules);
// The owner by the same precedence, without evaluating matchers.
std::optional<RuleActivation> structural_owner(const ScanRootTask& task, const filesystem::WindowsPath& path,
                                               std::span<const CompiledCleanupRule> rules);
// Whether the rule has the root as an activation and no other rule has a root within it.
bool owns_whole_root(const ScanPlan& plan, std::size_t rule_index, const filesystem::WindowsPath& root);
// The roots of every rule that needs file-system work, in rule order and root order.
std::vector<filesystem::WindowsPath> io_roots(const ScanPlan& plan);

}  // namespace quillfern::core::cleanup::rules::scan_plan
