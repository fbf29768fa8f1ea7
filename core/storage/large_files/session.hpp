#pragma once
// The large-file result sessions: every completed large-file query is kept under a scan id of
// its own counter (1, 2, 3 … in publication order, never reused in a process), so that the web UI
// can later name listed files to open or delete them. The 8 newest results are kept; two queries
// of one folder are two sessions. Deleting files shrinks their session. Nothing is persisted and
// nothing expires by time.
#include "core/shared/result_sessions.hpp"
#include "core/shared/selection.hpp"
#include "core/storage/index/scan_results.hpp"
#include "core/storage/permanent_delete.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::core::storage::large_files {

inline constexpr std::size_t session_limit = 8;
inline constexpr std::string_view session_unavailable_message = "the large-file result session is unavailable";
inline constexpr std::string_view session_expired_message = "the large-file result session expired; scan again";
inline constexpr std::string_view entry_not_in_session_message = "the selected file is not part of the current large-file scan";
inline constexpr std::string_view empty_selection_message = "at least one large file must be selected";
inline constexpr std::string_view repeated_selection_message = "a large file was selected more than once";
inline constexpr shared::SelectionTexts selection_texts{empty_selection_message, repeated_selection_message};
inline constexpr std::string_view selection_not_in_session_message = "a selected file is not part of the current scan";

using permanent_delete::ScannedFileDeletion;

// A file one of whose names this application removed while it keeps another: the identity the
// session recorded for it and the one that removal left (its change time moved with the name).
struct RenewedIdentity {
    ScannedIdentity scanned;
    ScannedIdentity now;
};

struct DeletionSelection {
    std::vector<ScannedFileDeletion> files;  // in selection order
    std::uint64_t selected_bytes = 0;        // the listed (on-disk) sizes of the selected entries
};

// The entries by their exact path text.
std::unordered_map<std::string_view, const index::LargeFileEntry*> index_by_path(const std::vector<index::LargeFileEntry>& entries);

class LargeFileSessionStore {
public:
    LargeFileSessionStore() : sessions_(session_unavailable_message, session_expired_message) {}
    LargeFileSessionStore(const LargeFileSessionStore&) = delete;
    LargeFileSessionStore& operator=(const LargeFileSessionStore&) = delete;

    // Stores a copy under the next scan id (taken before anything else) and returns it with it.
    std::expected<index::LargeFileScanResult, std::string> publish(index::LargeFileScanResult result);
    // The stored path of the listed file whose path is byte for byte `path`.
    std::expected<std::string, std::string> resolve_entry(std::uint64_t scan_id, std::string_view path) const;
    // Every selected path must be listed in the session exactly once; nothing is touched here.
    std::expected<DeletionSelection, std::string> select_for_deletion(std::uint64_t scan_id,
                                                                      const std::vector<std::string>& selected_paths) const;
    // Removes the deleted entries and lowers the session's totals; the listed names of a file that
    // lost a name in the same deletion are expected with the identity that removal left.
    std::expected<void, std::string> apply_removals(std::uint64_t scan_id, const std::vector<std::string>& removed_paths,
                                                    const std::vector<RenewedIdentity>& renewed = {});

    // The stored results, newest first.
    std::vector<index::LargeFileScanResult> results() const;

private:
    using Results = std::vector<index::LargeFileScanResult>;  // newest first

    shared::ResultSessionStore<index::LargeFileScanResult, session_limit> sessions_;
};

// The process's store, created on first use.
LargeFileSessionStore& process_sessions();

}  // namespace quillfern::core::storage::large_files
