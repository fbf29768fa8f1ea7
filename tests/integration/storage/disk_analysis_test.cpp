// The disk analysis end to end on sandbox drives, with the change journal and the fast volume
// analysis scripted: the result's form, the roots it accepts, cache reuse, skipped entries,
// failures, cancellation, and the checks on what the fast analysis delivers.
#include "core/storage/traversal/analysis.hpp"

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
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>

namespace disk_analysis_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using core::filesystem::WindowsPath;
using core::shared::CoreErrorCode;
using core::shared::progress::OperationProgress;
using core::storage::DirectoryTotals;
using core::storage::FileLayoutAnalysisError;
using core::storage::FileLayoutAnalysisRequest;
using core::storage::FileLayoutAnalysisSummary;
using core::storage::FileLayoutCandidate;
using core::storage::FileLayoutConsumer;
using core::storage::FileLayoutOutcome;
using core::storage::FileLayoutProgress;
using core::storage::FilesystemChangeStatus;
using core::storage::LayoutDirectoryCandidate;
using core::storage::LayoutFileCandidate;
using core::storage::index::AnalysisScanResult;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;
using tests::ScriptedScanPlatform;

namespace {

// Gives the space a file takes on the host, which is what the analysis reports, and not its
// length. st_blocks counts units of 512 bytes whatever the block size of the file system: 5000
// bytes on 4 KiB blocks give 16 units, so 8192. lstat measures a link itself and not its target;
// when it fails the test is marked failed and the zeroed struct yields 0.
std::uint64_t host_allocated(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Members are built in the order they are declared, and several initializers use earlier ones: the
// coordinator takes the storage cell, and the services take the scripted platform, coordinator,
// cache and sessions. Moving one of those below its user would hand out an object that does not
// exist yet. Each test gets a new fixture, so scan ids, cache and sessions start afresh.
struct AnalysisTest : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore sessions;
    ScriptedScanPlatform scans;
    // Joins the emulated Windows file port with the scripted platform, so a test steers the change
    // journal and the fast analysis through scans while listings come from the sandbox drives.
    core::storage::traversal::AnalysisServices services{{quillfern::tests::windows_ports().files, scans}, *core::filesystem::file_system(), coordinator, cache, sessions};

    // Guards events while an analysis runs, as the callback may be called from a scanning thread.
    // The tests read events without it, which relies on no report coming after analyze has
    // returned.
    std::mutex mutex;
    std::vector<OperationProgress> events;

    // Runs one analysis and leaves its progress reports in events. A missing path is passed on as
    // it is, and refresh asks for a new scan even where the cache could answer.
    core::shared::Result<AnalysisScanResult> analyze(std::optional<std::string> path, bool refresh = false) {
        {
            // The lock ends with this block, before the analysis starts. Held any longer it would
            // block the callback, which takes the same non-recursive mutex. Clearing here makes an
            // empty events mean that this very call reported nothing.
            std::lock_guard lock(mutex);
            events.clear();
        }
        return core::storage::traversal::analyze(services, path, refresh, [this](const OperationProgress& progress) {
            std::lock_guard lock(mutex);
            events.push_back(progress);
        });
    }
};

}  // namespace

