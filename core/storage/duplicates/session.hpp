#pragma once
// The duplicate-file result session: the whole result of the latest successful scan, kept in
// memory so that the web UI can page through its groups, open a copy and delete chosen copies.
// One slot per process; a scan empties it before it begins and fills it when it succeeds, so a
// failed or cancelled scan leaves it empty. Nothing expires by time; a restart loses it.
//
//   DuplicateSessionStore& store = session::process_store();
//   store.clear();
//   auto answer = store.publish(std::move(result));   // the result cut to its first 40 groups
//   auto page = store.page(answer->scan_id, 40, 100);
#include "core/shared/result_sessions.hpp"
#include "core/shared/selection.hpp"
#include "core/storage/duplicates/models.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::core::storage::duplicates {

inline constexpr std::size_t page_size_limit = 100;

inline constexpr std::string_view session_unavailable_message = "the duplicate-file result session is unavailable";
inline constexpr std::string_view session_expired_message = "the duplicate-file result session expired; scan again";
inline constexpr std::string_view page_size_zero_message = "the duplicate-file page size must be greater than zero";
inline constexpr std::string_view page_offset_message = "the duplicate-file page offset exceeds the current result";
inline constexpr std::string_view entry_not_in_scan_message = "the selected item is not part of the current duplicate-file scan";
inline constexpr std::string_view empty_selection_message = "at least one duplicate file must be selected";
inline constexpr std::string_view repeated_selection_message = "a duplicate file was selected more than once";
inline constexpr shared::SelectionTexts selection_texts{empty_selection_message, repeated_selection_message};
inline constexpr std::string_view group_exhausted_message = "at least one file must remain in every duplicate group";
inline constexpr std::string_view candidate_changed_message = "a duplicate file no longer matches the scan result";
inline constexpr std::string_view outside_scan_roots_message = "a duplicate item is outside the current scan roots";
inline constexpr std::string_view unknown_candidate_message = "a selected file is not part of the current duplicate scan";
inline constexpr std::string_view reference_selected_message =
    "a copy inside a duplicate folder stays with its folder and cannot be selected";

// One copy chosen for deletion, with the size and time the web UI was shown.
struct PermanentDeleteCandidate {
    std::string path;
    std::uint64_t expected_bytes = 0;
    std::optional<std::uint64_t> expected_modified_at_ms;
};

// As the web UI sends it: object (undeclared keys skipped) or array form.
constexpr auto wire_table(std::type_identity<PermanentDeleteCandidate>) {
    using R = PermanentDeleteCandidate;
    return shared::record("PermanentDeleteCandidate", shared::field("path", &R::path),
                          shared::field("expectedBytes", &R::expected_bytes),
                          shared::field("expectedModifiedAtMs", &R::expected_modified_at_ms));
}

// A copy that passed the selection check, with what its group says of it.
struct ValidatedDuplicateTarget {
    std::optional<std::uint64_t> expected_modified_at_ms;
    std::string path;
    std::uint64_t expected_bytes = 0;
    std::string group_hash;
    std::string scan_root;
    std::uint64_t file_count_per_entry = 1;
    DuplicateGroupKind kind = DuplicateGroupKind::File;
    std::optional<ScannedIdentity> identity;  // a file copy's identity and change time at scan time
};

// One unselected copy of a group that has selected copies: deletion confirms on disk that at
// least one of these still exists as scanned before it deletes any selected copy of the group.
struct RemainingCopy {
    std::string path;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> modified_at_ms;
    std::optional<ScannedIdentity> identity;  // a file copy's identity and change time at scan time
};

// The selected copies of one group, and its unselected copies.
struct ValidatedGroup {
    std::string group_hash;
    DuplicateGroupKind kind = DuplicateGroupKind::File;
    std::uint64_t file_count_per_entry = 1;
    std::vector<ValidatedDuplicateTarget> targets;  // entry order
    std::vector<RemainingCopy> remaining;           // entry order
};

struct DuplicateResultSession {
    DuplicateFileScanResult result;  // every group, in result order
};

class DuplicateSessionStore {
public:
    DuplicateSessionStore() : slot_(session_unavailable_message, session_expired_message) {}
    DuplicateSessionStore(const DuplicateSessionStore&) = delete;
    DuplicateSessionStore& operator=(const DuplicateSessionStore&) = delete;

    // Every operation fails with `session_unavailable_message` once a holder of the lock failed;
    // every operation but clear and publish fails with `session_expired_message` when the slot is
    // empty or holds another scan.
    std::expected<void, std::string> clear();
    // Stores the whole result; returns it with its groups cut to the first 40.
    std::expected<DuplicateFileScanResult, std::string> publish(DuplicateFileScanResult result);
    std::expected<DuplicateFileGroupPage, std::string> page(std::uint64_t scan_id, std::uint64_t offset,
                                                            std::uint64_t limit) const;
    // The stored path of the first entry whose path is byte for byte `selected_path`.
    std::expected<std::string, std::string> resolve_entry(std::uint64_t scan_id, std::string_view selected_path) const;
    // The checks of a deletion request; targets grouped by stored group, in stored order.
    std::expected<std::vector<ValidatedGroup>, std::string> validate_selection(
        std::uint64_t scan_id, const std::vector<PermanentDeleteCandidate>& candidates) const;
    // Removes the deleted copies, the copies that lay inside a deleted folder and the member
    // folders that held a deleted item (they no longer hold the group's content), drops groups
    // left with one copy, recomputes and re-sorts; returns the rewritten summary with its first 40
    // groups.
    std::expected<DuplicateFileScanResult, std::string> apply_removals(std::uint64_t scan_id,
                                                                       const std::vector<std::string>& removed_paths);

private:
    // Runs `work` on the session of `scan_id` under the lock; the unavailable or expired failure
    // otherwise.
    template <typename Work>
    auto with_session(std::uint64_t scan_id, Work&& work) const -> decltype(work(std::declval<DuplicateResultSession&>()));

    static std::uint64_t scan_id_of(const DuplicateResultSession& session) { return session.result.scan_id; }
    // One slot: the latest result only.
    shared::ResultSessionStore<DuplicateResultSession, 1, &DuplicateSessionStore::scan_id_of> slot_;
};

namespace session {

// The process's store, created on first use.
DuplicateSessionStore& process_store();

}  // namespace session
}  // namespace quillfern::core::storage::duplicates
