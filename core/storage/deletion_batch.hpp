#pragma once
// What the deleting features (large files, duplicates) do alike around one batch: the log labels
// of its first paths, and its one clean-up record in the operation history.
#include "core/history/builders.hpp"
#include "core/history/progress.hpp"
#include "core/history/service.hpp"
#include "core/storage/permanent_delete_result.hpp"
#include "core/storage/staging_journal.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage {

inline constexpr std::size_t path_sample_size = 3;

// ["a.bin#0123456789ab", ...]: the log labels of the first three paths.
std::string path_log_sample(const std::vector<std::string>& paths);

// How one feature records its batches.
struct FileCleanupHistory {
    history::FileCleanupKind kind;
    std::string_view id_prefix;      // the record id is the prefix, the operation id, "-" and the time in ms
    std::string_view log_target;
    std::string_view failure_event;        // logged at warn level when the record cannot be completed
    std::string_view begin_failure_event;  // logged at warn level when the record cannot be begun
};

// The batch's one record, from before its first deletion to its end; its id is the prefix, the
// operation id, "-" and the batch's start time in ms. Each item's outcome is on record soon after
// it is known (history::RecordProgress), so that a batch whose process ends part-way (killed) is
// on record with every item that left the disk, the others "pending". History failures are only
// logged, as "<begin failure event or failure event> operation_id=<id> error_digest=<digest of
// the error>".
class FileCleanupRecording {
public:
    // Stores what the batch is asked to delete: every selected path "pending", outcome running.
    FileCleanupRecording(const history::HistoryStore& history, const FileCleanupHistory& how, std::uint64_t operation_id,
                         std::uint64_t started_at_ms, const std::vector<std::string>& selected_paths, std::uint64_t expected_bytes);
    FileCleanupRecording(const FileCleanupRecording&) = delete;
    FileCleanupRecording& operator=(const FileCleanupRecording&) = delete;

    // One selected path is done: gone from the disk, or failed (`partly`: a part of it went).
    void removed(const std::string& path);
    void failed(const permanent_delete::PermanentDeleteFailure& failure, bool partly = false);

    // Replaces the stored record by the batch's result (finished now); `cancelled`: the batch was
    // stopped before it had tried every selected path; `partly_removed_count`: failed items of
    // which a part was removed (they count as affected, their released bytes are in the result's).
    // Whether the record is stored, and else why not.
    shared::Status complete(const permanent_delete::PermanentDeleteResult& result, bool cancelled = false,
                  std::uint64_t partly_removed_count = 0);

private:
    // The record of what is done so far, the items not yet done "pending".
    history::OperationRecord progress_record() const;

    const history::HistoryStore& history_;
    const FileCleanupHistory& how_;
    std::uint64_t operation_id_;
    std::string record_id_;
    // The batch's staging journal entries name its record, so that the next start settles a record
    // its process left interrupted from what left the disk.
    storage::staging_journal::Naming naming_;
    std::uint64_t started_at_ms_;
    const std::vector<std::string>& selected_paths_;
    std::uint64_t expected_bytes_;
    mutable std::mutex done_mutex_;
    permanent_delete::PermanentDeleteResult done_;  // removed paths and failures so far
    std::uint64_t partly_removed_count_ = 0;
    // Last: its writer, which reads what is done, ends before the rest goes.
    history::RecordProgress progress_;
};

}  // namespace quillfern::core::storage