// The tree has 86 direct children, 85 files and one folder, of which 80 are shown. The total must
// still cover the six that are left out, so it is summed here from the host's own figures and not
// from the entries.
TEST_F(AnalysisTest, AnswersLargestChildrenFirstAtMostEightyWithTheTotalOfAll) {
    std::uint64_t expected_total = 0;
    // Names count down while i counts up, from child-84 to child-00, so the files are created in
    // the reverse of the path order expected among equal sizes. An answer in creation order would
    // fail.
    for (int i = 0; i < 85; ++i) {
        // Five sizes only, so that many children tie and are ordered by path.
        const std::string path = fmt::format(R"(C:\tree\child-{:02}.bin)", 84 - i);
        // The sizes are 0, 5000, 10000, 15000 and 20000 bytes, with 17 files of each. The cut
        // after 80 entries therefore falls among the empty files, where the path decides.
        machine.write_file(path, std::string(static_cast<std::size_t>(i % 5) * 5000, 'x'));
        expected_total += host_allocated(machine.host_path(path));
    }
    // Larger than the biggest file beside it (20000 bytes), so the folder must come first by the
    // sum of what it holds.
    machine.write_file(R"(C:\tree\folder\inner.txt)", std::string(70'000, 'f'));
    expected_total += host_allocated(machine.host_path(R"(C:\tree\folder\inner.txt)"));

    auto result = analyze(R"(C:\tree)");
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->scan_id, 1u);
    EXPECT_EQ(result->root, R"(C:\tree)");
    EXPECT_EQ(result->total_bytes, expected_total);
    EXPECT_EQ(result->skipped_count, 0u);
    ASSERT_EQ(result->entries.size(), 80u);
    EXPECT_EQ(result->entry_count, 86u) << "every child is counted, the shown ones and the rest";
    EXPECT_EQ(result->entries[0].name, "folder");
    EXPECT_TRUE(result->entries[0].is_directory);
    EXPECT_EQ(result->entries[0].file_count, 1u);
    ASSERT_TRUE(result->entries[0].content_fingerprint);
    EXPECT_EQ(result->entries[0].content_fingerprint->size(), 64u);
    // Starts at 1 because entry 0 is the folder, checked above. Each entry is compared with the
    // one before it, and the strict comparison of paths also catches an entry listed twice.
    for (std::size_t i = 1; i < result->entries.size(); ++i) {
        const auto& before = result->entries[i - 1];
        const auto& entry = result->entries[i];
        EXPECT_TRUE(before.bytes > entry.bytes || (before.bytes == entry.bytes && before.path < entry.path)) << entry.path;
        EXPECT_EQ(entry.path, R"(C:\tree\)" + entry.name);
        EXPECT_EQ(entry.file_count, 1u);
        EXPECT_TRUE(entry.modified_at_ms);
    }

    // ordered_json keeps the keys in the order of the text. The plain json type sorts them by
    // name, which would make the check of the key order below worthless.
    auto json = nlohmann::ordered_json::parse(result->to_json());
    std::vector<std::string> keys, entry_keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // Entry 1 is a file, the kind of entry that has no fingerprint, so this also shows that the
    // key is written when there is no value for it.
    for (const auto& item : json["entries"][1].items()) entry_keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"scanId", "root", "scannedAtMs", "totalBytes", "skippedCount", "entries",
                                              "entryCount"}));
    EXPECT_EQ(json["entryCount"], 86);
    EXPECT_EQ(entry_keys, (std::vector<std::string>{"name", "path", "bytes", "fileCount", "isDirectory", "modifiedAtMs",
                                                    "contentFingerprint"}));
    EXPECT_TRUE(json["entries"][1]["contentFingerprint"].is_null());

    // Progress went out as "analyzing" reports of this operation, the last one at the root with the totals.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().current_path, R"(C:\tree)");
    // 86 is the 85 files plus inner.txt. Counting the folder as an item too would give 87.
    EXPECT_EQ(events.back().items_scanned, 86u);
    EXPECT_EQ(events.back().bytes_scanned, expected_total);
    EXPECT_EQ(sessions.results().size(), 1u);
}

// Blank covers no path, an empty one, spaces, and a tab followed by the ideographic space U+3000,
// so trimming ASCII blanks alone would not pass.
TEST_F(AnalysisTest, ABlankPathMeansTheSystemDrive) {
    for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("   "), std::optional<std::string>("\t\u3000")}) {
        // Refreshing makes every spelling run its own scan; otherwise the later ones could be
        // answered from the tree that the first one cached.
        auto result = analyze(path, true);
        ASSERT_TRUE(result) << result.error().diagnostic;
        EXPECT_EQ(result->root, R"(C:\)");
    }
}

