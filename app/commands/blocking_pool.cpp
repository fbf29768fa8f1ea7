#include "app/commands/blocking_pool.hpp"

#include "core/shared/log.hpp"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace quillfern::app::commands::runtime {

namespace {

namespace log = core::log;
constexpr std::string_view log_target = "quillfern_lib::runtime";
constexpr std::chrono::seconds refusal_log_interval{1};

std::string_view kind_name(BlockingKind kind) { return kind == BlockingKind::History ? "history" : "general"; }

}  // namespace

void run_guarded(Job& job, std::string_view pool) {
    try {
        job();
    } catch (const std::exception& error) {
        log::error(log_target, "runtime_job_failed pool={} error={}", pool, error.what());
    } catch (...) {
        log::error(log_target, "runtime_job_failed pool={} error=unknown exception", pool);
    }
}

struct BlockingPool::State {
    struct Queued {
        Job job;
        BlockingKind kind;
    };
    // A kind held to a few threads: how many of its calls are in the run queue or running, and
    // its calls waiting for one of them to end.
    struct Line {
        std::size_t limit = 0;  // 0: no limit of its own
        std::size_t admitted = 0;
        std::deque<Job> held;
    };

    explicit State(BlockingPoolLimits limits) : limits(limits) {
        lines[static_cast<std::size_t>(BlockingKind::History)].limit = limits.max_running_history;
    }

    Line& line(BlockingKind kind) { return lines[static_cast<std::size_t>(kind)]; }

    std::size_t waiting() const {
        std::size_t count = queue.size();
        for (const auto& each : lines) count += each.held.size();
        return count;
    }

    // Puts `job` in the run queue; true when a thread must be started for it.
    bool enqueue(Job job, BlockingKind kind) {
        queue.push_back(Queued{std::move(job), kind});
        // Each idle thread takes one job; start another thread for every job beyond them.
        const bool needs_thread = queue.size() > idle && threads < limits.max_threads;
        if (needs_thread) ++threads;
        return needs_thread;
    }

    // A pool thread: runs queued jobs until it has been idle for the keep-alive time or the pool
    // is gone with nothing left to run.
    static void work(std::shared_ptr<State> state) {
        pthread_setname_np(pthread_self(), "quillfern-block");
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (state->queue.empty()) {
                if (state->stopping) break;
                ++state->idle;
                const bool woke = state->ready.wait_for(lock, state->limits.keep_alive,
                                                        [&] { return !state->queue.empty() || state->stopping; });
                --state->idle;
                if (!woke) break;
                continue;
            }
            auto item = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            run_guarded(item.job, "blocking");
            item.job = nullptr;  // release captures before taking the lock again
            lock.lock();
            auto& line = state->line(item.kind);
            if (line.limit == 0) continue;
            if (line.held.empty()) {
                --line.admitted;
            } else {
                // The kind's next call takes this one's place; this thread runs it or an earlier job.
                state->queue.push_back({std::move(line.held.front()), item.kind});
                line.held.pop_front();
            }
        }
        --state->threads;
        if (state->threads == 0) state->ended.notify_all();
    }

    // Queues `job` (with `lock` on the mutex held), then wakes an idle thread or starts one for it.
    static void run(const std::shared_ptr<State>& state, std::unique_lock<std::mutex> lock, Job job, BlockingKind kind) {
        const bool needs_thread = state->enqueue(std::move(job), kind);
        const bool wake = state->idle > 0;
        lock.unlock();
        if (wake) state->ready.notify_one();
        if (needs_thread) std::thread([state] { work(state); }).detach();
    }

    BlockingPoolLimits limits;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable ended;  // the last thread has ended
    std::deque<Queued> queue;
    std::array<Line, 2> lines;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    bool closed = false;  // shut down: every new job is refused
    std::size_t refused_unlogged = 0;
    std::chrono::steady_clock::time_point last_refusal_log{};
};

BlockingPool::BlockingPool(BlockingPoolLimits limits) : state_(std::make_shared<State>(limits)) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->ready.notify_all();
}

bool BlockingPool::try_submit(Job job, BlockingKind kind) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return false;
    if (state_->waiting() >= state_->limits.max_waiting) {
        ++state_->refused_unlogged;
        const auto now = std::chrono::steady_clock::now();
        if (now - state_->last_refusal_log < refusal_log_interval) return false;
        state_->last_refusal_log = now;
        const std::size_t refused = std::exchange(state_->refused_unlogged, 0);
        const std::size_t waiting = state_->waiting();
        lock.unlock();
        log::warn(log_target, "blocking_pool_full kind={} waiting={} refused={}", kind_name(kind), waiting, refused);
        return false;
    }
    auto& line = state_->line(kind);
    if (line.limit != 0) {
        if (line.admitted >= line.limit) {
            line.held.push_back(std::move(job));
            return true;
        }
        ++line.admitted;
    }
    State::run(state_, std::move(lock), std::move(job), kind);
    return true;
}

void BlockingPool::submit(Job job) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return;
    State::run(state_, std::move(lock), std::move(job), BlockingKind::General);
}

bool BlockingPool::shut_down(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->stopping = true;
    state_->ready.notify_all();
    return state_->ended.wait_until(lock, deadline, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting();
}

}  // namespace quillfern::app::commands::runtime
