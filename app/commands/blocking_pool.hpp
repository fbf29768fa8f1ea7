#pragma once
// The pool behind the commands' blocking work. Threads start on demand while none is idle (up to a
// cap, so that bodies waiting on each other, e.g. in the operation coordinator, never starve) and
// end after a while without work. What it holds back is bounded:
//   - at most `max_waiting` calls wait for a thread (across all kinds); a call beyond them is
//     refused at once, so a flood of requests costs an answer each instead of a growing queue;
//   - a kind of call that may wait long on something outside the process (the operation history's
//     lock) runs on at most a few threads at once; its other calls wait in line, in order, and
//     count towards the same bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quillfern::app::commands::runtime {

using Job = std::move_only_function<void()>;

// Runs `job`, catching and logging ("runtime_job_failed pool=<pool>") whatever it throws, so that a
// failing job never ends the thread of `pool` that runs it.
void run_guarded(Job& job, std::string_view pool);

// What a blocking call is, as far as the pool's limits go.
enum class BlockingKind : std::uint8_t {
    General,  // only the pool's own limits
    History,  // an operation-history command: waits on the history's locks
};

struct BlockingPoolLimits {
    std::size_t max_threads = 128;
    std::size_t max_waiting = 1'024;
    std::size_t max_running_history = 4;
    std::chrono::milliseconds keep_alive{10'000};
};

class BlockingPool {
public:
    explicit BlockingPool(BlockingPoolLimits limits = {});
    // Calls already accepted still run; the threads end once nothing is left.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread, or refuses it (false; the job is dropped unrun) when
    // `max_waiting` calls already wait. Refusals are logged as "blocking_pool_full", at most once a
    // second with their count.
    [[nodiscard]] bool try_submit(Job job, BlockingKind kind = BlockingKind::General);
    // Runs `job` even beyond the waiting bound: for the process's own few jobs, never for requests.
    // Dropped unrun once the pool is shut down.
    void submit(Job job);

    // Calls accepted that have not started yet.
    std::size_t waiting() const;

    // For the end of the process: from now on every job is refused (`submit` drops it), the jobs
    // already accepted run to their end, and the pool's threads end once nothing is left. True when
    // every thread has ended by `deadline`; false when a job still runs then.
    bool shut_down(std::chrono::steady_clock::time_point deadline);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillfern::app::commands::runtime
