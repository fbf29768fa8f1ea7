/*
 * Holds the groups of one finished scan in a locked slot and serves paging, opening and deletion
 * from it. publish fills the slot, and the calls that take a scan id reach the stored result
 * through with_session. A deletion passes validate_selection first, which sorts the chosen groups'
 * copies into targets and remaining ones and leaves the session as it was. apply_removals then
 * rewrites the stored groups in place from the list of deleted paths, so a page offset taken
 * before it may point at a different group afterwards.
 */
#include "core/storage/duplicates/session.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/windows_path.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quillfern::core::storage::duplicates {

namespace {

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The result with copies of its first 40 groups; every counter as it stands.
DuplicateFileScanResult first_groups_of(const DuplicateFileScanResult& result) {
    // The parameter stays untouched because callers still need the full list: the session keeps
    // every group while only the answer is cut.
    DuplicateFileScanResult answer = result;
    if (answer.groups.size() > result_group_limit) answer.groups.resize(result_group_limit);
    return answer;
}

std::size_t component_count(const filesystem::WindowsPath& path) { return path.components().size(); }

// The deepest scan root that holds the path; on equal depth the later root.
const std::string* containing_root(const std::vector<std::string>& roots, const std::string& path) {
    const filesystem::WindowsPath entry(path);
    const std::string* best = nullptr;
    std::size_t best_depth = 0;
    for (const auto& root : roots) {
        const filesystem::WindowsPath root_path(root);
        if (!filesystem::path_identity::path_is_within(entry, root_path)) continue;
        const std::size_t depth = component_count(root_path);
        if (best == nullptr || depth >= best_depth) {
            best = &root;
            best_depth = depth;
        }
    }
    return best;
}

// The comparison keys of deleted paths, sorted, for asking which entries they took along.
class RemovedPlaces {
public:
    explicit RemovedPlaces(const std::vector<std::string>& paths) {
        keys_.reserve(paths.size());
        for (const auto& path : paths) keys_.push_back(filesystem::path_identity::comparison_key(filesystem::WindowsPath(path)));
        std::ranges::sort(keys_);
    }
    // The place of `key` is a deleted path or lies below one.
    bool cover(std::string_view key) const {
        // For the key D:\A\b the steps try "D", then "D:" and "D:\", then "D:\A" and "D:\A\". The
        // cost follows the depth of the key, not the number of deleted paths.
        for (std::size_t end = 0; end != std::string_view::npos; end = key.find('\\', end + 1)) {
            // The ancestor ending before this separator, and with it (a drive root keeps its "\").
            for (const std::string_view ancestor : {key.substr(0, end), key.substr(0, end + 1)})
                if (!ancestor.empty() && std::ranges::binary_search(keys_, ancestor) &&
                    filesystem::path_identity::key_is_within(key, ancestor))
                    return true;
        }
        // The loop tests only prefixes that end at a separator, so the complete key still has to
        // be looked up here.
        return std::ranges::binary_search(keys_, key);
    }
    // A deleted path lies at or below the place of `key`.
    bool lie_within(std::string_view key) const {
        // Sorting puts all keys that start with `key` side by side from the lower bound on. A
        // shared prefix is not enough, as D:\AB starts with D:\A without lying in it, so such
        // neighbours are passed over and the search goes on.
        for (auto it = std::ranges::lower_bound(keys_, key); it != keys_.end() && it->starts_with(key); ++it)
            if (filesystem::path_identity::key_is_within(*it, key)) return true;
        return false;
    }

private:
    // Sorted once in the constructor and not changed later; both lookups are binary searches that
    // depend on that order.
    std::vector<std::string> keys_;
};

}  // namespace

template <typename Work>
auto DuplicateSessionStore::with_session(std::uint64_t scan_id, Work&& work) const
    -> decltype(work(std::declval<DuplicateResultSession&>())) {
    // The slot also hands over its list of sessions, which is dropped here so that `work` sees
    // only the matching one.
    return slot_.with_session(scan_id, [&](DuplicateResultSession& session, std::vector<DuplicateResultSession>&) {
        return work(session);
    });
}

