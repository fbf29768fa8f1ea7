// The blocking pool's bounds: calls beyond its waiting bound are refused at once (and run again
// once there is room), a limited kind never runs on more threads than its limit while other work
// still gets threads, and the pool's own jobs are never refused.
#include "app/commands/blocking_pool.hpp"
#include "core/shared/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace blocking_pool_test {

namespace {

using namespace quillfern::app::commands::runtime;
using namespace std::chrono_literals;
namespace qlog = quillfern::core::log;

// A gate that jobs wait at until the test opens it, counting how many wait there at once.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        most_ = std::max(most_, waiting_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    // Waits until `count` jobs wait at the gate (false after a generous time-out).
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int most() {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    int most_ = 0;
    bool open_ = false;
};

// Counts finished jobs and lets the test wait for a number of them.
class Finished {
public:
    void one() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(BlockingPool, CallsBeyondTheWaitingBoundAreRefusedAtOnce) {
    BlockingPool pool(BlockingPoolLimits{.max_threads = 2, .max_waiting = 3, .max_running_history = 4});
    Gate gate;
    Finished finished;
    auto gated = [&] {
        gate.pass();
        finished.one();
    };
    ASSERT_TRUE(pool.try_submit(gated));
    ASSERT_TRUE(pool.try_submit(gated));
    ASSERT_TRUE(gate.wait_for_waiting(2));  // both threads are taken
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.try_submit(gated)) << i;
    EXPECT_EQ(pool.waiting(), 3u);

    qlog::ScopedCapture capture;
    std::atomic<int> ran_refused{0};
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(pool.try_submit([&] { ++ran_refused; }));
    EXPECT_EQ(capture->matching("blocking_pool_full").size(), 1u) << "refusals are logged at most once a second";
    EXPECT_EQ(capture->matching("blocking_pool_full kind=general waiting=3 refused=1").size(), 1u);

    // The process's own jobs are taken even now.
    std::promise<void> own;
    pool.submit([&] { own.set_value(); });

    gate.open();
    ASSERT_TRUE(finished.wait_for(5));
    EXPECT_EQ(own.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(gate.most(), 2);
    EXPECT_EQ(ran_refused.load(), 0);
    // With room again, calls are accepted.
    std::promise<void> later;
    ASSERT_TRUE(pool.try_submit([&] { later.set_value(); }));
    EXPECT_EQ(later.get_future().wait_for(60s), std::future_status::ready);
}

TEST(BlockingPool, AKindHeldToAFewThreadsLeavesTheOthersForOtherWork) {
    BlockingPool pool(BlockingPoolLimits{.max_threads = 16, .max_waiting = 8, .max_running_history = 2});
    Gate gate;
    Finished finished;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pool.try_submit(
            [&] {
                gate.pass();
                finished.one();
            },
            BlockingKind::History))
            << i;
    }
    ASSERT_TRUE(gate.wait_for_waiting(2));
    EXPECT_EQ(pool.waiting(), 4u) << "the kind's other calls wait in line";

    // Other work runs meanwhile, on threads the kind does not take.
    std::promise<void> other;
    ASSERT_TRUE(pool.try_submit([&] { other.set_value(); }));
    EXPECT_EQ(other.get_future().wait_for(60s), std::future_status::ready);

    // The kind's waiting calls count towards the pool's bound.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.try_submit([] {}, BlockingKind::History)) << i;
    qlog::ScopedCapture capture;
    EXPECT_FALSE(pool.try_submit([] {}, BlockingKind::History));
    EXPECT_FALSE(pool.try_submit([] {}));

    gate.open();
    ASSERT_TRUE(finished.wait_for(6));
    EXPECT_EQ(gate.most(), 2) << "never more than the kind's limit at once";
}

}  // namespace

TEST(BlockingPool, ShuttingDownLetsAcceptedJobsEndRefusesNewOnesAndEndsItsThreads) {
    BlockingPool pool(BlockingPoolLimits{.max_threads = 2, .max_waiting = 8, .max_running_history = 1});
    Gate gate;
    Finished finished;
    auto gated = [&] {
        gate.pass();
        finished.one();
    };
    // Running, waiting for a thread, and held in its kind's line when the end comes.
    ASSERT_TRUE(pool.try_submit(gated, BlockingKind::History));
    ASSERT_TRUE(pool.try_submit(gated));
    ASSERT_TRUE(gate.wait_for_waiting(2));
    ASSERT_TRUE(pool.try_submit([&] { finished.one(); }));
    ASSERT_TRUE(pool.try_submit([&] { finished.one(); }, BlockingKind::History));

    auto ended = std::async(std::launch::async, [&] { return pool.shut_down(std::chrono::steady_clock::now() + 60s); });
    EXPECT_FALSE(pool.shut_down(std::chrono::steady_clock::now())) << "two jobs still run";
    std::atomic<int> ran_late{0};
    struct Late {
        const char* what;
        bool accepted;
    } late[] = {
        {"a command's call", pool.try_submit([&] { ++ran_late; })},
        {"a history call", pool.try_submit([&] { ++ran_late; }, BlockingKind::History)},
    };
    for (const auto& call : late) EXPECT_FALSE(call.accepted) << call.what;
    pool.submit([&] { ++ran_late; });  // the process's own job is dropped too

    gate.open();
    EXPECT_TRUE(ended.get());
    EXPECT_TRUE(finished.wait_for(4));
    EXPECT_EQ(ran_late.load(), 0);
    EXPECT_TRUE(pool.shut_down(std::chrono::steady_clock::now()));
}

}  // namespace blocking_pool_test
