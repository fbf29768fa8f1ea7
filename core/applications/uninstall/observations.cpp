/*
 * Matches application-data folders to the uninstall candidates and keeps a stored memory of those
 * matches. A refresh lists the folders under the known roots, loads the document, then walks the
 * candidates: an installed one replaces its stored observation, while an orphaned one only reads
 * the stored observation to fill its possible related paths. The merged set is then ranked, cut
 * and compared with what was loaded, and saved if it differs. The lock spans load, merge and save,
 * because a second refresh loading in between would write back a set without the first one's
 * changes.
 */
#include "core/applications/uninstall/observations.hpp"

#include "core/applications/uninstall/observation_document.hpp"
#include "core/applications/uninstall/related_directories.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace quillfern::core::applications::uninstall {

namespace {

using filesystem::WindowsPath;

// Held from loading the document to the end of its save.
std::mutex& document_lock() {
    // A function-local static is built on the first call, exactly once even when two threads
    // arrive together.
    static std::mutex lock;
    return lock;
}

// Gives the identities one canonical order, so that same_content does not see a change when the
// inventory merely lists its sources differently. For example winget/A, steam/B, winget/A becomes
// steam/B, winget/A.
std::vector<ObservationSourceIdentity> observation_identities(const std::vector<ApplicationSourceIdentity>& identities) {
    std::vector<ObservationSourceIdentity> out;
    out.reserve(identities.size());
    for (const auto& identity : identities)
        out.push_back({std::string(observation_source_name(identity.source)), identity.identifier});
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Compares every field except observed_at_ms, which the caller decides from this answer. A field
// added to ApplicationObservation has to be added here too, or a change in it alone would keep the
// old time.
bool same_content(const ApplicationObservation& a, const ApplicationObservation& b) {
    return a.application_id == b.application_id && a.primary_identifier == b.primary_identifier &&
           a.source_identities == b.source_identities && a.name == b.name && a.publisher == b.publisher &&
           a.application_path == b.application_path && a.possible_related_paths == b.possible_related_paths;
}

// The orphan's matches and the stored paths still physical folders directly under a root, by
// comparison key, equal neighbours collapsed, at most four.
std::vector<std::string> carried_over_paths(filesystem::FileSystem& files, const std::vector<const RelatedDirectory*>& matches,
                                            const ApplicationObservation* stored, const std::vector<WindowsPath>& roots) {
    // Current matches go in before the stored paths. With the stable sort below, a match stays
    // ahead of a stored path of equal key, so its spelling is the one kept when both name the same
    // folder.
    std::vector<WindowsPath> paths;
    for (const auto* match : matches) paths.push_back(match->path);
    if (stored) {
        for (const auto& text : stored->possible_related_paths) {
            WindowsPath path(text);
            const auto parent = path.parent();
            if (!parent) continue;
            // Only direct children of a root pass: with a root Local, the stored path Local\Foo is
            // kept, but Local\Foo\Cache is dropped because its parent is Foo. This also drops
            // paths recorded under a root that is no longer among the known folders.
            if (std::ranges::none_of(roots, [&](const WindowsPath& root) { return filesystem::path_identity::paths_equal(*parent, root); })) continue;
            // The stored text may be out of date, so the disk is asked again; a path whose
            // metadata cannot be read is left out.
            auto metadata = filesystem::link_metadata(files, path);
            if (!metadata || !is_physical_directory(metadata->attributes)) continue;
            paths.push_back(std::move(path));
        }
    }
    std::vector<std::pair<std::string, WindowsPath>> keyed;
    keyed.reserve(paths.size());
    // The key is computed before emplace_back runs, and std::move is only a cast, so the path is
    // still whole when its key is taken.
    for (auto& path : paths) keyed.emplace_back(filesystem::path_identity::comparison_key(path), std::move(path));
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, WindowsPath>::first);
    std::vector<std::string> out;
    const WindowsPath* previous = nullptr;
    // previous points into keyed, which must not grow or be reordered during this loop. Collapsing
    // compares with the last distinct path, so it relies on the sort having put equal paths side
    // by side.
    for (const auto& [key, path] : keyed) {
        if (previous && filesystem::path_identity::paths_equal(*previous, path)) continue;
        previous = &path;
        if (out.size() < related_match_limit) out.push_back(filesystem::path_identity::display_path(path));
    }
    return out;
}

}  // namespace

// These names are stored in the document and take part in its comparison. Renaming one makes the
// installed entries that carry it look changed at the next refresh.
std::string_view observation_source_name(ApplicationSource source) {
    switch (source) {
        case ApplicationSource::MacosBundle: return "macos_bundle";
        case ApplicationSource::WindowsRegistry: return "windows_registry";
        case ApplicationSource::WindowsMsi: return "windows_msi";
        case ApplicationSource::WindowsAppx: return "windows_appx";
        case ApplicationSource::Winget: return "winget";
        case ApplicationSource::Steam: return "steam";
        case ApplicationSource::Scoop: return "scoop";
        case ApplicationSource::Chocolatey: return "chocolatey";
    }
    // Reached only by a value outside the listed enumerators.
    return "windows_registry";
}

