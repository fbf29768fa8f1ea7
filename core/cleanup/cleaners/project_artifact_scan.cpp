/*
 * Finds the output directories of software projects and measures them, grouped under the rule that
 * recognised the project. A scan settles its roots, walks them for marker files, in two modes adds
 * projects remembered in the root index, and hands the matches to a loop that turns them into
 * drafts. Each draft is checked by path or taken from what the walk checked, judged by the
 * repositories around it, reduced so that nested directories count once, measured by worker
 * threads, then judged by the repositories inside it. What the walk saw is carried along in one
 * sightings object, so that later steps need not list the same folders again. Rule positions link
 * matches, drafts and results, so the rule list must stay the same throughout a scan. Cancellation
 * ends the loops early, and the result is then marked incomplete.
 */
#include "core/cleanup/cleaners/project_artifact_scan.hpp"

#include "core/cleanup/cleaners/project_root_index.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/concurrency.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

namespace attr = filesystem::file_attribute;
namespace identity = filesystem::path_identity;
using filesystem::metadata::path_log_label;
using shared::saturating_add;
using Clock = std::chrono::steady_clock;

namespace {

// One artifact directory on its way from a project match to a candidate. It passes through the
// repository checks and suppression by value, and its measurement is filled in between them.
struct Draft {
    WindowsPath project_root;
    WindowsPath path;
    // Position in the rule list given to the scan; the results use the same positions, and the
    // lower one wins when two rules claim the same directory.
    std::size_t rule_index = 0;
    // Which directory it is, taken when it was checked (before it is measured), so that the
    // execution can tell a directory put in its place afterwards.
    std::optional<SourceIdentity> identity;
    std::optional<ProjectArtifactMeasurement> measurement;  // none until a worker measured it
};

// Component by component, byte order.
bool components_before(const WindowsPath& a, const WindowsPath& b) {
    // Comparing by component keeps a folder's contents next to it: C:\a\z comes before C:\a-b
    // because "a" is less than "a-b", whereas comparing whole texts would set '\' against '-' and
    // reverse them. The locals make begin and end come from the same range.
    auto left = a.components(), right = b.components();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](const auto& x, const auto& y) { return x.text < y.text; });
}

// A marker file: an entry that is not a directory, link or placeholder, reached through plain folders.
bool marker_file_exists(filesystem::FileSystem& files, const WindowsPath& path) {
    auto information = filesystem::link_metadata(files, path);
    // The entry itself is looked at first, and one that cannot be read counts as no marker. The
    // check that follows covers the path as a whole.
    if (!information || (information->attributes & (attr::directory | attr::refused_on_validated_paths))) return false;
    return filesystem::metadata::validate_path_metadata(files, path).has_value();
}

// Both lists must be met: each path of the first, and at least one of the second. An empty second
// list asks for nothing, which needs its own test because any_of over an empty range is false.
bool required_paths_exist(filesystem::FileSystem& files, const WindowsPath& root, const ProjectMatchSource& match) {
    for (const auto& path : match.relative_paths_all)
        if (!relative_path_exists(files, root, path)) return false;
    return match.relative_paths_any.empty() ||
           std::any_of(match.relative_paths_any.begin(), match.relative_paths_any.end(),
                       [&](const std::string& path) { return relative_path_exists(files, root, path); });
}

// The user profile's folders that are neither hidden nor hold temporary or application data.
std::vector<WindowsPath> home_folders(filesystem::FileSystem& files, const filesystem::KnownFolders& known) {
    // These are compared with the profile's direct children, so a single excluded directory deep
    // inside a child rules out that whole child.
    std::vector<WindowsPath> exclusions{known.temp_directory};
    exclusions.insert(exclusions.end(), known.application_data_directories.begin(), known.application_data_directories.end());
    std::vector<WindowsPath> folders;
    for (auto& child : child_directories(files, known.user_profile)) {
        if (file_name_text(child).starts_with('.')) continue;
        // The test asks whether the excluded directory lies in the child, not the reverse. With a
        // temporary directory at AppData\Local\Temp under the profile, the child AppData is left
        // out, and Local and Temp with it.
        if (std::any_of(exclusions.begin(), exclusions.end(), [&](const WindowsPath& e) { return identity::path_is_within(e, child); })) continue;
        folders.push_back(std::move(child));
    }
    return folders;
}

