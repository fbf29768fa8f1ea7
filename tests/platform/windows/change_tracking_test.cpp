// Change tracking over the emulated change journal: what a read since a token answers for each
// kind of change, the captures that find no journal, and the analysis cache reusing a snapshot
// only while the journal shows nothing new below its root.
#include "tests/support/windows_ports.hpp"
#include "platform/windows/change_tracking.hpp"

#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/traversal/analysis.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace change_tracking_test {

using namespace quillfern;
using core::filesystem::WindowsPath;
using core::storage::FilesystemChangeStatus;
using core::storage::FilesystemChangeToken;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;

namespace {

// Only the first drive's two journal-relevant settings vary between the tests. The defaults, an
// NTFS volume that can be opened, are the one combination here for which a capture is expected to
// yield a token.
SandboxMachine::Options drive(std::string file_system = "NTFS", bool openable = true) {
    SandboxMachine::Options options;
    options.drives[0].file_system = std::move(file_system);
    options.drives[0].volume_openable = openable;
    return options;
}

// Writes a file through the seam, so that the journal records it.
void write_through_seam(const std::string& path, std::string_view content = "x") {
    auto& files = *platform::win32::files();
    // CreateAlways both creates a missing file and empties an existing one, so the same helper
    // stands for "file created" and "file changed". Sharing everything keeps it from colliding
    // with other open handles.
    core::filesystem::OpenRequest request{core::filesystem::access_right::generic_write, core::filesystem::share_mode::all,
                                          core::filesystem::CreationDisposition::CreateAlways, 0};
    auto handle = files.create_file(WindowsPath(path), request);
    // A failed assertion here leaves only this helper, not the calling test, so the path in the
    // message is what ties a later wrong status to its cause.
    ASSERT_TRUE(handle) << path;
    ASSERT_TRUE(files.write_file(*handle, std::as_bytes(std::span(content.data(), content.size()))));
}

// The capture has two layers: the call may fail, and a call that succeeds may still carry no
// token. Either is reported as a test failure, and an empty token is returned so that the caller
// can run on.
FilesystemChangeToken capture(const std::string& root) {
    auto token = quillfern::tests::windows_ports().scans.capture_change_token(WindowsPath(root));
    EXPECT_TRUE(token && *token) << root;
    return token && *token ? **token : FilesystemChangeToken{};
}

}  // namespace

TEST(ChangeTracking, ReadSinceTokenAnswersPerKindOfChange) {
    using Status = FilesystemChangeStatus;
    // One row: `change` runs after the token was captured and before the read, and it gets the
    // token by reference because one row falsifies the token instead of touching the drive.
    struct Case {
        const char* name;
        std::function<void(SandboxMachine&, FilesystemChangeToken&)> change;
        Status expected;
        const char* root = R"(C:\Data)";
        // How many device_io_control calls the read itself may make. One call leaves room for the
        // journal query but for no page of records after it.
        std::uint64_t device_calls = 0;  // 0: not checked
    };
    const std::vector<Case> cases{
        {"nothing new", [](auto&, auto&) {}, Status::Clean, R"(C:\Data)", 1},
        {"file changed in a subfolder", [](auto&, auto&) { write_through_seam(R"(C:\Data\sub\f.txt)", "changed"); }, Status::Changed},
        {"file created in the root", [](auto&, auto&) { write_through_seam(R"(C:\Data\new.txt)"); }, Status::Changed},
        {"only a sibling folder changed", [](auto&, auto&) { write_through_seam(R"(C:\Other\g.txt)", "y"); }, Status::Clean},
        {"volume root with any change", [](auto&, auto&) { write_through_seam(R"(C:\Other\g.txt)", "y"); }, Status::Changed, R"(C:\)", 1},
        {"journal re-created", [](SandboxMachine& m, auto&) { m.emulated().journals().recreate(m.emulated().drives()[0]); },
         Status::HistoryUnavailable},
        {"records purged", [](SandboxMachine& m, auto&) {
             // The write moves the journal's end past the token. Without it the purge below would
             // remove nothing that the token still needs.
             write_through_seam(R"(C:\Other\g.txt)", "y");
             auto journal = m.emulated().journals().journal(m.emulated().drives()[0]);
             // Purging up to the next USN drops the record just written as well, so the span from
             // the token to the end can no longer be read completely.
             journal->purge_before(journal->next_usn());
         },
         Status::HistoryUnavailable},
        {"token of another volume", [](auto&, FilesystemChangeToken& token) { token.volume_identity[0] ^= 1; },
         Status::HistoryUnavailable},
        {"change inside a folder deleted since", [](auto&, auto&) {
             // The folder lay outside C:\Data, yet Clean is not the expected answer: once the
             // folder is gone, its records can no longer be placed inside or outside the root.
             write_through_seam(R"(C:\Other\gone\x.txt)");
             auto& files = *platform::win32::files();
             ASSERT_TRUE(files.delete_file(WindowsPath(R"(C:\Other\gone\x.txt)")));
             ASSERT_TRUE(files.remove_directory(WindowsPath(R"(C:\Other\gone)")));
         },
         Status::HistoryUnavailable},
        {"records past the end cursor", [](SandboxMachine& m, auto&) {
             // Gives the read a record to fetch, so that there is a page read during which the
             // rule below can act.
             write_through_seam(R"(C:\Other\g.txt)", "y");
             // Written while the first page is being read: after the journal query fixed the end.
             m.faults().add(FaultRule::run("device_io_control", std::nullopt, [] {
                                // `after(1)` lets the journal query pass and `only(1)` makes the
                                // rule act once, on the next call. The file is below the root, so
                                // counting its record would turn the answer into Changed; Clean
                                // shows that the read stops at the end it fixed first.
                                write_through_seam(R"(C:\Data\late.txt)");
                            }).after(1).only(1));
         },
         Status::Clean},
    };
    // Each row gets its own machine, because re-created journals, purged records, fault rules and
    // call counts would otherwise carry over into the next row.
    for (const Case& c : cases) {
        SandboxMachine machine(drive());
        machine.write_file(R"(C:\Data\sub\f.txt)", "f");
        machine.write_file(R"(C:\Other\g.txt)", "g");
        machine.make_directory(R"(C:\Other\gone)");
        // Captured after the set-up writes, so that none of them counts as a change since the
        // token.
        FilesystemChangeToken token = capture(c.root);
        c.change(machine, token);
        // Capturing and changing may make device calls of their own, so the read is measured as
        // the difference from this count.
        const auto calls_before = machine.faults().calls("device_io_control");
        core::log::ScopedCapture log;
        auto read = quillfern::tests::windows_ports().scans.read_changes_since(WindowsPath(c.root), token, [] { return false; });
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->status(), c.expected) << c.name;
        // False is expected for the Clean rows too, so this answer cannot stand in for the status.
        EXPECT_FALSE(read->is_reusable());
        EXPECT_EQ(log.sink().matching("filesystem_change_validation_finished platform=windows status=").size(), 1u) << c.name;
        if (c.device_calls) EXPECT_EQ(machine.faults().calls("device_io_control") - calls_before, c.device_calls) << c.name;
    }
}

