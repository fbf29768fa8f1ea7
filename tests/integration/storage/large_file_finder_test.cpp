// The large-file finder on sandbox drives: the index floor, on-disk sizes, the listing limit,
// answers from the analysis cache and the fallbacks when the candidate stream cannot run.
#include "core/storage/traversal/large_files.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace large_file_finder_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using core::filesystem::WindowsPath;
using core::shared::CoreErrorCode;
using core::storage::index::index_floor_bytes;
using core::storage::index::LargeFileScanResult;
using tests::SandboxMachine;
using tests::ScriptedScanPlatform;

namespace {

// Members are built in the order they are declared, and later ones are given earlier ones: the
// coordinator takes the storage cell, and the services take the scripted scans, coordinator, cache
// and sessions. A member that another one uses has to stay above it. GoogleTest builds a new
// fixture for each test, so a test starts with its own cache and a progress count of zero.
struct LargeFileFinder : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore sessions;
    // Tests that need the candidate stream to fail assign their own function to its `stream`
    // member. Left as built, it lets the fast scan finish, which the first test confirms from the
    // log.
    ScriptedScanPlatform scans;
    core::storage::traversal::AnalysisServices services{{quillfern::tests::windows_ports().files, scans}, *core::filesystem::file_system(), coordinator, cache, sessions};
    // Counts the progress callbacks of query() only. Tests that call analyze() pass it an empty
    // callback, so an analysis does not disturb this number.
    int progress_events = 0;

    // A file that occupies `bytes` on disk (blocks reserved, nothing written).
    void allocated_file(std::string_view path, std::uint64_t bytes) {
        // The file has to exist first, because the open below has no O_CREAT and would fail on a
        // missing path.
        machine.write_file(path);
        const int fd = ::open(machine.host_path(path).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // posix_fallocate returns the error number itself rather than setting errno, so comparing
        // with 0 is the whole check. It also extends the file, so its length and its on-disk size
        // both reach `bytes`.
        ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(bytes)), 0);
        ::close(fd);
    }
    // A file of `bytes` logical size that occupies next to nothing.
    void sparse_file(std::string_view path, std::uint64_t bytes) {
        machine.write_file(path);
        // Growing a file with truncate leaves a hole: the length becomes `bytes`, but no blocks
        // are reserved for it.
        ASSERT_EQ(::truncate(machine.host_path(path).c_str(), static_cast<off_t>(bytes)), 0);
    }

    // Refresh defaults to true, so a plain query scans the drive. A test that wants an answer from
    // the cache has to pass false.
    core::shared::Result<LargeFileScanResult> query(std::optional<std::string> path, std::uint64_t minimum, bool refresh = true) {
        return core::storage::traversal::query_large_files(services, path, minimum, refresh,
                                                           [this](const auto&) { ++progress_events; });
    }
};

}  // namespace

