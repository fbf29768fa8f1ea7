#pragma once
// The compiled clean-up rule: what scanning, execution and application closing work with. Made
// from a declarative rule source (roots expanded, probe paths resolved) or from a custom rule.
#include "core/cleanup/repository_port.hpp"
#include "core/cleanup/rules/declarative_schema.hpp"
#include <optional>
#include "core/filesystem/windows_path.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::core::cleanup::rules {

enum class RuleCategory : std::uint8_t {
    Custom, System, Browser, Application, Development, Project, Xcode, ApplicationOptimization, Ai, Container,
};

enum class CleanupMatcherKind : std::uint8_t {
    All, FileOnly, NameEquals, NameGlob, ExtensionIn, PathSegmentIn, OlderThanDays, NewerThanDays, LargerThanBytes,
    SmallerThanBytes, MaxDepth, AllOf, AnyOf, Not,
};

// One node of a compiled matcher tree; which members are meaningful depends on `kind`.
struct CleanupMatcher {
    CleanupMatcherKind kind = CleanupMatcherKind::All;
    std::vector<std::string> values;       // name-equals, name-glob, extension-in, path-segment-in
    std::uint64_t number = 0;              // days, bytes or depth
    std::vector<CleanupMatcher> items;     // all-of, any-of; `not` holds its one item here
    bool operator==(const CleanupMatcher&) const = default;
};

// A probe with every `pathExists` template replaced by the path it resolves to (in `path`).
struct ApplicabilityProbe {
    ProbeKind kind = ProbeKind::AnyRootExists;
    filesystem::WindowsPath path;                  // pathExists
    std::string identifier;                        // applicationVersion
    std::vector<std::string> values;               // identifiers, names or values
    std::optional<std::string> minimum;
    std::optional<std::string> maximum_exclusive;
    std::vector<ApplicabilityProbe> items;         // anyOf, allOf; `not` holds its one item here
    bool operator==(const ApplicabilityProbe&) const = default;
};

struct CleanupRule {
    CleanupMatcher matcher;
    std::string id;
    std::vector<ApplicabilityProbe> applicability;
    std::vector<filesystem::WindowsPath> roots;  // absolute; root order, then child order, then suffix order
    std::vector<std::string> required_stopped_processes;
    std::string evidence;
    std::string verified_at;
    SourceLifecycle lifecycle = SourceLifecycle::Candidate;
    std::uint32_t schema_version = 0;
    std::uint32_t rule_version = 0;
    ExecutionKind execution_kind = ExecutionKind::DeleteMatchingContents;
    bool requires_app_close = false;
    bool default_selected = false;
    bool recommended_selected = false;
    SourceRisk risk = SourceRisk::Safe;
    RuleCategory category = RuleCategory::Custom;
    // Why the rule cannot take part on this machine (a root that cannot be resolved, or whose
    // every root the root checks refuse); such a rule has no roots, never applies and is listed
    // as unavailable.
    std::optional<std::string> unavailable_reason;
    // When a root of it was withheld for a repository in it (the rule may be left with other roots,
    // or none): the first such repository, and what it holds of the user's.
    std::optional<RootWithholding> withholding;
    // The user's home folder the rule's roots were checked against (custom rules when compiled,
    // every other rule before a scan or an execution). Below it, what the path test of the rule's
    // kind of owner protects is never the rule's, whatever its matcher selects.
    std::optional<filesystem::WindowsPath> policy_home;
    // The same home folder as the system resolves it (through links), when that is another path:
    // held to the same test.
    std::optional<filesystem::WindowsPath> resolved_policy_home;
    // Every rule: the application's own folders (as written and resolved). Nothing in them is
    // ever the rule's, and no folder holding one is removed as a whole.
    std::vector<filesystem::WindowsPath> application_folders;
    // Catalogue rules: the roots at a fixed place below the profile (the home folder and names the
    // catalogue writes, never a folder an environment variable names). Such a root is a cache its
    // tool fills and rebuilds, and the repository clones it keeps (Cargo's git checkouts, the hook
    // repositories of pre-commit) are the rule's whole, their metadata included.
    std::vector<filesystem::WindowsPath> clone_cache_roots;
};

}  // namespace quillfern::core::cleanup::rules

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::rules::RuleCategory> {
    static constexpr std::array<std::string_view, 10> names{"custom",  "system", "browser", "application", "development",
                                                            "project", "xcode",  "applicationOptimization", "ai", "container"};
};
}  // namespace quillfern::core::shared