// An empty index directory selects the overload that takes none. Reading and merging must choose
// in the same way, or roots would be stored in one place and looked up in another.
std::expected<std::vector<WindowsPath>, std::string> read_index(const ProjectScanEnvironment& environment) {
    return environment.index_directory.empty() ? read_root_index() : read_root_index(environment.index_directory);
}

void merge_index(const ProjectScanEnvironment& environment, const std::vector<WindowsPath>& roots) {
    if (environment.index_directory.empty())
        merge_root_index(roots);
    else
        merge_root_index(environment.index_directory, roots);
}

// Checks remembered project roots again against the current rules, since a project may have
// changed or gone since it was stored. These matches carry found_by_walk as false, which later
// keeps their trees from being searched for descendant artifacts.
std::expected<std::vector<ProjectMarkerMatch>, std::string> indexed_matches(const ProjectScanEnvironment& environment, const ProjectRules& rules,
                                                                             const ProjectScanCallbacks& callbacks) {
    auto known = environment.platform.files.known_folders();
    if (!known) return std::unexpected(std::move(known.error().message));
    auto& files = environment.files;
    const auto homes = home_folders(files, *known);
    const auto artifacts = artifact_names(rules);
    auto indexed = read_index(environment);
    // An index that cannot be read costs only the remembered projects: it is logged and replaced
    // by an empty list, and the scan goes on. Unknown known folders, by contrast, end the scan
    // with an error, because the path filter below depends on them.
    if (!indexed) {
        log::warn(log_target, "project_root_index_load_failed error_digest={}", log::error_digest(indexed.error()));
        indexed = std::vector<WindowsPath>{};
    }
    // The modification time is read once for each root and stored beside it, so that the sort
    // compares fixed values instead of asking the file system during each comparison.
    std::vector<std::pair<std::uint64_t, WindowsPath>> kept;
    for (const auto& root : *indexed)
        if (is_scannable_path(root, homes, artifacts) && filesystem::is_plain_local_directory(files, root))
            kept.emplace_back(modified_at_ms(files, root), root);
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : components_before(a.second, b.second);
    });
    // Cutting the list after the newest-first sort drops the projects left untouched for longest.
    if (kept.size() > indexed_project_limit) kept.resize(indexed_project_limit);

    std::vector<ProjectMarkerMatch> matches;
    std::unordered_set<std::string> checked;
    for (const auto& [modified, root] : kept) {
        if (callbacks.cancelled()) break;
        callbacks.directory(root);
        // Two spellings of one root share a comparison key, so the second is passed over and
        // cannot add the same matches again.
        if (!checked.insert(identity::comparison_key(root)).second) continue;
        for (std::size_t index = 0; index < rules.size(); ++index) {
            const auto& match = rules[index].match;
            // The first marker that exists settles the rule. The required paths do not depend on
            // which marker it was, so they are tested once, and the break keeps a root with two
            // markers of one rule from matching it twice.
            for (const auto& name : match.file_names_any) {
                if (!marker_file_exists(files, root.join(WindowsPath(name)))) continue;
                if (required_paths_exist(files, root, match)) matches.push_back({root, index, false});
                break;
            }
        }
    }
    log::info(log_target, "project_artifact_cached_projects_checked indexed_count={} checked_count={} match_count={}", indexed->size(),
              checked.size(), matches.size());
    return matches;
}

// Checks one artifact directory and adds it when it passes.
void add_draft(filesystem::FileSystem& files, const ProjectMarkerMatch& match, const WindowsPath& candidate, std::vector<Draft>& drafts) {
    auto valid = validate_candidate_entry(files, match.project_root, candidate);
    if (!valid) return;
    // The path and the identity both come from the validation, so they describe the entry that was
    // checked and not merely the path that was asked for.
    drafts.push_back({match.project_root, std::move(valid->path), match.rule_index, identity_of(valid->information)});
}

