/*
 * Checks how the operation coordinator lets operations run together, refuses a second one of the
 * same kind, queues conflicting ones, and handles cancelling, finishing and its own failure. Most
 * tests use a fixture with a fresh coordinator and a log capture, so ids start at 1 and whole log
 * records can be compared. A begin that has to wait blocks its caller, so it runs on another
 * thread and is collected through a future. An operation lasts as long as its guard: tests end one
 * by moving the guard into a block that closes at once. Tickets stand for commands dispatched but
 * not yet begun.
 */
#include "core/shared/operation/coordinator.hpp"

#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace coordinator_test {

namespace qlog = quillfern::core::log;
using namespace quillfern::core::shared;
using namespace quillfern::core::shared::operation;
using storage_paths::ApplicationStoragePaths;
using storage_paths::StoragePathsCell;

namespace {

// Polls once a millisecond for up to 60 seconds. The predicate is tested before the deadline, so a
// condition that already holds returns true at once.
template <typename Predicate>
bool wait_until(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// How many of the whole pages inside [begin, begin + size) are resident.
std::size_t resident_pages(const void* begin, std::size_t size) {
    // The start is rounded up and the end down to page boundaries. With 4096-byte pages, a start
    // of 4100 and a size of 32768 give 8192 and 36864, so 7 whole pages are counted and the partly
    // covered ones at both ends are left out.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) / page * page;
    // A range shorter than a page may contain no whole page, and the subtraction below would then
    // wrap around.
    if (last <= first) return 0;
    std::vector<unsigned char> pages((last - first) / page);
    // mincore needs a page-aligned start, which the rounding provides. It fails if part of the
    // range is no longer mapped, and such memory counts as not resident.
    if (::mincore(reinterpret_cast<void*>(first), last - first, pages.data()) != 0) return 0;
    // Only the lowest bit of each byte tells residency; the others are reserved.
    return static_cast<std::size_t>(std::ranges::count_if(pages, [](unsigned char bits) { return (bits & 1) != 0; }));
}

// Builds the expected value for a snapshot list; the order counts in the comparison.
std::vector<OperationCoordinator::EntryView> views(std::initializer_list<std::pair<std::uint64_t, OperationKind>> list) {
    std::vector<OperationCoordinator::EntryView> out;
    for (auto [id, kind] : list) out.push_back({id, kind});
    return out;
}

// The members depend on each other in this order: the storage cell needs the folder's path and the
// coordinator needs the cell. The capture comes last and is therefore the first to go.
class CoordinatorTest : public ::testing::Test {
protected:
    quillfern::test::TempDir dir;
    StoragePathsCell storage{*ApplicationStoragePaths::from_roots(dir.path(), dir.path())};
    OperationCoordinator coordinator{storage};
    qlog::ScopedCapture capture;

    std::future<Result<OperationGuard>> begin_async(OperationKind kind) {
        // The async policy matters: a deferred call would not begin until get(), and the queue
        // would never fill. The future's destructor waits for the thread, so a begin that never
        // returned would hang the test.
        return std::async(std::launch::async, [this, kind] { return coordinator.begin(kind); });
    }
    // On a time-out (a failing test) every waiting begin is cancelled, so that no begin outlives the test.
    void unblock_waiters() {
        for (auto kind : wire_values<OperationKind>()) coordinator.cancel_kind(kind);
    }
    // On a time-out the waiting begins are cancelled before false is returned, so that the
    // caller's ASSERT can leave the test without blocking in a future's destructor.
    bool wait_for_queue_length(std::size_t length) {
        if (wait_until([&] { return coordinator.snapshot().queued.size() == length; })) return true;
        unblock_waiters();
        return false;
    }
    Result<OperationGuard> settle(std::future<Result<OperationGuard>>& future) {
        // The cancel makes an overdue begin return with an error, so get() ends and the test fails
        // instead of hanging.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) unblock_waiters();
        return future.get();
    }
    static bool finished(std::future<Result<OperationGuard>>& future) {
        // Asks without waiting. A false result only says that the begin has not returned yet, so
        // tests pair it with a look at the queue.
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
};

TEST_F(CoordinatorTest, SecondOperationOfAKindIsRefusedWithTheFirstId) {
    auto first = coordinator.begin(OperationKind::CleanupScan);
    ASSERT_TRUE(first.has_value());
    // Ids are counted per coordinator from 1, which the records compared in these tests rely on.
    EXPECT_EQ(first->id(), 1u);

    auto second = coordinator.begin(OperationKind::CleanupScan);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, CoreErrorCode::OperationBusy);
    // The message names the operation in the way by kind and id, here the first guard's.
    EXPECT_EQ(second.error().diagnostic, "another Quillfern operation is already running: cleanup_scan (1)");
    // Told as the same task already running, not as some other disk task.
    EXPECT_EQ(second.error().reason, quillfern::core::shared::CoreErrorReason::SameTaskRunning);

    // Kinds without claims never wait; the refused begin used up id 2.
    auto analysis = coordinator.begin(OperationKind::Analysis);
    auto large_files = coordinator.begin(OperationKind::LargeFiles);
    ASSERT_TRUE(analysis && large_files);
    EXPECT_EQ(analysis->id(), 3u);
    EXPECT_EQ(large_files->id(), 4u);

    // The space after the number keeps ids such as 10 or 11 from matching.
    auto started = capture->matching("operation_started operation_id=1 ");
    ASSERT_EQ(started.size(), 1u);
    // The waiting time differs from run to run, so only the text before and after it is compared.
    EXPECT_TRUE(started[0].starts_with("operation_started operation_id=1 operation_kind=cleanup_scan queued=false "
                                       "queue_wait_ms="));
    EXPECT_TRUE(started[0].ends_with(" resource_count=0"));
    EXPECT_TRUE(capture->matching("command_").empty());
}

TEST_F(CoordinatorTest, ConflictingOperationWaitsUntilTheRunningOneFinishes) {
    auto cleanup = coordinator.begin(OperationKind::Cleanup);
    ASSERT_TRUE(cleanup.has_value());
    auto waiting = begin_async(OperationKind::PermanentDelete);
    // The log is read only once the other thread is known to be queued; without this wait the
    // record might not exist yet.
    ASSERT_TRUE(wait_for_queue_length(1));
    EXPECT_EQ(capture->matching("operation_queued"),
              std::vector<std::string>{"operation_queued operation_id=2 operation_kind=permanent_delete "
                                       "blocking_kind=cleanup resource=filesystem_mutation queue_depth=1"});

    // A waiting operation counts for the same-kind refusal too.
    auto again = coordinator.begin(OperationKind::PermanentDelete);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().diagnostic, "another Quillfern operation is already running: permanent_delete (2)");
    EXPECT_FALSE(finished(waiting));

    // Marking does not release anything. The claim is freed when the guard is destroyed in the
    // block below, and that is what wakes the waiting begin.
    cleanup->mark_completed();
    { auto done = std::move(*cleanup); }
    auto started = settle(waiting);
    ASSERT_TRUE(started.has_value());
    // The waiting operation keeps the id it was given on entering the queue; the refused attempt
    // in between did not take it over.
    EXPECT_EQ(started->id(), 2u);
    auto record = capture->matching("operation_started operation_id=2 ");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_NE(record[0].find(" queued=true "), std::string::npos);
    // The count is the number of claims, here the single one on filesystem_mutation.
    EXPECT_TRUE(record[0].ends_with(" resource_count=1"));
}

TEST_F(CoordinatorTest, SharedClaimsRunTogetherWhileExclusiveOnesWait) {
    // These take ids 1 to 4 and hold their claims together to the end of the test, so none of them
    // stands in the way of another.
    auto catalogue = coordinator.begin(OperationKind::ApplicationScan);
    auto leftovers = coordinator.begin(OperationKind::ApplicationLeftoverScan);
    auto preparation = coordinator.begin(OperationKind::ApplicationPreparation);
    auto settings = coordinator.begin(OperationKind::SystemSettingsScan);
    ASSERT_TRUE(catalogue && leftovers && preparation && settings);

    // Gets id 5 at once beside the four scans, which leaves id 6 for the startup scan in the
    // record below.
    auto change = coordinator.begin(OperationKind::StartupChange);
    ASSERT_TRUE(change.has_value());
    auto scan = begin_async(OperationKind::StartupScan);
    ASSERT_TRUE(wait_for_queue_length(1));
    EXPECT_EQ(capture->matching("operation_queued").at(0),
              "operation_queued operation_id=6 operation_kind=startup_scan blocking_kind=startup_change "
              "resource=startup_configuration queue_depth=1");
    { auto done = std::move(*change); }
    EXPECT_TRUE(settle(scan).has_value());
}

TEST_F(CoordinatorTest, AnEarlierWaitingOperationKeepsItsTurn) {
    auto catalogue = coordinator.begin(OperationKind::ApplicationScan);  // id 1, inventory shared
    ASSERT_TRUE(catalogue.has_value());
    auto uninstall = begin_async(OperationKind::Applications);  // id 2, inventory exclusive
    // Waiting here fixes the order: without it the two threads could enter the queue the other way
    // round and swap their ids.
    ASSERT_TRUE(wait_for_queue_length(1));
    // Kind 5 does not conflict with the running scan, but with the waiting uninstall ahead of it.
    auto leftover_scan = begin_async(OperationKind::ApplicationLeftoverScan);  // id 3
    ASSERT_TRUE(wait_for_queue_length(2));
    EXPECT_EQ(capture->matching("operation_queued"),
              (std::vector<std::string>{
                  "operation_queued operation_id=2 operation_kind=applications blocking_kind=application_scan "
                  "resource=application_inventory queue_depth=1",
                  "operation_queued operation_id=3 operation_kind=application_leftover_scan "
                  "blocking_kind=applications resource=application_inventory queue_depth=2"}));

    { auto done = std::move(*catalogue); }
    auto uninstall_guard = settle(uninstall);
    ASSERT_TRUE(uninstall_guard.has_value());
    // The end of the first scan wakes both, but only the earlier one may start; the leftover scan
    // stays queued behind its exclusive claim.
    EXPECT_EQ(coordinator.snapshot().running, views({{2, OperationKind::Applications}}));
    EXPECT_EQ(coordinator.snapshot().queued, views({{3, OperationKind::ApplicationLeftoverScan}}));
    EXPECT_FALSE(finished(leftover_scan));

    { auto done = std::move(*uninstall_guard); }
    // The leftover scan needs no further help: the uninstall's end removes the last conflict.
    auto scan_guard = settle(leftover_scan);
    ASSERT_TRUE(scan_guard.has_value());
    EXPECT_EQ(scan_guard->id(), 3u);
}

TEST_F(CoordinatorTest, CancellingAWaitingOperationLetsTheOnesBehindItRetest) {
    auto catalogue = coordinator.begin(OperationKind::ApplicationScan);
    ASSERT_TRUE(catalogue.has_value());
    auto uninstall = begin_async(OperationKind::Applications);  // id 2
    ASSERT_TRUE(wait_for_queue_length(1));
    auto leftover_scan = begin_async(OperationKind::ApplicationLeftoverScan);  // id 3, behind it
    ASSERT_TRUE(wait_for_queue_length(2));

    cancel_applications();  // the process-wide coordinator knows nothing of these: no effect here
    EXPECT_EQ(coordinator.snapshot().queued.size(), 2u);

    // Removes an entry from the middle of the chain: the running scan stays in place, and only the
    // waiting uninstall goes.
    coordinator.cancel_kind(OperationKind::Applications);
    auto cancelled = settle(uninstall);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code, CoreErrorCode::OperationCancelled);
    EXPECT_EQ(cancelled.error().diagnostic, "operation cancelled");
    // The scan behind it no longer conflicts with anything and starts at once.
    auto scan_guard = settle(leftover_scan);
    // The first scan is still running, so this start shows that the two shared claims never were
    // the obstacle.
    ASSERT_TRUE(scan_guard.has_value());
    EXPECT_TRUE(coordinator.snapshot().queued.empty());