std::expected<void, std::string> DuplicateSessionStore::clear() {
    return slot_.locked([](std::vector<DuplicateResultSession>& sessions) -> std::expected<void, std::string> {
        sessions.clear();
        return {};
    });
}

std::expected<DuplicateFileScanResult, std::string> DuplicateSessionStore::publish(DuplicateFileScanResult result) {
    // The answer has to be copied before the next statement moves the groups out of `result`.
    DuplicateFileScanResult answer = first_groups_of(result);
    if (auto stored = slot_.publish(DuplicateResultSession{std::move(result)}); !stored)
        return std::unexpected(std::move(stored.error()));
    return answer;
}

std::expected<DuplicateFileGroupPage, std::string> DuplicateSessionStore::page(std::uint64_t scan_id, std::uint64_t offset,
                                                                               std::uint64_t limit) const {
    if (limit == 0) return failure(page_size_zero_message);
    return with_session(scan_id, [&](DuplicateResultSession& session) -> std::expected<DuplicateFileGroupPage, std::string> {
        const auto& groups = session.result.groups;
        const std::uint64_t total = groups.size();
        // An offset equal to the total is accepted and gives an empty page without a next offset.
        if (offset > total) return failure(page_offset_message);
        // With 250 groups, offset 200 and limit 500, the limit drops to 100 and the end from 300
        // to 250, so no next offset is set. The sum cannot overflow because the offset is already
        // known to be at most the total.
        const std::uint64_t end = std::min<std::uint64_t>(offset + std::min<std::uint64_t>(limit, page_size_limit), total);
        DuplicateFileGroupPage page;
        page.scan_id = scan_id;
        page.offset = offset;
        page.total_count = total;
        page.groups.assign(groups.begin() + static_cast<std::ptrdiff_t>(offset), groups.begin() + static_cast<std::ptrdiff_t>(end));
        if (end < total) page.next_offset = end;
        return page;
    });
}

std::expected<std::string, std::string> DuplicateSessionStore::resolve_entry(std::uint64_t scan_id,
                                                                             std::string_view selected_path) const {
    return with_session(scan_id, [&](DuplicateResultSession& session) -> std::expected<std::string, std::string> {
        for (const auto& group : session.result.groups) {
            for (const auto& entry : group.entries) {
                if (entry.path == selected_path) return entry.path;
            }
        }
        return failure(entry_not_in_scan_message);
    });
}