// Each match's artifact directories, match by match in order. What the marker walk saw of a match
// (its listing, its descendant artifacts) is used as it stands; other matches are listed here.
std::vector<Draft> collect_drafts(filesystem::FileSystem& files, const std::vector<ProjectMarkerMatch>& matches, const ProjectRules& rules,
                                  const ProjectWalkSightings& sightings, const ProjectScanCallbacks& callbacks) {
    const auto artifacts = artifact_names(rules);
    std::vector<Draft> drafts;
    for (const auto& match : matches) {
        if (callbacks.cancelled()) break;
        callbacks.directory(match.project_root);
        const auto* seen = sightings.find(match);
        // One listing of the project tells which relative artifacts can exist at all, so that a
        // missing one costs no lookup of its own.
        filesystem::IoResult<ProjectDirectoryListing> listing =
            seen ? filesystem::IoResult<ProjectDirectoryListing>(seen->listing) : project_artifacts::list_directory(files, match.project_root);
        auto may_exist = [&](std::string_view relative) {
            // A failed listing proves nothing about what is missing, so each artifact is then
            // looked up by its own path.
            if (!listing) return true;
            // Only the first component can be judged from a listing of the root: for
            // "build/outputs" it is "build", and without such a subdirectory the lookup is
            // skipped. A path with no separator is compared whole.
            const auto first = relative.substr(0, relative.find_first_of("/\\"));
            return std::any_of(listing->subdirectories.begin(), listing->subdirectories.end(),
                               [&](const WindowsPath& child) { return names_equal(file_name_text(child), first); });
        };
        const auto& rule_artifacts = rules[match.rule_index].artifacts;
        // The position matters as well as the artifact: the walk's checked and descendant lists
        // are indexed by the artifact's place in its rule.
        for (std::size_t a = 0; a < rule_artifacts.size(); ++a) {
            const auto& artifact = rule_artifacts[a];
            // What the walk checked through the folders it held open needs no check by path.
            if (seen)
                for (const auto& valid : seen->checked[a])
                    drafts.push_back({match.project_root, valid.path, match.rule_index, identity_of(valid.information)});
            if (artifact.kind == ProjectArtifactKind::RelativeDirectory) {
                // For a project the walk saw, relative directories have already been added from
                // the checked list; looking them up here would add them twice.
                if (seen) continue;
                if (may_exist(artifact.path)) add_draft(files, match, join_relative(match.project_root, artifact.path), drafts);
            } else if (match.found_by_walk) {
                // Descendants are sought only in projects the walk found, not in those known from
                // the index alone. Either way, each path found here is still checked before it
                // becomes a draft.
                std::vector<WindowsPath> found;
                if (seen)
                    found = seen->descendants[a];
                else
                    find_descendant_artifacts(files, match.project_root, 0, artifact, artifacts, callbacks, found);
                for (const auto& candidate : found) add_draft(files, match, candidate, drafts);
            }
        }
    }
    return drafts;
}

// An output folder holding a file the project's repository tracks is source a project commits under
// an output name (a vendor folder a plugin ships, a build folder of scripts): neither offered nor
// counted. One whose repository cannot be read is withheld too: nothing says it holds no source.
void withhold_tracked(const ProjectScanEnvironment& environment, std::vector<Draft>& drafts) {
    // Without a repository port no draft is withheld here.
    if (environment.repositories == nullptr || drafts.empty()) return;
    std::vector<WindowsPath> folders;
    folders.reserve(drafts.size());
    for (const auto& draft : drafts) folders.push_back(draft.path);
    const auto tracked = environment.repositories->tracks_files_below(folders);
    std::size_t position = 0;
    // Answers are matched to drafts by position, so the folders must be asked in draft order. The
    // counter is captured by reference because the algorithm may copy the predicate, and the
    // copies have to share one count.
    std::erase_if(drafts, [&](const Draft& draft) {
        const auto& answer = tracked.at(position++);
        // The one answer that keeps a draft is a successful "no tracked files"; a "yes" and an
        // error both remove it, and differ only in what is logged.
        if (answer && !*answer) return false;
        if (answer)
            log::info(log_target, "project_artifact_withheld reason=trackedByRepository path={}", path_log_label(draft.path));
        else
            log::warn(log_target, "project_artifact_withheld reason=repositoryUnreadable path={} error_digest={}", path_log_label(draft.path),
                      log::error_digest(answer.error()));
        return true;
    });
}

