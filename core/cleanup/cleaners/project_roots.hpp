#pragma once
// The file-system checks the project-artifact scan and execution share: checking and ordering
// the roots a scan starts from, listing directories, deciding whether a directory is a project
// root of a rule, the portable marker walk, validating an artifact directory against its project
// root, and measuring it. Names compare ASCII case-insensitively; paths by comparison key.
#include "core/cleanup/cleaners/project_artifact_schema.hpp"
#include "core/cleanup/source_identity.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/storage/scan_platform.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

using filesystem::WindowsPath;
using ProjectRules = std::vector<ProjectArtifactRuleSource>;

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::project_artifacts";

// The scan's callbacks: `cancel` is polled, never waited on; all three may be called from
// several threads at once.
struct ProjectScanCallbacks {
    std::function<bool()> cancel;
    std::function<void(const WindowsPath& path)> on_directory;
    std::function<void(const WindowsPath& path, std::uint64_t count, std::uint64_t bytes)> on_files;

    bool cancelled() const { return cancel && cancel(); }
    void directory(const WindowsPath& path) const {
        if (on_directory) on_directory(path);
    }
    void files(const WindowsPath& path, std::uint64_t count, std::uint64_t bytes) const {
        if (on_files) on_files(path, count, bytes);
    }
};

inline constexpr std::array<std::string_view, 3> version_control_names{".git", ".hg", ".svn"};
// The entry that makes a folder a git repository's working tree: its metadata folder, or a file
// naming it (a linked worktree, a submodule).
inline constexpr std::string_view repository_entry_name = ".git";
inline constexpr std::array<std::string_view, 7> system_folder_names{
    "$Recycle.Bin", "Program Files", "Program Files (x86)", "ProgramData", "Recovery", "System Volume Information", "Windows"};

// ASCII case-insensitive name comparison: only A-Z fold to a-z.
bool names_equal(std::string_view a, std::string_view b);
bool name_among(std::string_view name, std::span<const std::string> names);
bool name_among(std::string_view name, std::span<const std::string_view> names);
// The path's file name as text ("" when it has none).
std::string file_name_text(const WindowsPath& path);

// The relative path's pieces joined onto the directory one by one, "/" and "\" both separating.
WindowsPath join_relative(const WindowsPath& directory, std::string_view relative);

// The first component of every relative artifact path and the name of every descendant
// artifact of all rules, sorted and without repeats.
std::vector<std::string> artifact_names(const ProjectRules& rules);

// The number of components of the path's display form, prefix and root included.
std::size_t path_depth(const WindowsPath& path);
// The entry's own last-write time in Unix milliseconds; 0 when unreadable or before 1970.
std::uint64_t modified_at_ms(filesystem::FileSystem& files, const WindowsPath& path);

enum class RootSource : std::uint8_t { Configured, AutomaticExact, AutomaticFallback };
std::string_view root_source_text(RootSource source);  // "configured", "automaticExact", "automaticFallback"

// The usable roots as canonical paths, each once, shallowest first; with `drop_nested` a root
// inside another kept root is left out. Dropped roots are logged.
std::vector<WindowsPath> check_root(filesystem::FileSystem& files, const std::vector<WindowsPath>& roots, RootSource source, bool drop_nested);

// True when the key of the path or of one of its ancestors is in the set.
bool covered_by_root_set(const WindowsPath& path, const std::unordered_set<std::string>& keys);

struct ProjectDirectoryListing {
    std::vector<std::string> files;             // names, in listing order
    std::vector<WindowsPath> subdirectories;    // plain local ones, full paths, sorted
};

filesystem::IoResult<ProjectDirectoryListing> list_directory(filesystem::FileSystem& files, const WindowsPath& directory);
// The plain local subdirectories, sorted; an unreadable directory has none.
std::vector<WindowsPath> child_directories(filesystem::FileSystem& files, const WindowsPath& directory);

bool relative_path_exists(filesystem::FileSystem& files, const WindowsPath& directory, std::string_view relative);
bool matches_markers(filesystem::FileSystem& files, const WindowsPath& directory, const std::vector<std::string>& names,
                     const ProjectArtifactRuleSource& rule);

struct ProjectMarkerMatch {
    WindowsPath project_root;
    std::size_t rule_index = 0;
    bool found_by_walk = true;  // false for a project known only from the root index
    bool operator==(const ProjectMarkerMatch&) const = default;
};

struct ProjectMarkerWalkResult {
    std::vector<ProjectMarkerMatch> matches;
    bool incomplete = false;
};

// An artifact directory that passed its check, with what the directory itself (not following a
// link) was when it was checked.
struct ValidatedCandidate {
    WindowsPath path;
    filesystem::FileInformation information;
};

