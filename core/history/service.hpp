#pragma once
// The history store: the only code that reads or writes "history.json" (data directory).
//
// - One history operation at a time: a process-wide mutex, then an exclusive lock on
//   "history.lock" (runtime directory) against other processes; both held for the whole
//   operation, so a read followed by a save is one step.
// - The wait for the two locks is bounded: the store tries them again with short sleeps until
//   its lock wait (10 s unless the store is made with another) has passed since the call, or
//   until the caller's deadline; then the operation fails "the operation history is busy"
//   (OperationBusy with the reason HistoryBusy, so that nobody takes it for a running disk task),
//   touching no file. A caller's stop request ends the wait as
//   OperationCancelled. Whoever holds the lock (another process included) can therefore delay a
//   history operation, but never park its thread for longer than the wait.
// - Folders the store creates are private to the user (0700), and so are its files (0600).
// - The file is replaced atomically: written to a temporary sibling, flushed, renamed over it.
// - A file that does not parse, or holds another document version or a record that breaks a rule
//   of validation.hpp, is moved to "history.invalid.json", a warning
//   "history_quarantine reason=<invalid_format|unsupported_schema> error_digest=" is logged, and
//   the history starts empty. A file moved there earlier is first kept under the next free name
//   "history.invalid.<n>.json" (n from 2; warning "history_kept_aside file_name= kept_aside_number="):
//   none is ever replaced.
// - Temporary files of writes that a killed process left (".history.json.<16 hex digits>.tmp", its
//   user's own regular files) are removed by `remove_leftover_temporaries`, which the application
//   runs when it starts.
// - At most 100 records, newest first.
// - An operation that changes the system records itself twice: `begin_record` before its first
//   change stores what it was asked to do with the outcome "running" and hands back an
//   `OpenRecord`; `complete_record` at its end replaces that record (same operation id) with the
//   finished one. While the operation runs its process holds a lock on the record's mark file
//   ("history-open-<digest of the operation id>.lock", runtime directory); the lock ends with the
//   process, whatever ends it. Every history operation looks at the running records it reads: one
//   whose mark nobody holds any more belongs to an operation that ended without completing its
//   record, and is stored as "interrupted" (warning "history_operation_interrupted"). A running
//   record of a live process (another instance) keeps its outcome. Meanwhile `record_progress`
//   stores what the operation has done so far (progress.hpp spaces those writes out), so that a
//   record found interrupted tells each item its operation finished; `amend_interrupted_record`
//   lets the next start settle the items it left "pending" from what the machine shows.
// - A finished record that `complete_record` could not store (the history held by another program
//   past the wait, say) is kept beside the history and stored by the next history operation that
//   gets the locks: the store tries again about once a second, and the application's next start
//   runs one. Its operation is answered that the record was not saved, as it was not yet.
//
// Errors have the code Persistence, except "application storage paths are not configured"
// (OperationFailed) and the busy and the cancelled wait. Callers that record an operation treat a
// failure as non-fatal: they log it and report `historySaved` false; the operation itself stands.
#include "core/history/records.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/lock_files.hpp"
#include "core/shared/storage_paths.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string_view>
#include <vector>

