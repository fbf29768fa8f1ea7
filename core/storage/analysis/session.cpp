/*
 * Hands out and updates finished disk analyses through callbacks that sessions_ runs for one scan
 * id. A publication takes an id and replaces the stored result with an equal root; resolve_entry
 * later turns an id and a path into the description of one deletion. Once the disk has changed,
 * apply_removal or apply_partial_removal corrects that session by arithmetic, without a new scan,
 * and drops the other results that the same change made stale. resolve_entry compares path text
 * exactly, whereas both updates compare with paths_equal.
 */
#include "core/storage/analysis/session.hpp"

#include "core/filesystem/path_identity.hpp"

#include <algorithm>

namespace quillfern::core::storage::analysis {

namespace {

using filesystem::WindowsPath;
using filesystem::path_identity::path_is_within;
using filesystem::path_identity::paths_equal;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<index::AnalysisScanResult, std::string> AnalysisSessionStore::publish(index::AnalysisScanResult result) {
    // The id is set before the copy is stored, so the stored result and the returned one carry the
    // same id.
    result.scan_id = sessions_.take_scan_id();
    const WindowsPath root(result.root);
    // The result is passed without a move because it is returned below.
    auto stored = sessions_.publish(
        result, [&](const index::AnalysisScanResult& stored) { return paths_equal(WindowsPath(stored.root), root); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    return result;
}

std::expected<AnalysisEntryDeletion, std::string> AnalysisSessionStore::resolve_entry(std::uint64_t scan_id,
                                                                                     std::string_view path) const {
    return sessions_.with_session(scan_id, [&](index::AnalysisScanResult& session,
                                                  Results&) -> std::expected<AnalysisEntryDeletion, std::string> {
        // The text must equal the listed path exactly; another spelling of the same path ends in
        // the not-in-session error.
        auto entry = std::ranges::find(session.entries, path, &index::AnalysisEntry::path);
        if (entry == session.entries.end()) return failure(entry_not_in_session_message);
        return AnalysisEntryDeletion{WindowsPath(session.root), WindowsPath(entry->path), entry->logical_bytes,
                                     entry->bytes,               entry->file_count,         entry->is_directory,
                                     entry->name,                entry->identity};
    });
}

std::expected<void, std::string> AnalysisSessionStore::apply_removal(std::uint64_t scan_id, const WindowsPath& removed_path,
                                                                     std::uint64_t released_allocated_bytes) {
    return sessions_.with_session(
        scan_id, [&](index::AnalysisScanResult& session, Results& results) -> std::expected<void, std::string> {
        auto matches = [&](const index::AnalysisEntry& entry) { return paths_equal(WindowsPath(entry.path), removed_path); };
        auto first = std::ranges::find_if(session.entries, matches);
        // Read before the erase, which invalidates the iterator. The listed size is preferred to
        // the released size: with a total of 1000, a listed 300 and a released 250, the total
        // becomes 700. The released size counts only when no entry matches.
        const std::uint64_t amount = first != session.entries.end() ? first->bytes : released_allocated_bytes;
        const auto erased = std::erase_if(session.entries, matches);
        // Both subtractions stop at zero, since these unsigned values would otherwise wrap to huge
        // numbers.
        session.entry_count = session.entry_count > erased ? session.entry_count - erased : 0;
        session.total_bytes = session.total_bytes > amount ? session.total_bytes - amount : 0;

        // Built before the erase, so that the predicate does not read the session while erase_if
        // shifts elements of the vector.
        const WindowsPath root(session.root);
        std::erase_if(results, [&](const index::AnalysisScanResult& other) {
            if (other.scan_id == scan_id) return false;
            const WindowsPath other_root(other.root);
            // Overlap counts both ways: a root inside the removed path has lost its folder, and a
            // root around it still includes the removed bytes.
            return path_is_within(other_root, removed_path) || path_is_within(removed_path, other_root) ||
                   paths_equal(other_root, root);
        });
        return {};
    });
}

std::expected<void, std::string> AnalysisSessionStore::apply_partial_removal(std::uint64_t scan_id, const WindowsPath& path,
                                                                             const index::TreeTotals& remaining,
                                                                             std::optional<index::ListedIdentity> identity) {
    return sessions_.with_session(
        scan_id, [&](index::AnalysisScanResult& session, Results& results) -> std::expected<void, std::string> {
        auto entry = std::ranges::find_if(session.entries, [&](const index::AnalysisEntry& e) { return paths_equal(WindowsPath(e.path), path); });
        if (entry != session.entries.end()) {
            // An entry of 500 bytes with 120 left takes 380 off the total. If the remainder
            // measures more than was listed, the total stays as it is, while the entry still takes
            // the new figures.
            const std::uint64_t removed = entry->bytes > remaining.allocated_bytes ? entry->bytes - remaining.allocated_bytes : 0;
            session.total_bytes = session.total_bytes > removed ? session.total_bytes - removed : 0;
            entry->bytes = remaining.allocated_bytes;
            entry->logical_bytes = remaining.logical_bytes;
            entry->file_count = remaining.file_count;
            // The fingerprint was made for the earlier content, so it must not outlive the partial
            // removal.
            entry->content_fingerprint.reset();
            entry->identity = identity;
        }
        const WindowsPath root(session.root);
        std::erase_if(results, [&](const index::AnalysisScanResult& other) {
            if (other.scan_id == scan_id) return false;
            const WindowsPath other_root(other.root);
            return path_is_within(other_root, path) || path_is_within(path, other_root) || paths_equal(other_root, root);
        });
        return {};
    });
}

std::vector<index::AnalysisScanResult> AnalysisSessionStore::results() const {
    return sessions_.results();
}

AnalysisSessionStore& process_sessions() {
    // Initialisation of a local static is thread-safe, so concurrent first callers get the same
    // store.
    static AnalysisSessionStore store;
    return store;
}

}  // namespace quillfern::core::storage::analysis
