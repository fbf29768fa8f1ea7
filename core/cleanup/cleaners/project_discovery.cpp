/*
 * Turns the user's home folder and local volumes into two lists of project roots: exact ones,
 * where a marker file was found, and recursive ones, which the platform's marker scan could not
 * answer for and which still need a walk. discover_roots chooses the route by mode; the home and
 * volume routes gather candidate folders and hand them to scan_markers, which passes each marker
 * found to record_marker_project for checking. The combined lists are then checked and cut to a
 * limit. Cancellation is not an error here: it ends the search with whatever lists have been
 * built.
 */
#include "core/cleanup/cleaners/project_discovery.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

namespace attr = filesystem::file_attribute;
namespace identity = filesystem::path_identity;
using filesystem::metadata::path_log_label;
using shared::saturating_add;
using ScanError = ProjectMarkerScanError;

namespace {

// Used by the volume route only; the home route drops folders by the exclusion paths it is given.
constexpr std::array<std::string_view, 2> home_names_left_out_of_volumes{"Applications", "Library"};
// Counts the folders between a scan root and the folder holding the marker, not the marker itself.
constexpr std::size_t max_marker_depth_below_root = 64;

// Sorting has to come first, since std::unique removes only neighbours that are equal.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

using shared::elapsed_ms;

// Goes by the leading dot of the name alone; the hidden attribute of the file system is not looked
// at.
bool hidden(const WindowsPath& path) { return file_name_text(path).starts_with('.'); }

// With nested roots the first in the list wins, not the deepest. The pointer refers to an element
// of the caller's vector and holds only while that vector is unchanged.
const WindowsPath* first_root_holding(const WindowsPath& path, const std::vector<WindowsPath>& roots) {
    for (const auto& root : roots)
        if (identity::path_is_within(path, root)) return &root;
    return nullptr;
}

void append(std::vector<WindowsPath>& to, const std::vector<WindowsPath>& from) { to.insert(to.end(), from.begin(), from.end()); }

// The folders at the top of the system drive where the user may keep projects, judged by what
// each is, whatever it is called (a developer's C:\dev is as much theirs as C:\work): a link or a
// mount point (where a pseudo file system such as the host's /dev or /proc stands) is never
// entered; a folder the system marks as its own (the recycle bin, System Volume Information,
// Recovery), and, as the keeper of protected places knows them by identity, the system's places
// and the folders holding them (the Windows and program folders, ProgramData, the folder of the
// profiles), a profile (walked as the home's folders already) and the applications' data stay
// out. A folder holding the user's own folders moved there is the user's, and walked.
std::vector<WindowsPath> user_folders_at_system_root(filesystem::FileSystem& files, const filesystem::FilesystemPort& keeper,
                                                     const WindowsPath& root) {
    namespace place = filesystem::place;
    constexpr std::uint16_t system_places = place::system_folder | place::program_data;
    std::vector<WindowsPath> folders;
    // A root that cannot be listed gives an empty list, so discovery carries on with its other
    // candidates.
    auto entries = filesystem::list_directory(files, root);
    if (!entries) return folders;
    for (const auto& entry : *entries) {
        // The attributes come with the listing, so these tests run before the keeper is asked
        // about a folder.
        if (!(entry.attributes & attr::directory) || (entry.attributes & (attr::refused_on_validated_paths | attr::system))) continue;
        WindowsPath folder = root.join(WindowsPath(entry.name));
        if (hidden(folder)) continue;
        if (keeper.protected_place(folder).any(system_places | place::profile | place::application_data | place::application_folder, 0,
                                               system_places | place::profile))
            continue;
        folders.push_back(std::move(folder));
    }
    // Sorting by text makes the order of the roots independent of the order in which the file
    // system lists them.
    std::sort(folders.begin(), folders.end(), [](const WindowsPath& a, const WindowsPath& b) { return a.text() < b.text(); });
    return folders;
}

}  // namespace

