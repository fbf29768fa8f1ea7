#pragma once
// The records that deleting features and clean-ups hand to the history: file clean-up records
// (large files, duplicates) and deep clean-up records, and the merge of the two steps of one deep
// clean-up (the clean-up itself and the leftover removal of the same run) into one record.
// Builders never fail and read no clock: callers supply the times (milliseconds since the epoch).
#include "core/history/records.hpp"
#include "core/shared/error.hpp"
#include "core/storage/permanent_delete_result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::core::history {

enum class FileCleanupKind : std::uint8_t { LargeFiles, DuplicateFiles };

// File clean-ups list at most this many files per record.
inline constexpr std::size_t file_cleanup_detail_limit = 200;

// One item per selected path (in selection order), "failed" when the path is among the result's
// failures (exact text), else "deleted"; failed items first, each group in selection order; the
// first 200 kept and the rest counted as omitted. The outcome is "cancelled" for a batch that was
// stopped (`cancelled`), else "completedWithWarnings" when anything failed, else "completed".
// Affected are the removed paths and the `partly_removed_count` failed ones of which a part went.
OperationRecord build_file_cleanup_record(std::string operation_id, FileCleanupKind kind,
                                          std::uint64_t started_at_ms, std::uint64_t finished_at_ms,
                                          const std::vector<std::string>& selected_paths,
                                          std::uint64_t expected_bytes,
                                          const storage::permanent_delete::PermanentDeleteResult& result,
                                          bool cancelled = false, std::uint64_t partly_removed_count = 0);

// What a file clean-up is asked to delete, for its record before the first deletion: the items as
// above, each "pending"; the first 200 kept and the rest counted as omitted.
OperationRecord build_pending_file_cleanup_record(std::string operation_id, FileCleanupKind kind, std::uint64_t started_at_ms,
                                                  const std::vector<std::string>& selected_paths, std::uint64_t expected_bytes);

// Counts, bytes and outcome derived from the payload's two parts (an absent part counts nothing).
OperationRecord build_deep_cleanup_record(std::string operation_id, std::uint64_t started_at_ms,
                                          std::uint64_t finished_at_ms, bool dry_run,
                                          DeepCleanupOperationDetails details);

// The stored step and the incoming step of one deep clean-up as one record: each part from the
// incoming record when it has one, else from the stored one; the earlier start, the later finish;
// everything else recomputed; an incoming step that is running keeps the merged record running,
// without released bytes. Refused when either is not a deep clean-up or their dry-run flags
// differ.
shared::Result<OperationRecord> merge_deep_cleanup_records(OperationRecord stored, OperationRecord incoming);

}  // namespace quillfern::core::history