namespace quillfern::core::history {

inline constexpr std::size_t history_record_limit = 100;
inline constexpr std::chrono::milliseconds default_history_lock_wait{10'000};
inline constexpr std::string_view history_busy_message = "the operation history is busy";
inline constexpr std::string_view history_wait_cancelled_message = "the history operation was cancelled";

// How long one history operation may wait for the history locks, and what ends the wait early.
struct LockWait {
    // Until when the locks are tried; none: the store's lock wait from the start of the call. A
    // moment already past still gets one try.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A stop request ends the wait with OperationCancelled.
    std::stop_token stop;
};

// The mark of a begun record, held from `begin_record` to `complete_record`. Dropping it without
// completing the record lets the next history operation find the record interrupted. Empty when
// nothing was begun (the begin failed).
class OpenRecord {
public:
    OpenRecord() = default;
    bool held() const { return mark_.is_open(); }

private:
    friend class HistoryStore;
    explicit OpenRecord(shared::operation::ProcessLockHandle mark) : mark_(std::move(mark)) {}
    shared::operation::ProcessLockHandle mark_;
};

class HistoryStore {
public:
    // Reads the storage paths from `paths` on every operation (tests pass their own cell).
    explicit HistoryStore(const shared::storage_paths::StoragePathsCell& paths,
                          std::chrono::milliseconds lock_wait = default_history_lock_wait)
        : paths_(paths), lock_wait_(lock_wait) {}

    std::chrono::milliseconds lock_wait() const { return lock_wait_; }
    // A wait that ends the store's lock wait after now: for calls that may start later (queued
    // work) but must not wait longer in all.
    LockWait wait_from_now(std::stop_token stop = {}) const {
        return LockWait{std::chrono::steady_clock::now() + lock_wait_, std::move(stop)};
    }

    // The stored records, newest first (may move a damaged file aside and answer none).
    shared::Result<std::vector<OperationRecord>> list_records(LockWait wait = {}) const;
    // The stored record of `operation_id` (the first, should two carry it), or none. Only that
    // record is read from the file where its text can be found with certainty (record_scan.hpp);
    // otherwise, and when it is running but its operation has ended, the history is read and
    // settled as `list_records` does.
    shared::Result<std::optional<OperationRecord>> find_record(std::string_view operation_id, LockWait wait = {}) const;
    // Deletes "history.json" when it exists; the quarantined file and the lock file stay.
    shared::Status clear(LockWait wait = {}) const;
    // A current, valid record, inserted at the front; the oldest beyond 100 fall off.
    shared::Status append_record(OperationRecord record, LockWait wait = {}) const;
    // A deep clean-up step: merged with the stored record of the same operation id (which it
    // replaces, at the front) or inserted at the front when there is none.
    shared::Status append_deep_cleanup_record(OperationRecord record, LockWait wait = {}) const;

    // Removes the temporary files that writes of the history ended before their rename left behind
    // (see host_files::remove_leftover_temporary_siblings), with the history locks held so that no
    // write is under way; logs "history_temporary_files_removed count=" when there were any.
    // Answers how many were removed.
    shared::Result<std::size_t> remove_leftover_temporaries(LockWait wait = {}) const;

    // Stores the record of an operation about to make its first change, as what it was asked to
    // do: outcome "running", finished when it started, nothing affected or failed, no released
    // bytes. It takes the place of a stored record of the same operation id (a deep clean-up step
    // is merged with it, the merged record running) at the front. Fails before any change of the
    // file when the record is not valid; the mark is dropped when the record could not be stored.
    shared::Result<OpenRecord> begin_record(OperationRecord record, LockWait wait = {}) const;
    // Stores the finished record of an operation: it takes the place of the stored record of the
    // same operation id (a deep clean-up step is merged with it) at the front, or is inserted there
    // when there is none (the begin failed, or the history was cleared meanwhile); then `open` is
    // dropped, whether or not the record could be stored. The outcome must say how the operation
    // ended (not running or interrupted).
    shared::Status complete_record(OperationRecord record, OpenRecord open = {}, LockWait wait = {}) const;
    // Stores what a begun operation has done so far: `record`, as it stands now (items done with
    // their results, the others "pending"), takes the place of the stored record of the same
    // operation id at the front as `complete_record` does, and stays "running", without released
    // bytes. Nothing is stored when `open` holds no mark (the begin failed: a record without its
    // mark would be found interrupted while its operation still runs).
    shared::Status record_progress(OperationRecord record, const OpenRecord& open, LockWait wait = {}) const;
    // As above, with the record built by `build` once the history's locks are held: what is stored
    // is what the operation has done when the write begins, however long the locks kept it waiting.
    // `build` is not called when nothing is stored.
    shared::Status record_progress(const std::function<OperationRecord()>& build, const OpenRecord& open, LockWait wait = {}) const;
    // Settles an interrupted record with what was found on the machine after its operation ended:
    // `record` (outcome "interrupted") takes the place of the stored record of the same operation id
    // where that stands, provided the stored one is interrupted. Answers whether it was stored (false:
    // no interrupted record of that id is stored).
    shared::Result<bool> amend_interrupted_record(OperationRecord record, LockWait wait = {}) const;
    // As above for many records, in one write of the history: per record (in order), whether it
    // was stored, or why it may not be (not a valid interrupted record). The error: the history
    // could not be read or written (nothing was stored).
    shared::Result<std::vector<shared::Result<bool>>> amend_interrupted_records(std::vector<OperationRecord> records,
                                                                                LockWait wait = {}) const;
    // Settles a finished record with what was found on the machine later (an uninstaller its
    // operation left running has ended): `record` (of an ended operation, not interrupted) takes
    // the place of the stored record of the same operation id and category where that stands,
    // provided the stored one has ended too. Answers whether it was stored.
    shared::Result<bool> amend_finished_record(OperationRecord record, LockWait wait = {}) const;

private:
    // Tries, on a thread of the store's own, to store the records it kept until none stays kept
    // (or the store goes).
    void retry_kept_records() const;

    const shared::storage_paths::StoragePathsCell& paths_;
    std::chrono::milliseconds lock_wait_;
    mutable std::mutex kept_retry_mutex_;
    mutable std::atomic<bool> kept_retry_running_{false};
    mutable std::jthread kept_retry_;
};

// Why the record of a finished operation is missing from the history, as its answer names it
// ("historyMissingCause"): "historyBusy" when the history stayed held (by another program) through
// the wait, or the wait was stopped; "historyNotWritten" for any other failure: the history, or the
// folder that holds it, could not be read or written.
inline constexpr std::string_view missing_record_busy = "historyBusy";
inline constexpr std::string_view missing_record_not_written = "historyNotWritten";
std::string_view missing_record_cause(const shared::CoreError& error);

// What an operation's answer says about its record once `stored` is known: `missing` true and
// `cause` set when it could not be stored, both left as they are otherwise.
void note_missing_record(const shared::Status& stored, bool& missing, std::string& cause);

// The store over the process's configured storage paths.
const HistoryStore& history_store();

shared::Result<std::vector<OperationRecord>> list_records();
shared::Status clear();
shared::Status append_record(OperationRecord record);
shared::Status append_deep_cleanup_record(OperationRecord record);

}  // namespace quillfern::core::history
