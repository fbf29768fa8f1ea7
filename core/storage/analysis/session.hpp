#pragma once
// The disk-analysis result sessions: every completed analysis is kept under a scan id (1, 2, 3 …
// in publication order, never reused in a process), so that the web UI can later name one of its
// entries to open or delete it. The 80 newest results are kept; a new analysis of an equal root
// replaces the older one; deleting an entry updates its session and drops the sessions whose
// root overlaps the deleted path. Nothing is persisted and nothing expires by time.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/result_sessions.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/index/scan_results.hpp"
#include "core/storage/permanent_delete.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::analysis {

inline constexpr std::size_t session_limit = 80;
inline constexpr std::string_view session_unavailable_message = "the disk-analysis result session is unavailable";
inline constexpr std::string_view session_expired_message = "the disk-analysis result session expired; scan again";
inline constexpr std::string_view entry_not_in_session_message = "the selected item is not part of the current disk analysis";

using permanent_delete::AnalysisEntryDeletion;

class AnalysisSessionStore {
public:
    AnalysisSessionStore() : sessions_(session_unavailable_message, session_expired_message) {}
    AnalysisSessionStore(const AnalysisSessionStore&) = delete;
    AnalysisSessionStore& operator=(const AnalysisSessionStore&) = delete;

    // Stores a copy under the next scan id and returns the result with it. The id is taken
    // before anything else, so a failed publication still uses it up.
    std::expected<index::AnalysisScanResult, std::string> publish(index::AnalysisScanResult result);
    // The entry whose path is byte for byte `path` in the session `scan_id`, with the session's
    // root as the analysed directory, the name as listed and the identity the listing reported.
    std::expected<AnalysisEntryDeletion, std::string> resolve_entry(std::uint64_t scan_id, std::string_view path) const;
    // After the entry was deleted: removes it from its session, lowers the session's total and
    // drops every other session whose root overlaps the removed path or equals this root.
    std::expected<void, std::string> apply_removal(std::uint64_t scan_id, const filesystem::WindowsPath& removed_path,
                                                   std::uint64_t released_allocated_bytes);
    // After a deletion that removed part of the entry (the rest went back to its path): the entry
    // takes the measured totals of what is left and the identity it has now, the session's total
    // loses what was removed, and every other session whose root overlaps the path or equals this
    // root is dropped.
    std::expected<void, std::string> apply_partial_removal(std::uint64_t scan_id, const filesystem::WindowsPath& path,
                                                           const index::TreeTotals& remaining,
                                                           std::optional<index::ListedIdentity> identity);

    // The stored results, newest first.
    std::vector<index::AnalysisScanResult> results() const;

private:
    using Results = std::vector<index::AnalysisScanResult>;  // newest first

    shared::ResultSessionStore<index::AnalysisScanResult, session_limit> sessions_;
};

// The process's store, created on first use.
AnalysisSessionStore& process_sessions();

}  // namespace quillfern::core::storage::analysis