TEST_F(AnalysisTest, AFileIsNoAnalysisRoot) {
    machine.write_file(R"(C:\file.txt)", "x");
    auto result = analyze(R"(C:\file.txt)");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(result.error().diagnostic, "the analysis root must be a directory");
    // No journal position was asked for and nothing was cached, so the refusal came before the
    // scan began.
    EXPECT_EQ(scans.captures(), 0);
    EXPECT_TRUE(cache.roots().empty());

    // A folder that is not there is refused as such, with the reason the screen shows.
    auto missing = analyze(R"(C:\missing)");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, CoreErrorCode::InvalidInput);
    // Both refusals carry the code InvalidInput; the reason is what tells a missing folder from
    // the other invalid roots.
    EXPECT_EQ(missing.error().reason, core::shared::CoreErrorReason::FolderNotFound);
}

// A path holding a name Windows refuses can name no folder: it is refused as such, with its
// reason, before anything is read, even where the host has a folder of that name.
TEST_F(AnalysisTest, APathWithANameWindowsRefusesIsRefusedWithItsReason) {
    machine.write_file(R"(C:\Scale\a.bin)", "x");
    // Gives the first case below a real folder to find on the host. The refusal must then come
    // from the name itself and not from a failed lookup.
    std::filesystem::create_directories(machine.drive_root('C') / "C:" / "Scale");
    struct Case {
        std::string path;
        std::string name;
    };
    // The cases vary the spelling as well as the character: a colon past the drive, forward
    // slashes, the verbatim prefix, and a control character. The last path is no raw string, so
    // its \t before "here" is a real tab.
    for (const Case& c : {Case{R"(C:\C:\Scale)", "C:"}, Case{R"(C:\Scale\a?b)", "a?b"}, Case{R"(C:/Scale/x|y)", "x|y"},
                          Case{R"(\\?\C:\Scale\"q")", "\"q\""}, Case{"C:\\Scale\\tab\there", "tab\there"}}) {
        SCOPED_TRACE(c.path);
        auto result = analyze(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, CoreErrorCode::InvalidInput);
        // The diagnostic names the offending part alone, such as a?b, and not the whole path.
        EXPECT_EQ(result.error().diagnostic, "the path holds a name that Windows does not allow: " + c.name);
    }
    EXPECT_EQ(scans.captures(), 0);
    EXPECT_TRUE(cache.roots().empty());
    // The same folder written properly, and in its verbatim form, is analysed.
    EXPECT_TRUE(analyze(R"(C:\Scale)"));
    // Refreshed so that the verbatim spelling is scanned itself and cannot be answered from the
    // tree cached by the call before.
    EXPECT_TRUE(analyze(R"(\\?\C:\Scale)", true));
}

TEST_F(AnalysisTest, TheCacheAnswersRepeatsUnlessRefreshed) {
    machine.write_file(R"(C:\tree\docs\a.txt)", "aaa");
    // The scan needs a journal position to be stored with its tree; the scripted read below then
    // reports that nothing changed since that position.
    scans.capture = [](const WindowsPath&) { return std::optional(tests::change_token(42)); };
    scans.read = [](const WindowsPath&, const core::storage::FilesystemChangeToken&) {
        return tests::validation(FilesystemChangeStatus::Clean);
    };
    // Opened before the first analysis, so the counts of finished scans below cover all the calls
    // of this test.
    qlog::ScopedCapture capture;
    auto first = analyze(R"(C:\tree)");
    ASSERT_TRUE(first);
    auto inside = analyze(R"(C:\tree\docs)");  // a folder of the cached tree: no journal read
    ASSERT_TRUE(inside);
    EXPECT_EQ(scans.reads(), 0);
    EXPECT_EQ(inside->entries.size(), 1u);
    // The time is that of the scan that read the tree, not of the answer, so an answer from the
    // cache repeats it.
    EXPECT_EQ(inside->scanned_at_ms, first->scanned_at_ms);

    auto again = analyze(R"(C:\tree)");
    ASSERT_TRUE(again);
    // Asking for the cached root itself checks the journal once. The Clean answer lets the cached
    // tree stand, as the unchanged count of finished scans below confirms.
    EXPECT_EQ(scans.reads(), 1);
    EXPECT_TRUE(events.empty());  // no scan, no progress
    // Answers from the cache use up ids as well: the first scan had 1, the docs folder 2, this one
    // 3.
    EXPECT_EQ(again->scan_id, 3u);
    EXPECT_EQ(again->scanned_at_ms, first->scanned_at_ms);
    EXPECT_EQ(capture->matching("analysis_scan_finished").size(), 1u);

    auto refreshed = analyze(R"(C:\tree)", true);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(scans.reads(), 1);  // not asked
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(capture->matching("analysis_scan_finished").size(), 2u);
    // Not strictly greater, since both scans may fall within the same millisecond.
    EXPECT_GE(refreshed->scanned_at_ms, first->scanned_at_ms);
    // A session for an equal root replaces the older one.
    EXPECT_EQ(sessions.results().size(), 2u);
}

