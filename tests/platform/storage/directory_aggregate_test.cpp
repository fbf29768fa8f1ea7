/*
 * Builds small directory trees in a sandbox machine and checks what the Windows directory walk
 * reports for them: per-folder records, totals, skips, strategy names, log lines and errors. The
 * DirectoryAggregate tests go through aggregate_of, which turns a path, a mode, an optional report
 * list and a cancellation probe into one aggregate_root call, while the last test calls the
 * listing of direct subdirectories itself. Failures are staged by adding fault rules keyed on a
 * call name and a path, and these must be in place before the walk they are meant to hit. Each
 * test makes its own SandboxMachine first and only then asks for the current emulated query.
 */
#include "platform/windows/directory_aggregate.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace directory_aggregate_test {

namespace aggregate = quillfern::platform::windows::directory_aggregate;
namespace attr = quillfern::core::filesystem::file_attribute;
namespace qlog = quillfern::core::log;
using aggregate::DirectoryAggregateMode;
using aggregate::DirectoryAggregateRecord;
using quillfern::platform::win32::emulated::EmulatedDirectoryQuery;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

// Member order matters: the progress callback and the expected lists fill this by position as
// directory, files, bytes. The defaulted comparison lets whole vectors be checked with EXPECT_EQ.
struct Report {
    std::string directory;
    std::uint64_t files, bytes;
    bool operator==(const Report&) const = default;
};

// Sets a host entry's last-write time to the given Unix seconds (before 1970 when negative).
void set_mtime(const std::filesystem::path& host, std::int64_t unix_seconds) {
    // The first element is the access time and the second the modification time, so both get the
    // same value. AT_SYMLINK_NOFOLLOW makes a link's own time change instead of its target's. A
    // failed ASSERT here returns from this helper only; the calling test is marked failed but
    // keeps running.
    timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

auto aggregate_of(std::string_view root, DirectoryAggregateMode mode = DirectoryAggregateMode::Cleanup,
                  std::vector<Report>* reports = nullptr, aggregate::CancellationProbe probe = {}) {
    // The callback keeps a copy of the reports pointer, so the vector has to outlive this call.
    // With a null pointer the progress reports are dropped.
    return aggregate::aggregate_root(quillfern::core::filesystem::WindowsPath(root), mode, probe,
                                     [reports](const std::string& directory, std::uint64_t files, std::uint64_t bytes) {
                                         if (reports) reports->push_back({directory, files, bytes});
                                     });
}

}  // namespace

