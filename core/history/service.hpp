#pragma once
// The history store: the only code that reads or writes "history.json" (data directory).
//
// - One history operation at a time: a process-wide mutex, then an exclusive lock on
//   "history.lock" (runtime directory) that waits for other processes; both held for the whole
//   operation, so a read followed by a save is one step.
// - The file is replaced atomically: written to "history.json.tmp", flushed, renamed over it.
// - A file that does not parse, or holds another document version or a record that breaks a rule
//   of validation.hpp, is moved to "history.invalid.json" (replacing an earlier one), a warning
//   "history_quarantine reason=<invalid_format|unsupported_schema> error_digest=" is logged, and
//   the history starts empty.
// - At most 100 records, newest first.
//
// Errors have the code Persistence, except "application storage paths are not configured"
// (OperationFailed). Callers that record an operation treat a failure as non-fatal: they log it
// and report `historySaved` false; the operation itself stands.
#include "core/history/records.hpp"
#include "core/shared/error.hpp"
#include "core/shared/storage_paths.hpp"

#include <vector>

namespace quillfern::core::history {

inline constexpr std::size_t history_record_limit = 100;

class HistoryStore {
public:
    // Reads the storage paths from `paths` on every operation (tests pass their own cell).
    explicit HistoryStore(const shared::storage_paths::StoragePathsCell& paths) : paths_(paths) {}

    // The stored records, newest first (may move a damaged file aside and answer none).
    shared::Result<std::vector<OperationRecord>> list_records() const;
    // Deletes "history.json" when it exists; the quarantined file and the lock file stay.
    shared::Status clear() const;
    // A current, valid record, inserted at the front; the oldest beyond 100 fall off.
    shared::Status append_record(OperationRecord record) const;
    // A deep clean-up step: merged with the stored record of the same operation id (which it
    // replaces, at the front) or inserted at the front when there is none.
    shared::Status append_deep_cleanup_record(OperationRecord record) const;

private:
    const shared::storage_paths::StoragePathsCell& paths_;
};

// The store over the process's configured storage paths.
const HistoryStore& history_store();

shared::Result<std::vector<OperationRecord>> list_records();
shared::Status clear();
shared::Status append_record(OperationRecord record);
shared::Status append_deep_cleanup_record(OperationRecord record);

}  // namespace quillfern::core::history