// Supplies the mode's name for the log line in discover_roots. The return after the switch covers
// a value outside the enumerators.
std::string_view root_mode_text(ProjectScanRootMode mode) {
    switch (mode) {
        case ProjectScanRootMode::Explicit: return "explicit";
        case ProjectScanRootMode::Standard: return "standard";
        case ProjectScanRootMode::Deep: return "deep";
        case ProjectScanRootMode::SelectedVolumes: return "selectedVolumes";
    }
    return "standard";
}

// Merges the names of all rules, so one walk can look for every marker at once. Which rule a
// marker belongs to is lost here and has to be settled later.
std::vector<std::string> marker_file_names(const ProjectRules& rules) {
    std::vector<std::string> names;
    for (const auto& rule : rules) names.insert(names.end(), rule.match.file_names_any.begin(), rule.match.file_names_any.end());
    return sorted_unique(std::move(names));
}

std::vector<std::string> marker_file_suffixes(const ProjectRules& rules) {
    std::vector<std::string> suffixes;
    for (const auto& rule : rules) suffixes.insert(suffixes.end(), rule.match.file_suffixes_any.begin(), rule.match.file_suffixes_any.end());
    return sorted_unique(std::move(suffixes));
}

// Adds the artifact names to the fixed lists so that the walk can pass over output folders. A
// marker inside such a folder belongs to generated or downloaded content, not to a project of its
// own.
std::vector<std::string> excluded_names(const std::vector<std::string>& artifact_names) {
    std::vector<std::string> names = artifact_names;
    names.insert(names.end(), version_control_names.begin(), version_control_names.end());
    names.insert(names.end(), system_folder_names.begin(), system_folder_names.end());
    return sorted_unique(std::move(names));
}

bool name_in_list(const WindowsPath& path, std::span<const std::string_view> names) { return name_among(file_name_text(path), names); }

// Judges each folder name below the first root that holds the path, and a single refused name
// rules the path out. With root D:\work, the path D:\work\.cache\app fails at ".cache". A path
// under none of the roots also fails.
bool is_scannable_path(const WindowsPath& path, const std::vector<WindowsPath>& roots, const std::vector<std::string>& extra_names) {
    const WindowsPath* root = first_root_holding(path, roots);
    if (!root) return false;
    auto components = identity::components_within(path, *root);
    if (!components) return false;
    for (const auto& component : *components) {
        const std::string name = WindowsPath(std::string(component.text)).to_utf8_lossy();
        if (name.starts_with('.') || name_among(name, version_control_names) || name_among(name, system_folder_names) ||
            name_among(name, extra_names))
            return false;
    }
    return true;
}

// Checks a reported marker again before its folder becomes a project root, instead of relying on
// the scan's filter. The marker must be a file and no link, its folder a plain local directory
// under one of the roots, and no folder name in between may be excluded. A marker failing any test
// is dropped silently. A folder with two marker files is added twice.
void record_marker_project(filesystem::FileSystem& files, const WindowsPath& marker, const std::vector<WindowsPath>& roots, const std::vector<std::string>& artifact_names,
                           const ProjectScanCallbacks& callbacks, std::vector<WindowsPath>& accepted) {
    // Comes before the checks, so progress is reported for refused markers as well.
    callbacks.directory(marker);
    auto information = filesystem::link_metadata(files, marker);
    if (!information || (information->attributes & (attr::directory | attr::refused_on_validated_paths))) return;
    auto parent = marker.parent();
    if (!parent || !filesystem::is_plain_local_directory(files, *parent)) return;
    const WindowsPath* root = first_root_holding(*parent, roots);
    if (!root) return;
    auto below = identity::components_within(*parent, *root);
    if (!below || below->size() > max_marker_depth_below_root) return;
    if (!is_scannable_path(*parent, roots, artifact_names)) return;
    accepted.push_back(std::move(*parent));
}

