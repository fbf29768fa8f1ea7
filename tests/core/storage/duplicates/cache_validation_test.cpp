// Validation of the hash cache against a scripted change-token source: clean, changed, history
// unavailable, read failures, the background thread (its name, abandon, cancel, a panic) and
// re-validation.
#include "core/storage/duplicates/cache_validation.hpp"

#include "core/shared/log.hpp"
#include "tests/support/scripted_scan_port.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace cache_validation_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates::cache_validation;
using core::filesystem::WindowsPath;
using core::storage::FilesystemChangeStatus;
using core::storage::FilesystemChangeToken;
using tests::change_token;
using tests::ScriptedScanPort;
using tests::validation;

namespace {

// The order counts: validation asks for the roots in this order, and several tests give the first
// and the second different answers.
const std::vector<WindowsPath> roots{WindowsPath(R"(\\?\C:\Data)"), WindowsPath(R"(\\?\D:\Media)")};

// The services hold the scripted port and the token of this stop source, so both are declared
// before them. A stop cannot be taken back, which is why tests request it last or continue with a
// source of their own.
struct Validation : ::testing::Test {
    ScriptedScanPort scans;
    std::stop_source stop;
    ValidationServices services{scans, LogContext{5}, stop.get_token()};
    core::log::ScopedCapture capture;

    // Gives each root a token made from the length of its text, 11 and 12 as written above, so the
    // two differ. ASSERT cannot be used in a function that returns a value; a failed capture is
    // reported and an empty list returned.
    TokenList captured() {
        scans.capture = [](const WindowsPath& root) { return std::optional<FilesystemChangeToken>(change_token(root.text().size())); };
        auto list = capture_tokens(services, roots);
        EXPECT_TRUE(list);
        return list.value_or(TokenList{});
    }
    // Each root's status, by root text.
    void statuses(FilesystemChangeStatus first, FilesystemChangeStatus second) {
        // The two statuses are captured by copy, because the lambda is called long after this
        // function has returned.
        scans.read = [=](const WindowsPath& root, const FilesystemChangeToken&) {
            return validation(root == roots[0] ? first : second);
        };
    }
};

}  // namespace

// Tokens are useful only as a full set: one root without a token makes the whole capture return
// nothing, even though the other root has one.
TEST_F(Validation, CapturesATokenForEveryRootOrNone) {
    const TokenList list = captured();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].root, roots[1]);

    scans.capture = [](const WindowsPath& root) {
        return root == roots[1] ? std::optional<FilesystemChangeToken>() : std::optional<FilesystemChangeToken>(change_token(1));
    };
    EXPECT_FALSE(capture_tokens(services, roots));
    EXPECT_EQ(capture->matching("duplicate_hash_cache_token_unavailable"),
              (std::vector<std::string>{"duplicate_hash_cache_token_unavailable operation_id=5 reason=unsupported"}));

    // A read that fails gives the caller the same empty result as an unsupported root. Only the
    // log tells them apart, and it carries a digest of the message instead of its text.
    scans.capture = [](const WindowsPath&) -> core::shared::PlatformResult<std::optional<FilesystemChangeToken>> {
        return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::OperationFailed, "journal"));
    };
    EXPECT_FALSE(capture_tokens(services, roots));
    EXPECT_EQ(capture->matching("duplicate_hash_cache_error"),
              (std::vector<std::string>{"duplicate_hash_cache_error operation_id=5 stage=capture_token error_digest=" +
                                        core::log::error_digest("journal")}));
}