// Both kinds of entry stay visible in the result but add nothing to it: they are listed with no
// files and counted as skipped.
TEST_F(AnalysisTest, ProtectedChildrenAreSkippedAndLinksNotFollowed) {
    // The content gives the folder a size to report, so the zero bytes checked below prove that it
    // was not entered.
    machine.write_file(R"(C:\System Volume Information\tracking.log)", std::string(9'000, 's'));
    machine.write_file(R"(C:\data\a.txt)", "a");
    machine.make_symlink(R"(C:\shortcut)", "data");
    auto result = analyze(R"(C:\)");
    ASSERT_TRUE(result) << result.error().diagnostic;
    // A lower bound that covers the protected folder and the link; other skipped entries on the
    // drive would not fail the test.
    EXPECT_GE(result->skipped_count, 2u);
    auto entry = [&](std::string_view name) {
        auto found = std::ranges::find(result->entries, name, &core::storage::index::AnalysisEntry::name);
        EXPECT_NE(found, result->entries.end()) << name;
        return *found;
    };
    const auto protected_folder = entry("System Volume Information");
    EXPECT_TRUE(protected_folder.is_directory);
    EXPECT_EQ(protected_folder.bytes, 0u);
    EXPECT_EQ(protected_folder.file_count, 0u);
    EXPECT_FALSE(protected_folder.content_fingerprint);
    const auto link = entry("shortcut");
    // The link leads to a folder but is not listed as one. Following it would count a.txt a second
    // time, once under data and once here.
    EXPECT_FALSE(link.is_directory);
    EXPECT_EQ(link.file_count, 0u);
    EXPECT_EQ(entry("data").file_count, 1u);
}

// A socket (the application's own instance socket among them), a FIFO or a device is read as
// nothing: it counts neither as a file nor as an entry that could not be read, so the folder
// that holds it stays complete.
TEST_F(AnalysisTest, SocketsFifosAndDevicesAreNeitherCountedNorSkipped) {
    struct Case {
        const char* name;
        std::function<std::string(const std::filesystem::path&)> make;  // answers why it cannot be made, or ""
    };
    const std::vector<Case> cases = {
        {"socket",
         [](const std::filesystem::path& at) -> std::string {
             const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             if (listener < 0) return "no AF_UNIX socket";
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // With >= one byte remains for the terminating zero, which the copy below leaves out
             // and the zeroed struct supplies. A path that does not fit is given as a reason, so
             // the case is left out and does not fail.
             if (at.native().size() >= sizeof address.sun_path) {
                 ::close(listener);
                 return "the sandbox path is too long for a socket";
             }
             std::memcpy(address.sun_path, at.c_str(), at.native().size());
             // Binding is what creates the socket's name in the folder; creating the socket alone
             // leaves nothing for the analysis to meet.
             const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             ::close(listener);  // the name stays, as an application's socket stays while it runs
             return bound ? "" : "bind failed";
         }},
        {"FIFO", [](const std::filesystem::path& at) -> std::string { return ::mkfifo(at.c_str(), 0600) == 0 ? "" : "mkfifo failed"; }},
        {"character device",
         [](const std::filesystem::path& at) -> std::string {
             // /dev/null's numbers; only a privileged process may make a device node.
             return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0 ? "" : "mknod needs privileges this process lacks";
         }},
    };
    machine.write_file(R"(C:\plain\a.txt)", "a");
    // Numbers the folders and counts the cases that could be made. It grows only on success, so a
    // case that could not be made leaves its folder name to the next one.
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = fmt::format(R"(C:\special-{})", made);
        machine.write_file(folder + R"(\a.txt)", "a");
        // An empty reason means that the entry now exists. Otherwise the case is reported and
        // passed over; GTEST_SKIP would leave the whole test and drop the cases after it.
        if (auto reason = c.make(machine.host_path(folder + R"(\instance.sock)")); !reason.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << reason << '\n';
            continue;
        }
        ++made;
        auto result = analyze(folder, true);
        ASSERT_TRUE(result) << result.error().diagnostic;
        EXPECT_EQ(result->skipped_count, 0u);
        // The total is that of a.txt alone, so the special entry, though listed, adds no bytes.
        EXPECT_EQ(result->total_bytes, host_allocated(machine.host_path(folder + R"(\a.txt)")));
        auto special = std::ranges::find(result->entries, std::string("instance.sock"), &core::storage::index::AnalysisEntry::name);
        ASSERT_NE(special, result->entries.end());
        EXPECT_FALSE(special->is_directory);
        EXPECT_EQ(special->bytes, 0u);

        // Above it, its folder is complete: it carries its fingerprint and counts one file.
        auto above = analyze(R"(C:\)", true);
        ASSERT_TRUE(above) << above.error().diagnostic;
        // Entries carry bare names, so the three characters of the drive root are cut off:
        // C:\special-0 becomes special-0.
        auto holder = std::ranges::find(above->entries, folder.substr(3), &core::storage::index::AnalysisEntry::name);
        ASSERT_NE(holder, above->entries.end());
        EXPECT_EQ(holder->file_count, 1u);
        EXPECT_TRUE(holder->content_fingerprint);
    }
    // Of the three kinds only one may be missing, such as the device, which needs privileges. With
    // fewer than two made the test would prove too little to pass.
    EXPECT_GE(made, 2);
}

// Of the five files in odd two are counted, a.txt and one of the pair Same and same, which Windows
// takes for one name. The other of the pair, the name with a colon and the one that is not UTF-8
// make the three skipped.
TEST_F(AnalysisTest, NamesTheListingCannotShowAreSkippedAndMakeTheTreeIncomplete) {
    machine.write_file(R"(C:\data\plain\a.txt)", "a");
    machine.write_file(R"(C:\data\odd\a.txt)", "a");
    machine.write_file(R"(C:\data\odd\a:b)", "colon");
    machine.write_file(R"(C:\data\odd\Same)", "upper");
    machine.write_file(R"(C:\data\odd\same)", "lower");
    // The byte 0xFF occurs in no UTF-8 text, so the file is made straight on the host, by joining
    // the raw name to the folder's host path.
    std::ofstream(machine.host_path(R"(C:\data\odd)") / "bad\xff", std::ios::binary) << "latin1";
    auto result = analyze(R"(C:\data)", true);
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->skipped_count, 3u);
    auto entry = [&](std::string_view name) {
        return *std::ranges::find(result->entries, name, &core::storage::index::AnalysisEntry::name);
    };
    EXPECT_EQ(entry("odd").file_count, 2u);
    EXPECT_FALSE(entry("odd").content_fingerprint);  // incomplete
    // A gap in one folder does not spread to its sibling, which was read in full and keeps its
    // fingerprint.
    EXPECT_TRUE(entry("plain").content_fingerprint);
}