TEST(ChangeTracking, CancellationDuringTheReadLogsNoValidation) {
    SandboxMachine machine(drive());
    machine.write_file(R"(C:\Other\g.txt)", "g");
    machine.make_directory(R"(C:\Data)");
    FilesystemChangeToken token = capture(R"(C:\Data)");
    // With nothing new in the journal the read could end before it asks about cancellation a
    // second time.
    write_through_seam(R"(C:\Other\g.txt)", "y");
    core::log::ScopedCapture log;
    int asked = 0;
    // The first question is answered with no and every later one with yes, so the cancellation
    // arrives once the read is under way and not at its start.
    auto read = quillfern::tests::windows_ports().scans.read_changes_since(WindowsPath(R"(C:\Data)"), token, [&] { return ++asked >= 2; });
    // Cancellation comes back as an error, not as HistoryUnavailable, and it leaves neither a
    // finished nor a failed record in the log.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "scan cancelled");
    EXPECT_TRUE(log.sink().matching("filesystem_change_validation_finished").empty());
    EXPECT_TRUE(log.sink().matching("windows_change_validation_failed").empty());
}

TEST(ChangeTracking, SafetyLimitsEndTheReadAsUnavailable) {
    SandboxMachine machine(drive());
    machine.make_directory(R"(C:\Data)");
    machine.make_directory(R"(C:\Other)");
    FilesystemChangeToken token = capture(R"(C:\Data)");
    // Three new files give at least three records, one more than the two single-record pages
    // allowed below can hold.
    for (int i = 0; i < 3; ++i) write_through_seam(R"(C:\Other\f)" + std::to_string(i) + ".txt");
    platform::windows::change_tracking::UsnReadLimits tiny;
    tiny.buffer_bytes = 8 + 96;  // one record per page
    tiny.pages = 2;
    core::log::ScopedCapture log;
    // Reaching the page limit is no error to the caller: the result holds a value whose status
    // says that the history is unavailable, and the log gets one failure record. A caller then has
    // to scan as if there were no token.
    auto read = platform::windows::change_tracking::read_changes_since(WindowsPath(R"(C:\Data)"), token, [] { return false; }, tiny);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status(), FilesystemChangeStatus::HistoryUnavailable);
    EXPECT_EQ(log.sink().matching("windows_change_validation_failed error_digest=").size(), 1u);
    // Same token and same small buffer, only more pages: the read now gets to the end and finds
    // that all changes lie in C:\Other. So the page count alone caused the answer above, and the
    // token can be used again after it.
    tiny.pages = 16'384;
    EXPECT_EQ(platform::windows::change_tracking::read_changes_since(WindowsPath(R"(C:\Data)"), token, [] { return false; }, tiny)
                  ->status(),
              FilesystemChangeStatus::Clean);
}