// The result has two layers. The outer one fails only for a cancel; the inner one is empty when
// the cache cannot be relied on, be it for a changed root or a failed read.
TEST_F(Validation, ValidatesRootsInOrderAndStopsAtTheFirstThatIsNotClean) {
    const TokenList list = captured();
    struct Case {
        FilesystemChangeStatus first, second;
        bool valid;
        std::size_t reads;
        std::string record;
    };
    using S = FilesystemChangeStatus;
    // Clean then Changed needs 2 reads, as the second root decides. HistoryUnavailable or Pending
    // on the first root settles it after 1, and the Clean second root is never asked. The record
    // names the deciding status but still gives both roots.
    for (const Case& c : {Case{S::Clean, S::Clean, true, 2, "status=clean root_count=2"},
                          Case{S::Clean, S::Changed, false, 2, "status=changed root_count=2"},
                          Case{S::HistoryUnavailable, S::Clean, false, 1, "status=history_unavailable root_count=2"},
                          Case{S::Pending, S::Clean, false, 1, "status=pending root_count=2"}}) {
        SCOPED_TRACE(c.record);
        // A new port for each case makes its read counter start at zero.
        ScriptedScanPort fresh;
        ValidationServices own{fresh, LogContext{5}, stop.get_token()};
        fresh.read = [&](const WindowsPath& root, const FilesystemChangeToken&) { return validation(root == roots[0] ? c.first : c.second); };
        // The comparison below is with the full list of matching records, so those of the case
        // before have to go.
        capture.sink().clear();
        auto outcome = validate_now(own, list, CacheValidationPhase::FreshEnd);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->has_value(), c.valid);
        EXPECT_EQ(fresh.reads(), static_cast<int>(c.reads));
        EXPECT_EQ(capture->matching("duplicate_hash_cache_validation"),
                  (std::vector<std::string>{"duplicate_hash_cache_validation operation_id=5 phase=fresh_end " + c.record}));
        if (c.valid) {
            EXPECT_EQ((*outcome)->handles.size(), 2u);
        }
    }

    // A read error is not passed on to the caller. It ends in "no valid cache" plus a record whose
    // stage is the phase that was given, here existing_end.
    scans.read = [](const WindowsPath&, const FilesystemChangeToken&) -> core::shared::PlatformResult<core::storage::FilesystemChangeValidation> {
        return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::Io, "unreadable"));
    };
    capture.sink().clear();
    auto failed = validate_now(services, list, CacheValidationPhase::ExistingEnd);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);
    EXPECT_EQ(capture->matching("duplicate_hash_cache_error"),
              (std::vector<std::string>{"duplicate_hash_cache_error operation_id=5 stage=existing_end error_digest=" +
                                        core::log::error_digest("unreadable")}));

    // Comes last because the services cannot be used again after it. The cancel is reported as an
    // error, unlike the unreadable journal above.
    stop.request_stop();
    EXPECT_EQ(validate_now(services, list, CacheValidationPhase::FreshEnd), std::unexpected(std::string("operation cancelled")));
}

// Covers both kinds of earlier answer: an ordinary one, which has to be confirmed by reading
// again, and a final one, which stands as it is.
TEST_F(Validation, RevalidationReadsTheJournalAgainUnlessTheAnswerIsFinal) {
    const TokenList list = captured();
    statuses(FilesystemChangeStatus::Clean, FilesystemChangeStatus::Clean);
    auto validated = validate_now(services, list, CacheValidationPhase::ExistingStart);
    ASSERT_TRUE(validated && *validated);
    // The first validation has already read both roots, so later reads are measured from here.
    const int reads = scans.reads();
    statuses(FilesystemChangeStatus::Clean, FilesystemChangeStatus::Changed);
    EXPECT_EQ(revalidate(services, **validated, CacheValidationPhase::ExistingEnd), false);
    // Both roots are read again, since the first is still clean and the change shows only at the
    // second.
    EXPECT_EQ(scans.reads(), reads + 2);

    // A copy, so that the original with its ordinary answers remains for the cancel check at the
    // end.
    ValidatedCacheTokens final_answers = **validated;
    for (auto& handle : final_answers.handles) handle = validation(FilesystemChangeStatus::Clean, true);
    // The port would still report the second root as changed. Getting true therefore shows that
    // the stored answers were used.
    EXPECT_EQ(revalidate(services, final_answers, CacheValidationPhase::ExistingEnd), true);
    EXPECT_EQ(scans.reads(), reads + 2);  // final answers are not read again
    stop.request_stop();
    EXPECT_EQ(revalidate(services, **validated, CacheValidationPhase::ExistingEnd), std::unexpected(std::string("operation cancelled")));
}