// Builds the comma-separated list for the log; a repository with changes and unpushed commits
// gives "changes,unpushedCommits".
std::string work_text(const RepositoryWork& work) {
    std::string text;
    const auto add = [&](bool present, std::string_view name) {
        if (!present) return;
        if (!text.empty()) text += ',';
        text += name;
    };
    add(work.changes, "changes");
    add(work.stash, "stash");
    add(work.unpushed_commits, "unpushedCommits");
    add(work.outside_worktrees, "outsideWorktrees");
    return text;
}

// An output folder holding a repository with work of its own (changes, a stash, commits made here
// that no remote-tracking branch holds: a dependency cloned to be patched; a linked worktree
// elsewhere), bare or not, or one that cannot be read, is the user's: neither offered nor counted.
// A clone as its tool fetched it holds nothing of the user's and goes with its folder.
// `working_trees` are the repository folders each draft's measurement found.
void withhold_own_work(const ProjectScanEnvironment& environment, std::vector<Draft>& drafts,
                       const std::vector<std::vector<WindowsPath>>& working_trees) {
    if (environment.repositories == nullptr) return;
    // Each repository is asked about once, however many drafts hold it. If draft 0 holds A and B
    // and draft 1 holds B, asked is [A, B], and both drafts read B's answer at position 1.
    std::vector<WindowsPath> asked;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& trees : working_trees)
        for (const auto& tree : trees)
            if (position.emplace(identity::comparison_key(tree), asked.size()).second) asked.push_back(tree);
    if (asked.empty()) return;
    const auto work = environment.repositories->own_work(asked);
    std::vector<bool> withheld(drafts.size(), false);
    // working_trees[d] belongs to drafts[d], so the drafts must not be reordered or removed
    // between their measurement and this call.
    for (std::size_t d = 0; d < drafts.size(); ++d)
        for (const auto& tree : working_trees[d]) {
            const auto& answer = work.at(position.at(identity::comparison_key(tree)));
            if (answer && !answer->any()) continue;
            withheld[d] = true;
            if (answer)
                log::info(log_target, "project_artifact_withheld reason=repositoryWork path={} repository={} work={}",
                          path_log_label(drafts[d].path), path_log_label(tree), work_text(*answer));
            else
                log::warn(log_target, "project_artifact_withheld reason=repositoryUnreadable path={} repository={} error_digest={}",
                          path_log_label(drafts[d].path), path_log_label(tree), log::error_digest(answer.error()));
            // One repository is enough to withhold the whole directory, so the others in it are
            // neither examined nor logged.
            break;
        }
    std::size_t d = 0;
    std::erase_if(drafts, [&](const Draft&) { return withheld[d++]; });
}

// Shallowest first; a directory, or one inside a directory already kept, is kept once.
std::size_t suppress(std::vector<Draft>& drafts) {
    // Sorted by depth, then comparison key, then rule position. A parent is therefore kept before
    // anything below it is examined, and a directory claimed by rules 2 and 5 stays with rule 2.
    std::vector<std::pair<std::pair<std::size_t, std::string>, Draft>> keyed;
    keyed.reserve(drafts.size());
    for (auto& draft : drafts) keyed.push_back({{path_depth(draft.path), identity::comparison_key(draft.path)}, std::move(draft)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.rule_index < b.second.rule_index;
    });
    drafts.clear();
    std::unordered_set<std::string> kept;
    std::size_t suppressed = 0;
    for (auto& [key, draft] : keyed) {
        // With build at depth 4 already kept, build\x\obj at depth 6 is dropped and counted:
        // deleting build would remove it too, and offering both would count its bytes twice.
        if (covered_by_root_set(draft.path, kept)) {
            ++suppressed;
            continue;
        }
        kept.insert(key.second);
        drafts.push_back(std::move(draft));
    }
    return suppressed;
}

