#pragma once
// Keeps the record of a running operation up to date with what it has done, so that an operation
// whose process ends without completing its record (killed, crashed) is on record with each item
// it finished, and the items it had not finished stay "pending".
//
// A batch of many quick items must not wait for one history write (a read and an atomic
// replacement of "history.json") per item: `update` only hands the record as it now stands to a
// writer thread, which stores the latest one it holds, then lets `interval` pass before it stores
// again. What an item did is therefore stored about `interval` after it was known (or one write's
// time later when the history is busy), and an item is never stored as done before it was.
#include "core/history/records.hpp"
#include "core/history/service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quillfern::core::history {

inline constexpr std::chrono::milliseconds default_progress_interval{100};

class RecordProgress {
public:
    // Without a held mark (the begin failed) nothing is ever stored and no thread runs.
    RecordProgress(const HistoryStore& store, OpenRecord open, std::chrono::milliseconds interval = default_progress_interval);
    RecordProgress(const RecordProgress&) = delete;
    RecordProgress& operator=(const RecordProgress&) = delete;
    ~RecordProgress();

    // The record as it stands now; replaces one handed over earlier and not yet stored.
    void update(OperationRecord record);
    // Ends the writer (a write under way finishes; one not yet begun is dropped, since the
    // operation's complete record follows) and hands back the mark, for `complete_record`.
    OpenRecord finish();
    // How many progress records were stored (for the log and tests).
    std::size_t stored_count() const;

private:
    void write_loop(std::stop_token stop);

    const HistoryStore& store_;
    OpenRecord open_;
    const std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<OperationRecord> latest_;
    std::size_t stored_ = 0;
    std::jthread writer_;
};

}  // namespace quillfern::core::history
