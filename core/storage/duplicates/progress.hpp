#pragma once
// The progress emitter of one duplicate-file scan. Enumeration, identity filtering and hashing
// report files, bytes and hashing steps to it from any thread; it turns them into
// OperationProgress payloads ("duplicate-files-progress") and sends at most one per 120 ms,
// forced payloads excepted. A reporter that finds the throttle closed gives up at once.
#include "core/shared/progress.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quillfern::core::storage::duplicates {

using shared::progress::OperationStage;

class DuplicateProgressEmitter {
public:
    static constexpr std::uint64_t throttle_ms = 120;

    DuplicateProgressEmitter(shared::progress::ProgressSink callback, std::uint64_t operation_id,
                             shared::progress::WallClock clock = shared::progress::system_wall_clock_ms);
    DuplicateProgressEmitter(const DuplicateProgressEmitter&) = delete;
    DuplicateProgressEmitter& operator=(const DuplicateProgressEmitter&) = delete;

    void report(OperationStage stage, std::string_view path, bool force, std::uint64_t found_items = 0,
                std::uint64_t found_bytes = 0);
    // (items scanned, bytes scanned)
    std::pair<std::uint64_t, std::uint64_t> counts() const;
    // Puts the counts back (after a failed fast enumeration); the next report goes out at once.
    void restore_counts(std::uint64_t items, std::uint64_t bytes);
    void report_enumeration_done(std::string_view path);
    // One enumerated file.
    void record_file(OperationStage stage, std::string_view path, std::uint64_t bytes);
    // The progress callback of the fast volume analysis.
    void record_progress(std::string_view path, std::uint64_t items, std::uint64_t bytes);
    // Opens a hashing stage of `steps` files; the first one starts the hashed-bytes count afresh.
    void begin_stage(std::string_view path, std::uint64_t steps);
    // One hashed file; the step that completes the announced steps is always sent.
    void step(std::string_view path, std::uint64_t bytes);

    std::uint64_t operation_id() const { return operation_id_; }

private:
    void throttled(OperationStage stage, std::string_view path);
    void send(OperationStage stage, std::string_view path, std::uint64_t now, std::uint64_t found_items, std::uint64_t found_bytes);

    shared::progress::ProgressSink callback_;
    shared::progress::WallClock clock_;
    std::uint64_t operation_id_;
    std::uint64_t started_at_ms_;
    shared::progress::ProgressThrottle throttle_{throttle_ms};
    std::atomic<std::uint64_t> items_scanned_{0};
    std::atomic<std::uint64_t> bytes_scanned_{0};
    std::atomic<std::uint64_t> completed_steps_{0};
    std::atomic<std::uint64_t> total_steps_{0};
};

}  // namespace quillfern::core::storage::duplicates