// Measures the drafts; answers, draft by draft, the repository folders in it.
std::vector<std::vector<WindowsPath>> measure_drafts(filesystem::FileSystem& files, std::vector<Draft>& drafts,
                                                     const ProjectScanCallbacks& callbacks) {
    // Sized up front so that each worker writes to the slot of its draft and no vector grows while
    // threads hold references into it.
    std::vector<std::vector<WindowsPath>> working_trees(drafts.size());
    if (drafts.empty()) return working_trees;
    // There are never more workers than drafts, since an extra one would find no position left to
    // claim.
    const std::size_t workers = std::min({shared::concurrency::available_processors(), drafts.size(), max_measurement_workers});
    std::atomic<std::size_t> next{0};
    std::mutex slots_mutex;
    const auto measure = [&] {
        for (;;) {
            // The atomic increment gives each position to one worker only. Cancellation is tested
            // after the claim, so a claimed draft can remain without a measurement; the scan
            // accounts for that when it builds its results.
            const std::size_t position = next.fetch_add(1);
            if (position >= drafts.size() || callbacks.cancelled()) return;
            // Only the directory that was checked is measured: one swapped for a link or another
            // directory since is not.
            std::vector<WindowsPath> found;
            auto measured = measure_listed(files, drafts[position].path, drafts[position].identity, callbacks, found);
            // The lock is taken only after the measuring, so the slow file work runs in parallel
            // and just the storing of results is serialised.
            std::lock_guard guard(slots_mutex);
            drafts[position].measurement = measured;
            working_trees[position] = std::move(found);
        }
    };
    // With no thread to be had, the calling thread measures them all.
    if (shared::concurrency::run_scoped_workers(workers, [&](std::size_t) { measure(); }) == 0) measure();
    return working_trees;
}

// Whether a project not judged has output to clean, as far as the walk saw: the artifact
// directories it met; a project the walk did not see has its drafts collected.
bool has_output(filesystem::FileSystem& files, const ProjectMarkerMatch& match, const ProjectRules& rules,
                const ProjectWalkSightings& sightings, const ProjectScanCallbacks& callbacks) {
    // For a project the walk saw, the answer comes from its recorded lists without further file
    // access. No repository is asked and nothing is measured on either path, so this tells only
    // that output directories are there.
    if (const auto* seen = sightings.find(match))
        return std::any_of(seen->checked.begin(), seen->checked.end(), [](const auto& found) { return !found.empty(); }) ||
               std::any_of(seen->descendants.begin(), seen->descendants.end(), [](const auto& found) { return !found.empty(); });
    return !collect_drafts(files, {match}, rules, sightings, callbacks).empty();
}

// The drafts a scan offers: collected, judged by the repositories around and inside them, kept
// once (suppression) and measured, project by project. Projects are taken in turns, newest first
// when `limit` can keep fewer than there are, until `limit` projects have something to clean; the
// rest are neither judged nor measured, and those with output are counted as not offered.
struct Offer {
    std::vector<Draft> drafts;  // suppression order, measured unless cancelled
    // Directories dropped as duplicates or as lying inside another, summed over the turns and over
    // the merging of turns.
    std::size_t suppressed = 0;
    std::size_t not_offered = 0;
    // Includes the time spent asking repositories, before and after the measurement, and the time
    // spent counting projects not offered.
    std::uint64_t collection_ms = 0;
    std::uint64_t measurement_ms = 0;
};

