#pragma once
// Keeps the record of a running operation up to date with what it has done, so that an operation
// whose process ends without completing its record (killed, crashed) is on record with each item
// it finished, and the items it had not finished stay "pending".
//
// A batch of many quick items must not wait for one history write (a read and an atomic
// replacement of "history.json") per item: `update` only hands the record as it now stands to a
// writer thread, which stores the latest one it holds, then lets `interval` pass before it stores
// again, or four times as long as the write took when that is longer (a record of thousands of
// items is not rewritten ten times a second). What an item did is therefore stored about `interval`
// after it was known (or one write's time later when the history is busy), and an item is never
// stored as done before it was. A write waits for the history's locks first (another program may
// hold them) and only then takes the record as it stands: what it stores is what is done when it
// writes, and the pause after it counts the write, not the wait.
//
// Where the record is costly to build (thousands of items), the operation hands over a source
// instead and only says that something changed: the writer builds the record from the source
// when it is about to store it, so a batch of many items builds it once a write, not once an item.
#include "core/history/records.hpp"
#include "core/history/service.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quillfern::core::history {

inline constexpr std::chrono::milliseconds default_progress_interval{100};

class RecordProgress {
public:
    // Without a held mark (the begin failed) nothing is ever stored and no thread runs.
    RecordProgress(const HistoryStore& store, OpenRecord open, std::chrono::milliseconds interval = default_progress_interval);
    // The record as it stands is built by `source` on the writer thread, after `changed`: the
    // source reads the operation's state under the operation's own lock, and is called until
    // `finish` returns.
    using Source = std::function<OperationRecord()>;
    RecordProgress(const HistoryStore& store, OpenRecord open, Source source,
                   std::chrono::milliseconds interval = default_progress_interval);
    // `open` unheld (the begin failed, the history busy): the writer begins `asked` itself
    // (HistoryStore::begin_record), trying again until it is stored or `finish`, and then stores
    // what was handed over meanwhile; until then nothing is stored now (`store_now` hands its
    // record over). So an operation that starts while another program holds the history is on
    // record once the history frees, whatever ends its process afterwards.
    RecordProgress(const HistoryStore& store, OpenRecord open, OperationRecord asked,
                   std::chrono::milliseconds interval = default_progress_interval);
    RecordProgress(const RecordProgress&) = delete;
    RecordProgress& operator=(const RecordProgress&) = delete;
    ~RecordProgress();

    // The record as it stands now; replaces one handed over earlier and not yet stored.
    void update(OperationRecord record);
    // The source's record has changed (something was done): it is built and stored at the next write.
    void changed();
    // Stores `record` now, for a step that must be on record before it begins (a write under way
    // ends first; a record handed over earlier and not yet stored is dropped, this one being
    // newer). When the history stays busy past `wait`, the writer stores it later, as `update`
    // does. Whether it was stored now.
    bool store_now(OperationRecord record, std::chrono::milliseconds wait);
    // Ends the writer (a write under way finishes; one not yet begun is dropped, since the
    // operation's complete record follows) and hands back the mark, for `complete_record`.
    OpenRecord finish();
    // How many progress records were stored (for the log and tests).
    std::size_t stored_count() const;

private:
    void write_loop(std::stop_token stop);
    // Begins the record asked for, when the operation's own begin failed; false once stopped.
    bool begin(std::stop_token stop);

    const HistoryStore& store_;
    OpenRecord open_;
    const std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    // Held while a record is taken and stored, by the writer and by `store_now`, so that an older
    // record never replaces a newer one.
    std::mutex write_mutex_;
    std::condition_variable_any changed_;
    Source source_;
    std::optional<OperationRecord> asked_;  // to begin on the writer thread
    std::optional<OperationRecord> latest_;
    bool source_changed_ = false;
    std::size_t stored_ = 0;
    std::jthread writer_;
};

}  // namespace quillfern::core::history