    EXPECT_EQ(capture->matching("operation_cancel_requested"),
              std::vector<std::string>{"operation_cancel_requested operation_id=2 operation_kind=applications"});
    // An operation cancelled while it waits has a cancel record but neither a start nor a finish
    // record.
    EXPECT_TRUE(capture->matching("operation_started operation_id=2 ").empty());
    EXPECT_TRUE(capture->matching("operation_finished operation_id=2 ").empty());
}

TEST_F(CoordinatorTest, CancellingAKindWithNothingRunningDoesNothing) {
    // A cancel with no operation and no ticket to receive it is not remembered, so the begin that
    // follows is unaffected and nothing is logged.
    coordinator.cancel_kind(OperationKind::CleanupScan);
    EXPECT_TRUE(capture->messages().empty());
    auto scan = coordinator.begin(OperationKind::CleanupScan);
    ASSERT_TRUE(scan.has_value());
    EXPECT_FALSE(scan->is_cancelled());
    EXPECT_TRUE(scan->ensure_not_cancelled().has_value());
}

TEST_F(CoordinatorTest, WhatTheOperationsFreedGoesBackToTheSystemWhenTheLastOneEnds) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__)
    // The skip returns from the test at run time; the rest is still compiled in such a build.
    GTEST_SKIP() << "freed blocks are the C library allocator's to give back only in a build without the address sanitizer";