// Works in turns because only collecting and judging a project shows whether it has output. With a
// limit of 100 and 250 projects, the first turn takes 100; if 70 of them have output, the next
// takes 30 more, and so on until the limit is reached or the projects run out.
Offer offer_drafts(const ProjectScanEnvironment& environment, const std::vector<ProjectMarkerMatch>& matches, const ProjectRules& rules,
                   const ProjectWalkSightings& sightings, std::size_t limit, const ProjectScanCallbacks& callbacks) {
    auto& files = environment.files;
    struct Project {
        std::string key;
        std::uint64_t modified = 0;
    };
    std::vector<Project> projects;
    // For each match, the position of its project. Matches with roots A, A, B give {0, 0, 1}, so a
    // project that fits several rules takes one place under the limit.
    std::vector<std::size_t> project_of;
    project_of.reserve(matches.size());
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& match : matches) {
        auto key = identity::comparison_key(match.project_root);
        auto [slot, added] = position.emplace(key, projects.size());
        if (added) projects.push_back({std::move(key), 0});
        project_of.push_back(slot->second);
    }
    // rank[p]: when project p is taken.
    std::vector<std::size_t> order(projects.size());
    for (std::size_t p = 0; p < order.size(); ++p) order[p] = p;
    // The order matters only when some projects may be left out, so otherwise no modification time
    // is read and projects stay in match order.
    if (projects.size() > limit) {
        for (std::size_t m = 0; m < matches.size(); ++m)
            if (auto& project = projects[project_of[m]]; project.modified == 0) project.modified = modified_at_ms(files, matches[m].project_root);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return projects[a].modified != projects[b].modified ? projects[a].modified > projects[b].modified : projects[a].key < projects[b].key;
        });
    }
    // The inverse of order: if order is {2, 0, 1}, project 2 goes first and rank is {1, 2, 0}.
    std::vector<std::size_t> rank(projects.size());
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    // This turn's matches, in their own order.
    const auto matches_ranked = [&](std::size_t first, std::size_t end) {
        // Takes the ranks from first up to but not including end. Matches keep their original
        // sequence, and all those of one project fall into the same turn.
        std::vector<ProjectMarkerMatch> taken;
        for (std::size_t m = 0; m < matches.size(); ++m)
            if (const auto r = rank[project_of[m]]; r >= first && r < end) taken.push_back(matches[m]);
        return taken;
    };

    Offer offer;
    std::size_t taken = 0, offered = 0;
    while (taken < projects.size() && offered < limit && !callbacks.cancelled()) {
        const std::size_t first = taken;
        // A turn takes no more projects than there are places left, so offered cannot pass the
        // limit and the subtraction cannot wrap below zero.
        taken += std::min(limit - offered, projects.size() - taken);
        auto phase = Clock::now();
        auto turn = collect_drafts(files, matches_ranked(first, taken), rules, sightings, callbacks);
        withhold_tracked(environment, turn);
        offer.collection_ms += shared::elapsed_ms(phase);
        // Copied before suppression, because a project whose directory is dropped in favour of one
        // covering it still has something to clean and must count towards the limit.
        const auto judged = turn;
        // Suppressing before measuring means that no tree of this turn is walked a second time as
        // part of another.
        offer.suppressed += suppress(turn);
        phase = Clock::now();
        const auto working_trees = measure_drafts(files, turn, callbacks);
        offer.measurement_ms += shared::elapsed_ms(phase);
        phase = Clock::now();
        // Has to follow the measurement, which is what finds the repositories inside a directory,
        // and has to come before this turn's drafts join the others, while positions still agree.
        withhold_own_work(environment, turn, working_trees);
        offer.collection_ms += shared::elapsed_ms(phase);
        // A directory kept in an earlier turn and one of this turn are kept once too.
        for (auto& draft : turn) offer.drafts.push_back(std::move(draft));
        // Runs over everything kept so far, since a directory from this turn may contain one
        // offered earlier; the deeper one is then dropped although it was already measured.
        offer.suppressed += suppress(offer.drafts);
        // A project of this turn has something to clean when one of its judged drafts lies in an
        // offered directory.
        std::unordered_set<std::string> kept;
        for (const auto& draft : offer.drafts) kept.insert(identity::comparison_key(draft.path));
        std::unordered_set<std::string> with_output;
        for (const auto& draft : judged)
            if (covered_by_root_set(draft.path, kept)) with_output.insert(identity::comparison_key(draft.project_root));
        offered += with_output.size();
    }
    if (taken < projects.size() && !callbacks.cancelled()) {
        const auto phase = Clock::now();
        // A set of projects, not matches: once one match shows output, the project's other matches
        // are not examined.
        std::unordered_set<std::size_t> left;
        for (std::size_t m = 0; m < matches.size(); ++m)
            if (rank[project_of[m]] >= taken && !left.contains(project_of[m]) && has_output(files, matches[m], rules, sightings, callbacks))
                left.insert(project_of[m]);
        offer.collection_ms += shared::elapsed_ms(phase);
        offer.not_offered = left.size();
        if (offer.not_offered > 0)
            log::info(log_target,
                      "project_artifact_standard_projects_limited discovered_root_count={} retained_root_count={} retained_match_count={}",
                      offered + offer.not_offered, offered, offer.drafts.size());
    }
    return offer;
}