TEST(DirectoryAggregate, FilesInTheRootAndPerSubdirectoryRecords) {
    SandboxMachine machine;
    machine.write_file(R"(C:\root\a.txt)", "12345");
    machine.write_file(R"(C:\root\b.txt)", "123");
    machine.write_file(R"(C:\root\sub\deep\c.bin)", std::string(10, 'c'));
    machine.write_file(R"(C:\root\sub\d.bin)", "1");
    // A folder without files still gets a record, with zero counts and no time.
    machine.make_directory(R"(C:\root\empty)");
    set_mtime(machine.host_path(R"(C:\root\a.txt)"), 1'700'000'000);
    set_mtime(machine.host_path(R"(C:\root\b.txt)"), 1'600'000'000);
    set_mtime(machine.host_path(R"(C:\root\sub\deep\c.bin)"), 1'650'000'000);
    set_mtime(machine.host_path(R"(C:\root\sub\d.bin)"), -86'400);  // before 1970: counted, no time

    // The find functions list in the file system's collation order; the handle-relative queries of
    // the clean-up mode in the order the directory holds its names.
    for (const auto& [mode, strategy] : {std::pair{DirectoryAggregateMode::ProjectArtifact, "win32-find-large-fetch-resident-files-v2"},
                                         std::pair{DirectoryAggregateMode::Cleanup, "win32-relative-directory-query-resident-files-v1"}}) {
        SCOPED_TRACE(std::string(aggregate::mode_name(mode)));
        auto result = aggregate_of(R"(C:\root)", mode);
        ASSERT_TRUE(result) << result.error().message;
        // A copy is sorted so that the order the walk delivered stays available in result->records
        // for the check further down.
        auto records = result->records;
        ASSERT_FALSE(records.empty());
        // The sort starts after the first record because the root's must already be in front in
        // both modes; sorting it too would hide a misplaced root. The assertion that records is
        // not empty is what makes begin() + 1 valid.
        std::sort(records.begin() + 1, records.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        // Times are in milliseconds and each record holds the newest usable one: 1'700'000'000 s
        // from a.txt beats b.txt and becomes 1'700'000'000'000. Everything under sub, however
        // deep, is folded into its record: 10 bytes in deep\c.bin plus 1 in d.bin gives 11 bytes
        // and 2 files, with the time of c.bin because d.bin supplies none.
        EXPECT_EQ(records, (std::vector<DirectoryAggregateRecord>{
                               {1'700'000'000'000, R"(C:\root)", 8, 2},
                               {std::nullopt, R"(C:\root\empty)", 0, 0},
                               {1'650'000'000'000, R"(C:\root\sub)", 11, 2},
                           }));
        // Here the sorted copy must equal the delivered list, which pins the delivery order for
        // this mode; the other mode promises no order among subfolders.
        if (mode == DirectoryAggregateMode::ProjectArtifact) {
            EXPECT_EQ(records, result->records);
        }
        // The totals span all records: 8 + 11 + 0 bytes and 2 + 2 + 0 files.
        EXPECT_EQ(result->bytes, 19u);
        EXPECT_EQ(result->file_count, 4u);
        EXPECT_EQ(result->skipped_count, 0u);
        EXPECT_EQ(result->strategy, strategy);

        // Only subdirectories: no record for the root.
        auto below = aggregate_of(R"(C:\root\sub)", mode);
        ASSERT_TRUE(below);
        // One record for d.bin lying directly in the new root and one for deep, which is now a
        // direct child and so no longer folded into sub.
        ASSERT_EQ(below->records.size(), 2u);
        EXPECT_EQ(below->records[0].path, R"(C:\root\sub)");
        machine.write_file(R"(C:\only-dirs\x\y.txt)", "y");
        auto only = aggregate_of(R"(C:\only-dirs)", mode);
        ASSERT_TRUE(only);
        EXPECT_EQ(only->records.size(), 1u);
        EXPECT_EQ(only->records[0].path, R"(C:\only-dirs\x)");
    }
}

TEST(DirectoryAggregate, ReparsePointsBelowTheRootDependOnTheMode) {
    SandboxMachine machine;
    machine.write_file(R"(C:\target\big.bin)", std::string(1000, 'b'));
    machine.write_file(R"(C:\root\node_modules\a.js)", "js");
    machine.make_symlink(R"(C:\root\node_modules\linked)", machine.host_path(R"(C:\target)").string());

    auto cleanup = aggregate_of(R"(C:\root)", DirectoryAggregateMode::Cleanup);
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(cleanup->skipped_count, 0u);  // a link is left by design: neither entered nor counted
    EXPECT_EQ(cleanup->file_count, 1u);
    EXPECT_EQ(cleanup->bytes, 2u);

    auto project = aggregate_of(R"(C:\root)", DirectoryAggregateMode::ProjectArtifact);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->skipped_count, 0u);
    EXPECT_EQ(project->file_count, 2u);  // the link counts as a file of its listed size, never entered
    // Still just the 2 bytes of a.js: the link's listed size adds 0, and the 1000 bytes of big.bin
    // would show up here if the walk had followed it.
    EXPECT_EQ(project->bytes, 2u);
}

TEST(DirectoryAggregate, RootsThatCannotBeAggregated) {
    SandboxMachine machine;
    machine.write_file(R"(C:\file.txt)", "x");
    machine.make_directory(R"(C:\real)");
    machine.make_symlink(R"(C:\link)", "real");
    machine.make_directory(R"(C:\cloud)");
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\cloud)", attr::recall_on_data_access, attr::recall_on_data_access));
    qlog::ScopedCapture capture;
    struct Case {
        const char* root;
        std::string message;
    };
    // The root is judged more strictly than entries below it: a file, a link, a missing path and a
    // placeholder all end in an error instead of a skip. The link is refused even though it points
    // to a real directory.
    for (const auto& c : std::vector<Case>{{R"(C:\file.txt)", "directory aggregate root is not a physical directory"},
                                           {R"(C:\link)", "directory aggregate root is not a physical directory"},
                                           {R"(C:\missing)", "validate directory aggregate root: NotFound"},
                                           {R"(C:\cloud)", "directory aggregate root is a remote placeholder"}}) {
        auto result = aggregate_of(c.root, DirectoryAggregateMode::ProjectArtifact);
        ASSERT_FALSE(result) << c.root;
        EXPECT_FALSE(result.error().cancelled);
        EXPECT_EQ(result.error().message, c.message) << c.root;
    }
    // The capture spans all four cases, so a count of 1 shows that only the placeholder root logs
    // this event.
    EXPECT_EQ(capture->matching("windows_directory_aggregate_blocked ").size(), 1u);
    EXPECT_EQ(capture->matching("windows_directory_aggregate_blocked ")[0],
              "windows_directory_aggregate_blocked reason=remote_placeholder entry_kind=root_directory mode=project_artifact");
}

TEST(DirectoryAggregate, UnreadableFoldersAndPlaceholdersAreSkipped) {
    // Each strategy's listing call: the find functions' first call, the handle-relative query.
    for (const auto& [mode, call] : {std::pair{DirectoryAggregateMode::ProjectArtifact, "find_first_file_ex"},
                                     std::pair{DirectoryAggregateMode::Cleanup, "list_directory_batch"}}) {
        SCOPED_TRACE(call);
        SandboxMachine machine;
        machine.write_file(R"(C:\root\ok\a.txt)", "aa");
        machine.write_file(R"(C:\root\ok\locked\b.txt)", "bb");
        machine.write_file(R"(C:\root\ok\locked\inner\c.txt)", "cc");
        machine.write_file(R"(C:\root\cloud.txt)", "placeholder");
        ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\root\cloud.txt)", attr::offline, attr::offline));
        // The two listing calls consult different fault tables, so a rule added to the wrong one
        // would never fire and the walk would succeed. The reference is reused below for the
        // root's rule.
        auto& faults = mode == DirectoryAggregateMode::Cleanup ? machine.faults() : EmulatedDirectoryQuery::current()->faults();
        faults.add(FaultRule::fail(call, R"(C:\root\ok\locked)", 5));
        qlog::ScopedCapture capture;
        // The threshold is lowered only around the walk and put back before the first assertion,
        // since a failing ASSERT leaves the test body and would otherwise carry Debug over into
        // later tests.
        qlog::set_threshold(qlog::Level::Debug);
        auto result = aggregate_of(R"(C:\root)", mode);
        qlog::set_threshold(qlog::Level::Info);
        ASSERT_TRUE(result) << result.error().message;
        // One skip for the locked folder and one for cloud.txt. Nothing beneath locked is visited,
        // so b.txt and inner\c.txt add neither files nor further skips, and a.txt is the single
        // file counted.
        EXPECT_EQ(result->skipped_count, 2u);
        EXPECT_EQ(result->file_count, 1u);
        EXPECT_EQ(capture->matching("directory_aggregate_directory_skipped ").at(0),
                  "directory_aggregate_directory_skipped platform=windows error_kind=PermissionDenied os_error=Some(5)");
        EXPECT_EQ(capture->matching("windows_directory_aggregate_remote_placeholders_skipped ").at(0),
                  "windows_directory_aggregate_remote_placeholders_skipped count=1 strategy=win32_directory_enumeration");

        // The same error that is merely a skip on a subfolder makes the whole call fail when it
        // hits the root.
        faults.add(FaultRule::fail(call, R"(C:\root)", 5));
        auto root = aggregate_of(R"(C:\root)", mode);
        ASSERT_FALSE(root);
        EXPECT_EQ(root.error().message, "enumerate directory aggregate root: PermissionDenied");
    }
}

TEST(DirectoryAggregate, NamesTheListingCannotShowAreCountedAsSkipped) {
    SandboxMachine machine;
    machine.write_file(R"(C:\root\a.txt)", "a");
    machine.write_file(R"(C:\root\odd\a:b)", "colon");
    machine.write_file(R"(C:\root\odd\Same)", "upper");
    machine.write_file(R"(C:\root\odd\same)", "lower");
    // Written straight to the host path because the byte 0xff is not valid UTF-8.
    std::ofstream(machine.host_path(R"(C:\root\odd)") / "bad\xff", std::ios::binary) << "latin1";
    auto result = aggregate_of(R"(C:\root)");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->file_count, 2u);
    // Five files exist: a.txt and one of the Same/same pair are counted, while a:b, the other of
    // the pair and the name with the 0xff byte are skipped. Which of the pair survives is left
    // open.
    EXPECT_EQ(result->skipped_count, 3u);
}

TEST(DirectoryAggregate, ARejectedLargeFetchFlagIsDroppedForTheRestOfTheWalk) {
    SandboxMachine machine;
    machine.write_file(R"(C:\root\a\x.txt)", "x");
    machine.write_file(R"(C:\root\b\y.txt)", "y");
    auto query = EmulatedDirectoryQuery::current();
    // only(1) limits the failure to the first call on the root, so the retry without the flag can
    // succeed.
    query->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\root)", 87).only(1));
    auto result = aggregate_of(R"(C:\root)", DirectoryAggregateMode::ProjectArtifact);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->strategy, "win32-find-resident-files-v2");
    EXPECT_EQ(result->file_count, 2u);
    // The root once with the flag, then each folder without it.
    EXPECT_EQ(query->faults().calls("find_first_file_ex"), 4u);
}

