// The directory walk on sandbox drives: totals against the host's own figures, what is skipped
// and counted, fingerprints, large-file records, cancellation, and the same snapshot whatever the
// number of threads.
#include "core/storage/traversal/walk.hpp"

#include "core/filesystem/metadata.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace walk_test {

using namespace quillfern;
using core::filesystem::SystemProtectionLevel;
using core::filesystem::WindowsPath;
using core::shared::progress::OperationProgress;
using core::shared::progress::ScanProgressReporter;
using core::storage::index::DirectoryRecord;
using core::storage::index::ScanSnapshot;
using core::storage::traversal::walk_scan_root;
using core::storage::traversal::WalkOptions;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;

namespace {

// Sums for one folder tree, gathered without the walk so that its root record can be checked
// against an independent count.
struct HostTotals {
    std::uint64_t allocated = 0;
    std::uint64_t logical = 0;
    std::uint64_t files = 0;
};

// What the host says about the regular files below a folder, links not followed.
HostTotals host_totals(const std::filesystem::path& folder) {
    // Directory links are not descended by default in a recursive_directory_iterator, so the files
    // under docs are summed once even though link-to-docs points at the same folder.
    HostTotals totals;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator(); ++it) {
        // is_regular_file() looks through a link at its target, so link-to-a would pass as a
        // second a.txt; the is_symlink() test is what drops it.
        if (!it->is_regular_file() || it->is_symlink()) continue;
        struct stat st {};
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        // st_blocks is counted in units of 512 bytes whatever the block size of the file system,
        // so a file holding 8 such units adds 4096 bytes here even if it is only 5 bytes long.
        totals.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
        totals.logical += static_cast<std::uint64_t>(st.st_size);
        ++totals.files;
    }
    return totals;
}

// Creates a file whose blocks are really reserved. Merely extending the length could leave a
// sparse file with almost nothing allocated, and the large-file checks compare allocated bytes. A
// failed assertion returns from this helper only; the calling test goes on.
void allocate(const std::filesystem::path& path, off_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    ::close(fd);
}

// Outcome of one walk: the snapshot or its error text, with the progress reports in the order they
// were received.
struct Walked {
    std::expected<ScanSnapshot, std::string> snapshot;
    std::vector<OperationProgress> events;
};

// Runs one walk with fixed inputs the tests can look for: 1234 comes back as scanned_at_ms in the
// records and 9 as operation_id in the events. The mutex and the event list are declared before
// the reporter, so they outlive the callback that refers to them.
Walked walk(const std::string& root, unsigned threads = 0, core::storage::CancellationCheck cancelled = {},
            SystemProtectionLevel protection = SystemProtectionLevel::Essential) {
    std::mutex mutex;
    std::vector<OperationProgress> events;
    ScanProgressReporter reporter(
        [&](const OperationProgress& progress) {
            // The lock keeps push_back sound should reports arrive from more than one walking
            // thread.
            std::lock_guard lock(mutex);
            events.push_back(progress);
        },
        9, 0);
    auto snapshot = walk_scan_root(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), WindowsPath(root), protection, 1234, std::nullopt,
                                   reporter, cancelled, WalkOptions{threads});
    // Sent after the walk has returned, whether it succeeded or not, so the last event carries the
    // final counters and a test can read them from events.back().
    reporter.emit_now(core::shared::progress::OperationStage::Analyzing, root);
    return {std::move(snapshot), std::move(events)};
}

// Looks up a folder's record. A missing path fails the test but still yields a placeholder, so
// callers can read fields without a null check; its huge first value keeps it from passing for a
// real record. The reference otherwise points into the snapshot, which must stay alive while it is
// used.
const DirectoryRecord& record(const ScanSnapshot& snapshot, const char* path) {
    static const DirectoryRecord missing{~0ull, 0, 0, 0, 0, std::nullopt};
    const auto* found = snapshot.index.find_directory(path);
    EXPECT_NE(found, nullptr) << path;
    return found ? *found : missing;
}

struct WalkTest : ::testing::Test {
    SandboxMachine machine;