// Runs the platform's marker scan on each root and sorts the outcomes. Completed carries accepted
// project folders and the roots to walk instead; Unavailable means that no root could be answered,
// so the caller walks its own list; Cancelled carries nothing. Callers must not pass an empty root
// list, which would satisfy the Unavailable test below.
ProjectMarkerRootScan scan_markers(filesystem::FileSystem& files, const core::storage::StorageScanPort& platform, const WindowsPath& scope,
                                   const std::vector<WindowsPath>& roots, const std::vector<std::string>& marker_names,
                                   const std::vector<std::string>& marker_suffixes, const std::vector<std::string>& artifact_names,
                                   const ProjectScanCallbacks& callbacks) {
    const auto excluded = excluded_names(artifact_names);
    ProjectMarkerRootScan scan;
    std::set<std::string> strategies;
    std::uint64_t candidate_total = 0, fallback_count = 0;
    const ProjectDirectoryListed on_directory = [&](const WindowsPath& directory, std::uint64_t, std::uint64_t) {
        callbacks.directory(directory);
    };
    // Answers success even when the marker is turned down, so an unsuitable marker is not reported
    // to the scan as an error.
    const ProjectMarkerFound on_marker = [&](const WindowsPath& marker) -> std::expected<void, std::string> {
        record_marker_project(files, marker, roots, artifact_names, callbacks, scan.accepted);
        return {};
    };
    for (const auto& root : roots) {
        // Tested before each root, and the empty lists mean that markers accepted from earlier
        // roots are given up too.
        if (callbacks.cancelled()) return {ProjectMarkerRootScan::State::Cancelled, {}, {}};
        const auto started = std::chrono::steady_clock::now();
        ProjectMarkerScanRequest request{root, marker_names, marker_suffixes, excluded, project_marker_max_depth};
        auto walked = platform.scan_project_markers(request, callbacks.cancel, on_directory, on_marker);
        const auto label = path_log_label(root);
        // Two layers: the outer one holds an error or an answer, and the inner one may be empty,
        // which means that this root has no fast scan. Only a filled answer counts as a strategy.
        if (walked && *walked) {
            const auto& summary = **walked;
            strategies.insert(summary.strategy);
            candidate_total = saturating_add(candidate_total, summary.candidate_count);
            callbacks.files(root, summary.file_count, 0);
            log::info(log_target,
                      "project_marker_fast_scan_root_completed scope={} strategy={} candidate_count={} file_count={} directory_count={} "
                      "elapsed_ms={}",
                      label, summary.strategy, summary.candidate_count, summary.file_count, summary.directory_count, elapsed_ms(started));
            continue;
        }
        if (walked) {
            fallback_count = saturating_add(fallback_count, 1);
            scan.fallback.push_back(root);
            log::info(log_target, "project_marker_fast_scan_root_unavailable scope={} elapsed_ms={}", label, elapsed_ms(started));
            continue;
        }
        // Unavailable and Marker errors send the root to the slower walk. A Failed root is logged
        // and joins neither list. Markers accepted before the error stay in scan.accepted in each
        // of these cases, so a fallback root can have accepted folders too.
        switch (walked.error().kind) {
            case ScanError::Kind::Cancelled: return {ProjectMarkerRootScan::State::Cancelled, {}, {}};
            case ScanError::Kind::Unavailable:
            case ScanError::Kind::Marker:
                fallback_count = saturating_add(fallback_count, 1);
                scan.fallback.push_back(root);
                log::warn(log_target, "project_marker_fast_scan_root_skipped scope={} elapsed_ms={} reason=unavailable error_digest={}", label,
                          elapsed_ms(started), log::error_digest(walked.error().message));
                break;
            case ScanError::Kind::Failed:
                log::warn(log_target, "project_marker_fast_scan_root_failed scope={} elapsed_ms={} error_digest={}", label, elapsed_ms(started),
                          log::error_digest(walked.error().message));
                break;
        }
    }
    // Holds only if every root fell back. With three roots and three fallbacks the answer is
    // Unavailable; with two fallbacks and one failed root it is Completed, and the two are
    // returned in scan.fallback.
    if (strategies.empty() && fallback_count == roots.size()) {
        log::info(log_target, "project_marker_fast_scan_unavailable scope={} fallback_root_count={}", path_log_label(scope), fallback_count);
        return {ProjectMarkerRootScan::State::Unavailable, {}, {}};
    }
    log::info(log_target,
              "project_marker_fast_scan_completed strategy_count={} scope={} candidate_count={} accepted_or_fallback_root_count={} "
              "fallback_root_count={}",
              strategies.size(), path_log_label(scope), candidate_total, scan.accepted.size(), fallback_count);
    scan.state = ProjectMarkerRootScan::State::Completed;
    return scan;
}

