/*
 * Keeps large-file results by scan id and answers later requests against them. Publishing assigns
 * the id and stores a copy; lookups and selections then read the stored result inside a
 * with_session callback. A selection hands out the scanned size, time and identity of each file,
 * which the deletion compares with the file it opens. Afterwards apply_removals edits the same
 * stored result, so that later selections see the remaining entries with current identities and
 * totals.
 */
#include "core/storage/large_files/session.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

namespace quillfern::core::storage::large_files {

namespace {

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// Keys and values point into the given entries, so the vector must outlive the map and must not be
// changed while it is in use. If a path occurs twice, the first entry wins.
std::unordered_map<std::string_view, const index::LargeFileEntry*> index_by_path(const std::vector<index::LargeFileEntry>& entries) {
    std::unordered_map<std::string_view, const index::LargeFileEntry*> by_path;
    by_path.reserve(entries.size());
    for (const auto& entry : entries) by_path.try_emplace(entry.path, &entry);
    return by_path;
}

std::expected<index::LargeFileScanResult, std::string> LargeFileSessionStore::publish(index::LargeFileScanResult result) {
    // Set before storing, so the stored copy and the returned result carry the same id.
    result.scan_id = sessions_.take_scan_id();
    if (auto stored = sessions_.publish(result); !stored) return std::unexpected(std::move(stored.error()));
    return result;
}

std::expected<std::string, std::string> LargeFileSessionStore::resolve_entry(std::uint64_t scan_id, std::string_view path) const {
    return sessions_.with_session(
        scan_id, [&](index::LargeFileScanResult& session, Results&) -> std::expected<std::string, std::string> {
        // Compares exact text: a path that differs in letter case is not found.
        auto entry = std::ranges::find(session.entries, path, &index::LargeFileEntry::path);
        if (entry == session.entries.end()) return failure(entry_not_in_session_message);
        return entry->path;
    });
}

std::expected<DeletionSelection, std::string> LargeFileSessionStore::select_for_deletion(
    std::uint64_t scan_id, const std::vector<std::string>& selected_paths) const {
    // Checked before the session is looked up, so an empty or repeated selection is reported as
    // such even if the session has expired.
    if (auto fault = shared::selection_fault(selected_paths)) return failure(shared::selection_fault_text(*fault, selection_texts));
    return sessions_.with_session(
        scan_id, [&](index::LargeFileScanResult& session, Results&) -> std::expected<DeletionSelection, std::string> {
        const auto by_path = index_by_path(session.entries);
        DeletionSelection selection;
        selection.files.reserve(selected_paths.size());
        for (const auto& path : selected_paths) {
            auto found = by_path.find(path);
            // One unlisted path rejects the whole selection.
            if (found == by_path.end()) return failure(selection_not_in_session_message);
            const index::LargeFileEntry& entry = *found->second;
            selection.files.push_back(ScannedFileDeletion{entry.path, entry.logical_bytes, entry.modified_at_ms, entry.identity});
            // The sum uses the on-disk size, while the request above carries the logical size for
            // the comparison with the opened file.
            selection.selected_bytes = shared::saturating_add(selection.selected_bytes, entry.bytes);
        }
        return selection;
    });
}

std::expected<void, std::string> LargeFileSessionStore::apply_removals(std::uint64_t scan_id,
                                                                       const std::vector<std::string>& removed_paths,
                                                                       const std::vector<RenewedIdentity>& renewed) {
    // Holds views into removed_paths; a repeated path counts once.
    const std::unordered_set<std::string_view> removed(removed_paths.begin(), removed_paths.end());
    return sessions_.with_session(
        scan_id, [&](index::LargeFileScanResult& session, Results&) -> std::expected<void, std::string> {
        std::vector<index::LargeFileEntry> gone;
        std::erase_if(session.entries, [&](const index::LargeFileEntry& entry) {
            if (!removed.contains(entry.path)) return false;
            // Copied before the erase, because the byte count below still needs the size and
            // identity.
            gone.push_back(entry);
            return true;
        });
        // A file whose other name is still listed was counted once in the total and still is; of
        // several removed names of one file, the first takes its bytes out.
        std::set<std::pair<std::uint32_t, std::uint64_t>> counted_files;
        // Seeded with the files still listed, so a failed insert below means the bytes stay in the
        // total or were already taken out. The key leaves out the change time, which differs once
        // a name has been removed.
        for (const auto& entry : session.entries) {
            if (entry.identity) counted_files.emplace(entry.identity->volume_serial, entry.identity->file_index);
        }
        std::uint64_t removed_bytes = 0;
        for (const auto& entry : gone) {
            // Example: A and B name one file of 100 bytes. Removing A alone subtracts 0, as B is
            // still listed; removing both subtracts 100 once. An entry without an identity is
            // subtracted in full.
            if (entry.identity && !counted_files.emplace(entry.identity->volume_serial, entry.identity->file_index).second) continue;
            removed_bytes = shared::saturating_add(removed_bytes, entry.bytes);
        }
        for (auto& entry : session.entries) {
            if (!entry.identity) continue;
            // The loop does not stop at a match, so chained renewals are followed in list order.
            for (const auto& renewal : renewed)
                if (*entry.identity == renewal.scanned) entry.identity = renewal.now;
        }
        session.total_bytes = shared::saturating_subtract(session.total_bytes, removed_bytes);
        // The total may exceed the listed entries. Example: 500 found, 200 listed, 3 removed gives
        // 497 and 197, and the result stays truncated.
        session.total_count = shared::saturating_subtract(session.total_count, removed.size());
        session.returned_count = session.entries.size();
        session.truncated = session.returned_count < session.total_count;
        return {};
    });
}

std::vector<index::LargeFileScanResult> LargeFileSessionStore::results() const {
    return sessions_.results();
}

LargeFileSessionStore& process_sessions() {
    // C++ initialises a local static once even when threads race, so all callers share one store.
    static LargeFileSessionStore store;
    return store;
}

}  // namespace quillfern::core::storage::large_files