    // Builds five files in five folders, counting the root, plus two links: one to a folder
    // directly under the root and one to a file inside music. The docs branch holds no link, which
    // is what lets it keep a fingerprint.
    void SetUp() override {
        machine.write_file(R"(C:\tree\a.txt)", "hello");
        machine.write_file(R"(C:\tree\docs\b.txt)", std::string(10'000, 'b'));
        machine.write_file(R"(C:\tree\docs\deep\c.bin)", std::string(70'000, 'c'));
        // With no content, this file adds to the file count but not to the logical bytes.
        machine.write_file(R"(C:\tree\docs\deep\d.bin)", "");
        machine.write_file(R"(C:\tree\music\e.mp3)", std::string(5'000, 'e'));
        machine.make_directory(R"(C:\tree\empty)");
        machine.make_symlink(R"(C:\tree\link-to-docs)", "docs");
        machine.make_symlink(R"(C:\tree\music\link-to-a)", "../a.txt");
    }
};

}  // namespace

TEST_F(WalkTest, TotalsMatchTheHostAndLinksAreSkippedNotFollowed) {
    auto walked = walk(R"(C:\tree)");
    ASSERT_TRUE(walked.snapshot) << walked.snapshot.error();
    const auto& snapshot = *walked.snapshot;
    const HostTotals host = host_totals(machine.host_path(R"(C:\tree)"));
    EXPECT_EQ(snapshot.root.allocated_bytes, host.allocated);
    EXPECT_EQ(snapshot.root.logical_bytes, host.logical);
    EXPECT_EQ(snapshot.root.file_count, 5u);
    EXPECT_EQ(host.files, 5u);
    EXPECT_EQ(snapshot.root.skipped_count, 2u);  // the two links
    EXPECT_EQ(snapshot.root.scanned_at_ms, 1234u);
    // A skipped entry anywhere below leaves a folder without a fingerprint: the root and music
    // each have a link beneath them, while docs has none and keeps its own.
    EXPECT_FALSE(snapshot.root.content_fingerprint);
    EXPECT_EQ(snapshot.index.directories().size(), 5u);  // tree, docs, deep, music, empty (never the link)
    EXPECT_EQ(record(snapshot, R"(C:\tree)"), snapshot.root);
    // Records cover the whole subtree: b.txt directly in docs, plus c.bin and d.bin from deep,
    // make three.
    EXPECT_EQ(record(snapshot, R"(C:\tree\docs)").file_count, 3u);
    EXPECT_TRUE(record(snapshot, R"(C:\tree\docs)").content_fingerprint);
    EXPECT_EQ(record(snapshot, R"(C:\tree\music)").skipped_count, 1u);
    EXPECT_FALSE(record(snapshot, R"(C:\tree\music)").content_fingerprint);
    EXPECT_EQ(snapshot.index.find_directory(R"(C:\tree\link-to-docs)"), nullptr);
    // An empty folder's fingerprint is the digest of an empty child list.
    EXPECT_EQ(record(snapshot, R"(C:\tree\empty)"),
              (DirectoryRecord{0, 0, 0, 0, 1234, core::filesystem::metadata::directory_identity_digest({})}));

    // Progress ends at the walk's totals.
    ASSERT_FALSE(walked.events.empty());
    EXPECT_EQ(walked.events.back().items_scanned, 5u);
    EXPECT_EQ(walked.events.back().bytes_scanned, host.allocated);
    EXPECT_EQ(walked.events.back().operation_id, 9u);
}

TEST_F(WalkTest, TheSnapshotDoesNotDependOnTheNumberOfThreads) {
    // Forty sibling folders give several threads work to share. Their files run from 0 to 3,900
    // bytes in steps of 100, so totals credited to the wrong folder would show up.
    for (int i = 0; i < 40; ++i) machine.write_file(fmt::format(R"(C:\tree\wide\d{}\f.txt)", i), std::string(i * 100, 'x'));
    auto single = walk(R"(C:\tree)", 1);
    ASSERT_TRUE(single.snapshot);
    for (unsigned threads : {2u, 8u}) {
        auto parallel = walk(R"(C:\tree)", threads);
        ASSERT_TRUE(parallel.snapshot);
        EXPECT_EQ(parallel.snapshot->root, single.snapshot->root) << threads;
        EXPECT_EQ(parallel.snapshot->index.directories(), single.snapshot->index.directories()) << threads;
    }
}

TEST_F(WalkTest, AChangeDeepDownChangesEveryFingerprintAbove) {
    auto before = walk(R"(C:\tree)");
    // Only the modification time moves, on an empty file, so counts and sizes stay equal and the
    // fingerprints alone can reveal the change. The root is not compared because its links leave
    // it without one.
    std::filesystem::last_write_time(machine.host_path(R"(C:\tree\docs\deep\d.bin)"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(5));
    auto after = walk(R"(C:\tree)");
    ASSERT_TRUE(before.snapshot && after.snapshot);
    for (const char* path : {R"(C:\tree\docs\deep)", R"(C:\tree\docs)"}) {
        EXPECT_NE(record(*before.snapshot, path).content_fingerprint, record(*after.snapshot, path).content_fingerprint) << path;
    }
    EXPECT_EQ(record(*before.snapshot, R"(C:\tree\empty)").content_fingerprint,
              record(*after.snapshot, R"(C:\tree\empty)").content_fingerprint);
}

TEST_F(WalkTest, AnUnreadableFolderIsCountedAndRemovesFingerprintsOnItsPathOnly) {
    // Error 5 is the Windows code for access denied; here it strikes the listing of this one
    // folder.
    machine.faults().add(FaultRule::fail("list_directory", R"(C:\tree\docs\deep)", 5));
    auto walked = walk(R"(C:\tree)");
    ASSERT_TRUE(walked.snapshot);
    // The folder that cannot be listed still gets a record, with itself as the one skipped item
    // and no files.
    EXPECT_EQ(record(*walked.snapshot, R"(C:\tree\docs\deep)"), (DirectoryRecord{0, 0, 0, 1, 1234, std::nullopt}));
    EXPECT_EQ(record(*walked.snapshot, R"(C:\tree\docs)").skipped_count, 1u);
    EXPECT_FALSE(record(*walked.snapshot, R"(C:\tree\docs)").content_fingerprint);
    // Just b.txt is left, since c.bin and d.bin sit in the folder that could not be listed.
    EXPECT_EQ(record(*walked.snapshot, R"(C:\tree\docs)").file_count, 1u);
    EXPECT_TRUE(record(*walked.snapshot, R"(C:\tree\empty)").content_fingerprint);
    // The two links plus the unreadable folder.
    EXPECT_EQ(walked.snapshot->root.skipped_count, 3u);
}

TEST_F(WalkTest, AnUnreadableRootIsARecordNotAnError) {
    // The same error has a different effect by operation: a failed listing of the root still gives
    // a snapshot with one record, whereas a failure to open it for its metadata, as in the next
    // test, ends the walk with an error.
    machine.faults().add(FaultRule::fail("list_directory", R"(C:\tree)", 5));
    auto walked = walk(R"(C:\tree)");
    ASSERT_TRUE(walked.snapshot);
    EXPECT_EQ(walked.snapshot->root, (DirectoryRecord{0, 0, 0, 1, 1234, std::nullopt}));
    EXPECT_EQ(walked.snapshot->index.directories().size(), 1u);
}

TEST_F(WalkTest, RootMetadataThatCannotBeReadFailsTheWalk) {
    machine.faults().add(FaultRule::fail("create_file", R"(C:\tree)", 5));
    auto walked = walk(R"(C:\tree)");
    ASSERT_FALSE(walked.snapshot);
    EXPECT_EQ(walked.snapshot.error(), "failed to read scan-root metadata: Access is denied. (os error 5)");
}

TEST_F(WalkTest, CancellationEndsTheWalk) {
    for (unsigned threads : {1u, 4u}) {
        std::atomic<int> asked{0};
        // The first five checks let the walk go on and the sixth cancels it. The counter only
        // grows, so later checks also answer yes, and it is atomic because several threads may
        // ask.
        auto walked = walk(R"(C:\tree)", threads, [&] { return ++asked > 5; });
        ASSERT_FALSE(walked.snapshot);
        EXPECT_EQ(walked.snapshot.error(), "operation cancelled");
    }
}

TEST(Walk, ProtectedFoldersAreSkippedAndLargeFilesRecordedAtTheFloor) {
    // This walk covers a whole drive, so it uses its own machine rather than the fixture's tree.
    SandboxMachine machine;
    machine.write_file(R"(C:\System Volume Information\tracking.log)", std::string(9'000, 's'));
    machine.write_file(R"(C:\Windows\System32\kernel.dll)", "k");
    machine.write_file(R"(C:\Windows\notepad.exe)", "n");
    machine.make_directory(R"(C:\data)");
    allocate(machine.host_path(R"(C:\data\at-floor.bin)"), 52'428'800);
    // One 4096-byte step under the floor, 52,424,704 bytes. With blocks of that size, a smaller
    // gap could be rounded up to the same allocation as the file at the floor.
    allocate(machine.host_path(R"(C:\data\below.bin)"), 52'428'800 - 4096);
    machine.make_directory(R"(C:\Program Files)");
    allocate(machine.host_path(R"(C:\Program Files\setup.bin)"), 52'428'800);

    auto walked = walk(R"(C:\)");
    ASSERT_TRUE(walked.snapshot) << walked.snapshot.error();
    const auto& snapshot = *walked.snapshot;
    EXPECT_EQ(snapshot.index.find_directory(R"(C:\System Volume Information)"), nullptr);
    EXPECT_EQ(snapshot.index.find_directory(R"(C:\Windows\System32)"), nullptr);
    EXPECT_EQ(record(snapshot, R"(C:\Windows)").file_count, 1u);
    // The one skipped item is System32, and kernel.dll inside it is not counted, which leaves
    // notepad.exe as the folder's single file.
    EXPECT_EQ(record(snapshot, R"(C:\Windows)").skipped_count, 1u);
    // A lower bound: System Volume Information and System32 account for two, and other skips on
    // the drive are allowed.
    EXPECT_GE(snapshot.root.skipped_count, 2u);
    // Asserted rather than expected, because the next line dereferences the result.
    ASSERT_NE(snapshot.index.find_large_file(R"(C:\data\at-floor.bin)"), nullptr);
    EXPECT_EQ(snapshot.index.find_large_file(R"(C:\data\at-floor.bin)")->allocated_bytes, 52'428'800u);
    EXPECT_EQ(snapshot.index.find_large_file(R"(C:\data\below.bin)"), nullptr);
    // Counted in its folder, but no large-file record in a location protected for descent.
    EXPECT_EQ(record(snapshot, R"(C:\Program Files)").allocated_bytes, 52'428'800u);
    // This file is exactly as large as at-floor.bin, so its location, not its size, is what keeps
    // it out of the index.
    EXPECT_EQ(snapshot.index.find_large_file(R"(C:\Program Files\setup.bin)"), nullptr);
}

}  // namespace walk_test
