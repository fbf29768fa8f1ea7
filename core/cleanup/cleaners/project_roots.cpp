/*
 * Finds project folders by marker files below given roots, locates their artifact folders and
 * measures them. Roots are first reduced to distinct validated directories; a stack-based walk
 * then lists each folder once, tests it against the rules and collects matches. While descending,
 * the walk can also gather artifact candidates into a shared sightings record, which later lookups
 * use only if the walk ran to completion. Candidates must be real directories strictly inside
 * their project root. Measurement goes through a platform aggregate, with a plain walk as its
 * fallback, or through a handle-based listing that also reports repositories found inside.
 */
#include "core/cleanup/cleaners/project_roots.hpp"

#include "core/cleanup/repository_port.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/released_space.hpp"

#include <algorithm>
#include <set>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

namespace attr = filesystem::file_attribute;
namespace identity = filesystem::path_identity;
using shared::saturating_add;

namespace {

// Folds ASCII letters only. Bytes of a multi-byte UTF-8 character pass through unchanged, so names
// that differ only in the case of a non-ASCII letter count as different.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Both halves are needed: the directory bit must be set and none of the refused bits may be, so a
// directory that carries a refused attribute is turned away just like a file.
bool is_plain_directory(std::uint32_t attributes) {
    return (attributes & attr::directory) != 0 && (attributes & attr::refused_on_validated_paths) == 0;
}

}  // namespace

// The size test comes first because this form of std::equal takes no end for the second range and
// would read past a shorter b.
bool names_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool name_among(std::string_view name, std::span<const std::string> names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return names_equal(name, n); });
}

bool name_among(std::string_view name, std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return names_equal(name, n); });
}

// The lossy text is meant for comparing and matching names. Opening a child uses the raw
// file_name() instead, since a name altered by the conversion would no longer address the entry. A
// path without a final name gives an empty string.
std::string file_name_text(const WindowsPath& path) {
    auto name = path.file_name();
    if (!name) return {};
    return WindowsPath(std::string(*name)).to_utf8_lossy();
}

// Splits on either slash and skips empty parts. With "build//x" the first pass pushes "build" and
// sets start to 6, the second finds a separator at 6 and pushes nothing, the third pushes "x" and
// sets start to 9, which is past the size of 8 and ends the loop.
WindowsPath join_relative(const WindowsPath& directory, std::string_view relative) {
    WindowsPath joined = directory;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        if (end > start) joined.push(WindowsPath(relative.substr(start, end - start)));
        start = end + 1;
    }
    return joined;
}


// Collects the folder names that the walks must not enter. A descendant artifact gives its own
// name, a relative one only its first folder, so "out/bin" contributes "out". The set removes
// exact duplicates and sorts; spellings that differ in case both stay, which is harmless because
// name_among ignores ASCII case.
std::vector<std::string> artifact_names(const ProjectRules& rules) {
    std::set<std::string> names;
    for (const auto& rule : rules)
        for (const auto& artifact : rule.artifacts) {
            if (artifact.kind == ProjectArtifactKind::DescendantDirectory) {
                names.insert(artifact.name);
                continue;
            }
            // Without a separator find_first_of gives npos, and substr then takes the whole path.
            // A path that starts with a separator gives an empty first part, which is left out.
            auto first = artifact.path.substr(0, artifact.path.find_first_of("/\\"));
            if (!first.empty()) names.insert(first);
        }
    return {names.begin(), names.end()};
}

// Counts components of the display form, so that roots can be ordered with parents ahead of their
// children in check_root.
std::size_t path_depth(const WindowsPath& path) { return WindowsPath(identity::display_path(path)).components().size(); }

// Zero stands for "not known": it is returned both when the metadata cannot be read and when it
// holds no usable time.
std::uint64_t modified_at_ms(filesystem::FileSystem& files, const WindowsPath& path) {
    auto information = filesystem::link_metadata(files, path);
    if (!information) return 0;
    return filesystem::metadata::modified_at_ms(information->entry_metadata()).value_or(0);
}

std::string_view root_source_text(RootSource source) {
    switch (source) {
        case RootSource::Configured: return "configured";
        case RootSource::AutomaticExact: return "automaticExact";
        case RootSource::AutomaticFallback: return "automaticFallback";
    }
    return "configured";
}