#endif
    // Two operations are needed to tell the end of one from the end of the last.
    auto scan = coordinator.begin(OperationKind::CleanupScan);
    auto analysis = coordinator.begin(OperationKind::Analysis);
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(analysis.has_value());

    // A deep walk's paths: blocks of tens of kilobytes, written, then freed between blocks still
    // in use, so the allocator cannot give their pages back from the top of its heap.
    constexpr std::size_t block_size = 32 * 1024;
    // 512 blocks of 32 KiB make 16 MiB. Each is below glibc's default mmap threshold of 128 KiB,
    // so freeing one does not simply unmap it.
    std::vector<char*> blocks(512);
    for (auto& block : blocks) {
        block = static_cast<char*>(std::malloc(block_size));
        ASSERT_NE(block, nullptr);
        // Writing touches the pages; memory only allocated need not be resident and would make the
        // measurement meaningless.
        std::memset(block, 1, block_size);
    }
    std::vector<char*> freed;
    // Each sixteenth block is kept, which makes 32 kept and 480 freed. The last block, 511, is
    // among the kept ones since 511 % 16 is 15.
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (i % 16 != 15) freed.push_back(blocks[i]);
    // Adds up the pages of the blocks to be freed; the kept ones would only blur the figures.
    const auto resident = [&] {
        std::size_t pages = 0;
        for (char* block : freed) pages += resident_pages(block, block_size);
        return pages;
    };
    const std::size_t written = resident();
    // Makes sure that the measurement works before anything is concluded from it: 480 blocks must
    // show more than 1920 resident pages. With 4 KiB pages each block has at least 7 whole ones,
    // or 3360 in all.
    ASSERT_GT(written, freed.size() * 4);
    for (char* block : freed) std::free(block);  // the addresses stay the allocator's: only asked about

    { auto done = std::move(*scan); }  // the analysis still runs: its workers may ask for it again at once
    // More than half must still be resident after the first end, so the memory is not given back
    // while another operation runs.
    EXPECT_GT(resident(), written / 2);
    { auto done = std::move(*analysis); }
    // Less than a tenth may remain once nothing runs. The bounds are loose because the allocator
    // keeps some pages for its own use.
    EXPECT_LT(resident(), written / 10);

    // Frees the kept blocks, which start at index 15 and follow at steps of 16.
    for (std::size_t i = 15; i < blocks.size(); i += 16) std::free(blocks[i]);
}