TEST_F(LargeFileFinder, RunsAtTheFloorAndCountsOnlyOnDiskSizes) {
    // The floor is 52,428,800 bytes, which is 12,800 blocks of 4,096, so this file can occupy
    // exactly the floor. It is listed when the minimum equals its size and drops out when the
    // minimum is one byte more.
    allocated_file(R"(C:\media\exact.bin)", index_floor_bytes);
    allocated_file(R"(C:\media\deep\bigger.bin)", index_floor_bytes + 4096);
    sparse_file(R"(C:\media\sparse.vhd)", 60'000'000);  // large by length, small on disk
    machine.write_file(R"(C:\media\small.txt)", "x");

    // `requested` is what the caller asks for, `effective` the minimum the finder applies, and
    // `listed` the number of files at or above that minimum.
    struct Case {
        std::uint64_t requested;
        std::uint64_t effective;
        std::size_t listed;
    };
    // A request below the floor is raised to it: 0 and 10,485,760 both become 52,428,800 and list
    // two files. A request above the floor is kept: 52,428,801 leaves out exact.bin and lists only
    // bigger.bin with its 52,432,896 bytes.
    for (const Case& c : {Case{0, index_floor_bytes, 2}, Case{10'485'760, index_floor_bytes, 2},
                          Case{index_floor_bytes + 1, index_floor_bytes + 1, 1}}) {
        SCOPED_TRACE(c.requested);
        // A new capture for each round keeps the counts below to one query; one capture around the
        // loop would gather the records of all three.
        qlog::ScopedCapture capture;
        auto result = query(R"(C:\media)", c.requested);
        ASSERT_TRUE(result) << result.error().diagnostic;
        EXPECT_EQ(result->minimum_bytes, c.effective);
        EXPECT_EQ(result->entries.size(), c.listed);
        // bigger.bin is the larger file and passes all three minimums, so it comes first in each
        // round.
        EXPECT_EQ(result->entries[0].path, R"(C:\media\deep\bigger.bin)");
        EXPECT_EQ(result->entries[0].parent_path, R"(C:\media\deep)");
        EXPECT_EQ(result->skipped_count, 0u);  // the sparse file is ignored, not skipped
        EXPECT_FALSE(result->cache_reused);
        auto started = capture->matching("large_file_query_started");
        ASSERT_EQ(started.size(), 1u);
        // The floor is written out as a number here, so a change to index_floor_bytes has to be
        // made in this text too.
        EXPECT_NE(started[0].find(fmt::format("requested_minimum_bytes={} result_minimum_bytes={} index_floor_bytes=52428800 "
                                              "refresh=true cache_reused=false",
                                              c.requested, c.effective)),
                  std::string::npos)
            << started[0];
        EXPECT_EQ(capture->matching("large_file_fast_scan_finished").size(), 1u);
    }
    EXPECT_GT(progress_events, 0);
    // Three scans of the same root leave one root in the cache, not three. Its coverage says that
    // only large files were recorded.
    ASSERT_EQ(cache.roots().size(), 1u);
    EXPECT_EQ(cache.roots()[0].coverage, core::storage::index::SnapshotCoverage::LargeFilesOnly);
}

TEST_F(LargeFileFinder, AQueryInsideAnAnalysedTreeAnswersFromTheCache) {
    allocated_file(R"(C:\tree\videos\clip.mp4)", index_floor_bytes);
    // The same size as clip.mp4 and in the analysed tree, but outside the folder queried below. It
    // shows that a cached answer is narrowed to the folder asked for.
    allocated_file(R"(C:\tree\other.bin)", index_floor_bytes);
    auto analysed = core::storage::traversal::analyze(services, R"(C:\tree)", true, [](const auto&) {});
    ASSERT_TRUE(analysed) << analysed.error().diagnostic;
    machine.write_file(R"(C:\tree\videos\later.bin)", "not seen by the cache");

    // With refresh off, the query may use the snapshot of C:\tree, although the path asked for is
    // a folder below that root.
    auto result = query(R"(C:\tree\videos)", 0, false);
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_TRUE(result->cache_reused);
    ASSERT_EQ(result->entries.size(), 1u);
    EXPECT_EQ(result->entries[0].path, R"(C:\tree\videos\clip.mp4)");
    // An answer from the cache walks nothing, so the callback that query() passes is not called.
    EXPECT_EQ(progress_events, 0);

    // A refresh never answers from the cache.
    auto refreshed = query(R"(C:\tree\videos)", 0, true);
    ASSERT_TRUE(refreshed) << refreshed.error().diagnostic;
    EXPECT_FALSE(refreshed->cache_reused);
}

