#include "core/shared/poisoning_mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include <stdexcept>
#include <thread>
#include <vector>

namespace poisoning_mutex_test {

using quillfern::core::shared::PoisoningMutex;

TEST(PoisoningMutex, AHolderLeavingByAnExceptionPoisonsForGood) {
    PoisoningMutex<std::vector<int>> values;
    {
        auto guard = values.lock();
        ASSERT_TRUE(guard);
        (*guard)->push_back(1);
    }
    // A guard released while another exception is already in flight elsewhere does not poison.
    try {
        throw std::runtime_error("outer");
    } catch (const std::exception&) {
        auto guard = values.lock();
        ASSERT_TRUE(guard);
    }
    EXPECT_FALSE(values.poisoned());
    try {
        auto guard = values.lock();
        (*guard)->push_back(2);
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(values.poisoned());
    EXPECT_FALSE(values.lock());
    EXPECT_FALSE(values.lock());
}

TEST(PoisoningMutex, SerialisesHolders) {
    PoisoningMutex<int> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) ++**counter.lock();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(**counter.lock(), 4000);
}

TEST(PoisoningMutex, TryLockForTellsATimeOutFromAPoisonedMutex) {
    using Failure = PoisoningMutex<int>::TryLockFailure;
    PoisoningMutex<int> value;
    {
        auto held = value.lock();
        ASSERT_TRUE(held);
        // Held by another thread: neither an immediate try nor a bounded wait gets it.
        std::thread other([&] {
            EXPECT_EQ(value.try_lock_for(std::chrono::milliseconds(0)).error(), Failure::TimedOut);
            EXPECT_EQ(value.try_lock_for(std::chrono::milliseconds(1)).error(), Failure::TimedOut);
        });
        other.join();
    }
    {
        auto taken = value.try_lock_for(std::chrono::milliseconds(0));
        ASSERT_TRUE(taken);
        **taken = 7;
        // A holder that caught a failure poisons the mutex by hand.
        taken->poison();
    }
    EXPECT_TRUE(value.poisoned());
    EXPECT_EQ(value.try_lock_for(std::chrono::milliseconds(0)).error(), Failure::Poisoned);
    EXPECT_EQ(value.try_lock_for(std::chrono::milliseconds(5)).error(), Failure::Poisoned);
    EXPECT_FALSE(value.lock());
}

// A holder waiting on a condition lets the lock go meanwhile; woken, it holds the lock again and
// sees whether another holder poisoned the mutex while it waited.
TEST(PoisoningMutex, AWaitingHolderLetsOthersInAndSeesAPoisoning) {
    struct Shared {
        bool waiting = false;
        int value = 0;
    };
    PoisoningMutex<Shared> mutex;
    std::condition_variable_any changed;
    bool saw_poisoned = false;
    int seen = -1;
    std::thread waiter([&] {
        auto guard = mutex.lock();
        if (!guard) return;
        (*guard)->waiting = true;
        while ((*guard)->value == 0) guard->wait(changed);
        seen = (*guard)->value;
        saw_poisoned = guard->poisoned();
    });
    for (;;) {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        if (!(*guard)->waiting) {  // not waiting yet: let it take the lock first
            guard.reset();
            std::this_thread::yield();
            continue;
        }
        (*guard)->value = 7;
        guard->poison();
        changed.notify_all();
        break;
    }
    waiter.join();
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(saw_poisoned);
    EXPECT_FALSE(mutex.lock().has_value());
}

}  // namespace poisoning_mutex_test