TEST_F(AnalysisTest, AnUnreadableRootFailsAndPublishesNothing) {
    machine.write_file(R"(C:\tree\a.txt)", "a");
    // Code 5 is the Windows error for denied access and comes back in the diagnostic below. The
    // listing of the root itself fails, so there is nothing to answer with, not even a partial
    // result.
    machine.faults().add(FaultRule::fail("list_directory", R"(C:\tree)", 5));
    auto result = analyze(R"(C:\tree)");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(result.error().diagnostic, "failed to read the analysis root: Access is denied. (os error 5)");
    EXPECT_TRUE(cache.roots().empty());
    EXPECT_TRUE(sessions.results().empty());
}

TEST_F(AnalysisTest, ACancelledAnalysisPublishesNothing) {
    for (int i = 0; i < 5; ++i) machine.write_file(fmt::format(R"(C:\tree\d{}\f.txt)", i), "f");
    // The hook runs when d2 is listed, so the cancellation arrives in the middle of the scan at a
    // known point, with no timing involved. It cancels by kind because the operation is begun
    // inside analyze and the test has no handle to it.
    machine.faults().add(FaultRule::run("list_directory", R"(C:\tree\d2)", [this] {
        coordinator.cancel_kind(core::shared::operation::OperationKind::Analysis);
    }));
    qlog::ScopedCapture capture;
    auto result = analyze(R"(C:\tree)");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::OperationCancelled);
    EXPECT_EQ(result.error().diagnostic, "operation cancelled");
    EXPECT_TRUE(cache.roots().empty());
    EXPECT_TRUE(sessions.results().empty());
    EXPECT_EQ(capture->matching("analysis_scan_finished").size(), 0u);
    // The operation is still logged as ended, with its status, although no scan was finished. One
    // line here and none above is what tells a cancelled analysis in the log.
    EXPECT_EQ(capture->matching("operation_finished").size(), 1u);
    EXPECT_NE(capture->matching("operation_finished")[0].find("status=cancelled"), std::string::npos);
}