TEST_F(CoordinatorTest, FinishRecordsReportTheStatus) {
    // What the operation's code says about its outcome before the guard ends.
    enum class Mark { None, Completed, Deferred, CompletedThenDeferred };
    struct Case {
        Mark mark;
        bool cancel;
        std::string status;
        qlog::Level level;
    };
    // A cancel outweighs any mark, and deferred outweighs completed. A guard that ends without a
    // mark and without a cancel counts as failed, the one outcome logged as a warning.
    const Case cases[] = {
        {Mark::None, false, "status=failed cancelled=false", qlog::Level::Warn},
        {Mark::Completed, false, "status=completed cancelled=false", qlog::Level::Info},
        {Mark::Deferred, false, "status=deferred cancelled=false", qlog::Level::Info},
        {Mark::CompletedThenDeferred, false, "status=deferred cancelled=false", qlog::Level::Info},
        {Mark::Completed, true, "status=cancelled cancelled=true", qlog::Level::Info},
        {Mark::None, true, "status=cancelled cancelled=true", qlog::Level::Info},
    };
    for (const auto& c : cases) {
        // Drops the records of the case before, so that the search below can find only this case's
        // finish record.
        capture.sink().clear();
        // Kept outside the block because the guard must be gone before its finish record exists,
        // and the id is needed to compare it.
        std::uint64_t id = 0;
        {
            auto guard = coordinator.begin(OperationKind::DuplicateFiles);
            ASSERT_TRUE(guard.has_value());
            id = guard->id();
            // The token is taken before the cancel and must see it all the same, so it follows the
            // operation's flag and is not a snapshot of it.
            auto token = guard->cancellation_token();
            if (c.cancel) {
                coordinator.cancel_kind(OperationKind::DuplicateFiles);
                EXPECT_TRUE(token.stop_requested());
                auto refused = guard->ensure_not_cancelled();
                ASSERT_FALSE(refused.has_value());
                EXPECT_EQ(refused.error().code, CoreErrorCode::OperationCancelled);
                EXPECT_EQ(refused.error().diagnostic, "operation cancelled");
            }
            if (c.mark == Mark::Completed || c.mark == Mark::CompletedThenDeferred) guard->mark_completed();
            if (c.mark == Mark::Deferred || c.mark == Mark::CompletedThenDeferred) guard->mark_deferred();
        }
        // A local copy has to outlive the search, because finish points into it.
        auto records = capture->records();
        const qlog::Record* finish = nullptr;
        for (const auto& record : records)
            if (record.message.starts_with("operation_finished")) finish = &record;
        ASSERT_NE(finish, nullptr) << c.status;
        // The elapsed time varies, so the comparison stops right before its value.
        EXPECT_TRUE(finish->message.starts_with(fmt::format(
            "operation_finished operation_id={} operation_kind=duplicate_files {} elapsed_ms=", id, c.status)))
            << finish->message;
        EXPECT_EQ(finish->level, c.level) << c.status;
        EXPECT_EQ(finish->target, "quillfern_core::shared::operation");
        EXPECT_TRUE(coordinator.snapshot().running.empty());
    }
}