// Turns raw roots into distinct, validated directories ordered from shallow to deep. A root that
// fails a step is skipped and the rest go on, so the result may be empty. With drop_nested set, a
// root lying under another kept root is removed as well.
std::vector<WindowsPath> check_root(filesystem::FileSystem& files, const std::vector<WindowsPath>& roots, RootSource source, bool drop_nested) {
    struct Kept {
        WindowsPath path;
        std::string key;
        std::size_t depth;
    };
    std::vector<Kept> kept;
    std::unordered_set<std::string> keys;
    const auto source_text = root_source_text(source);
    for (const auto& root : roots) {
        auto information = filesystem::link_metadata(files, root);
        if (!information) {
            // Only configured roots are logged when their metadata cannot be read; roots from the
            // automatic sources are passed over silently at this step. The later checks log for
            // every source.
            if (source == RootSource::Configured)
                log::warn(log_target, "project_artifact_root_skipped source={} path={} reason=metadata error_kind={}", source_text,
                          filesystem::metadata::path_log_label(root), shared::io_category_name(information.error().category()));
            continue;
        }
        if (!is_plain_directory(information->attributes)) {
            log::warn(log_target, "project_artifact_root_skipped source={} path={} reason=notDirectoryOrLink", source_text,
                      filesystem::metadata::path_log_label(root));
            continue;
        }
        auto canonical = filesystem::metadata::access_validated_path(files, root);
        if (!canonical) {
            log::warn(log_target, "project_artifact_root_skipped source={} path={} reason=canonicalize error_digest={}", source_text,
                      filesystem::metadata::path_log_label(root), log::error_digest(canonical.error().message));
            continue;
        }
        // Duplicates are detected on the key of the canonical path, so two spellings that resolve
        // to the same directory are kept once, and the first one given wins.
        auto key = identity::comparison_key(*canonical);
        if (!keys.insert(key).second) continue;
        kept.push_back({*canonical, std::move(key), path_depth(*canonical)});
    }
    // Shallow roots must come first for the nesting test below: with D:\work\app and D:\work, the
    // parent is recorded before the child is looked at. In the opposite order the child would be
    // kept, as nothing would cover it yet. The key breaks ties, which makes the order independent
    // of the input order.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.depth != b.depth ? a.depth < b.depth : a.key < b.key; });
    std::vector<WindowsPath> out;
    std::unordered_set<std::string> covered;
    for (auto& root : kept) {
        if (drop_nested) {
            if (covered_by_root_set(root.path, covered)) continue;
            // Only kept roots are recorded. A dropped root needs no entry, because whatever lies
            // below it is also below the root that covered it.
            covered.insert(root.key);
        }
        out.push_back(std::move(root.path));
    }
    return out;
}

// Looks up the key of each ancestor instead of comparing text prefixes, so D:\work does not cover
// D:\workshop. The set must hold values made by comparison_key, or nothing will match.
bool covered_by_root_set(const WindowsPath& path, const std::unordered_set<std::string>& keys) {
    if (keys.empty()) return false;
    for (const auto& ancestor : path.ancestors())
        if (keys.contains(identity::comparison_key(ancestor))) return true;
    return false;
}