TEST_F(AnalysisTest, AnotherAnalysisWhileOneRunsIsRefused) {
    // The test occupies the coordinator that the services share, so analyze meets a running
    // analysis without a second thread. The result is kept in a variable to hold that operation
    // while the call is made.
    auto running = coordinator.begin(core::shared::operation::OperationKind::Analysis);
    ASSERT_TRUE(running);
    auto result = analyze(R"(C:\)");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::OperationBusy);
}

// ---- the fast volume analysis ---------------------------------------------------------------------

namespace {

// What the scripted platform will hand over. Progress figures and summary are kept apart from the
// candidates, so that a test can make any one of them disagree with the rest.
struct Delivery {
    std::vector<FileLayoutCandidate> candidates;
    FileLayoutAnalysisSummary summary;
    std::uint64_t progress_files = 0;
    std::uint64_t progress_bytes = 0;
};

// Candidates below the request's root (the root as the analysis validated it).
Delivery volume_delivery(const WindowsPath& root) {
    // The second number is the allocated bytes, the third the files and the fourth the skipped
    // entries. The root's totals are those of Users plus 60,000,000 bytes for big.bin, which makes
    // two files, and three skipped entries of its own.
    const DirectoryTotals users{1000, 4096, 1, 0};
    const DirectoryTotals everything{1000 + 60'000'000, 4096 + 60'000'000, 2, 3};
    Delivery delivery;
    // The positions matter: the failing cases below take Users as element 0 and the root as
    // element 1. The root comes after a folder it contains, so the consumer cannot count on
    // meeting it first.
    delivery.candidates = {LayoutDirectoryCandidate{root.join(WindowsPath("Users")), users},
                           LayoutDirectoryCandidate{root, everything},
                           LayoutFileCandidate{root.join(WindowsPath("big.bin"))},
                           LayoutFileCandidate{WindowsPath(R"(\\?\D:\elsewhere.bin)")}};  // outside: ignored
    // The counts must match the list above: two directories and two file candidates, the ignored
    // one on drive D included.
    delivery.summary = FileLayoutAnalysisSummary{"windows_file_layout_allocated_aggregate_v2", everything, 3, 40, 2, 2, 4096, 1};
    delivery.progress_files = 2;
    delivery.progress_bytes = everything.allocated_bytes;
    return delivery;
}

// Wraps a delivery as the platform's fast analysis. The change is captured by value because the
// layout runs later, within analyze, when the argument is gone; an empty change delivers the
// figures as they are.
ScriptedScanPlatform::Layout deliver(std::function<void(Delivery&)> change) {
    return [change](const FileLayoutAnalysisRequest& request, const FileLayoutProgress& progress,
                    const FileLayoutConsumer& consumer) -> FileLayoutOutcome {
        // Built anew on each call from the root in the request, so the paths have the form the
        // analysis itself uses and no change carries over to another run.
        Delivery delivery = volume_delivery(request.root);
        if (change) change(delivery);
        progress(request.root, delivery.progress_files, delivery.progress_bytes);
        for (auto& candidate : delivery.candidates) {
            // A refused candidate ends the delivery at once, and the consumer's own message
            // travels back as an error of kind Consumer.
            if (auto accepted = consumer(std::move(candidate)); !accepted) {
                return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Consumer, accepted.error()});
            }
        }
        return delivery.summary;
    };
}