TEST_F(CoordinatorTest, ACancelBeforeBeginReachesTheOperationThroughItsDispatchTicket) {
    // Registers a command that has been sent but has not reached begin, the time in which a cancel
    // would otherwise find nothing.
    auto ticket = coordinator.register_dispatch(OperationKind::LargeFiles);
    auto other = coordinator.register_dispatch(OperationKind::Analysis);
    coordinator.cancel_kind(OperationKind::LargeFiles);
    // No operation exists yet, so the record has id 0 and gives the number of tickets reached
    // instead.
    EXPECT_EQ(capture->matching("operation_cancel_requested"),
              std::vector<std::string>{
                  "operation_cancel_requested operation_id=0 operation_kind=large_files pending_dispatches=1"});
    EXPECT_TRUE(ticket.cancel_requested());
    EXPECT_FALSE(other.cancel_requested());

    // The begin takes over the ticket's flag, finds it set and is refused without a start record
    // or a running entry.
    auto refused = coordinator.begin(OperationKind::LargeFiles);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, CoreErrorCode::OperationCancelled);
    EXPECT_EQ(refused.error().diagnostic, "operation cancelled");
    EXPECT_TRUE(capture->matching("operation_started").empty());
    EXPECT_TRUE(coordinator.snapshot().running.empty());

    // The ticket of the other kind was not touched, so its operation begins normally.
    auto analysis = coordinator.begin(OperationKind::Analysis);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_FALSE(analysis->is_cancelled());
}

TEST_F(CoordinatorTest, ACancelAfterBeginUsesTheFlagTheTicketHandedOver) {
    auto ticket = coordinator.register_dispatch(OperationKind::Cleanup);
    auto guard = coordinator.begin(OperationKind::Cleanup);
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(guard->is_cancelled());
    // The free functions act on the coordinator returned by instance(), not on the fixture's own.
    cancel_cleanup();  // the process-wide coordinator: not this one
    EXPECT_FALSE(guard->is_cancelled());

    coordinator.cancel_kind(OperationKind::Cleanup);
    EXPECT_TRUE(guard->is_cancelled());
    // Ticket and operation share one flag after the begin, so a cancel of the operation shows on
    // the ticket too.
    EXPECT_TRUE(ticket.cancel_requested());
    // There is a single record with the operation's id: the ticket already in use is not counted
    // again as a pending dispatch.
    EXPECT_EQ(capture->matching("operation_cancel_requested"),
              std::vector<std::string>{"operation_cancel_requested operation_id=1 operation_kind=cleanup"});
}