TEST(ChangeTracking, CaptureFindsNoJournalOnTheseVolumes) {
    struct Case {
        SandboxMachine::Options options;
        const char* root;
        // When this is null the test checks the opposite, that no record about an unavailable
        // journal appears at all.
        const char* log;  // nullptr: nothing logged
    };
    // Four ways to have no journal: a file system without one, a volume that refuses to be opened,
    // a network share and a drive-relative path. Only the refused volume is worth a record, with
    // code 5, access denied; the others are ordinary answers.
    for (const Case& c : {Case{drive("FAT32"), R"(C:\Data)", nullptr}, Case{drive("NTFS", false), R"(C:\Data)",
                                                                           "windows_change_journal_unavailable stage=open_volume error_code=5"},
                          Case{drive(), R"(\\server\share\x)", nullptr}, Case{drive(), R"(C:Data)", nullptr}}) {
        SandboxMachine machine(c.options);
        // The folder exists in every row, so a missing token cannot be put down to a missing root.
        machine.make_directory(R"(C:\Data)");
        core::log::ScopedCapture log;
        auto token = quillfern::tests::windows_ports().scans.capture_change_token(WindowsPath(c.root));
        ASSERT_TRUE(token) << c.root;
        // Having no journal is a successful capture without a token, which callers must tell apart
        // from a failed call.
        EXPECT_FALSE(*token) << c.root;
        if (c.log) EXPECT_EQ(log.sink().matching(c.log).size(), 1u);
        else EXPECT_TRUE(log.sink().matching("windows_change_journal_unavailable").empty());
        // A default-made token stands for "nothing was captured". Reading with it must give a
        // status and not an error, so a caller can pass on what it has without checking first.
        auto read = quillfern::tests::windows_ports().scans.read_changes_since(WindowsPath(c.root), {}, [] { return false; });
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status(), FilesystemChangeStatus::HistoryUnavailable);
    }
    // The remaining case is a volume that opens but whose journal is switched off. The failure
    // therefore shows at the next stage, the query, with code 1179, journal not active.
    SandboxMachine machine(drive());
    machine.emulated().journals().journal(machine.emulated().drives()[0])->set_active(false);
    core::log::ScopedCapture log;
    auto token = quillfern::tests::windows_ports().scans.capture_change_token(WindowsPath(R"(C:\)"));
    ASSERT_TRUE(token);
    EXPECT_FALSE(*token);
    EXPECT_EQ(log.sink().matching("windows_change_journal_unavailable stage=query_journal error_code=1179").size(), 1u);
}

TEST(ChangeTracking, AnalysisCacheReusesASnapshotUntilTheJournalShowsAChange) {
    test::TempDir runtime;  // before the sandbox, which points the temporary-folder variables into its drive
    SandboxMachine machine(drive());
    machine.write_file(R"(C:\Data\sub\f.txt)", "f");
    // Both roots lie in the host's temporary folder, which keeps the application's own storage out
    // of the emulated drive under analysis.
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore sessions;
    // All three analyses share these services. With a new cache or session store for each call
    // there would be no snapshot to reuse.
    core::storage::traversal::AnalysisServices services{quillfern::tests::windows_ports().scan_platform(), *core::filesystem::file_system(), coordinator, cache, sessions};
    auto analyze = [&] { return core::storage::traversal::analyze(services, std::string(R"(C:\Data)"), false, {}); };

    // Fills the cache. The log capture starts only after it, so this first scan is not counted
    // below.
    ASSERT_TRUE(analyze());
    core::log::ScopedCapture log;
    auto reused = analyze();
    ASSERT_TRUE(reused);
    // Reuse is proved from both sides: the journal was asked and answered clean, and no scan ran
    // to its end.
    EXPECT_EQ(log.sink().matching("filesystem_change_validation_finished platform=windows status=clean").size(), 1u);
    EXPECT_TRUE(log.sink().matching("analysis_scan_finished").empty());

    write_through_seam(R"(C:\Data\sub\more.txt)", std::string(5000, 'm'));
    auto rescanned = analyze();
    ASSERT_TRUE(rescanned);
    EXPECT_EQ(log.sink().matching("filesystem_change_validation_finished platform=windows status=changed").size(), 1u);
    // The capture has been running since before the reused analysis, so a single scan record
    // covers both calls and belongs to this one.
    EXPECT_EQ(log.sink().matching("analysis_scan_finished").size(), 1u);
    EXPECT_GT(rescanned->total_bytes, reused->total_bytes);
}

}  // namespace change_tracking_test
