/*
 * Keeps the running counters of a scan and turns them into throttled progress payloads. The
 * recording methods add to the atomic counters first and then go through report, so a payload
 * includes its caller's own amount, and an amount whose report is held back shows up in a later
 * one. begin_stage has to announce steps before step counts them off. The counters are loaded one
 * by one, so the fields of a payload may stem from slightly different moments.
 */
#include "core/storage/duplicates/progress.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/saturating.hpp"

namespace quillfern::core::storage::duplicates {

using shared::saturating_add;

namespace {

// Atomic saturating addition; returns the new value.
std::uint64_t add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    // A failed exchange loads the present value into `current`, so the sum is computed anew before
    // each retry. A plain fetch_add would wrap at the maximum.
    std::uint64_t next = saturating_add(current, amount);
    while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) next = saturating_add(current, amount);
    return next;
}

}  // namespace

// The start time comes from clock_, so the class must declare clock_ before started_at_ms_. The
// clock must be callable, while the callback may be empty.
DuplicateProgressEmitter::DuplicateProgressEmitter(shared::progress::ProgressSink callback, std::uint64_t operation_id,
                                                   shared::progress::WallClock clock)
    : callback_(std::move(callback)), clock_(std::move(clock)), operation_id_(operation_id), started_at_ms_(clock_()) {}

void DuplicateProgressEmitter::report(OperationStage stage, std::string_view path, bool force, std::uint64_t found_items,
                                      std::uint64_t found_bytes) {
    const std::uint64_t now = clock_();
    // A forced report goes out without asking the throttle and only tells it the time.
    if (force) throttle_.sent_at(now);
    else if (!throttle_.claim(now)) return;
    send(stage, path, now, found_items, found_bytes);
}

std::pair<std::uint64_t, std::uint64_t> DuplicateProgressEmitter::counts() const {
    return {items_scanned_.load(std::memory_order_relaxed), bytes_scanned_.load(std::memory_order_relaxed)};
}

// Overwrites the counters, so amounts added since the matching counts() call are discarded. The
// step counters are left alone.
void DuplicateProgressEmitter::restore_counts(std::uint64_t items, std::uint64_t bytes) {
    items_scanned_.store(items, std::memory_order_relaxed);
    bytes_scanned_.store(bytes, std::memory_order_relaxed);
    throttle_.reopen();
}

void DuplicateProgressEmitter::report_enumeration_done(std::string_view path) {
    report(OperationStage::Analyzing, path, true);
}

void DuplicateProgressEmitter::record_file(OperationStage stage, std::string_view path, std::uint64_t bytes) {
    add_saturating(items_scanned_, 1);
    add_saturating(bytes_scanned_, bytes);
    throttled(stage, path);
}

void DuplicateProgressEmitter::record_progress(std::string_view path, std::uint64_t items, std::uint64_t bytes) {
    add_saturating(items_scanned_, items);
    add_saturating(bytes_scanned_, bytes);
    throttled(OperationStage::Analyzing, path);
}

void DuplicateProgressEmitter::begin_stage(std::string_view path, std::uint64_t steps) {
    // A total of 0 means no steps were announced yet, so the bytes counted so far are dropped and
    // hashing starts from 0. Later calls extend the total: 10 steps and then 5 make 15. No step
    // may run alongside the first call, or these stores could wipe it out.
    if (total_steps_.load(std::memory_order_relaxed) == 0) {
        bytes_scanned_.store(0, std::memory_order_relaxed);
        completed_steps_.store(0, std::memory_order_relaxed);
    }
    add_saturating(total_steps_, steps);
    report(OperationStage::HashingFiles, path, true);
}

void DuplicateProgressEmitter::step(std::string_view path, std::uint64_t bytes) {
    add_saturating(bytes_scanned_, bytes);
    const std::uint64_t completed = add_saturating(completed_steps_, 1);
    // The step that reaches the total is forced, so the throttle can't swallow the final state.
    // With 15 steps announced, the fifteenth is forced, as is any beyond it.
    report(OperationStage::HashingFiles, path, completed >= total_steps_.load(std::memory_order_relaxed));
}

void DuplicateProgressEmitter::throttled(OperationStage stage, std::string_view path) { report(stage, path, false); }

void DuplicateProgressEmitter::send(OperationStage stage, std::string_view path, std::uint64_t now, std::uint64_t found_items,
                                    std::uint64_t found_bytes) {
    if (!callback_) return;
    shared::progress::OperationProgress payload;
    payload.operation_id = operation_id_;
    payload.current_stage = stage;
    // The path is converted only here, after the throttle, so reports that are held back don't pay
    // for it.
    payload.current_path = filesystem::metadata::display_path(filesystem::WindowsPath(path));
    payload.items_scanned = items_scanned_.load(std::memory_order_relaxed);
    payload.bytes_scanned = bytes_scanned_.load(std::memory_order_relaxed);
    payload.completed_steps = completed_steps_.load(std::memory_order_relaxed);
    payload.total_steps = total_steps_.load(std::memory_order_relaxed);
    payload.found_items = found_items;
    payload.found_bytes = found_bytes;
    // A wall clock can be set back; the unsigned difference would then wrap to a huge value, so it
    // is held at 0.
    payload.elapsed_ms = now > started_at_ms_ ? now - started_at_ms_ : 0;
    // Runs on the reporting thread, which waits until the callback returns.
    callback_(payload);
}

}  // namespace quillfern::core::storage::duplicates