TEST_F(CoordinatorTest, ATicketCancelsAWaitingBeginAndIsForgottenWhenDropped) {
    // Holds the claim on filesystem_mutation, which keeps the permanent delete below in the queue.
    auto running = coordinator.begin(OperationKind::Cleanup);
    ASSERT_TRUE(running.has_value());
    {
        auto ticket = coordinator.register_dispatch(OperationKind::PermanentDelete);
        auto moved = std::move(ticket);  // moving keeps one registration
        // The moved-from ticket must not count or unregister anything when it is destroyed, or
        // this number and the 0 below would be wrong.
        EXPECT_EQ(coordinator.snapshot().pending_dispatches, 1u);
        auto waiting = begin_async(OperationKind::PermanentDelete);
        ASSERT_TRUE(wait_for_queue_length(1));
        coordinator.cancel_kind(OperationKind::PermanentDelete);  // finds the waiting entry
        auto result = settle(waiting);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, CoreErrorCode::OperationCancelled);
        // The waiting begin adopted the ticket, so the cancel that ended the wait is visible
        // through it.
        EXPECT_TRUE(moved.cancel_requested());
    }
    EXPECT_EQ(coordinator.snapshot().pending_dispatches, 0u);

    capture.sink().clear();
    // The ticket and the waiting entry are both gone, so the cancel finds nothing and logs
    // nothing.
    coordinator.cancel_kind(OperationKind::PermanentDelete);
    EXPECT_TRUE(capture->messages().empty());
}

TEST_F(CoordinatorTest, TheOldestUnusedTicketOfAKindIsAdopted) {
    auto older = coordinator.register_dispatch(OperationKind::StartupScan);
    auto newer = coordinator.register_dispatch(OperationKind::StartupScan);
    // One begin uses up one ticket, and the oldest comes first, in the order of dispatch.
    auto guard = coordinator.begin(OperationKind::StartupScan);
    ASSERT_TRUE(guard.has_value());
    coordinator.cancel_kind(OperationKind::StartupScan);
    EXPECT_TRUE(older.cancel_requested());
    // The cancel found a running operation of the kind and went to that alone; the ticket not yet
    // adopted stays usable for its own begin.
    EXPECT_FALSE(newer.cancel_requested());
}

TEST_F(CoordinatorTest, TheEndOfTheApplicationCancelsEveryOperationAndWaitsForThem) {
    // What there is when the application is asked to stop, and how each ends.
    auto running = coordinator.begin(OperationKind::Cleanup);
    auto other_kind = coordinator.begin(OperationKind::Analysis);
    ASSERT_TRUE(running && other_kind);
    auto waiting = begin_async(OperationKind::PermanentDelete);  // behind the clean-up's claim
    ASSERT_TRUE(wait_for_queue_length(1));
    auto dispatched = coordinator.register_dispatch(OperationKind::LargeFiles);  // not begun yet

    // A deadline just ahead shows that the wait gives up and returns false while guards are alive.
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    EXPECT_FALSE(coordinator.wait_until_idle(soon));  // two run
    // Must come before the table below, whose values are read once, at the moment it is built.
    coordinator.cancel_all();

    struct Case {
        const char* what;
        bool cancelled;
    } cases[] = {
        {"a running operation", running->is_cancelled()},
        {"a running operation of another kind", other_kind->is_cancelled()},
        {"a dispatched command", dispatched.cancel_requested()},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.cancelled) << c.what;
    auto waited = settle(waiting);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().code, CoreErrorCode::OperationCancelled);
    // The first kind has a ticket that was cancelled, the second never had one. Both are refused,
    // so the stop holds for the coordinator as a whole and not only for what it knew at the time.
    for (auto kind : {OperationKind::LargeFiles, OperationKind::SystemSettingsScan}) {
        auto later = coordinator.begin(kind);  // nothing begins any more
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().code, CoreErrorCode::OperationCancelled);
    }
    // Running and waiting operations are logged in order of id; the dispatched ticket has no
    // record of its own here, although its flag is set.
    EXPECT_EQ(capture->matching("operation_cancel_requested"),
              (std::vector<std::string>{"operation_cancel_requested operation_id=1 operation_kind=cleanup",
                                        "operation_cancel_requested operation_id=2 operation_kind=analysis",
                                        "operation_cancel_requested operation_id=3 operation_kind=permanent_delete"}));

    // The wait ends once the running operations have ended (their guards are gone).
    auto idle = std::async(std::launch::async, [this] {
        return coordinator.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    });
    { auto ended = std::move(*running); }
    { auto ended = std::move(*other_kind); }
    EXPECT_TRUE(idle.get());
    // Once idle, the answer is true even with a deadline that has already come.
    EXPECT_TRUE(coordinator.wait_until_idle(std::chrono::steady_clock::now()));
}

