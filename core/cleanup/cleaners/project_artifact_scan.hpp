#pragma once
// The project-artifact scan: finds software projects (in the given roots, or discovered under the
// user profile and on volumes), checks the projects the root index remembers, collects the
// artifact directories the rules name inside them, withholds those holding the user's work (files
// a repository around them tracks, a repository inside them with work of its own), keeps each
// directory once (the rule earlier in the catalogue wins, and nothing inside a kept directory is
// listed on its own), measures them on up to 4 worker threads and groups them by rule. The
// preview and the execution-time rescan of the clean-up both call it.
#include "core/cleanup/cleaners/project_discovery.hpp"
#include "core/cleanup/repository_port.hpp"
#include "core/cleanup/source_identity.hpp"

#include <filesystem>
#include <optional>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

inline constexpr std::size_t max_scan_roots = 32;
inline constexpr std::size_t indexed_project_limit = 192;
inline constexpr std::size_t standard_project_limit = 96;
inline constexpr std::size_t max_measurement_workers = 4;
inline constexpr std::string_view too_many_roots = "project artifact scanning supports at most 32 roots";

struct ProjectArtifactCandidate {
    std::optional<std::uint64_t> latest_modified_at_ms;
    WindowsPath project_root;
    WindowsPath path;  // the canonical artifact directory
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    bool incomplete = false;  // its measurement skipped something
    std::optional<SourceIdentity> identity;  // taken before it was measured, with the file count
    bool operator==(const ProjectArtifactCandidate&) const = default;
};

struct ProjectArtifactRuleScan {
    ProjectArtifactRuleSource rule;
    std::vector<ProjectArtifactCandidate> candidates;  // shallowest first
};

struct ProjectArtifactScanResult {
    std::vector<ProjectArtifactRuleScan> rule_results;  // one per rule, in rule order
    std::uint64_t elapsed_ms = 0;
    bool incomplete = false;  // a walk stopped early, or the operation was cancelled
    // Projects found beyond the most recent ones a standard scan offers (standard_project_limit).
    std::uint64_t projects_not_offered = 0;
    // Every project the scan found (walked or remembered), offered or not, in match order.
    std::vector<WindowsPath> project_roots;
};

struct ProjectScanEnvironment {
    filesystem::FileSystem& files;
    const storage::ScanPlatform& platform;
    // The application data directory holding the project-root index; empty: the process's
    // configured storage paths.
    std::filesystem::path index_directory;
    // What the repositories around and inside the output folders hold: an output folder holding a
    // tracked file, or a working repository with work of its own, is withheld. None: no repository
    // is asked (only where no repository can be read).
    const RepositoryPort* repositories = nullptr;
};

ProjectScanRootMode choose_root_mode(std::size_t root_count, bool roots_are_volumes);

std::expected<ProjectArtifactScanResult, std::string> scan(const ProjectScanEnvironment& environment, const std::vector<std::string>& roots,
                                                           bool roots_are_volumes, const ProjectRules& rules,
                                                           const ProjectScanCallbacks& callbacks);

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
