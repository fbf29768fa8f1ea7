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

    asio::thread_pool& tasks() { return tasks_; }
    BlockingPool& blocking() { return blocking_; }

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
};

// Never destroyed: work may still be queued when the process ends.
Runtime& instance() {
    static Runtime* runtime = new Runtime();
    return *runtime;
}

}  // namespace

void spawn(Job job) {
    asio::post(instance().tasks(), [job = std::move(job)]() mutable { run_guarded(job, "task"); });
}

void spawn_blocking(Job job) { instance().blocking().submit(std::move(job)); }

bool try_spawn_blocking(Job job, BlockingKind kind) { return instance().blocking().try_submit(std::move(job), kind); }

bool on_task_thread() { return t_task_thread; }

}  // namespace quillfern::app::commands::runtime