TEST_F(CoordinatorTest, WithoutStoragePathsBeginFailsAndLeavesNothingRunning) {
    StoragePathsCell unconfigured;
    OperationCoordinator bare(unconfigured);
    // One kind without claims and one with a claim, so the failure does not depend on whether
    // resources were to be taken.
    for (auto kind : {OperationKind::CleanupScan, OperationKind::Cleanup}) {
        auto result = bare.begin(kind);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, CoreErrorCode::OperationFailed);
        EXPECT_EQ(result.error().diagnostic, "application storage paths are not configured");
        // A begin that fails must take its entry out again, or the next begin of the kind would be
        // refused as busy.
        EXPECT_TRUE(bare.snapshot().running.empty());
    }
    EXPECT_TRUE(capture->matching("operation_started").empty());
}

// A sink that fails while the coordinator writes a record under its lock.
class ThrowingSink : public qlog::Sink {
public:
    void write(const qlog::Record& record) override {
        // Throws for the cancel record alone, so other records still pass and the failure happens
        // at one known place.
        if (record.message.starts_with("operation_cancel_requested")) throw std::runtime_error("sink failed");
    }
};

TEST_F(CoordinatorTest, AFailureUnderTheLockMakesTheCoordinatorUnavailable) {
    auto guard = coordinator.begin(OperationKind::Analysis);
    ASSERT_TRUE(guard.has_value());
    {
        // Registered for this block only. Once it is gone the later records can be written again,
        // and the failure that remains is the coordinator's own.
        qlog::SinkRegistration failing(std::make_shared<ThrowingSink>());
        // The exception must not come out of this call; it leaves the coordinator marked as
        // unavailable.
        coordinator.cancel_kind(OperationKind::Analysis);
    }
    EXPECT_TRUE(coordinator.snapshot().unavailable);

    // This kind claims no resource and nothing of its kind runs, so the unavailable state is the
    // only reason for the refusal.
    auto refused = coordinator.begin(OperationKind::CleanupScan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(refused.error().diagnostic, "the operation coordinator is temporarily unavailable");

    capture.sink().clear();
    // Neither this cancel nor the end of the guard below throws or changes anything in the
    // unavailable coordinator; each only leaves a record with the reason.
    coordinator.cancel_kind(OperationKind::Analysis);
    { auto done = std::move(*guard); }
    EXPECT_EQ(capture->matching("operation_cancel_failed"),
              std::vector<std::string>{"operation_cancel_failed operation_kind=analysis reason=coordinator_poisoned"});
    EXPECT_EQ(capture->matching("operation_release_failed"),
              std::vector<std::string>{"operation_release_failed operation_id=1 reason=coordinator_poisoned"});
}

// Uses the process-wide coordinator, the one these functions act on. Tickets are enough to observe
// a cancel, so no operation has to begin.
TEST(CancelEntryPoints, EachCancelsItsOwnKind) {
    struct Case {
        void (*cancel)();
        OperationKind kind;
    };
    const Case cases[] = {
        {cancel_cleanup_scan, OperationKind::CleanupScan},
        {cancel_analysis, OperationKind::Analysis},
        {cancel_large_files, OperationKind::LargeFiles},
        {cancel_duplicate_files, OperationKind::DuplicateFiles},
        {cancel_application_scan, OperationKind::ApplicationScan},
        {cancel_applications, OperationKind::Applications},
        {cancel_application_leftover_cleanup, OperationKind::ApplicationLeftoverCleanup},
        {cancel_cleanup, OperationKind::Cleanup},
        {cancel_startup_scan, OperationKind::StartupScan},
        {cancel_startup_change, OperationKind::StartupChange},
        {cancel_system_settings_scan, OperationKind::SystemSettingsScan},
        {cancel_system_maintenance_scan, OperationKind::SystemMaintenanceScan},
    };
    auto& coordinator = OperationCoordinator::instance();
    for (const auto& c : cases) {
        std::vector<DispatchTicket> tickets;
        // Registers a ticket for each kind; the cast relies on the kinds being numbered from 0
        // without gaps.
        for (std::size_t k = 0; k < wire_count<OperationKind>(); ++k)
            tickets.push_back(coordinator.register_dispatch(static_cast<OperationKind>(k)));
        c.cancel();
        // Checks both sides at once: the ticket of the expected kind is cancelled, and those of
        // all other kinds are not.
        for (const auto& ticket : tickets)
            EXPECT_EQ(ticket.cancel_requested(), ticket.kind() == c.kind) << operation_kind_name(ticket.kind());
    }
    // The tickets of each round ended with it, so the shared coordinator is left empty for other
    // tests.
    EXPECT_EQ(coordinator.snapshot().pending_dispatches, 0u);
}

TEST(OperationKinds, NamesAndClaimsFollowTheKindTable) {
    EXPECT_EQ(operation_kind_name(OperationKind::CleanupScan), "cleanup_scan");
    EXPECT_EQ(operation_kind_name(OperationKind::SystemMaintenanceExecution), "system_maintenance_execution");
    EXPECT_EQ(operation_kind_from_name("application_leftover_cleanup"), OperationKind::ApplicationLeftoverCleanup);
    // Names are matched exactly: "cleanup" with a capital letter is unknown and gives no kind.
    EXPECT_FALSE(operation_kind_from_name("Cleanup").has_value());
    EXPECT_EQ(operation_resource_name(OperationResource::SystemSettingsConfiguration), "system_settings_configuration");

    using R = OperationResource;
    auto claims = operation_claims(OperationKind::Applications);
    // Copied into a vector to compare the whole list, so a missing, additional or reordered claim
    // fails.
    EXPECT_EQ(std::vector<ResourceClaim>(claims.begin(), claims.end()),
              (std::vector<ResourceClaim>{{ClaimMode::Exclusive, R::ApplicationInventory},
                                          {ClaimMode::Exclusive, R::ApplicationLifecycle},
                                          {ClaimMode::Exclusive, R::FilesystemMutation}}));
    auto maintenance = operation_claims(OperationKind::SystemMaintenanceExecution);
    EXPECT_EQ(std::vector<ResourceClaim>(maintenance.begin(), maintenance.end()),
              (std::vector<ResourceClaim>{{ClaimMode::Exclusive, R::FilesystemMutation},
                                          {ClaimMode::Exclusive, R::SystemMaintenanceSession}}));
    // Without claims these can never conflict with another kind; only a second operation of the
    // same kind is refused.
    for (auto kind : {OperationKind::CleanupScan, OperationKind::Analysis, OperationKind::LargeFiles,
                      OperationKind::DuplicateFiles})
        EXPECT_TRUE(operation_claims(kind).empty());

    ResourceClaim shared_inventory{ClaimMode::Shared, R::ApplicationInventory};
    ResourceClaim exclusive_inventory{ClaimMode::Exclusive, R::ApplicationInventory};
    // Two claims conflict when they name the same resource and at least one is exclusive. The rule
    // works in both directions, so it does not matter which operation came first.
    EXPECT_FALSE(shared_inventory.conflicts_with(shared_inventory));
    EXPECT_TRUE(shared_inventory.conflicts_with(exclusive_inventory));
    EXPECT_TRUE(exclusive_inventory.conflicts_with(shared_inventory));
    // Exclusive claims on different resources do not get in each other's way.
    EXPECT_FALSE(exclusive_inventory.conflicts_with({ClaimMode::Exclusive, R::FilesystemMutation}));
}

}  // namespace

}  // namespace coordinator_test