namespace {

// A folder opened for listing, itself (a link or mount point is not followed: its listing fails).
filesystem::OpenRequest listing_request() {
    return {filesystem::access_right::read_data, filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
            filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

ProjectDirectoryListing listing_of(const WindowsPath& directory, std::vector<filesystem::FindData> entries);

}  // namespace

filesystem::IoResult<ProjectDirectoryListing> list_directory(filesystem::FileSystem& files, const WindowsPath& directory) {
    auto entries = filesystem::list_directory(files, directory);
    if (!entries) return std::unexpected(entries.error());
    return listing_of(directory, std::move(*entries));
}

namespace {

// Splits raw entries into full subdirectory paths and bare file names. Entries with a refused
// attribute appear in neither list, so the walks built on this listing cannot enter them and
// markers cannot match them.
ProjectDirectoryListing listing_of(const WindowsPath& directory, std::vector<filesystem::FindData> entries) {
    ProjectDirectoryListing listing;
    for (auto& entry : entries) {
        if (entry.attributes & attr::refused_on_validated_paths) continue;
        if (entry.attributes & attr::directory)
            listing.subdirectories.push_back(directory.join(WindowsPath(entry.name)));
        else
            listing.files.push_back(WindowsPath(std::move(entry.name)).to_utf8_lossy());
    }
    // Sorting the subdirectories makes the visiting order independent of the order in which the
    // file system returns them. File names are left in listing order, as they are only searched.
    std::sort(listing.subdirectories.begin(), listing.subdirectories.end(),
              [](const WindowsPath& a, const WindowsPath& b) { return a.text() < b.text(); });
    return listing;
}

}  // namespace

// A folder that cannot be listed and one without subdirectories both give an empty vector; a
// caller that must tell them apart needs list_directory.
std::vector<WindowsPath> child_directories(filesystem::FileSystem& files, const WindowsPath& directory) {
    auto listing = project_artifacts::list_directory(files, directory);
    if (!listing) return {};
    return std::move(listing->subdirectories);
}

// The first check reads the final entry itself and rejects refused attributes there; the second
// validates the path as a whole. Any failure, including an access error, counts as absent.
bool relative_path_exists(filesystem::FileSystem& files, const WindowsPath& directory, std::string_view relative) {
    const WindowsPath path = join_relative(directory, relative);
    auto information = filesystem::link_metadata(files, path);
    if (!information || (information->attributes & attr::refused_on_validated_paths)) return false;
    return filesystem::metadata::validate_path_metadata(files, path).has_value();
}

// A rule matches when at least one file name or suffix fits, every path in relative_paths_all
// exists, and relative_paths_any is either empty or has one existing path. The name test works on
// the listing already in memory and runs first, so folders without a marker cost no further file
// system calls.
bool matches_markers(filesystem::FileSystem& files, const WindowsPath& directory, const std::vector<std::string>& names,
                     const ProjectArtifactRuleSource& rule) {
    const auto& match = rule.match;
    // A rule that names no file and no suffix matches nothing, even if its relative paths exist;
    // otherwise it could claim folders on the paths alone.
    if (names.empty() || (match.file_names_any.empty() && match.file_suffixes_any.empty())) return false;
    const bool marker = std::any_of(names.begin(), names.end(), [&](const std::string& file) {
        if (name_among(file, match.file_names_any)) return true;
        return std::any_of(match.file_suffixes_any.begin(), match.file_suffixes_any.end(), [&](const std::string& suffix) {
            // The size test keeps the subtraction from wrapping. For "App.CSPROJ" and ".csproj"
            // the sizes are 10 and 7, so substr(3) gives ".CSPROJ", which is equal when case is
            // ignored.
            return file.size() >= suffix.size() && names_equal(std::string_view(file).substr(file.size() - suffix.size()), suffix);
        });
    });
    if (!marker) return false;
    for (const auto& path : match.relative_paths_all)
        if (!relative_path_exists(files, directory, path)) return false;
    if (match.relative_paths_any.empty()) return true;
    return std::any_of(match.relative_paths_any.begin(), match.relative_paths_any.end(),
                       [&](const std::string& path) { return relative_path_exists(files, directory, path); });
}

// The newline keeps the two parts apart. Without a separator, root "p1" with rule 2 and root "p"
// with rule 12 would both become "p12".
std::string ProjectWalkSightings::key(const std::string& root_key, std::size_t rule_index) {
    return root_key + '\n' + std::to_string(rule_index);
}

// Null means the sightings cannot answer and the caller must look for itself: the walk was cut
// short, the match came from elsewhere, or no such project was recorded. A result points into the
// projects container and lives no longer than that entry.
const ProjectWalkSightings::Project* ProjectWalkSightings::find(const ProjectMarkerMatch& match) const {
    if (!complete || !match.found_by_walk) return nullptr;
    auto it = projects.find(key(identity::comparison_key(match.project_root), match.rule_index));
    return it == projects.end() ? nullptr : &it->second;
}

// Searches for one descendant artifact below a folder, appending to found without validating the
// hits. The depth argument is the distance of directory from the project root. A folder is listed
// only while its level is below max_depth, so with max_depth 2 and a start at 0, levels 0 and 1
// are listed and hits can lie at depths 1 and 2.
void find_descendant_artifacts(filesystem::FileSystem& files, const WindowsPath& directory, std::uint64_t depth,
                               const ProjectArtifactSource& artifact, const std::vector<std::string>& artifact_names,
                               const ProjectScanCallbacks& callbacks, std::vector<WindowsPath>& found) {
    std::vector<std::pair<WindowsPath, std::uint64_t>> stack{{directory, depth}};
    while (!stack.empty()) {
        auto [here, level] = std::move(stack.back());
        stack.pop_back();
        // After a cancel the remaining entries are popped without being listed, so the loop drains
        // quickly and found keeps what was collected so far.
        if (level >= artifact.max_depth || callbacks.cancelled()) continue;
        callbacks.directory(here);
        auto listing = project_artifacts::list_directory(files, here);
        if (!listing) continue;
        for (const auto& child : listing->subdirectories) {
            const auto name = file_name_text(child);
            if (names_equal(name, artifact.name)) {
                // A hit is not entered, so a folder of the same name inside it is not reported
                // separately.
                found.push_back(child);
                continue;
            }
            if (name_among(name, version_control_names) || name_among(name, artifact_names)) continue;
            stack.emplace_back(child, level + 1);
        }
    }
}

namespace {

// A descendant artifact of a found project being looked for while the walk goes down.
struct DescendantSearch {
    // Points into sightings->projects while the walk still adds projects there, so that container
    // must keep the addresses of its elements stable on insertion. The artifact pointer likewise
    // needs the rules to outlive the walk.
    ProjectWalkSightings::Project* project;
    const ProjectArtifactSource* artifact;
    WindowsPath project_root;
    // Position in the rule's artifact list; it selects the slot in the project's checked and
    // descendants vectors, which are resized to that list's length before a search is created.
    std::size_t artifact_index;
    std::uint64_t depth;  // of the directory it is in, below the project root (below the artifact's depth)
};

}  // namespace

// Walks depth first and tests each listed folder against all rules; a folder may match several.
// Passing null for sightings gives plain marker matching without any artifact search. A cancel or
// a reached limit sets incomplete and also clears sightings->complete, so
// ProjectWalkSightings::find stops answering from partial data.
ProjectMarkerWalkResult walk_project_markers(filesystem::FileSystem& files, const std::vector<WindowsPath>& roots, const ProjectRules& rules,
                                             std::uint64_t max_depth, bool skip_hidden, bool skip_system, const ProjectScanCallbacks& callbacks,
                                             ProjectWalkSightings* sightings) {
    // Gathered over all rules, not just the matching one: a folder that any rule calls an artifact
    // is not entered in search of projects.
    const auto artifacts = artifact_names(rules);
    // Each folder below a root is opened relative to the open folder that listed it, never by its
    // whole path again; the folders with children still to visit stay open meanwhile.
    struct Entry {
        std::shared_ptr<const filesystem::FileHandle> parent;  // none for a root
        WindowsPath directory;
        std::uint64_t depth;
        std::vector<DescendantSearch> searches;
    };
    std::vector<Entry> stack;
    for (const auto& root : roots) stack.push_back({nullptr, root, 0, {}});
    ProjectMarkerWalkResult result;
    std::uint64_t visited = 0;
    while (!stack.empty()) {
        Entry entry = std::move(stack.back());
        stack.pop_back();
        // A cancel returns at once with the matches in visiting order, duplicates included, while
        // reaching a limit leaves the loop and still goes through the final ordering.
        if (callbacks.cancelled()) {
            result.incomplete = true;
            if (sightings) sightings->complete = false;
            return result;
        }
        callbacks.directory(entry.directory);
        visited = saturating_add(visited, 1);
        // Tested before the folder is listed, so exactly walk_directory_limit folders are handled
        // and the next one ends the walk. The match limit is looked at only between folders; one
        // folder matching several rules can push the count beyond it.
        if (visited > walk_directory_limit || result.matches.size() >= walk_match_limit) {
            result.incomplete = true;
            break;
        }
        // The raw final name is used relative to the parent handle, so renaming a folder higher up
        // during the walk does not redirect this open to another place.
        auto opened = entry.parent ? files.create_file_at(*entry.parent, entry.directory.file_name().value_or(""), listing_request())
                                   : files.create_file(entry.directory, filesystem::OpenRequest::read_data());
        // Drops this entry's share of the parent handle as soon as it is no longer needed; the
        // handle closes once the last waiting child has let go of it.
        entry.parent.reset();
        auto entries = opened ? files.list_directory(*opened) : filesystem::IoResult<std::vector<filesystem::FindData>>(std::unexpected(opened.error()));
        if (!entries) {
            log::debug(log_target, "project_artifact_directory_skipped path={} error_kind={}",
                       filesystem::metadata::path_log_label(entry.directory), shared::io_category_name(entries.error().category()));
            continue;
        }
        // The handle can be moved only after the listing was read from it. From here on it is
        // shared by the children put on the stack and is also the base for validating candidates.
        const auto here = std::make_shared<const filesystem::FileHandle>(std::move(*opened));
        const auto listing = listing_of(entry.directory, std::move(*entries));
        std::vector<DescendantSearch> searches = std::move(entry.searches);
        for (std::size_t index = 0; index < rules.size(); ++index) {
            if (!matches_markers(files, entry.directory, listing.files, rules[index])) continue;
            result.matches.push_back({entry.directory, index, true});
            if (!sightings) continue;
            const auto key = ProjectWalkSightings::key(identity::comparison_key(entry.directory), index);
            auto [it, inserted] = sightings->projects.try_emplace(key);
            // The same folder and rule can turn up twice when roots overlap. The first visit has
            // already filled the record and started its searches; carrying on would add the same
            // candidates again. The extra match is removed by order_project_matches.
            if (!inserted) continue;
            auto& project = it->second;
            project.listing = listing;
            project.descendants.resize(rules[index].artifacts.size());
            project.checked.resize(rules[index].artifacts.size());
            for (std::size_t a = 0; a < rules[index].artifacts.size(); ++a) {
                const auto& artifact = rules[index].artifacts[a];
                if (artifact.kind == ProjectArtifactKind::DescendantDirectory) {
                    // A search starts at depth 0 and examines the children, which are at depth 1,
                    // so a max_depth of 0 allows no hit and no search is started.
                    if (artifact.max_depth > 0) searches.push_back({&project, &artifact, entry.directory, a, 0});
                    continue;
                }
                // Only a relative artifact whose first folder the listing shows can exist.
                const std::string_view relative = artifact.path;
                const auto first = relative.substr(0, relative.find_first_of("/\\"));
                if (!std::any_of(listing.subdirectories.begin(), listing.subdirectories.end(),
                                 [&](const WindowsPath& child) { return names_equal(file_name_text(child), first); }))
                    continue;
                // Validation starts from the open project folder. A candidate that fails is
                // dropped without a log line, and its slot in checked stays empty.
                if (auto valid = validate_candidate_at(files, *here, relative, entry.directory)) project.checked[a].push_back(std::move(*valid));
            }
        }
        // Folders at max_depth are still listed and matched; only their children are no longer
        // entered. With max_depth 0 just the roots are examined.
        const bool descend = entry.depth < max_depth;
        std::vector<Entry> children;
        for (const auto& child : listing.subdirectories) {
            const auto name = file_name_text(child);
            // Where the searches of the projects above go next.
            std::vector<DescendantSearch> below;
            for (const auto& search : searches) {
                if (names_equal(name, search.artifact->name)) {
                    // Hits made during the walk are validated straight away and go to checked,
                    // whereas those from find_descendant_artifacts go to descendants as plain
                    // paths.
                    if (auto valid = validate_candidate_at(files, *here, child.file_name().value_or(""), search.project_root))
                        search.project->checked[search.artifact_index].push_back(std::move(*valid));
                    continue;
                }
                if (name_among(name, version_control_names) || name_among(name, artifacts)) continue;
                // Carries the search on only if the child may itself be listed for it, the same
                // bound as in find_descendant_artifacts. With max_depth 1 the test is 1 < 1, so
                // the search ends with the project's direct children.
                if (search.depth + 1 < search.artifact->max_depth)
                    below.push_back({search.project, search.artifact, search.project_root, search.artifact_index, search.depth + 1});
            }
            const bool entered = descend && !name_among(name, version_control_names) && !(skip_hidden && name.starts_with('.')) &&
                                 !(skip_system && name_among(name, system_folder_names)) && !name_among(name, artifacts);
            if (entered) {
                // The child takes its searches along, so one listing serves both the marker test
                // and all artifact searches from the projects above it.
                children.push_back({here, child, entry.depth + 1, std::move(below)});
                continue;
            }
            // A folder this walk leaves out is searched on its own.
            for (const auto& search : below)
                find_descendant_artifacts(files, child, search.depth, *search.artifact, artifacts, callbacks,
                                          search.project->descendants[search.artifact_index]);
        }
        // The stack is last in, first out, so pushing in reverse makes the first child in sorted
        // order the next one visited, with its whole subtree ahead of its siblings.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
    if (result.incomplete && sightings) sightings->complete = false;
    order_project_matches(result.matches);
    return result;
}

// Sorts by root key, then rule, and keeps one match per pair. Keys are computed once up front
// instead of in every comparison.
void order_project_matches(std::vector<ProjectMarkerMatch>& matches) {
    std::vector<std::pair<std::string, ProjectMarkerMatch>> keyed;
    keyed.reserve(matches.size());
    for (auto& match : matches) keyed.emplace_back(identity::comparison_key(match.project_root), std::move(match));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second.rule_index != b.second.rule_index) return a.second.rule_index < b.second.rule_index;
        // Among duplicates the match found by the walk sorts first and therefore survives; only
        // such a match can be looked up in the sightings.
        return a.second.found_by_walk && !b.second.found_by_walk;
    });
    matches.clear();
    const std::string* previous_key = nullptr;
    for (auto& [key, match] : keyed) {
        // previous_key is set only after a push, so matches.back() is valid whenever it is read.
        // The pointer stays good because keyed is not resized in this loop and only the match part
        // is moved out.
        if (previous_key && *previous_key == key && matches.back().rule_index == match.rule_index) continue;
        matches.push_back(std::move(match));
        previous_key = &key;
    }
}

