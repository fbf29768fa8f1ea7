/*
 * Checks the lock files by which one process keeps its operations from clashing with those of
 * another. Each operation kind maps to an ordered list of requests, its own exclusive lock first
 * and then shared or exclusive resource locks, and beginning an operation takes them as files in
 * the runtime directory. The tests drive this through the coordinator and through the lower-level
 * acquire calls, with a helper process as the rival where two processes matter. They hold apart
 * three outcomes: success, busy because a lock is held, and failure because a lock file cannot be
 * opened or made.
 */
#include "core/shared/operation/lock_files.hpp"
#include "core/shared/operation/lock_preparation.hpp"

#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/planted_entries.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

namespace lock_files_test {

namespace qlog = quillfern::core::log;
using namespace quillfern::core::shared;
using namespace quillfern::core::shared::operation;
using storage_paths::ApplicationStoragePaths;
using storage_paths::StoragePathsCell;

namespace {

// Gives each test a fresh root with a coordinator on it. The members initialise in declaration
// order and each builds on the one above, from dir to paths to storage to coordinator, so they
// must not be reordered.
class LockFilesTest : public ::testing::Test {
protected:
    quillfern::test::TempDir dir;
    ApplicationStoragePaths paths = *ApplicationStoragePaths::from_roots(dir.path(), dir.path());
    StoragePathsCell storage{paths};
    OperationCoordinator coordinator{storage};
    // Collects log events for the whole test, so a test can check that contention was logged, or
    // that a plain failure was not logged as contention.
    qlog::ScopedCapture capture;

