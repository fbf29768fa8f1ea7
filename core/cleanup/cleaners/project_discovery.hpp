#pragma once
// Where the project-artifact scan looks for projects: the marker scan of one scope (the user
// profile or one volume) over the platform's fast marker walk, the exclusion test that keeps
// hidden, version-control, system and artifact folders out of discovery, and root discovery for
// the standard, deep and selected-volume modes.
#include "core/cleanup/cleaners/project_roots.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

enum class ProjectScanRootMode : std::uint8_t { Explicit, Standard, Deep, SelectedVolumes };
std::string_view root_mode_text(ProjectScanRootMode mode);  // "explicit", "standard", "deep", "selectedVolumes"

// Every rule's marker names (or suffixes), sorted in byte order, each once, spelled as written.
std::vector<std::string> marker_file_names(const ProjectRules& rules);
std::vector<std::string> marker_file_suffixes(const ProjectRules& rules);
// The names the platform walk never enters: the artifact names, version-control and system folders.
std::vector<std::string> excluded_names(const std::vector<std::string>& artifact_names);

// The path's file name equals one of the names, ASCII case-insensitively.
bool name_in_list(const WindowsPath& path, std::span<const std::string_view> names);

// False when the path lies outside every root, or a component below the first root that holds
// it starts with "." or names a version-control, system or extra folder.
bool is_scannable_path(const WindowsPath& path, const std::vector<WindowsPath>& roots, const std::vector<std::string>& extra_names);

struct ProjectMarkerRootScan {
    enum class State : std::uint8_t { Unavailable, Cancelled, Completed };
    State state = State::Completed;
    std::vector<WindowsPath> accepted;  // project directories, in the order their markers came
    std::vector<WindowsPath> fallback;  // roots to walk with the portable walk, in root order
};

// Accepts the directory holding a reported marker when the marker is a file, its directory a
// plain local one at most 64 levels below the first root that holds it, and scannable.
void record_marker_project(filesystem::FileSystem& files, const WindowsPath& marker, const std::vector<WindowsPath>& roots, const std::vector<std::string>& artifact_names,
                           const ProjectScanCallbacks& callbacks, std::vector<WindowsPath>& accepted);

ProjectMarkerRootScan scan_markers(filesystem::FileSystem& files, const core::storage::StorageScanPort& platform, const WindowsPath& scope,
                                   const std::vector<WindowsPath>& roots, const std::vector<std::string>& marker_names,
                                   const std::vector<std::string>& marker_suffixes, const std::vector<std::string>& artifact_names,
                                   const ProjectScanCallbacks& callbacks);

struct ProjectScanRoots {
    std::vector<WindowsPath> exact;      // directories that hold a marker: examined themselves
    std::vector<WindowsPath> recursive;  // folders the fast scan could not cover: walked downwards
    std::uint64_t volume_count = 0;
};

inline constexpr std::size_t discovered_root_limit = 10'000;

struct RootLists {
    std::vector<WindowsPath> exact;
    std::vector<WindowsPath> recursive;
};

RootLists discover_home_roots(filesystem::FileSystem& files, const storage::ScanPlatform& platform, const WindowsPath& user_profile,
                              const std::vector<WindowsPath>& home_exclusions, const ProjectRules& rules, const ProjectScanCallbacks& callbacks);
RootLists discover_volume_roots(filesystem::FileSystem& files, const storage::ScanPlatform& platform, const WindowsPath& user_profile, const WindowsPath& system_drive_root,
                                const std::vector<WindowsPath>& volumes, const ProjectRules& rules, const ProjectScanCallbacks& callbacks);

// Root discovery for the standard, deep and selectedVolumes modes (`volumes`: the checked roots of
// the last; empty otherwise). Both lists come back checked, de-duplicated, shallowest first, and
// capped at 10,000 roots together, exact roots first.
std::expected<ProjectScanRoots, std::string> discover_roots(filesystem::FileSystem& files, const storage::ScanPlatform& platform, ProjectScanRootMode mode,
                                                            const std::vector<WindowsPath>& volumes, const ProjectRules& rules,
                                                            const ProjectScanCallbacks& callbacks);

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