// Checks a candidate given as a full path. The attributes are read before the path is resolved, so
// a link is rejected as itself, and containment is tested on the resolved path, not on the text
// that was passed in.
std::expected<ValidatedCandidate, std::string> validate_candidate_entry(filesystem::FileSystem& files, const WindowsPath& project_root,
                                                                        const WindowsPath& candidate) {
    if (identity::paths_equal(candidate, project_root)) return std::unexpected("an artifact directory cannot equal its project root");
    auto information = filesystem::link_metadata(files, candidate);
    if (!information) return std::unexpected(shared::io_error_text(information.error()));
    if (!is_plain_directory(information->attributes)) return std::unexpected("an artifact candidate must be a real directory");
    auto canonical = filesystem::metadata::access_validated_path(files, candidate);
    if (!canonical) return std::unexpected(std::move(canonical.error().message));
    if (!identity::path_is_within(*canonical, project_root) || identity::paths_equal(*canonical, project_root))
        return std::unexpected("an artifact candidate escaped its project root");
    return ValidatedCandidate{std::move(*canonical), std::move(*information)};
}

// Does the same job from an open folder: each part of relative is opened against the handle of the
// part before it. The returned path and information both come from the last handle, so they
// describe the same directory.
std::expected<ValidatedCandidate, std::string> validate_candidate_at(filesystem::FileSystem& files, const filesystem::FileHandle& folder,
                                                                     std::string_view relative, const WindowsPath& project_root) {
    const filesystem::FileHandle* here = &folder;
    filesystem::FileHandle step;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        if (end > start) {
            auto next = files.create_file_at(*here, relative.substr(start, end - start), filesystem::OpenRequest::entry_itself());
            if (!next) return std::unexpected(shared::io_error_text(next.error()));
            // The next folder was opened through the old handle, so step can be replaced only now;
            // the assignment leaves here pointing at the newest folder.
            step = std::move(*next);
            here = &step;
            // Every folder on the way is a real one: nothing below is reached through a link.
            auto information = files.file_information(step);
            if (!information) return std::unexpected(shared::io_error_text(information.error()));
            if (!is_plain_directory(information->attributes)) return std::unexpected("an artifact candidate must be a real directory");
            if (end >= relative.size()) {
                auto canonical = files.final_path_name(step);
                if (!canonical) return std::unexpected(shared::io_error_text(canonical.error()));
                if (!identity::path_is_within(*canonical, project_root) || identity::paths_equal(*canonical, project_root))
                    return std::unexpected("an artifact candidate escaped its project root");
                return ValidatedCandidate{std::move(*canonical), std::move(*information)};
            }
        }
        start = end + 1;
    }
    // Reached when relative holds no named part, for example when it is empty, which would make
    // the candidate the starting folder itself.
    return std::unexpected("an artifact directory cannot equal its project root");
}