std::vector<WindowsPath> to_paths(const std::vector<std::string>& texts) {
    std::vector<WindowsPath> paths;
    for (const auto& text : texts) paths.emplace_back(text);
    return paths;
}

// One entry for each rule, in rule order, even when nothing is found, so a draft's rule position
// can index the results directly.
std::vector<ProjectArtifactRuleScan> empty_results(const ProjectRules& rules) {
    std::vector<ProjectArtifactRuleScan> results;
    for (const auto& rule : rules) results.push_back({rule, {}});
    return results;
}

}  // namespace

// The flag tells how to read the count: zero volumes means a deep scan and zero plain roots the
// standard one, while a count above zero limits the scan to what was given.
ProjectScanRootMode choose_root_mode(std::size_t root_count, bool roots_are_volumes) {
    if (roots_are_volumes) return root_count == 0 ? ProjectScanRootMode::Deep : ProjectScanRootMode::SelectedVolumes;
    return root_count == 0 ? ProjectScanRootMode::Standard : ProjectScanRootMode::Explicit;
}

std::expected<ProjectArtifactScanResult, std::string> scan(const ProjectScanEnvironment& environment, const std::vector<std::string>& roots,
                                                           bool roots_are_volumes, const ProjectRules& rules,
                                                           const ProjectScanCallbacks& callbacks) {
    const auto started = Clock::now();
    auto phase = Clock::now();
    if (roots.size() > max_scan_roots) return std::unexpected(std::string(too_many_roots));
    const auto mode = choose_root_mode(roots.size(), roots_are_volumes);
    const auto& platform = environment.platform;
    auto& files = environment.files;

    ProjectScanRoots scan_roots;
    switch (mode) {
        case ProjectScanRootMode::Explicit:
            // Explicit roots are used after their check alone: no further roots are discovered and
            // the index is not read.
            scan_roots.recursive = check_root(files, to_paths(roots), RootSource::Configured, true);
            break;
        case ProjectScanRootMode::SelectedVolumes: {
            // The chosen volumes are checked first and only then handed to discovery, which
            // settles the roots to walk.
            auto volumes = check_root(files, to_paths(roots), RootSource::Configured, true);
            auto discovered = discover_roots(files, platform, mode, volumes, rules, callbacks);
            if (!discovered) return std::unexpected(std::move(discovered.error()));
            scan_roots = std::move(*discovered);
            break;
        }
        case ProjectScanRootMode::Standard:
        case ProjectScanRootMode::Deep: {
            auto discovered = discover_roots(files, platform, mode, {}, rules, callbacks);
            if (!discovered) return std::unexpected(std::move(discovered.error()));
            scan_roots = std::move(*discovered);
            break;
        }
    }
    const auto root_discovery_ms = shared::elapsed_ms(phase);

    // With nothing to walk the scan ends here as complete, with an empty entry for each rule; the
    // index is neither read nor changed.
    if (scan_roots.exact.empty() && scan_roots.recursive.empty()) {
        const auto elapsed = shared::elapsed_ms(started);
        log::info(log_target, "project_artifact_plan_built root_mode={} root_count=0 project_count=0 candidate_count=0 limited=false elapsed_ms={}",
                  root_mode_text(mode), elapsed);
        return ProjectArtifactScanResult{empty_results(rules), elapsed, false};
    }

    phase = Clock::now();
    const bool skip = mode != ProjectScanRootMode::Explicit;
    ProjectWalkSightings sightings;
    // Exact roots are walked with depth 0 and recursive ones down to the marker limit. Both walks
    // record into the same sightings, which the offering step later searches by match.
    auto exact = walk_project_markers(files, scan_roots.exact, rules, 0, skip, skip, callbacks, &sightings);
    auto recursive = walk_project_markers(files, scan_roots.recursive, rules, project_marker_max_depth, skip, skip, callbacks, &sightings);
    auto matches = std::move(exact.matches);
    matches.insert(matches.end(), recursive.matches.begin(), recursive.matches.end());
    // Must be done before matches from the index are appended, because the flag decides whether a
    // project's tree is searched for descendant artifacts.
    for (auto& match : matches) match.found_by_walk = true;
    order_project_matches(matches);
    const bool limited = exact.incomplete || recursive.incomplete;
    const auto project_discovery_ms = shared::elapsed_ms(phase);

    phase = Clock::now();
    if (mode == ProjectScanRootMode::Standard || mode == ProjectScanRootMode::SelectedVolumes) {
        auto indexed = indexed_matches(environment, rules, callbacks);
        if (!indexed) return std::unexpected(std::move(indexed.error()));
        matches.insert(matches.end(), indexed->begin(), indexed->end());
        order_project_matches(matches);
    }
    const auto cached_projects_ms = shared::elapsed_ms(phase);

    std::vector<WindowsPath> project_roots;
    for (const auto& match : matches) project_roots.push_back(match.project_root);
    // Roots are remembered only after a walk that was neither limited nor cancelled. This comes
    // before the offering, so projects beyond the limit or without output are remembered as well.
    if (!limited && !callbacks.cancelled()) merge_index(environment, project_roots);
    // The largest value means no limit in practice: the projects then go through in a single turn,
    // and none is left uncounted for want of a place.
    const std::size_t limit = mode == ProjectScanRootMode::Standard ? standard_project_limit : std::numeric_limits<std::size_t>::max();
    auto offer = offer_drafts(environment, matches, rules, sightings, limit, callbacks);
    const auto draft_collection_ms = offer.collection_ms;
    const auto measurement_ms = offer.measurement_ms;
    const auto suppressed = offer.suppressed;
    const auto not_offered = offer.not_offered;

    auto results = empty_results(rules);
    std::size_t candidate_count = 0;
    for (const auto& draft : offer.drafts) {
        // A missing measurement means that cancellation was seen, so the results end here and the
        // scan is reported as incomplete below.
        if (!draft.measurement) break;
        const auto& measurement = *draft.measurement;
        if (measurement.skipped_count > 0)
            log::warn(log_target, "project_artifact_measurement_incomplete rule_id={} path={} skipped_count={}", rules[draft.rule_index].id,
                      path_log_label(draft.path), measurement.skipped_count);
        // Both must be zero for a directory to be left out: three empty files give 0 bytes but a
        // count of 3, and the directory is still offered.
        if (measurement.bytes == 0 && measurement.file_count == 0) continue;
        auto identity = draft.identity;
        // The identity was taken before measuring, when the number of files was not known. It is
        // added now so that an execution can tell whether the directory has changed since the
        // scan.
        if (identity) identity->file_count = measurement.file_count;
        results[draft.rule_index].candidates.push_back({measurement.latest_modified_at_ms, draft.project_root, draft.path, measurement.bytes,
                                                        measurement.file_count, measurement.skipped_count > 0, std::move(identity)});
        ++candidate_count;
    }
    // Cancellation is asked about again because it may have come after the walks, while drafts
    // were being collected or measured.
    const bool incomplete = limited || callbacks.cancelled();
    log::info(log_target,
              "project_artifact_plan_built root_mode={} root_count={} project_count={} candidate_count={} suppressed_candidate_count={} "
              "limited={} root_discovery_elapsed_ms={} project_discovery_elapsed_ms={} cached_projects_elapsed_ms={} "
              "draft_collection_elapsed_ms={} measurement_elapsed_ms={} elapsed_ms={}",
              root_mode_text(mode), scan_roots.exact.size() + scan_roots.recursive.size(), matches.size(), candidate_count, suppressed,
              limited ? "true" : "false", root_discovery_ms, project_discovery_ms, cached_projects_ms, draft_collection_ms, measurement_ms,
              shared::elapsed_ms(started));
    return ProjectArtifactScanResult{std::move(results), shared::elapsed_ms(started), incomplete, not_offered, std::move(project_roots)};
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
