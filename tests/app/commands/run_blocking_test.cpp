#include "app/commands/error.hpp"
#include "app/commands/runtime.hpp"
#include "core/shared/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

namespace run_blocking_test {

namespace {

using namespace quillfern::app::commands;
using quillfern::core::shared::CoreError;
using quillfern::core::shared::CoreErrorCode;
using quillfern::core::shared::PlatformError;
using quillfern::core::shared::PlatformErrorKind;
namespace qlog = quillfern::core::log;

struct Seen {
    bool body_on_task_thread = true;
    bool continuation_on_task_thread = false;
};

// Runs `body` through run_blocking from a task and waits for the outcome.
template <typename T, typename Body>
error::CommandResult<T> run(std::string operation, Body body, Seen* seen = nullptr) {
    std::promise<error::CommandResult<T>> promise;
    auto future = promise.get_future();
    runtime::spawn([&] {
        error::run_blocking(
            operation,
            [body = std::move(body), seen]() mutable {
                if (seen) seen->body_on_task_thread = runtime::on_task_thread();
                return body();
            },
            [&promise, seen](error::CommandResult<T> outcome) {
                if (seen) seen->continuation_on_task_thread = runtime::on_task_thread();
                promise.set_value(std::move(outcome));
            });
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
}

TEST(RunBlocking, BodyRunsOnTheBlockingPoolAndTheOutcomeComesBackToATask) {
    Seen seen;
    auto outcome = run<int>("op", []() -> std::expected<int, CoreError> { return 42; }, &seen);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 42);
    EXPECT_FALSE(seen.body_on_task_thread);
    EXPECT_TRUE(seen.continuation_on_task_thread);
}

TEST(RunBlocking, ErrorsAreConvertedByTheirType) {
    {
        qlog::ScopedCapture capture;
        auto outcome = run<int>("scan_startup_catalog", []() -> std::expected<int, CoreError> {
            return std::unexpected(CoreError::make(CoreErrorCode::OperationCancelled, "operation cancelled"));
        });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().to_json(),
                  R"({"code":"operationCancelled","details":{"operation":"scan_startup_catalog"},"retryable":false})");
        EXPECT_EQ(capture->messages(), std::vector<std::string>{"command_cancelled operation=scan_startup_catalog"});
    }
    {
        qlog::ScopedCapture capture;
        auto outcome = run<void>("list_disks", []() -> std::expected<void, PlatformError> {
            return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "windows_local_volume_unavailable"));
        });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code, error::CommandErrorCode::OperationFailed);
        EXPECT_EQ(capture->messages(),
                  std::vector<std::string>{"command_failed operation=list_disks error=windows_local_volume_unavailable"});
    }
    {
        qlog::ScopedCapture capture;
        auto outcome = run<std::string>("get_duplicate_file_groups", []() -> std::expected<std::string, std::string> {
            return std::unexpected(std::string("the duplicate-file page size must be greater than zero"));
        });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().retryable);
        EXPECT_EQ(capture->matching("command_failed operation=get_duplicate_file_groups error=the duplicate-file page").size(),
                  1u);
    }
}

TEST(RunBlocking, ABodyThatThrowsIsAJoinFailure) {
    qlog::ScopedCapture capture;
    auto outcome = run<int>("analyze_path", []() -> std::expected<int, CoreError> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_json(),
              R"({"code":"taskJoinFailed","details":{"operation":"analyze_path"},"retryable":true})");
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"command_worker_join_failed operation=analyze_path error=boom"});
}

TEST(RunBlocking, InfallibleBodies) {
    std::promise<error::CommandResult<int>> value;
    std::promise<error::CommandResult<void>> nothing;
    std::promise<error::CommandResult<int>> thrown;
    runtime::spawn([&] {
        error::run_blocking_infallible("a", [] { return 5; }, [&](error::CommandResult<int> r) { value.set_value(r); });
        error::run_blocking_infallible("b", [] {}, [&](error::CommandResult<void> r) { nothing.set_value(r); });
        error::run_blocking_infallible("c", []() -> int { throw 1; },
                                       [&](error::CommandResult<int> r) { thrown.set_value(r); });
    });
    qlog::ScopedCapture capture;
    EXPECT_EQ(value.get_future().get(), 5);
    EXPECT_TRUE(nothing.get_future().get().has_value());
    auto failed = thrown.get_future().get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, error::CommandErrorCode::TaskJoinFailed);
}

TEST(Runtime, BlockingWorkDoesNotStarveWhenBodiesWaitForEachOther) {
    // More waiting bodies than there are task threads: the blocking pool grows instead of deadlocking.
    constexpr int count = 40;
    std::latch all_started(count);
    std::promise<void> done;
    std::atomic<int> finished{0};
    for (int i = 0; i < count; ++i) {
        runtime::spawn_blocking([&] {
            all_started.arrive_and_wait();
            if (++finished == count) done.set_value();
        });
    }
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace

}  // namespace run_blocking_test