TEST(DirectoryAggregate, ReportsProgressEvery4096EntriesAndOnceAtTheEnd) {
    SandboxMachine machine;
    for (int i = 0; i < 10'000; ++i) machine.write_file(fmt::format(R"(C:\root\f{:05}.txt)", i), "ab");
    std::vector<Report> reports;
    auto result = aggregate_of(R"(C:\root)", DirectoryAggregateMode::Cleanup, &reports);
    ASSERT_TRUE(result);
    // Each report carries the amount since the previous one, not a running total: 10'000 files
    // split into 4096 + 4096 + 1808, and at 2 bytes each into 8192 + 8192 + 3616.
    EXPECT_EQ(reports, (std::vector<Report>{{R"(C:\root)", 4096, 8192}, {R"(C:\root)", 4096, 8192}, {R"(C:\root)", 1808, 3616}}));
    EXPECT_EQ(result->file_count, 10'000u);
}

TEST(DirectoryAggregate, CancellationIsAskedBeforeEachDirectoryAndEntry) {
    SandboxMachine machine;
    machine.write_file(R"(C:\root\a\x.txt)", "x");
    for (int stop_at : {1, 2, 3, 5}) {
        int asked = 0;
        // The probe answers yes from call number stop_at onwards. The case of 5 passes only if the
        // walk asks at least five times for this tree of one folder and one file; with fewer
        // questions it would finish and return a result.
        auto result = aggregate_of(R"(C:\root)", DirectoryAggregateMode::Cleanup, nullptr, [&] { return ++asked >= stop_at; });
        ASSERT_FALSE(result) << stop_at;
        EXPECT_TRUE(result.error().cancelled);
        // A cancelled walk is told apart by the flag alone, so callers should not expect a
        // message.
        EXPECT_TRUE(result.error().message.empty());
    }
}

TEST(PhysicalDirectories, RealDirectoriesInListingOrderUpToTheLimit) {
    SandboxMachine machine;
    // The zero-padded numbers make name order equal numeric order, so the limit of 4096 must cut
    // off exactly after d4095.
    for (int i = 0; i < 5000; ++i) machine.make_directory(fmt::format(R"(C:\root\d{:04})", i));
    auto limited = aggregate::enumerate_direct_physical_directories(R"(C:\root)", 4096, {});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->examined_count, 4096u);
    ASSERT_EQ(limited->directories.size(), 4096u);
    EXPECT_EQ(limited->directories.front(), R"(C:\root\d0000)");
    EXPECT_EQ(limited->directories.back(), R"(C:\root\d4095)");
    EXPECT_EQ(limited->strategy, "win32-direct-physical-directory-large-fetch-v2");

    machine.write_file(R"(C:\mixed\file.txt)", "x");
    machine.make_directory(R"(C:\mixed\plain)");
    machine.make_directory(R"(C:\mixed\cloud)");
    machine.make_symlink(R"(C:\mixed\junction)", "plain");
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\mixed\cloud)", attr::recall_on_open, attr::recall_on_open));
    EmulatedDirectoryQuery::current()->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\mixed)", 1).only(1));
    auto mixed = aggregate::enumerate_direct_physical_directories(R"(C:\mixed)", 100, {});
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->directories, std::vector<std::string>{R"(C:\mixed\plain)"});
    // All four entries count as examined, although the file, the placeholder and the link are left
    // out of the result. The limit therefore applies to entries looked at, not to directories
    // returned.
    EXPECT_EQ(mixed->examined_count, 4u);
    EXPECT_EQ(mixed->strategy, "win32-direct-physical-directory-enumeration-v2");

    // Unlike aggregate_root, which reports a missing root as an error, this function returns an
    // empty success.
    auto missing = aggregate::enumerate_direct_physical_directories(R"(C:\root\missing)", 100, {});
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->directories.empty());
    EXPECT_EQ(missing->examined_count, 0u);
    EXPECT_EQ(missing->strategy, "win32-direct-physical-directory-enumeration-v2");

    // A failure in the middle of the listing fails the call as a whole; the directories found so
    // far are not handed back as a partial result.
    EmulatedDirectoryQuery::current()->faults().add(FaultRule::fail("find_next_file", R"(C:\mixed)", 5));
    auto broken = aggregate::enumerate_direct_physical_directories(R"(C:\mixed)", 100, {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "continue direct physical directory enumeration: PermissionDenied");
    auto cancelled = aggregate::enumerate_direct_physical_directories(R"(C:\mixed)", 100, [] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().cancelled);
}

}  // namespace directory_aggregate_test
