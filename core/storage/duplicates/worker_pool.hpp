#pragma once
// The worker pool both parallel stages of the duplicate scan use: up to N scoped threads claim
// positions of a work list through one atomic counter (no queue, no lock), and hand their
// messages in batches over a channel bounded at twice the thread count to the calling thread,
// which collects them in completion order. A batch goes when it holds `batch_messages` messages
// or its first one has waited `batch_wait`, and when the worker ends, so that a channel hand-off
// (and the wake-ups it costs) is shared by many small files while progress still flows. The pool
// counts reads in flight and their peak.
#include "core/shared/concurrency.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillfern::core::storage::duplicates {

inline constexpr std::size_t batch_messages = 32;
inline constexpr std::chrono::milliseconds batch_wait{20};

struct WorkerPoolRun {
    std::uint64_t workers = 0;
    std::uint64_t peak_in_flight = 0;
    std::uint64_t channel_capacity = 0;
    bool worker_failed = false;  // a worker ended by an exception or could not be started
};

// Threads = min(count, max(limit, 1)); none for an empty list. Before each claim a worker asks
// `should_stop()`; `work(position, state)` turns a claimed position into a message, with the
// worker's own `WorkerState` (a reusable buffer, say); `collect(message)` runs on the caller.
template <typename WorkerState, typename Message, typename ShouldStop, typename Work, typename Collect>
WorkerPoolRun run_worker_pool(std::size_t limit, std::size_t count, ShouldStop should_stop, Work work, Collect collect) {
    WorkerPoolRun run;
    if (count == 0) return run;
    const std::size_t threads = std::min(count, std::max<std::size_t>(limit, 1));
    run.workers = threads;
    run.channel_capacity = 2 * threads;
    shared::concurrency::BoundedChannel<std::vector<Message>> channel(2 * threads, threads);
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> peak{0};
    std::atomic<bool> failed{false};
    auto body = [&] {
        std::vector<Message> batch;
        try {
            WorkerState state{};
            std::chrono::steady_clock::time_point first{};
            for (;;) {
                if (should_stop()) break;
                const std::size_t position = next.fetch_add(1, std::memory_order_relaxed);
                if (position >= count) break;
                const std::uint64_t now = in_flight.fetch_add(1, std::memory_order_relaxed) + 1;
                std::uint64_t seen = peak.load(std::memory_order_relaxed);
                while (seen < now && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
                }
                Message message = work(position, state);
                in_flight.fetch_sub(1, std::memory_order_relaxed);
                const auto done = std::chrono::steady_clock::now();
                if (batch.empty()) first = done;
                batch.push_back(std::move(message));
                if (batch.size() >= batch_messages || done - first >= batch_wait) {
                    if (!channel.send(std::move(batch))) {
                        batch.clear();
                        break;
                    }
                    batch.clear();
                }
            }
            if (!batch.empty()) (void)channel.send(std::move(batch));
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
        }
        channel.sender_done();
    };
    shared::concurrency::run_scoped_workers(threads, [&](std::size_t) { body(); }, [&](std::size_t started) {
        for (std::size_t refused = started; refused < threads; ++refused) {  // the pool must not pass for complete
            failed.store(true, std::memory_order_relaxed);
            channel.sender_done();
        }
        try {
            while (auto batch = channel.receive()) {
                for (auto& message : *batch) collect(std::move(message));
            }
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
        }
        channel.close_receiver();
    });
    run.peak_in_flight = peak.load();
    run.worker_failed = failed.load();
    return run;
}

}  // namespace quillfern::core::storage::duplicates