    // A second copy of the program holding an operation of `kind` until it is told to stop.
    std::unique_ptr<quillfern::test::ChildProcess> start_holder(OperationKind kind) {
        auto holder = std::make_unique<quillfern::test::ChildProcess>(
            std::string(QUILLFERN_TEST_TOOLS_DIR) + "/qf_lock_holder",
            std::vector<std::string>{dir.path().string(), std::string(operation_kind_name(kind))});
        // Blocks until the child reports its lock, so the test cannot race ahead of it. The check
        // is an EXPECT because a fatal gtest assertion cannot be used in a function that returns a
        // value.
        auto line = holder->read_line();
        EXPECT_TRUE(line && line->starts_with("locked ")) << line.value_or("<no output>");
        return holder;
    }
};

TEST(LockRequests, KindLockFirstThenOneLockPerClaim) {
    // The flag is true for an exclusive lock and false for a shared one. This kind claims no
    // resource, so its kind lock is the whole list.
    EXPECT_EQ(process_lock_requests(OperationKind::CleanupScan),
              (std::vector<ProcessLockRequest>{{"operation-kind-cleanup_scan.lock", true}}));
    EXPECT_EQ(process_lock_requests(OperationKind::Applications),
              (std::vector<ProcessLockRequest>{{"operation-kind-applications.lock", true},
                                               {"operation-resource-application_inventory.lock", true},
                                               {"operation-resource-application_lifecycle.lock", true},
                                               {"operation-resource-filesystem_mutation.lock", true}}));
    // Preparation takes its two resources shared, so it can run beside other shared holders, yet
    // it conflicts with Applications, which asks for the same two files exclusively.
    EXPECT_EQ(process_lock_requests(OperationKind::ApplicationPreparation),
              (std::vector<ProcessLockRequest>{{"operation-kind-application_preparation.lock", true},
                                               {"operation-resource-application_inventory.lock", false},
                                               {"operation-resource-application_lifecycle.lock", false}}));
}

TEST_F(LockFilesTest, FirstBeginCreatesTheRuntimeDirectoryAndTheLockFilesStay) {
    // Without this precondition the later directory check would prove nothing about begin.
    ASSERT_FALSE(std::filesystem::exists(paths.runtime()));
    {
        // The guard lives only in this inner scope, so the checks after it show that the files
        // outlast the operation that made them.
        auto guard = coordinator.begin(OperationKind::Cleanup);
        ASSERT_TRUE(guard.has_value()) << guard.error().diagnostic;
        EXPECT_TRUE(std::filesystem::is_directory(paths.runtime()));
    }
    EXPECT_TRUE(std::filesystem::exists(paths.runtime() / "operation-kind-cleanup.lock"));
    EXPECT_TRUE(std::filesystem::exists(paths.runtime() / "operation-resource-filesystem_mutation.lock"));
    // The lock is held on the file itself and nothing is written into it.
    EXPECT_EQ(std::filesystem::file_size(paths.runtime() / "operation-kind-cleanup.lock"), 0u);
}

TEST_F(LockFilesTest, UnusableRuntimeDirectoryOrLockFileIsAFailureNotBusy) {
    // A regular file takes the place of the runtime directory, so the directory cannot be created.
    std::ofstream(dir.path() / "runtime") << "not a directory";
    auto no_directory = coordinator.begin(OperationKind::CleanupScan);
    ASSERT_FALSE(no_directory.has_value());
    EXPECT_EQ(no_directory.error().code, CoreErrorCode::OperationFailed);
    EXPECT_TRUE(no_directory.error().diagnostic.starts_with("failed to create the operation lock directory: "))
        << no_directory.error().diagnostic;
    // Only the start and the closing parenthesis are pinned here, which leaves the system's own
    // wording open.
    EXPECT_TRUE(no_directory.error().diagnostic.ends_with(")"));

    // A folder at the lock's name that cannot be kept aside: every name for it is taken.
    std::filesystem::remove(dir.path() / "runtime");
    std::filesystem::create_directories(paths.runtime() / "operation-kind-cleanup_scan.lock");
    std::ofstream(paths.runtime() / "operation-kind-cleanup_scan.invalid.lock");
    // The first aside name has no number and the numbered ones start at 2, so these files and the
    // one above take all 100 names, from invalid.lock to invalid.100.lock.
    for (int number = 2; number <= 100; ++number)
        std::ofstream(paths.runtime() / ("operation-kind-cleanup_scan.invalid." + std::to_string(number) + ".lock"));
    auto no_file = coordinator.begin(OperationKind::CleanupScan);
    ASSERT_FALSE(no_file.has_value());
    EXPECT_EQ(no_file.error().code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(no_file.error().diagnostic, "failed to open the operation lock: Access is denied. (os error 5)");
    // A lock that cannot be opened must not look like one held by somebody else, neither in the
    // log nor in the error code.
    EXPECT_TRUE(capture->matching("operation_process_lock_contended").empty());
    EXPECT_TRUE(coordinator.snapshot().running.empty());
}

// Something at a lock file's name that is not the application's own file: it is kept aside as it
// stands, without following it, and the operation begins on a lock file made anew; no file it leads
// to or shares its contents with is created, locked or has its mode changed.
TEST_F(LockFilesTest, ALockNameThatIsNotTheApplicationsOwnFileIsKeptAsideNeitherFollowedNorChanged) {
    const auto user = dir.path() / "user";
    const auto notes = user / "notes.txt";
    const auto lock = paths.runtime() / "operation-kind-cleanup.lock";
    const auto aside = paths.runtime() / "operation-kind-cleanup.invalid.lock";
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(paths.runtime());
    const auto cases = quillfern::test::planted_entries(notes, user / "made.txt", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symlink itself and not its target, and it also copes with a folder
        // left by the previous case.
        std::filesystem::remove_all(lock);
        std::filesystem::remove_all(aside);
        // Content and mode are set again for every case, so damage done in one round is not
        // carried into the next.
        std::ofstream(notes) << "mine";
        std::filesystem::permissions(notes, std::filesystem::perms(0644));
        c.place(lock);
        // Cleared per case so that the count of exactly one kept-aside event below belongs to this
        // case alone.
        capture.sink().clear();
        {
            auto begun = coordinator.begin(OperationKind::Cleanup);
            ASSERT_TRUE(begun.has_value()) << begun.error().diagnostic;
        }
        // symlink_status does not follow links, so a symlink to a regular file would fail here.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
        c.expect_as_placed(aside);
        EXPECT_EQ(capture->matching("lock_file_kept_aside file_name=operation-kind-cleanup.lock "
                                    "kept_aside_name=operation-kind-cleanup.invalid.lock").size(), 1u);
        // Preparation runs before the checks on the notes file, so those checks cover both ways of
        // making lock files.
        EXPECT_TRUE(prepare_process_lock_files(paths).has_value());
        std::ifstream in(notes);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
        EXPECT_EQ(std::filesystem::status(notes).permissions(), std::filesystem::perms(0644));
        // Looking without following links means that even a dangling link at this name would be
        // noticed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(user / "made.txt")));
    }
    // A later entry at the name goes beside the earlier one, which stays as it is.
    std::filesystem::remove(lock);
    std::filesystem::create_symlink(notes, lock);
    ASSERT_TRUE(coordinator.begin(OperationKind::Cleanup).has_value());
    // This relies on the last planted case being a FIFO, which still sits at the first aside name
    // because nothing clears it after the loop.
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(aside)));
    // The first aside name is taken, so the link moves to number 2. Reading its target shows that
    // the link itself was moved, not the file it points to.
    EXPECT_EQ(std::filesystem::read_symlink(paths.runtime() / "operation-kind-cleanup.invalid.2.lock"), notes);
}

TEST_F(LockFilesTest, LocksOfSeparateOpensConflictLikeWindowsHandles) {
    auto exclusive = acquire_process_lock(paths, "operation-kind-analysis.lock", OperationKind::Analysis, true);
    ASSERT_TRUE(exclusive.has_value());
    // Both attempts come from one process, so the lock has to belong to the open file. Locks owned
    // by the process, such as classic POSIX record locks, would let this second attempt succeed.
    auto second = acquire_process_lock(paths, "operation-kind-analysis.lock", OperationKind::Analysis, true);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, CoreErrorCode::OperationBusy);
    EXPECT_EQ(second.error().diagnostic,
              "another Quillfern operation is already running; requested=analysis lock=operation-kind-analysis.lock");
    EXPECT_EQ(capture->matching("operation_process_lock_contended"),
              std::vector<std::string>{
                  "operation_process_lock_contended operation_kind=analysis lock=operation-kind-analysis.lock"});