std::expected<WindowsPath, std::string> validate_candidate(filesystem::FileSystem& files, const WindowsPath& project_root,
                                                           const WindowsPath& candidate) {
    auto validated = validate_candidate_entry(files, project_root, candidate);
    if (!validated) return std::unexpected(std::move(validated.error()));
    return std::move(validated->path);
}

// Asks the platform for the whole tree at once and falls back to measure_by_walk if that fails for
// a reason other than cancellation. A cancelled run yields zero bytes, zero files and one skipped
// entry, so it can be told apart from an empty directory.
ProjectArtifactMeasurement measure_candidate(filesystem::FileSystem& files, const core::storage::StorageScanPort& platform,
                                             const WindowsPath& candidate, const ProjectScanCallbacks& callbacks) {
    auto aggregate = platform.aggregate_project_directory(
        candidate, callbacks.cancel, [&](const storage::AggregateProgress& progress) { callbacks.directory(WindowsPath(progress.directory)); });
    if (aggregate) {
        callbacks.files(candidate, aggregate->file_count, aggregate->bytes);
        ProjectArtifactMeasurement measured{std::nullopt, aggregate->bytes, aggregate->file_count, aggregate->skipped_count};
        // The newest time among the records is used; records without a time are passed over, and
        // with none at all the value stays unset.
        for (const auto& record : aggregate->records)
            if (record.latest_modified_ms)
                measured.latest_modified_at_ms = std::max(measured.latest_modified_at_ms.value_or(0), *record.latest_modified_ms);
        log::debug(log_target, "project_artifact_directory_aggregate_finished strategy={} file_count={} bytes={} skipped_count={}",
                   aggregate->strategy, aggregate->file_count, aggregate->bytes, aggregate->skipped_count);
        return measured;
    }
    // The cancel text is compared exactly. If the port worded it differently, a cancelled run
    // would be recognised only through callbacks.cancelled(), and otherwise start the slower walk.
    if (aggregate.error().empty() || aggregate.error() == "directory aggregate cancelled" || callbacks.cancelled())
        return ProjectArtifactMeasurement{std::nullopt, 0, 0, 1};
    log::warn(log_target, "project_artifact_directory_aggregate_fallback error_digest={}", log::error_digest(aggregate.error(), 12));
    return measure_by_walk(files, candidate, callbacks);
}