TEST_F(Validation, RunsInTheBackgroundOnItsOwnNamedThread) {
    const TokenList list = captured();
    // Written by the worker on each read and looked at by the test only after the join.
    std::string thread_name;
    scans.read = [&](const WindowsPath&, const FilesystemChangeToken&) {
        char name[32] = {};
        // Asks for the name from within the read, so it is the name of the thread that does the
        // validating, not of the test's thread.
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
        return validation(FilesystemChangeStatus::Clean);
    };
    auto handle = spawn_validation(services, list);
    ASSERT_TRUE(handle);
    auto outcome = join_validation(*handle);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ((*outcome)->tokens.size(), 2u);
    EXPECT_EQ(thread_name, kernel_thread_name);
    // The test gives no phase: spawn_validation runs as existing_start by itself.
    EXPECT_EQ(capture->matching("duplicate_hash_cache_validation"),
              (std::vector<std::string>{"duplicate_hash_cache_validation operation_id=5 phase=existing_start status=clean root_count=2"}));
}

// Three ways a background validation can end early. None may leave a running thread behind or let
// an exception reach the test's thread. The three share one port, so each must be over before the
// next changes it.
TEST_F(Validation, AbandonCancelAndPanicAreContained) {
    const TokenList list = captured();
    std::atomic<bool> inside{false};
    // Raises the flag first and then stays in the read for 20 ms, which gives the test time to
    // abandon or cancel while the first root is still being read.
    scans.read = [&](const WindowsPath&, const FilesystemChangeToken&) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return validation(FilesystemChangeStatus::Clean);
    };
    {  // abandoned by an early exit: waited for, the second root never read
        auto handle = spawn_validation(services, list);
        ASSERT_TRUE(handle);
        while (!inside) std::this_thread::yield();
        drop_validation(std::move(*handle));
        // The read already begun is finished, but the abandon is noticed before the second root,
        // so the count stays at 1.
        EXPECT_EQ(scans.reads(), 1);
    }
    // Without the reset the next wait would end at once, on the flag left by the first worker.
    inside = false;
    {  // the operation is cancelled while the journal is read
        auto handle = spawn_validation(services, list);
        ASSERT_TRUE(handle);
        while (!inside) std::this_thread::yield();
        stop.request_stop();
        EXPECT_EQ(join_validation(*handle), std::unexpected(std::string("operation cancelled")));
    }
    // The fixture's source has been stopped for good. With its token the worker would report a
    // cancel instead of the exception.
    std::stop_source fresh;
    ValidationServices own{scans, LogContext{5}, fresh.get_token()};
    scans.read = [](const WindowsPath&, const FilesystemChangeToken&) -> core::shared::PlatformResult<core::storage::FilesystemChangeValidation> {
        throw std::runtime_error("worker failure");
    };
    capture.sink().clear();
    auto handle = spawn_validation(own, list);
    ASSERT_TRUE(handle);
    auto outcome = join_validation(*handle);
    // An exception in the worker counts as "no valid cache", not as an error of the operation: the
    // outer result is there and the inner one is empty.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    // The digest is that of a fixed message about the worker. The exception's own text, "worker
    // failure", does not show up in it.
    EXPECT_EQ(capture->matching("duplicate_hash_cache_error"),
              (std::vector<std::string>{"duplicate_hash_cache_error operation_id=5 stage=join_validation error_digest=" +
                                        core::log::error_digest("duplicate cache validation worker panicked")}));
}

}  // namespace cache_validation_test