// Scans the visible folders directly inside the profile, not the profile itself, so a marker lying
// loose in the profile does not turn the whole home folder into a project.
RootLists discover_home_roots(filesystem::FileSystem& files, const storage::ScanPlatform& platform, const WindowsPath& user_profile,
                              const std::vector<WindowsPath>& home_exclusions, const ProjectRules& rules, const ProjectScanCallbacks& callbacks) {
    std::vector<WindowsPath> roots;
    for (auto& child : child_directories(files, user_profile)) {
        if (hidden(child)) continue;
        // The direction matters: a child is dropped when it holds an excluded folder. A temporary
        // directory at AppData\Local\Temp therefore takes the whole AppData folder out, not just
        // Temp.
        if (std::any_of(home_exclusions.begin(), home_exclusions.end(),
                        [&](const WindowsPath& excluded) { return identity::path_is_within(excluded, child); }))
            continue;
        roots.push_back(std::move(child));
    }
    // Keeps an empty list away from scan_markers, which would read it as Unavailable.
    if (roots.empty()) return {};
    auto scanned = scan_markers(files, platform.scans, user_profile, roots, marker_file_names(rules), marker_file_suffixes(rules),
                                artifact_names(rules), callbacks);
    switch (scanned.state) {
        case ProjectMarkerRootScan::State::Unavailable: return {{}, std::move(roots)};
        case ProjectMarkerRootScan::State::Cancelled: return {};
        case ProjectMarkerRootScan::State::Completed: break;
    }
    return {std::move(scanned.accepted), std::move(scanned.fallback)};
}

// Works in two steps: it gathers candidate folders from the home folder and the volumes, then
// groups them by volume and scans each group. The system drive is never a candidate as a whole;
// its top-level user folders stand in for it, while any other volume is scanned from its root.
RootLists discover_volume_roots(filesystem::FileSystem& files, const storage::ScanPlatform& platform, const WindowsPath& user_profile, const WindowsPath& system_drive_root,
                                const std::vector<WindowsPath>& volumes, const ProjectRules& rules, const ProjectScanCallbacks& callbacks) {
    std::vector<WindowsPath> candidates;
    for (auto& child : child_directories(files, user_profile))
        if (!hidden(child) && !name_in_list(child, home_names_left_out_of_volumes)) candidates.push_back(std::move(child));
    for (const auto& volume : volumes) {
        if (!identity::paths_equal(volume, system_drive_root)) {
            candidates.push_back(volume);
            continue;
        }
        append(candidates, user_folders_at_system_root(files, platform.files, volume));
    }
    const auto names = marker_file_names(rules);
    const auto suffixes = marker_file_suffixes(rules);
    const auto artifacts = artifact_names(rules);
    RootLists found;
    for (const auto& volume : volumes) {
        // Returns what earlier volumes gave. Cancellation inside scan_markers does the same,
        // losing only the current volume's findings.
        if (callbacks.cancelled()) return found;
        std::vector<WindowsPath> roots;
        const bool system = identity::paths_equal(volume, system_drive_root);
        for (const auto& candidate : candidates) {
            const bool inside = system ? std::none_of(volumes.begin(), volumes.end(),
                                                      [&](const WindowsPath& other) {
                                                          return !identity::paths_equal(other, volume) && identity::path_is_within(candidate, other);
                                                      })
                                       : identity::path_is_within(candidate, volume);
            if (inside) roots.push_back(candidate);
        }
        if (roots.empty()) continue;
        auto scanned = scan_markers(files, platform.scans, volume, roots, names, suffixes, artifacts, callbacks);
        if (scanned.state == ProjectMarkerRootScan::State::Cancelled) return found;
        if (scanned.state == ProjectMarkerRootScan::State::Unavailable) {
            // The accepted and fallback lists are empty in this state, so the group's own folders
            // are passed on for walking.
            append(found.recursive, roots);
            continue;
        }
        append(found.exact, scanned.accepted);
        append(found.recursive, scanned.fallback);
    }
    return found;
}