// Reserves real blocks, since the tests compare allocated space; a file merely extended to this
// length could be sparse and take almost none. A failing ASSERT leaves this helper but not the
// test that called it.
void allocate(const std::filesystem::path& path, off_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // posix_fallocate returns the error number itself instead of setting errno, so zero means
    // success.
    ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    ::close(fd);
}

}  // namespace

TEST_F(AnalysisTest, AWholeVolumeIsAnsweredFromTheFastAnalysis) {
    // The delivery names big.bin without a size, and the analysis reads it from the disk, so the
    // file must exist with the space that the scripted totals assume.
    allocate(machine.host_path(R"(C:\big.bin)"), 60'000'000);
    scans.layout = deliver({});
    qlog::ScopedCapture capture;
    auto result = analyze(R"(C:\)");
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->total_bytes, 4096u + 60'000'000u);
    EXPECT_EQ(result->skipped_count, 3u);
    auto users = std::ranges::find(result->entries, std::string("Users"), &core::storage::index::AnalysisEntry::name);
    ASSERT_NE(users, result->entries.end());
    EXPECT_EQ(users->bytes, 4096u);
    EXPECT_FALSE(users->content_fingerprint);  // the fast analysis computes none
    // Its 60,000,000 bytes outrank the 4096 of Users. The order therefore covers entries from both
    // sources, a file measured on disk and a folder taken from the delivery.
    EXPECT_EQ(result->entries[0].name, "big.bin");
    // Read by the consumer: an ordinary file's allocation, the measure of the folder totals.
    EXPECT_EQ(result->entries[0].bytes, host_allocated(machine.host_path(R"(C:\big.bin)")));
    EXPECT_EQ(capture->matching("analysis_fast_scan_finished").size(), 1u);
    EXPECT_NE(capture->matching("analysis_fast_scan_finished")[0].find(
                  "strategy=windows_file_layout_allocated_aggregate_v2 pages=3 entries=40 directories=2 candidates=2"),
              std::string::npos);
    EXPECT_EQ(events.back().items_scanned, 2u);
    EXPECT_EQ(events.back().bytes_scanned, 4096u + 60'000'000u);
}