    const std::string shared_file = "operation-resource-application_inventory.lock";
    auto reader_a = acquire_process_lock(paths, shared_file, OperationKind::ApplicationScan, false);
    auto reader_b = acquire_process_lock(paths, shared_file, OperationKind::ApplicationLeftoverScan, false);
    ASSERT_TRUE(reader_a && reader_b);
    // Two shared holders coexist, but an exclusive request must wait for both to be gone.
    EXPECT_FALSE(acquire_process_lock(paths, shared_file, OperationKind::Applications, true).has_value());
    release_process_lock(*reader_a);
    reader_a->close();
    reader_b->close();  // closing alone gives the lock up as well
    // Succeeds only if both readers gave up their lock, one by explicit release and the other by
    // close alone.
    EXPECT_TRUE(acquire_process_lock(paths, shared_file, OperationKind::Applications, true).has_value());
}

TEST_F(LockFilesTest, AFailedAcquisitionReleasesWhatItTook) {
    auto blocker = acquire_process_lock(paths, "operation-resource-filesystem_mutation.lock",
                                        OperationKind::PermanentDelete, true);
    ASSERT_TRUE(blocker.has_value());
    // The kind lock comes first and is free. The resource lock after it is held by the blocker, so
    // the acquisition fails halfway with one lock already taken.
    auto locks = acquire_process_locks(paths, process_lock_requests(OperationKind::Cleanup), OperationKind::Cleanup);
    ASSERT_FALSE(locks.has_value());
    EXPECT_EQ(locks.error().diagnostic,
              "another Quillfern operation is already running; requested=cleanup "
              "lock=operation-resource-filesystem_mutation.lock");
    EXPECT_TRUE(acquire_process_lock(paths, "operation-kind-cleanup.lock", OperationKind::Cleanup, true).has_value());
}

TEST_F(LockFilesTest, AnotherProcessHoldingTheResourceMakesBeginBusyAtOnce) {
    // Cleanup and PermanentDelete have different kind locks but both need the filesystem_mutation
    // resource, so that is the lock named in the refusal.
    auto holder = start_holder(OperationKind::Cleanup);

    auto refused = coordinator.begin(OperationKind::PermanentDelete);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, CoreErrorCode::OperationBusy);
    EXPECT_FALSE(refused.error().reason.has_value());
    EXPECT_EQ(refused.error().diagnostic,
              "another Quillfern operation is already running; requested=permanent_delete "
              "lock=operation-resource-filesystem_mutation.lock");
    EXPECT_EQ(capture->matching("operation_process_lock_contended"),
              std::vector<std::string>{"operation_process_lock_contended operation_kind=permanent_delete "
                                       "lock=operation-resource-filesystem_mutation.lock"});
    EXPECT_TRUE(coordinator.snapshot().running.empty());
    // Its own kind lock was free and has been given back.
    EXPECT_TRUE(acquire_process_lock(paths, "operation-kind-permanent_delete.lock", OperationKind::PermanentDelete,
                                     true)
                    .has_value());

    holder->close_stdin();
    // Waiting for the exit ensures the child's locks are gone before the next begin, which would
    // otherwise race with it.
    EXPECT_EQ(holder->wait(), 0);
    auto guard = coordinator.begin(OperationKind::PermanentDelete);
    EXPECT_TRUE(guard.has_value());
}