std::expected<std::vector<ValidatedGroup>, std::string> DuplicateSessionStore::validate_selection(
    std::uint64_t scan_id, const std::vector<PermanentDeleteCandidate>& candidates) const {
    // Refused before the session is looked at: the same request fails however the session stands.
    if (auto fault = shared::selection_fault(candidates, &PermanentDeleteCandidate::path))
        return failure(shared::selection_fault_text(*fault, selection_texts));
    return with_session(scan_id, [&](DuplicateResultSession& session) -> std::expected<std::vector<ValidatedGroup>, std::string> {
        // The keys are views into `candidates`, which outlives this map. Paths are unique by now,
        // since the selection check has refused repeats.
        std::unordered_map<std::string_view, const PermanentDeleteCandidate*> by_path;
        by_path.reserve(candidates.size());
        for (const auto& candidate : candidates) by_path.emplace(candidate.path, &candidate);
        std::unordered_set<std::string_view> matched;
        std::vector<ValidatedGroup> selected;
        for (const auto& group : session.result.groups) {
            // Without this skip an empty group would count 0 chosen of 0 entries and be refused
            // below as exhausted.
            if (group.entries.empty()) continue;
            const auto chosen = std::ranges::count_if(group.entries, [&](const DuplicateFileEntry& entry) {
                return by_path.contains(entry.path);
            });
            // This comes before the checks on single entries, so selecting a whole group reports
            // exhaustion even if one of its copies has also changed.
            if (static_cast<std::size_t>(chosen) == group.entries.size()) return failure(group_exhausted_message);
            if (chosen == 0) continue;
            ValidatedGroup validated{group.hash, group.kind, group.file_count_per_entry, {}, {}};
            for (const auto& entry : group.entries) {
                auto found = by_path.find(entry.path);
                if (found == by_path.end()) {
                    // A reference copy stays only while its folder stays: one inside a member
                    // folder selected too goes with it and is no copy that remains.
                    if (entry.reference && by_path.contains(entry.reference_folder)) continue;
                    validated.remaining.push_back(RemainingCopy{entry.path, entry.bytes, entry.modified_at_ms, entry.identity});
                    continue;
                }
                const PermanentDeleteCandidate& candidate = *found->second;
                if (entry.reference) return failure(reference_selected_message);
                // The web UI must have been shown the same size and time the session holds. Two
                // missing times count as equal; a missing one against a known one does not.
                if (candidate.expected_bytes != entry.bytes || candidate.expected_modified_at_ms != entry.modified_at_ms)
                    return failure(candidate_changed_message);
                // A set, so a path stored in two groups counts once here although it yields a
                // target in each.
                matched.insert(found->first);
                const std::string* root = containing_root(session.result.roots, entry.path);
                if (root == nullptr) return failure(outside_scan_roots_message);
                validated.targets.push_back(ValidatedDuplicateTarget{candidate.expected_modified_at_ms, candidate.path,
                                                                     candidate.expected_bytes, group.hash, *root,
                                                                     group.file_count_per_entry, group.kind, entry.identity});
            }
            // The count above misses one case: a group with one selected copy and one reference
            // copy whose folder is selected too has 1 of 2 chosen, yet nothing would be left.
            if (validated.remaining.empty()) return failure(group_exhausted_message);
            selected.push_back(std::move(validated));
        }
        // Three candidates with two matched means one path is in no group. The whole request is
        // then refused and the targets gathered so far are discarded.
        if (matched.size() < candidates.size()) return failure(unknown_candidate_message);
        return selected;
    });
}

std::expected<DuplicateFileScanResult, std::string> DuplicateSessionStore::apply_removals(
    std::uint64_t scan_id, const std::vector<std::string>& removed_paths) {
    const std::unordered_set<std::string_view> removed(removed_paths.begin(), removed_paths.end());
    return with_session(scan_id, [&](DuplicateResultSession& session) -> std::expected<DuplicateFileScanResult, std::string> {
        auto& groups = session.result.groups;
        const RemovedPlaces gone(removed_paths);
        // A copy inside a deleted folder (a reference copy inside a directory group's member) went
        // with it; a member folder that held a deleted item no longer holds the group's content.
        const auto lost = [&](const DuplicateFileGroup& group, const DuplicateFileEntry& entry) {
            // An exact match settles the common case without building a comparison key.
            if (removed.contains(entry.path)) return true;
            const std::string key = filesystem::path_identity::comparison_key(filesystem::WindowsPath(entry.path));
            // Only directory groups ask the second question: deleting D:\A\x leaves the folder
            // D:\A in place but different from its former twins.
            return gone.cover(key) || (group.kind == DuplicateGroupKind::Directory && gone.lie_within(key));
        };
        for (auto& group : groups) {
            std::erase_if(group.entries, [&](const DuplicateFileEntry& entry) { return lost(group, entry); });
            // Recomputed from the surviving entries, before the groups are sorted and the totals
            // taken.
            group.reclaimable_bytes = reclaimable_bytes_of(group.entries);
        }
        // A group of reference copies alone duplicates nothing outside its folders any more.
        std::erase_if(groups, [](const DuplicateFileGroup& group) {
            // A pair that lost one copy has a single entry left and goes.
            return group.entries.size() < 2 || std::ranges::all_of(group.entries, &DuplicateFileEntry::reference);
        });
        // Sorting and totals follow the erasure, so dropped groups no longer count towards the
        // summary.
        sort_groups(groups);
        recompute_totals(session.result);
        return first_groups_of(session.result);
    });
}

namespace session {

DuplicateSessionStore& process_store() {
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive together.
    static DuplicateSessionStore store;
    return store;
}

}  // namespace session
}  // namespace quillfern::core::storage::duplicates
