#pragma once
// The operations on the copies of a duplicate-file result: finding one for
// `open_duplicate_file_entry`, and the permanent deletion of chosen copies for
// `delete_duplicate_files_permanently` with the bookkeeping after it (analysis index cache,
// duplicate hash cache, result session, one history record per request, logs).
//
// A copy is deleted only while another copy of its group is still on disk as scanned: the
// selection check keeps one copy of every group in the stored result, and before a selected copy
// of a group is touched one of its unselected copies must still be found unchanged (a file: same
// size, time, identity and change time; a directory: its tree hashed again, once per group, before
// any member goes). Deleting a file that has another name (a hard link) releases nothing.
#include "core/history/service.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/duplicates/candidates.hpp"  // service_log_target
#include "core/storage/duplicates/hash_cache.hpp"
#include "core/storage/duplicates/session.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/permanent_delete_result.hpp"
#include "core/filesystem/filesystem_port.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::duplicates {

inline constexpr std::string_view history_operation_prefix = "duplicate-file-cleanup-";
inline constexpr std::string_view no_copy_remains_message = "no unselected copy of this duplicate group remains on disk";
inline constexpr std::string_view kept_copy_changed_message =
    "the copy that stays changed after scanning; scan again";
// A folder copy the system's names mark as its own, or one of the machine's own folders (or one
// holding one): it stays.
inline constexpr std::string_view protected_directory_message = "Quillfern cannot process a protected duplicate directory";

struct DeletionServices {
    const core::filesystem::FilesystemPort& files;
    // The file-system facility the remaining copies are checked through.
    filesystem::FileSystem& file_system;
    shared::operation::OperationCoordinator& coordinator;
    index::AnalysisIndexCache& cache;
    hash_cache::DuplicateHashCache& hashes;
    DuplicateSessionStore& sessions;
    const history::HistoryStore& history;
};

// The process's coordinator, caches, session and history with the given file-system port and
// file system.
DeletionServices process_deletion_services(const core::filesystem::FilesystemPort& files, filesystem::FileSystem& file_system);

// The copy's path as the session holds it; OperationFailed with the session's message.
shared::Result<std::string> resolve_entry_path(const DuplicateSessionStore& sessions, std::uint64_t scan_id,
                                               std::string_view selected_path);

// The reason logged for a failed selection check ("candidate_changed" ...; "unknown" for any
// other text).
std::string_view validation_failure_reason(std::string_view message);

// Deletes the chosen copies of the session `scan_id` for good, one after another, in an operation
// of kind permanent_delete. The whole request is checked against the session before anything is
// touched; after that a copy that fails (changed on disk, protected, busy, its group without a
// remaining copy, or with a remaining copy that changed since the scan) is reported in `failed`
// while the others are deleted. File copies go folder by folder (each folder's copies one after
// another, so the folder held open and the staging directory made in it serve them all); the
// answer lists them in the stored group order all the same. A cancellation of the
// operation (a stop request) ends it at the next copy: the copies it leaves are reported failed
// with "operation cancelled" and the record says cancelled.
shared::Result<permanent_delete::PermanentDeleteResult> delete_permanently(const DeletionServices& services,
                                                                          std::uint64_t scan_id,
                                                                          const std::vector<PermanentDeleteCandidate>& candidates);

}  // namespace quillfern::core::storage::duplicates