TEST_F(LockFilesTest, SharedResourceLocksCoexistAcrossProcessesButKindLocksDoNot) {
    auto holder = start_holder(OperationKind::ApplicationScan);

    auto leftover_scan = coordinator.begin(OperationKind::ApplicationLeftoverScan);
    ASSERT_TRUE(leftover_scan.has_value()) << leftover_scan.error().diagnostic;

    // The shared resource would allow this scan, but kind locks are exclusive, so a second
    // operation of the same kind is refused.
    auto catalogue = coordinator.begin(OperationKind::ApplicationScan);
    ASSERT_FALSE(catalogue.has_value());
    EXPECT_EQ(catalogue.error().diagnostic,
              "another Quillfern operation is already running; requested=application_scan "
              "lock=operation-kind-application_scan.lock");

    // And the other way round: the holder cannot take a kind this process runs.
    quillfern::test::ChildProcess second(std::string(QUILLFERN_TEST_TOOLS_DIR) + "/qf_lock_holder",
                                         {dir.path().string(), "application_leftover_scan"});
    EXPECT_EQ(second.read_line(),
              "refused another Quillfern operation is already running; requested=application_leftover_scan "
              "lock=operation-kind-application_leftover_scan.lock");
    EXPECT_EQ(second.wait(), 1);
}

// A profile on a file system with no free file entries: an operation takes the lock files made in
// advance; one that would need a new file or folder is refused as a full disk, never busy.
TEST(LockFilesOnAFullDisk, PreparedLocksNeedNoRoomAndMissingOnesSayTheDiskIsFull) {
    quillfern::test::TempDir dir;
    // The low inode limit makes file entries run out long before space does. Mounting needs
    // privileges that many environments lack, hence the skip.
    if (::mount("quillfern-test", dir.path().c_str(), "tmpfs", 0, "size=1m,nr_inodes=64") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here";
    // Declared after dir, so it is destroyed first and the mount is detached before dir's own
    // destructor runs, also when an assertion leaves the test early.
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.path()};
    // Creates empty files until one cannot be opened. They use up file entries and no data space.
    const auto fill = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        for (int i = 0;; ++i) {
            std::ofstream file(folder / std::to_string(i));
            if (!file) return;
        }
    };
    struct Case {
        const char* name;
        bool runtime_made;  // the runtime folder exists
        bool prepared;      // the lock files were made in advance
        // Whether every kind tried below is expected to begin; if not, each must fail with the
        // DiskFull reason.
        bool starts;
    };
    const Case cases[] = {
        {"lock files made in advance", true, true, true},
        {"runtime folder without its lock files", true, false, false},
        {"no runtime folder", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = dir.path() / c.name;
        std::filesystem::create_directories(root);
        auto paths = *ApplicationStoragePaths::from_roots(root, root);
        if (c.runtime_made) std::filesystem::create_directories(paths.runtime());
        if (c.prepared) {
            ASSERT_TRUE(prepare_process_lock_files(paths).has_value());
        }
        // Must come after the preparation above, which still needs free entries, and before the
        // operations begin.
        fill(dir.path() / "filler" / c.name);
        StoragePathsCell storage{paths};
        OperationCoordinator coordinator{storage};
        // Each guard ends with its round, so Cleanup has given back filesystem_mutation before
        // PermanentDelete asks for it.
        for (const auto kind : {OperationKind::Cleanup, OperationKind::PermanentDelete, OperationKind::DuplicateFiles}) {
            auto guard = coordinator.begin(kind);
            ASSERT_EQ(guard.has_value(), c.starts) << (guard ? "" : guard.error().diagnostic);
            if (guard) continue;
            EXPECT_EQ(guard.error().code, CoreErrorCode::OperationFailed);
            EXPECT_EQ(guard.error().reason, CoreErrorReason::DiskFull) << guard.error().diagnostic;
            EXPECT_TRUE(guard.error().diagnostic.ends_with("There is not enough space on the disk. (os error 112)"))
                << guard.error().diagnostic;
        }
        // Frees the entries again; without this the next case could not even create its root
        // folder.
        std::filesystem::remove_all(dir.path() / "filler");
    }
}

TEST(LockFilesPrepared, EveryLockAnOperationTakesIsMadeInAdvance) {
    const auto names = all_process_lock_file_names();
    // Walks the kinds by number, which relies on the enum values running from 0 without gaps, one
    // per wire name.
    for (std::size_t kind = 0; kind < WireNames<OperationKind>::names.size(); ++kind) {
        for (const auto& request : process_lock_requests(static_cast<OperationKind>(kind)))
            EXPECT_TRUE(std::ranges::binary_search(names, request.file_name)) << request.file_name;
    }
}

}  // namespace

}  // namespace lock_files_test