// Fails only when the known folders cannot be read, since both routes need the profile path. Other
// troubles shorten the lists and are logged or passed over.
std::expected<ProjectScanRoots, std::string> discover_roots(filesystem::FileSystem& files, const storage::ScanPlatform& platform, ProjectScanRootMode mode,
                                                            const std::vector<WindowsPath>& volumes, const ProjectRules& rules,
                                                            const ProjectScanCallbacks& callbacks) {
    auto known = platform.files.known_folders();
    if (!known) return std::unexpected(std::move(known.error().message));
    std::vector<WindowsPath> exclusions{known->temp_directory};
    append(exclusions, known->application_data_directories);

    RootLists lists;
    ProjectScanRoots result;
    switch (mode) {
        // Both modes search the home folder only, and the given volumes are not used.
        case ProjectScanRootMode::Standard:
        case ProjectScanRootMode::Explicit:
            lists = discover_home_roots(files, platform, known->user_profile, exclusions, rules, callbacks);
            break;
        // Home folders can be reached by both routes here, so the joined lists may name the same
        // project twice before check_root sees them.
        case ProjectScanRootMode::SelectedVolumes: {
            lists = discover_home_roots(files, platform, known->user_profile, exclusions, rules, callbacks);
            auto on_volumes = discover_volume_roots(files, platform, known->user_profile, platform.files.system_drive_root(), volumes, rules, callbacks);
            append(lists.exact, on_volumes.exact);
            append(lists.recursive, on_volumes.recursive);
            result.volume_count = volumes.size();
            break;
        }
        case ProjectScanRootMode::Deep: {
            std::vector<WindowsPath> kept;
            auto listed = platform.files.list_local_volumes();
            // A failed listing leaves kept empty. The volume route works volume by volume, so the
            // result then has no roots, but the call still succeeds.
            if (!listed) {
                log::warn(log_target, "project_artifact_volume_discovery_failed error_digest={}", log::error_digest(listed.error().message));
            } else {
                // Removable and network volumes are left out of a deep search. The SelectedVolumes
                // mode has no such filter and takes the caller's list as it stands.
                for (const auto& volume : *listed)
                    if (volume.device_class != filesystem::StorageDeviceClass::Removable &&
                        volume.device_class != filesystem::StorageDeviceClass::Network)
                        kept.emplace_back(volume.mount_point);
            }
            lists = discover_volume_roots(files, platform, known->user_profile, platform.files.system_drive_root(), kept, rules, callbacks);
            result.volume_count = kept.size();
            break;
        }
    }
    // Runs before the limit is applied, so the limit counts the roots that check_root returned and
    // not the raw findings.
    result.exact = check_root(files, lists.exact, RootSource::AutomaticExact, false);
    result.recursive = check_root(files, lists.recursive, RootSource::AutomaticFallback, true);
    const std::size_t total = result.exact.size() + result.recursive.size();
    // Exact roots have priority because they are known to hold a marker. With a limit of 10, 7
    // exact and 6 recursive roots keep all 7 and the first 3 recursive ones; 12 exact roots keep
    // 10 and leave no room. The exact list must be cut first, or the unsigned subtraction for the
    // recursive list could wrap around.
    if (total > discovered_root_limit) {
        if (result.exact.size() > discovered_root_limit) result.exact.resize(discovered_root_limit);
        result.recursive.resize(std::min(result.recursive.size(), discovered_root_limit - result.exact.size()));
        log::warn(log_target, "project_artifact_automatic_roots_truncated discovered_count={} retained_count={}", total, discovered_root_limit);
    }
    log::info(log_target, "project_artifact_roots_discovered mode={} exact_root_count={} recursive_root_count={} volume_count={}",
              root_mode_text(mode), result.exact.size(), result.recursive.size(), result.volume_count);
    return result;
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
