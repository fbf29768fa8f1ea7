/*
 * Counts the work of a scan in atomics and turns the counts into progress payloads for a sink. The
 * complete and record methods add to the counters and then go through throttled, where the
 * throttle decides whether this caller sends; emit_now sends regardless and restarts the interval.
 * Counters are relaxed and loaded one by one, so a payload built while other threads count may mix
 * slightly different moments. The sink runs on the reporting thread.
 */
#include "core/shared/progress.hpp"

#include "core/shared/windows_path_text.hpp"

#include <chrono>

namespace quillfern::core::shared::progress {

std::uint64_t system_wall_clock_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // Cast to unsigned, a negative count would become a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Members are initialised in the order the class declares them, so clock_ must stay declared
// before started_at_ms_, which calls it. The clock must not be empty, while an empty sink is
// allowed and checked in send.
ScanProgressReporter::ScanProgressReporter(ProgressSink sink, std::uint64_t operation_id, std::uint64_t total_steps,
                                           WallClock clock)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      operation_id_(operation_id),
      started_at_ms_(clock_()),
      total_steps_(total_steps) {}

void ScanProgressReporter::complete_step(OperationStage stage, std::string_view path, std::uint64_t found_bytes) {
    auto done = completed_steps_.load(std::memory_order_relaxed);
    bool counted = false;
    // A failed exchange reloads done, so the limit is tested again on each try. With 2 of 3 steps
    // done and two threads racing, one makes it 3 and the other leaves uncounted.
    while (done < total_steps_) {
        if (completed_steps_.compare_exchange_weak(done, done + 1, std::memory_order_relaxed)) {
            counted = true;
            break;
        }
    }
    if (counted && found_bytes > 0) {
        found_items_.fetch_add(1, std::memory_order_relaxed);
        found_bytes_.fetch_add(found_bytes, std::memory_order_relaxed);
    }
    throttled(stage, path);
}

void ScanProgressReporter::record_item(OperationStage stage, std::string_view path, std::uint64_t bytes) {
    record_items(stage, path, 1, bytes);
}

void ScanProgressReporter::record_items(OperationStage stage, std::string_view path, std::uint64_t item_count,
                                        std::uint64_t bytes) {
    items_scanned_.fetch_add(item_count, std::memory_order_relaxed);
    bytes_scanned_.fetch_add(bytes, std::memory_order_relaxed);
    throttled(stage, path);
}

void ScanProgressReporter::report(OperationStage stage, std::string_view path) { throttled(stage, path); }

void ScanProgressReporter::add_scanned(std::uint64_t items, std::uint64_t bytes) {
    items_scanned_.fetch_add(items, std::memory_order_relaxed);
    bytes_scanned_.fetch_add(bytes, std::memory_order_relaxed);
}

namespace {
void subtract_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    // Each try computes the result from the freshly loaded value; 5 minus 8 stores 0 instead of
    // wrapping round.
    while (!counter.compare_exchange_weak(current, current > amount ? current - amount : 0, std::memory_order_relaxed)) {
    }
}
}  // namespace

void ScanProgressReporter::subtract_scanned(std::uint64_t items, std::uint64_t bytes) {
    subtract_saturating(items_scanned_, items);
    subtract_saturating(bytes_scanned_, bytes);
}

void ScanProgressReporter::emit_now(OperationStage stage, std::string_view path) {
    const auto now = clock_();
    // The interval is restarted before the sink runs, so throttled reports from other threads are
    // held back even while a slow sink is busy.
    throttle_.sent_at(now);
    send(stage, path, now);
}

// Finished steps, found totals and the start time are kept; only the scanned counts begin again.
void ScanProgressReporter::reset_scan_counts() {
    throttle_.reopen();
    items_scanned_.store(0, std::memory_order_relaxed);
    bytes_scanned_.store(0, std::memory_order_relaxed);
}

void ScanProgressReporter::throttled(OperationStage stage, std::string_view path) {
    const auto now = clock_();
    if (throttle_.claim(now)) send(stage, path, now);
}

void ScanProgressReporter::send(OperationStage stage, std::string_view path, std::uint64_t now_ms) {
    OperationProgress payload;
    payload.operation_id = operation_id_;
    payload.current_stage = stage;
    payload.current_path = windows_path_text::display_text(path);
    payload.items_scanned = items_scanned_.load(std::memory_order_relaxed);
    payload.bytes_scanned = bytes_scanned_.load(std::memory_order_relaxed);
    payload.completed_steps = completed_steps_.load(std::memory_order_relaxed);
    payload.total_steps = total_steps_;
    payload.found_items = found_items_.load(std::memory_order_relaxed);
    payload.found_bytes = found_bytes_.load(std::memory_order_relaxed);
    // A wall clock can be set back: started at 5000 and now at 4000 gives 0, not a wrapped
    // difference.
    payload.elapsed_ms = now_ms >= started_at_ms_ ? now_ms - started_at_ms_ : 0;
    if (sink_) sink_(payload);
}

}  // namespace quillfern::core::shared::progress