// Measures through open handles and appends to working_trees each folder that shows the signs of a
// repository. If the candidate cannot be opened, is no longer the checked entry or cannot be
// listed, the result is "not measured". A cancel midway also discards the totals, though
// working_trees may already have gained paths.
ProjectArtifactMeasurement measure_listed(filesystem::FileSystem& files, const WindowsPath& candidate, const std::optional<SourceIdentity>& checked,
                                          const ProjectScanCallbacks& callbacks, std::vector<WindowsPath>& working_trees) {
    const ProjectArtifactMeasurement not_measured{std::nullopt, 0, 0, 1};
    if (callbacks.cancelled()) return not_measured;
    // The candidate itself, and still the directory its check saw.
    auto root = files.create_file(candidate, listing_request());
    if (!root) return not_measured;
    auto information = files.file_information(*root);
    if (!information || !is_plain_directory(information->attributes)) return not_measured;
    // The path may have been given to another directory since validation, so the identity is taken
    // from the handle that will be listed. Without a checked identity this comparison is left out.
    if (checked && !same_entry(*checked, identity_of(*information))) return not_measured;

    ProjectArtifactMeasurement measured;
    std::uint64_t entries_since_report = 0;
    // A file with several names frees its space only when every name of it lies in the candidate
    // (a package store hard-linked into the project keeps it).
    storage::permanent_delete::OfferedNames offered;
    const auto count_file = [&](const WindowsPath& folder, const filesystem::FindData& entry) {
        measured.file_count = saturating_add(measured.file_count, 1);
        measured.bytes = saturating_add(measured.bytes, offered.offered(files, folder, entry, entry.size));
        // The guard prevents an unsigned wrap for times before the Unix epoch. File times count in
        // steps of 100 nanoseconds, so 25,000,000 steps after the epoch become 2,500 milliseconds.
        if (entry.last_write_time >= filesystem::file_time_unix_epoch) {
            const std::uint64_t ms = (entry.last_write_time - filesystem::file_time_unix_epoch) / 10'000;
            measured.latest_modified_at_ms = std::max(measured.latest_modified_at_ms.value_or(0), ms);
        }
    };
    struct Folder {
        std::shared_ptr<const filesystem::FileHandle> parent;  // the open folder that listed it
        WindowsPath path;
        bool in_metadata = false;  // it is, or lies in, a repository's ".git" folder
    };
    std::vector<Folder> stack;
    WindowsPath last_listed = candidate;
    // Lists one open folder; its subfolders wait on the stack beside the handle.
    const auto list = [&](filesystem::FileHandle handle, const WindowsPath& path, bool in_metadata) -> bool {
        auto entries = files.list_directory(handle);
        if (!entries) return false;
        // Names the folder holds that a listing cannot show are not measured: counted as skipped.
        auto unlisted = files.unlisted_entry_count(handle);
        measured.skipped_count = saturating_add(measured.skipped_count, unlisted ? *unlisted : 1);
        last_listed = path;
        std::shared_ptr<const filesystem::FileHandle> here;
        RepositorySigns signs;
        for (const auto& entry : *entries) {
            ++entries_since_report;
            signs.see(entry.name, (entry.attributes & attr::directory) != 0);
            // This test must stay ahead of the others: an entry that needs recall may also have
            // the reparse or directory bit, and would then be counted or entered.
            if (entry.attributes & attr::needs_recall) {
                measured.skipped_count = saturating_add(measured.skipped_count, 1);  // never recalled to be measured
            } else if (entry.attributes & attr::reparse_point) {
                count_file(path, entry);  // a link or mount point counts as itself, never entered
            } else if (entry.attributes & attr::directory) {
                // The handle becomes shared only when the first subfolder appears. A folder
                // without any closes its handle on return, which keeps the number of open handles
                // low.
                if (!here) here = std::make_shared<const filesystem::FileHandle>(std::move(handle));
                stack.push_back({here, path.join(WindowsPath(entry.name)), in_metadata || names_equal(entry.name, repository_entry_name)});
            } else {
                count_file(path, entry);
            }
        }
        // Decided after all entries were seen, as the signs may come in any order. Folders in or
        // below a ".git" folder are left out, so a repository's own metadata is not reported as a
        // working tree.
        if (!in_metadata && signs.repository()) working_trees.push_back(path);
        // Progress is based on entries, not folders: many small folders share one report, and a
        // large folder gives a single report after it has been listed.
        if (entries_since_report >= measurement_progress_interval) {
            callbacks.directory(path);
            entries_since_report = 0;
        }
        return true;
    };
    if (!list(std::move(*root), candidate, false)) return not_measured;
    while (!stack.empty()) {
        Folder folder = std::move(stack.back());
        stack.pop_back();
        if (callbacks.cancelled()) return not_measured;
        auto opened = files.create_file_at(*folder.parent, folder.path.file_name().value_or(""), listing_request());
        folder.parent.reset();
        // A subfolder that cannot be opened or listed adds one to the skipped count and the
        // measurement goes on, unlike a failure on the candidate itself.
        if (!opened || !list(std::move(*opened), folder.path, folder.in_metadata)) measured.skipped_count = saturating_add(measured.skipped_count, 1);
    }
    if (entries_since_report > 0) callbacks.directory(last_listed);
    callbacks.files(candidate, measured.file_count, measured.bytes);
    log::debug(log_target, "project_artifact_directory_aggregate_finished strategy={} file_count={} bytes={} skipped_count={}",
               listed_measurement_strategy, measured.file_count, measured.bytes, measured.skipped_count);
    return measured;
}