// A delivery that contradicts itself fails the analysis; there is no fallback to the walk as there
// is for an unavailable one, and nothing reaches the cache.
TEST_F(AnalysisTest, FastAnalysisDeliveriesThatDoNotAddUpFailTheAnalysis) {
    struct Case {
        const char* name;
        std::function<void(Delivery&)> change;
        const char* failure;
    };
    // Each case breaks one rule and leaves the rest of the delivery valid, so the message shows
    // which check caught it. For instance the summary gets 4 skipped entries against the root's 3,
    // 3 candidates against the 2 delivered, or progress of 3 files against a total of 2.
    const std::vector<Case> cases = {
        {"directory outside the root",
         [](Delivery& d) { d.candidates.insert(d.candidates.begin(), LayoutDirectoryCandidate{WindowsPath(R"(\\?\D:\x)"), {}}); },
         "the platform analysis returned a directory outside the scan root"},
        {"protected directory",
         [](Delivery& d) {
             // The root is read from element 1, so this must come before the insertion below,
             // which shifts the elements. The folder lies within the root, yet being protected it
             // is refused with the same message as one outside.
             const WindowsPath root = std::get<LayoutDirectoryCandidate>(d.candidates[1]).path;
             d.candidates.insert(d.candidates.begin(), LayoutDirectoryCandidate{root.join(WindowsPath("$Recycle.Bin")), {}});
         },
         "the platform analysis returned a directory outside the scan root"},
        {"root twice", [](Delivery& d) { d.candidates.push_back(d.candidates[1]); },
         "the platform analysis returned the root directory more than once"},
        {"same directory twice", [](Delivery& d) { d.candidates.insert(d.candidates.begin(), d.candidates[0]); },
         "the in-memory index received a duplicate directory record"},
        {"no root", [](Delivery& d) { d.candidates.erase(d.candidates.begin() + 1); },
         "the platform analysis did not return a root aggregate"},
        {"root totals differ from the summary", [](Delivery& d) { d.summary.root_totals.skipped_count = 4; },
         "the platform analysis root aggregate does not match its summary"},
        {"record counts differ from the summary", [](Delivery& d) { d.summary.candidates = 3; },
         "the platform analysis record count does not match its summary"},
        {"progress beyond the totals", [](Delivery& d) { d.progress_files = 3; },
         "the platform analysis progress exceeds the validated total"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The layout is replaced for each case. No refresh is needed, because a failed analysis
        // caches nothing that could answer the next one.
        scans.layout = deliver(c.change);
        auto result = analyze(R"(C:\)");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, CoreErrorCode::OperationFailed);
        EXPECT_EQ(result.error().diagnostic, std::string("failed to consume the analysis stream: ") + c.failure);
        EXPECT_TRUE(cache.roots().empty());
    }
}

// Unavailable means that the platform cannot do the fast analysis here, so the walk takes over and
// the user still gets a result. Cancelled must not be treated that way, or the walk would start
// after the user stopped.
TEST_F(AnalysisTest, AnUnavailableFastAnalysisFallsBackToTheWalk) {
    machine.write_file(R"(C:\data\a.txt)", "a");
    scans.layout = [](const FileLayoutAnalysisRequest&, const FileLayoutProgress&, const FileLayoutConsumer&) -> FileLayoutOutcome {
        return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Unavailable, "open_volume:Access is denied."});
    };
    qlog::ScopedCapture capture;
    auto result = analyze(R"(C:\)");
    ASSERT_TRUE(result) << result.error().diagnostic;
    auto fallback = capture->matching("analysis_scan_fallback");
    ASSERT_EQ(fallback.size(), 1u);
    // The log line carries a label for the root and a digest of the error, not the error text
    // itself. The label is made from the verbatim form of the root, so the plain form is not what
    // the test compares.
    EXPECT_TRUE(fallback[0].ends_with("platform=windows root=" + core::filesystem::metadata::path_log_label(WindowsPath(R"(\\?\C:\)")) +
                                      " reason=fast_scan_failed error_digest=" + qlog::error_digest("open_volume:Access is denied.")))
        << fallback[0];
    // The fingerprint proves that the walk made this entry, as the fast analysis computes none.
    EXPECT_TRUE(std::ranges::any_of(result->entries, [](const auto& e) { return e.name == "data" && e.content_fingerprint; }));

    // A folder is declined without a word; a cancelled fast analysis cancels the analysis.
    capture.sink().clear();
    scans.layout = [](const FileLayoutAnalysisRequest&, const FileLayoutProgress&, const FileLayoutConsumer&) -> FileLayoutOutcome {
        return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Cancelled, {}});
    };
    // Refreshed because the walk has just cached this root, and a cached answer could keep the
    // scripted cancellation from being reached.
    auto cancelled = analyze(R"(C:\)", true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, CoreErrorCode::OperationCancelled);
    EXPECT_TRUE(capture->matching("analysis_scan_fallback").empty());
}

}  // namespace disk_analysis_test