// Returns an error for a failed folder collection or a cancellation between candidates. Without
// known folders or storage paths it returns a zero result and leaves the candidates as they were.
// A cancellation part-way leaves the document unsaved, though orphaned candidates already visited
// keep their new paths.
std::expected<ObservationRefresh, std::string> refresh_observations(const ObservationServices& services,
                                                                    std::vector<ApplicationUninstallCandidate>& candidates,
                                                                    const shared::CancellationCheck& cancelled) {
    const auto started = std::chrono::steady_clock::now();
    // An empty check counts as not cancelled.
    const auto is_cancelled = [&] { return cancelled && cancelled(); };
    auto folders = services.folders.known_folders();
    if (!folders) return ObservationRefresh{};
    const auto& roots = folders->application_data_directories;

    const auto directory_started = std::chrono::steady_clock::now();
    // Runs before the lock is taken, so a slow listing does not hold up another refresh.
    auto collection = collect_related_directories(services.scans, services.files, roots, cancelled);
    if (!collection) return std::unexpected(std::move(collection.error()));
    const auto directory_ms = shared::elapsed_ms(directory_started);

    auto storage = services.storage.get();
    if (!storage) return ObservationRefresh{};
    const auto document_path = storage->get().data() / observation_document_name;

    std::unique_lock held(document_lock());
    const auto load_started = std::chrono::steady_clock::now();
    ObservationDocument loaded = load_observation_document(document_path);
    const auto load_ms = shared::elapsed_ms(load_started);
    std::map<std::string, ApplicationObservation> merged;
    std::vector<std::string> merged_order;  // the merged set's order: first appearance of each id
    for (const auto& entry : loaded.entries) {
        // If the loaded document repeats an id, the last entry's content wins but the first one's
        // position stays.
        auto [at, inserted] = merged.insert_or_assign(entry.application_id, entry);
        if (inserted) merged_order.push_back(entry.application_id);
    }
    // A copy of the loaded state, so each candidate is compared with what was stored and not with
    // an observation inserted earlier in this loop.
    std::map<std::string, ApplicationObservation> previous = merged;

    const auto matching_started = std::chrono::steady_clock::now();
    const RelatedDirectoryIndex index(*collection);
    std::uint64_t orphaned_count = 0;
    std::uint64_t related_path_count = 0;
    for (auto& candidate : candidates) {
        if (is_cancelled()) return std::unexpected(std::string(observation_cancelled));
        const auto matches = index.match(application_keys(candidate));
        const auto stored = previous.find(candidate.application_id);
        const ApplicationObservation* stored_entry = stored == previous.end() ? nullptr : &stored->second;
        if (candidate.record_state == ApplicationUninstallRecordState::OrphanedRegistration) {
            ++orphaned_count;
            candidate.possible_related_paths = carried_over_paths(services.files, matches, stored_entry, roots);
            related_path_count += candidate.possible_related_paths.size();
            // The stored observation stays in merged untouched, so the folders remembered from the
            // installed time remain available to later refreshes.
            continue;
        }
        // Filled by position, so the order must follow the struct's fields; the empty braces are
        // the related paths, added next.
        ApplicationObservation observation{candidate.application_id,
                                           candidate.primary_identifier,
                                           observation_identities(candidate.source_identities),
                                           candidate.name,
                                           candidate.publisher,
                                           candidate.application_path,
                                           {},
                                           filesystem::metadata::now_unix_ms()};
        for (const auto* match : matches) observation.possible_related_paths.push_back(filesystem::path_identity::display_path(match->path));
        // An unchanged application keeps its old time: stored at 1000 and seen again at 5000, it
        // stays 1000. With a fresh time the entries would differ at each refresh and the document
        // would be rewritten every time.
        if (stored_entry && same_content(*stored_entry, observation)) observation.observed_at_ms = stored_entry->observed_at_ms;
        auto [at, inserted] = merged.insert_or_assign(candidate.application_id, std::move(observation));
        if (inserted) merged_order.push_back(candidate.application_id);
    }
    const auto matching_ms = shared::elapsed_ms(matching_started);

    const auto persistence_started = std::chrono::steady_clock::now();
    std::vector<ApplicationObservation> entries;
    entries.reserve(merged_order.size());
    // An id enters merged_order only when it was newly inserted, so each key is looked up once and
    // its value can be moved out. This order also settles full ties in the stable sort that
    // follows.
    for (const auto& id : merged_order) entries.push_back(std::move(merged.at(id)));
    ObservationDocument next{observation_schema_version, prepare_observation_entries(std::move(entries))};
    // A missing or invalid file loads with version 0, so it is written even when there are no
    // entries to store.
    const bool unchanged = loaded.schema_version == observation_schema_version && next.entries == loaded.entries;
    if (!unchanged) {
        // A failed save is only logged: the candidates already have their paths, and the refresh
        // still succeeds.
        if (auto saved = save_observation_document(document_path, next); !saved)
            log::warn(observations_log_target, "application_uninstall_observation_save_failed error_digest={}",
                      log::error_digest(saved.error()));
    }
    held.unlock();
    const auto persistence_ms = shared::elapsed_ms(persistence_started);
    const auto elapsed = shared::elapsed_ms(started);

    log::debug(observations_log_target,
               "application_uninstall_observations_ready candidate_count={} directory_count={} orphaned_count={} "
               "related_path_count={} native_root_count={} portable_fallback_count={} directory_elapsed_ms={} "
               "load_elapsed_ms={} matching_elapsed_ms={} persistence_elapsed_ms={} elapsed_ms={}",
               candidates.size(), collection->directories.size(), orphaned_count, related_path_count,
               collection->native_root_count, collection->portable_fallback_count, directory_ms, load_ms, matching_ms,
               persistence_ms, elapsed);
    return ObservationRefresh{collection->directories.size(), elapsed};
}

}  // namespace quillfern::core::applications::uninstall