// Measures by path, without a platform aggregate. Files are reported in batches whose counts and
// bytes are increments, so a receiver has to add them up. A cancel before the start gives an empty
// result with one skipped entry; a later one keeps the partial totals and adds one skipped.
ProjectArtifactMeasurement measure_by_walk(filesystem::FileSystem& files, const WindowsPath& candidate, const ProjectScanCallbacks& callbacks) {
    ProjectArtifactMeasurement measured;
    std::uint64_t batch_count = 0, batch_bytes = 0;
    WindowsPath batch_last;
    // A file as its listing showed it; only folders are looked at again, to be listed.
    const auto count_file = [&](const WindowsPath& path, const filesystem::EntryMetadata& metadata) {
        measured.file_count = saturating_add(measured.file_count, 1);
        measured.bytes = saturating_add(measured.bytes, metadata.size);
        if (auto ms = filesystem::metadata::modified_at_ms(metadata); ms && *ms > 0)
            measured.latest_modified_at_ms = std::max(measured.latest_modified_at_ms.value_or(0), *ms);
        batch_count += 1;
        batch_bytes = saturating_add(batch_bytes, metadata.size);
        batch_last = path;
        if (batch_count == measurement_batch_size) {
            callbacks.files(batch_last, batch_count, batch_bytes);
            batch_count = batch_bytes = 0;
        }
    };
    if (callbacks.cancelled()) return ProjectArtifactMeasurement{std::nullopt, 0, 0, 1};
    auto root = filesystem::link_metadata(files, candidate);
    std::vector<WindowsPath> stack;
    // A candidate that cannot be read counts as skipped, and one that is not a plain directory
    // counts as a single file. In both cases the stack stays empty and the loop does not run.
    if (!root)
        measured.skipped_count = saturating_add(measured.skipped_count, 1);
    else if (!is_plain_directory(root->attributes))
        count_file(candidate, root->entry_metadata());
    else
        stack.push_back(candidate);
    while (!stack.empty()) {
        WindowsPath path = std::move(stack.back());
        stack.pop_back();
        if (callbacks.cancelled()) {
            measured.skipped_count = saturating_add(measured.skipped_count, 1);
            break;
        }
        callbacks.directory(path);
        auto entries = filesystem::list_directory(files, path);
        if (!entries) {
            measured.skipped_count = saturating_add(measured.skipped_count, 1);
            continue;
        }
        for (const auto& entry : *entries) {
            WindowsPath child = path.join(WindowsPath(entry.name));
            // Links and other refused directories take the second branch: they count as one file
            // and are not entered, which keeps the walk inside the candidate and free of cycles.
            if (is_plain_directory(entry.attributes))
                stack.push_back(std::move(child));
            else
                count_file(child, entry.entry_metadata());
        }
    }
    // Sends the last, partly filled batch, also after a cancel, so the reported increments add up
    // to the returned totals.
    if (batch_count > 0) callbacks.files(batch_last, batch_count, batch_bytes);
    return measured;
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
