#include "app/commands/runtime.hpp"

#include "core/shared/concurrency.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillfern::app::commands::runtime {

namespace {

thread_local bool t_task_thread = false;

// At least two, so that one long task never holds up every other.
std::size_t task_thread_count() { return std::max<std::size_t>(2, core::shared::concurrency::available_processors()); }

class Runtime {
public:
    Runtime() : tasks_(task_thread_count()) {
        // Name and mark each task thread once: one marker job per thread, all held until every thread took one.
        const std::size_t count = task_thread_count();
        auto gate = std::make_shared<Gate>(count);
        for (std::size_t i = 0; i < count; ++i) {
            asio::post(tasks_, [gate] {
                pthread_setname_np(pthread_self(), "quillfern-task");
                t_task_thread = true;
                gate->arrive_and_wait();
            });
        }
        gate->wait_all();
    }

    // Posts `job` to the task pool, counted until it has run; dropped once the runtime is shut down.
    void post_task(Job job) {
        {
            std::lock_guard lock(tasks_mutex_);
            if (closed_) return;
            ++tasks_in_flight_;
        }
        asio::post(tasks_, [this, job = std::move(job)]() mutable {
            run_guarded(job, "task");
            job = nullptr;  // its captures go before the task counts as done
            std::lock_guard lock(tasks_mutex_);
            if (--tasks_in_flight_ == 0) tasks_done_.notify_all();
        });
    }

    BlockingPool& blocking() { return blocking_; }

    bool shut_down(std::chrono::steady_clock::time_point deadline) {
        // Blocking work first: what it still hands to the task pool is taken until that closes too.
        const bool blocking_ended = blocking_.shut_down(deadline);
        {
            std::unique_lock lock(tasks_mutex_);
            closed_ = true;
            if (!tasks_done_.wait_until(lock, deadline, [this] { return tasks_in_flight_ == 0; })) return false;
        }
        tasks_.stop();
        tasks_.join();
        return blocking_ended;
    }

private:
    struct Gate {
        explicit Gate(std::size_t n) : remaining(n) {}
        void arrive_and_wait() {
            std::unique_lock lock(mutex);
            if (--remaining == 0) changed.notify_all();
            changed.wait(lock, [this] { return remaining == 0; });
        }
        void wait_all() {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return remaining == 0; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t remaining;
    };

    asio::thread_pool tasks_;
    BlockingPool blocking_;
    std::mutex tasks_mutex_;
    std::condition_variable tasks_done_;
    std::size_t tasks_in_flight_ = 0;
    bool closed_ = false;
};

// Never destroyed: work may still be queued when the process ends.
Runtime& instance() {
    static Runtime* runtime = new Runtime();
    return *runtime;
}

}  // namespace

void spawn(Job job) { instance().post_task(std::move(job)); }

void spawn_blocking(Job job) { instance().blocking().submit(std::move(job)); }

bool try_spawn_blocking(Job job, BlockingKind kind) { return instance().blocking().try_submit(std::move(job), kind); }

bool on_task_thread() { return t_task_thread; }

bool shut_down(std::chrono::steady_clock::time_point deadline) { return instance().shut_down(deadline); }

}  // namespace quillfern::app::commands::runtime