// What a marker walk saw of the projects it found, so that collecting their artifact directories
// lists nothing twice and looks nothing up by path again: the listing of each matched directory,
// its relative artifacts and the descendant artifacts below it. The walk checks those as it passes
// by, from the folder it holds open; where it does not go (hidden or system folders it skips,
// below its depth) a walk of their own with the descendant rules finds them: the same directories
// a walk from the project root would find.
struct ProjectWalkSightings {
    struct Project {
        ProjectDirectoryListing listing;
        // Per artifact of the rule (by index), the directories of a descendant artifact's name
        // that searches of their own found (below folders the walk does not enter); they are
        // checked by path.
        std::vector<std::vector<WindowsPath>> descendants;
        // Per artifact of the rule (by index), the directories the walk checked through the open
        // folder that listed them: a relative artifact's directory, the descendants met on the way.
        // One that failed its check is not here.
        std::vector<std::vector<ValidatedCandidate>> checked;
    };
    // False once a walk stopped early: then nothing here may stand for a complete look.
    bool complete = true;
    // By project-root comparison key and rule index; the first walk to find one keeps it.
    std::unordered_map<std::string, Project> projects;

    static std::string key(const std::string& root_key, std::size_t rule_index);
    // The sighting of a match, when a complete walk found it.
    const Project* find(const ProjectMarkerMatch& match) const;
};

inline constexpr std::uint64_t walk_directory_limit = 500'000;
inline constexpr std::size_t walk_match_limit = 50'000;

// The portable marker walk: every root and, down to `max_depth` levels, its subdirectories,
// never entering version-control folders, artifact-named folders and (when asked) hidden and
// system folders.
// With `sightings`, what it saw of the projects it found is added there.
ProjectMarkerWalkResult walk_project_markers(filesystem::FileSystem& files, const std::vector<WindowsPath>& roots, const ProjectRules& rules,
                                             std::uint64_t max_depth, bool skip_hidden, bool skip_system, const ProjectScanCallbacks& callbacks,
                                             ProjectWalkSightings* sightings = nullptr);

// The directories named `artifact.name` below `directory`, which lies `depth` levels below its
// project root: every plain subdirectory is entered down to the artifact's depth, except
// version-control folders and folders named as an artifact (`artifact_names`).
void find_descendant_artifacts(filesystem::FileSystem& files, const WindowsPath& directory, std::uint64_t depth,
                               const ProjectArtifactSource& artifact, const std::vector<std::string>& artifact_names,
                               const ProjectScanCallbacks& callbacks, std::vector<WindowsPath>& found);

// The check of `validate_candidate_entry` made from an open folder instead of by path: the
// directory reached from `folder` (a plain folder at or below `project_root`, opened by the walk)
// through `relative` ("a/b", "/" or "\\" separating), each step opened relative to the one before
// without following a link, must be a real directory at every step (no link, junction, mount
// point or placeholder crossed), and what was opened must lie strictly inside the project root.
std::expected<ValidatedCandidate, std::string> validate_candidate_at(filesystem::FileSystem& files, const filesystem::FileHandle& folder,
                                                                     std::string_view relative, const WindowsPath& project_root);

// Sorted by (root key, rule, found by a walk first); one match per root and rule.
void order_project_matches(std::vector<ProjectMarkerMatch>& matches);

// The canonical artifact directory when it is a real directory strictly inside its project root.
std::expected<WindowsPath, std::string> validate_candidate(filesystem::FileSystem& files, const WindowsPath& project_root,
                                                           const WindowsPath& candidate);
// The same, with what the directory itself (not following a link) was when it was checked.
std::expected<ValidatedCandidate, std::string> validate_candidate_entry(filesystem::FileSystem& files, const WindowsPath& project_root,
                                                                        const WindowsPath& candidate);

struct ProjectArtifactMeasurement {
    std::optional<std::uint64_t> latest_modified_at_ms;
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t skipped_count = 0;  // entries or steps that could not be measured
    bool operator==(const ProjectArtifactMeasurement&) const = default;
};

inline constexpr std::uint64_t measurement_batch_size = 128;

// The platform's project-directory aggregate, or the portable walk when that fails. Never fails:
// whatever could not be measured is counted in `skipped_count`.
ProjectArtifactMeasurement measure_candidate(filesystem::FileSystem& files, const core::storage::StorageScanPort& platform,
                                             const WindowsPath& candidate, const ProjectScanCallbacks& callbacks);
// Entries counted between two progress reports of `measure_listed`, and the strategy its log
// record names.
inline constexpr std::uint64_t measurement_progress_interval = 4096;
inline constexpr std::string_view listed_measurement_strategy = "open-folder-listings-v1";

// The scan's measurement of a checked artifact directory from the listings' own facts: the
// directory is opened itself by its path once, and only while it is still the directory its check
// saw (`checked`, when given) and a plain one; every folder below is opened relative to the open
// folder that listed it (never following a link) and listed once. Counts as the platform's
// project-directory aggregate does: files and reparse points (never entered) by their listed size,
// placeholders and names the listing cannot show skipped, an unreadable folder skipped. A directory
// not measured at all answers one skipped entry. Every folder it lists that is a repository's
// (`RepositorySigns`: one holding a ".git" entry, or a bare repository), outside repository
// metadata, is added to `working_trees`.
ProjectArtifactMeasurement measure_listed(filesystem::FileSystem& files, const WindowsPath& candidate,
                                          const std::optional<SourceIdentity>& checked, const ProjectScanCallbacks& callbacks,
                                          std::vector<WindowsPath>& working_trees);
// The portable measurement walk alone: each folder listed once, each entry measured from its
// listing's facts.
ProjectArtifactMeasurement measure_by_walk(filesystem::FileSystem& files, const WindowsPath& candidate, const ProjectScanCallbacks& callbacks);

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