// Builds the 2,500 matches as an index in memory and publishes it to the cache, so the listing
// limit is tested without reserving well over 100 GB on disk.
TEST_F(LargeFileFinder, Lists2000Of2500MatchesLargestFirst) {
    machine.make_directory(R"(C:\big)");
    ASSERT_TRUE(query(R"(C:\big)", 0));  // the cache now knows the root as the finder names it
    const std::string root_key = cache.roots().at(0).root;
    core::storage::index::InMemoryIndex index;
    for (int i = 0; i < 2500; ++i) {
        // Sizes repeat every ten files: a number ending in 0 gets 52,428,800 bytes and one ending
        // in 9 gets 61,428,800. Each size is shared by 250 files, so ordering by size alone leaves
        // ties to settle.
        const std::uint64_t bytes = index_floor_bytes + static_cast<std::uint64_t>(i % 10) * 1'000'000;
        ASSERT_TRUE(index.insert_large_file(fmt::format(R"({}\{:04}.bin)", root_key, i), {1'000, bytes, bytes}));
    }
    const core::storage::index::DirectoryRecord root{1, 1, 2500, 0, 5, std::nullopt};
    ASSERT_TRUE(index.insert_directory(root_key, root));
    // The revision is read here, after the query above has put its own root into the cache. The
    // result has two layers, and both must hold: the call worked, and the snapshot was taken.
    auto published = cache.publish(WindowsPath(root_key), root, std::move(index), core::storage::index::SnapshotCoverage::Complete,
                                   true, 1'000'000, *cache.current_revision());
    ASSERT_TRUE(published && *published);

    auto result = query(R"(C:\big)", 0, false);
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_TRUE(result->cache_reused);
    // The total counts the matches before the limit is applied, so it stays at 2,500 while 2,000
    // entries are returned and the answer is marked as truncated.
    EXPECT_EQ(result->total_count, 2500u);
    EXPECT_EQ(result->returned_count, 2000u);
    EXPECT_TRUE(result->truncated);
    ASSERT_EQ(result->entries.size(), 2000u);
    // Files whose number ends in 9 are the largest. The zero-padded names make path order the same
    // as number order, so 0009 comes before 0019.
    EXPECT_EQ(result->entries[0].path, R"(C:\big\0009.bin)");  // largest first, equal sizes by path
    EXPECT_EQ(result->entries[1].path, R"(C:\big\0019.bin)");
}

TEST_F(LargeFileFinder, FallsBackToTheWalkWhenTheStreamCannotEnumerateTheRoot) {
    allocated_file(R"(C:\media\clip.mp4)", index_floor_bytes);
    // The scripted stream hands no candidate to its consumer before it fails, so the file found
    // below can only have come from the walk.
    scans.stream = [](const WindowsPath&, std::uint64_t, const core::storage::LargeFileCandidateConsumer&) {
        return core::storage::LargeFileStreamResult(std::unexpect, core::storage::LargeFileStreamError::Kind::RootEnumerationFailed,
                                                    "scan_root_enumeration_failed error_kind=PermissionDenied os_error=Some(5)");
    };
    qlog::ScopedCapture capture;
    auto result = query(R"(C:\media)", 0);
    ASSERT_TRUE(result) << result.error().diagnostic;
    ASSERT_EQ(result->entries.size(), 1u);
    EXPECT_EQ(result->entries[0].path, R"(C:\media\clip.mp4)");
    auto fallback = capture->matching("large_file_scan_fallback");
    ASSERT_EQ(fallback.size(), 1u);
    // Only the fixed part of the record is compared; the digest of the error text follows it.
    EXPECT_NE(fallback[0].find("reason=fast_scan_failed error_digest="), std::string::npos) << fallback[0];
    // The walk leaves the same kind of snapshot in the cache as the fast scan does in the first
    // test.
    ASSERT_EQ(cache.roots().size(), 1u);
    EXPECT_EQ(cache.roots()[0].coverage, core::storage::index::SnapshotCoverage::LargeFilesOnly);
}

TEST_F(LargeFileFinder, RefusesARootThatIsNoDirectory) {
    machine.write_file(R"(C:\file.txt)", "x");
    auto result = query(R"(C:\file.txt)", 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(result.error().diagnostic, "the scan root must be a directory or volume");
}

TEST_F(LargeFileFinder, RefusesAPathWithANameWindowsRefuses) {
    // C:\Scale really exists, so the refusal below shows that the doubled drive prefix is not
    // quietly reduced to that folder. The name refused is the second "C:", since a colon is not
    // allowed in a Windows file name.
    machine.write_file(R"(C:\Scale\big.bin)", "x");
    auto result = query(R"(C:\C:\Scale)", 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(result.error().diagnostic, "the path holds a name that Windows does not allow: C:");
}

TEST_F(LargeFileFinder, ACancelledFallbackPublishesNothing) {
    allocated_file(R"(C:\media\clip.mp4)", index_floor_bytes);
    // Cancelling from inside the stream places the request after the query has started and before
    // the walk takes over. The error returned is the same one that leads to a successful walk in
    // the fallback test, so the cancellation alone accounts for the different result.
    scans.stream = [this](const WindowsPath&, std::uint64_t, const core::storage::LargeFileCandidateConsumer&) {
        coordinator.cancel_kind(core::shared::operation::OperationKind::LargeFiles);
        return core::storage::LargeFileStreamResult(std::unexpect, core::storage::LargeFileStreamError::Kind::RootEnumerationFailed,
                                                    "scan_root_enumeration_failed error_kind=PermissionDenied os_error=Some(5)");
    };
    auto result = query(R"(C:\media)", 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::OperationCancelled);
    EXPECT_EQ(result.error().diagnostic, "operation cancelled");
    EXPECT_TRUE(cache.roots().empty());
}

// Two names of one file (hard links) are both listed with the file's identity, and the total
// counts the file once, whether a fresh scan or an analysed tree answers.
TEST_F(LargeFileFinder, TwoNamesOfOneFileAreListedButCountedOnce) {
    allocated_file(R"(C:\links\movie.mkv)", index_floor_bytes);
    machine.make_directory(R"(C:\links\copies)");
    std::filesystem::create_hard_link(machine.host_path(R"(C:\links\movie.mkv)"), machine.host_path(R"(C:\links\copies\movie.mkv)"));
    // A size other than the movie's makes a double count visible: the file counted once gives
    // 104,861,696 bytes in total, while adding up all three names would give 157,290,496.
    allocated_file(R"(C:\links\other.iso)", index_floor_bytes + 4096);

    auto analysed = core::storage::traversal::analyze(services, R"(C:\links)", true, [](const auto&) {});
    ASSERT_TRUE(analysed) << analysed.error().diagnostic;
    // The scan comes first although the analysed tree could already answer, which shows that
    // refresh overrides the cache. The second round then takes its answer from the cache, and both
    // must agree.
    for (const bool refresh : {true, false}) {
        SCOPED_TRACE(refresh ? "scanned" : "from the analysed tree");
        auto result = query(R"(C:\links)", 0, refresh);
        ASSERT_TRUE(result) << result.error().diagnostic;
        EXPECT_EQ(result->cache_reused, !refresh);
        ASSERT_EQ(result->entries.size(), 3u);
        EXPECT_EQ(result->total_count, 3u);
        std::uint64_t movie_bytes = 0, other_bytes = 0;
        std::vector<core::storage::ScannedIdentity> movies;
        for (const auto& entry : result->entries) {
            // Without an identity on each entry a caller could not tell that two listed paths
            // share one file, nor why the total is smaller than the sum of the entries.
            ASSERT_TRUE(entry.identity) << entry.path;
            if (entry.name == "movie.mkv") {
                movie_bytes = entry.bytes;
                movies.push_back(*entry.identity);
            } else {
                other_bytes = entry.bytes;
            }
        }
        ASSERT_EQ(movies.size(), 2u);
        EXPECT_TRUE(movies[0].same_file(movies[1]));
        EXPECT_EQ(result->total_bytes, movie_bytes + other_bytes);
    }
}

}  // namespace large_file_finder_test
