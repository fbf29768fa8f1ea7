// The volume layout scans over an emulated volume: the analysis from the layout stream against
// the walk of the same tree, the declines and fallbacks, the excluded subtree, and the large-file
// candidate stream with its walk.
#include "tests/support/windows_ports.hpp"
#include "platform/windows/file_layout.hpp"

#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/traversal/analysis.hpp"
#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace file_layout_scan_test {

using namespace quillfern;
using core::filesystem::WindowsPath;
using core::storage::FileLayoutAnalysisError;
using core::storage::FileLayoutAnalysisRequest;
using core::storage::FileLayoutCandidate;
using core::storage::LargeFileStreamError;
using core::storage::LayoutDirectoryCandidate;
using core::storage::LayoutFileCandidate;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;

namespace {

// The layout scans need to open the volume itself. Default options leave it closed to this
// process, as the first block of DeclinesAndFallsBack shows, so tests that expect the layout
// stream start from these options instead.
SandboxMachine::Options openable_drive() {
    SandboxMachine::Options options;
    options.drives[0].volume_openable = true;
    return options;
}

// A tree with nested folders, a hard link, links to a folder and a file, a cloud placeholder and
// a folder that starts with a dot and has folders of its own.
void build_tree(SandboxMachine& machine) {
    machine.write_file(R"(C:\Data\a.bin)", std::string(1000, 'a'));
    // 12288 is three blocks of 4096, so length and allocation agree on hosts with that block size.
    // The large-file tests put their threshold exactly here and one byte above it.
    machine.write_file(R"(C:\Data\sub\b.bin)", std::string(12288, 'b'));
    machine.write_file(R"(C:\Data\sub\deeper\c.txt)", "c");
    machine.make_directory(R"(C:\Data\empty)");
    machine.write_file(R"(C:\Data\.git\HEAD)", "ref");
    machine.write_file(R"(C:\Data\.git\objects\ab\object)", std::string(5000, 'o'));
    machine.write_file(R"(C:\Other\d.bin)", std::string(20000, 'd'));
    machine.write_file(R"(C:\Other\cloud.bin)", std::string(7000, 'p'));
    // The link needs its target, so a.bin is written first. Both names share one inode, which lets
    // the scans count the file once while still reporting each name. A failing ASSERT leaves this
    // helper but not the calling test.
    ASSERT_EQ(::link(machine.host_path(R"(C:\Data\a.bin)").c_str(), machine.host_path(R"(C:\Other\a-link.bin)").c_str()), 0);
    machine.make_symlink(R"(C:\Data\to-sub)", machine.host_path(R"(C:\Data\sub)").string());
    machine.make_symlink(R"(C:\Other\to-d.bin)", machine.host_path(R"(C:\Other\d.bin)").string());
    // The placeholder keeps its 7000 bytes of host content, so a scan that failed to skip it would
    // show up in the sums: C:\Other would then hold 27000 logical bytes, not 20000.
    ASSERT_TRUE(machine.emulated().files().mark_attributes(WindowsPath(R"(C:\Other\cloud.bin)"), 0x400000, 0x400000));
}

// One analysis with its own cache; `runtime` is made before the sandbox, which points the
// temporary-folder variables into its drive.
struct Analysis {
    explicit Analysis(const std::filesystem::path& runtime) : storage{*core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime, runtime)} {}
    // Members are initialized in the order they are declared. The coordinator takes the storage
    // cell, and the services take the coordinator, cache and sessions, so keep storage first and
    // services last.
    core::shared::storage_paths::StoragePathsCell storage;
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore sessions;
    core::storage::traversal::AnalysisServices services{quillfern::tests::windows_ports().scan_platform(), *core::filesystem::file_system(), coordinator, cache, sessions};

    // A failed analysis is recorded as a non-fatal failure and gives back an empty result, so the
    // caller's comparisons still run on a valid object.
    core::storage::index::AnalysisScanResult run(const std::string& root) {
        auto result = core::storage::traversal::analyze(services, root, true, {});
        EXPECT_TRUE(result) << result.error().diagnostic;
        return result ? *result : core::storage::index::AnalysisScanResult{};
    }
};

// Builds a request for the whole of C:. The default minimum is 50 * 1024 * 1024 bytes, far above
// the largest file of build_tree (20000), so tests that look at delivered files pass a smaller
// one. Passing {} for the exclusion gives an empty function.
FileLayoutAnalysisRequest request(std::function<bool(const WindowsPath&)> exclude, std::uint64_t minimum = 52'428'800) {
    return FileLayoutAnalysisRequest{WindowsPath(R"(C:\)"), std::move(exclude), minimum, core::filesystem::SystemProtectionLevel::Essential};
}

// What the consumer received, in order of delivery. Directories are kept with their totals, as the
// tests check both order and sums; for files the path text is enough.
struct Delivered {
    std::vector<LayoutDirectoryCandidate> directories;
    std::vector<std::string> files;
};

// Runs the layout analysis directly, without the fallback to a walk, so an error or a decline
// stays visible to the test. It does not cancel, ignores progress and accepts each candidate. One
// that is not a directory must be a file, or std::get throws.
core::storage::FileLayoutOutcome analyze(const FileLayoutAnalysisRequest& request, Delivered& delivered) {
    return quillfern::tests::windows_ports().scans.analyze_file_layout(
        request, [] { return false; }, [](const WindowsPath&, std::uint64_t, std::uint64_t) {},
        [&](FileLayoutCandidate candidate) -> std::expected<void, std::string> {
            if (auto* directory = std::get_if<LayoutDirectoryCandidate>(&candidate)) delivered.directories.push_back(*directory);
            else delivered.files.push_back(std::get<LayoutFileCandidate>(candidate).path.text());
            return {};
        });
}

// Finds a folder by its exact path text. The pointer refers into the vector and holds only until
// the vector changes. Null means the folder was not delivered, which the tests also use to prove
// that a link was not entered.
const LayoutDirectoryCandidate* directory_named(const Delivered& delivered, std::string_view path) {
    for (const auto& d : delivered.directories)
        if (d.path.text() == path) return &d;
    return nullptr;
}

}  // namespace

// Analyses the same tree twice, with a fresh Analysis each time so that the second run has a cache
// of its own. The count of the finished event in the log tells which way was taken: it goes to one
// after the first run and stays there after the second.
TEST(FileLayoutScan, LayoutAnalysisAgreesWithTheWalk) {
    test::TempDir runtime;
    SandboxMachine machine(openable_drive());
    build_tree(machine);
    core::log::ScopedCapture capture;
    Analysis layout_run(runtime.path());
    const auto fast = layout_run.run(R"(C:\)");
    ASSERT_EQ(capture.sink().matching("windows_file_layout_analysis_finished").size(), 1u);

    machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "1");
    Analysis walk_run(runtime.path());
    const auto walked = walk_run.run(R"(C:\)");
    EXPECT_EQ(capture.sink().matching("windows_file_layout_analysis_finished").size(), 1u);  // the second one walked

    EXPECT_EQ(fast.total_bytes, walked.total_bytes);
    EXPECT_EQ(fast.skipped_count, walked.skipped_count);
    EXPECT_GE(fast.skipped_count, 3u);  // the two links and the placeholder at least
    // This has to be a fatal check, because the loop below uses one index for both lists.
    // Comparing by position also requires the two scans to list their entries in the same order.
    ASSERT_EQ(fast.entries.size(), walked.entries.size());
    for (std::size_t i = 0; i < fast.entries.size(); ++i) {
        // Folder fingerprints come from the walk's listings only.
        const auto& a = fast.entries[i];
        const auto& b = walked.entries[i];
        EXPECT_EQ(std::tie(a.name, a.path, a.bytes, a.file_count, a.is_directory, a.logical_bytes),
                  std::tie(b.name, b.path, b.bytes, b.file_count, b.is_directory, b.logical_bytes))
            << a.path;
    }
}

// The rows of an analysis add up to its total whichever way it was measured: a file is counted
// with the same on-disk size in its row as in the totals of its folders (for an ordinary file the
// clusters allocated to it, not its length).
TEST(FileLayoutScan, RowsAddUpToTheTotalInEveryScan) {
    test::TempDir runtime;
    SandboxMachine machine(openable_drive());
    machine.write_file(R"(C:\Data\old\x.txt)", "12345");
    machine.write_file(R"(C:\Data\keep.txt)", "1234");
    // Reads the size on disk from the host, as the expected value independent of the scans.
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 units make
    // 4096 bytes. lstat does not follow a link.
    auto allocated = [&](const char* path) {
        struct stat st {};
        EXPECT_EQ(::lstat(machine.host_path(path).c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    const std::uint64_t x = allocated(R"(C:\Data\old\x.txt)"), keep = allocated(R"(C:\Data\keep.txt)");
    // keep.txt is 4 bytes long. If its allocation were also 4, rows filled from lengths would pass
    // unnoticed, so the test requires a host where the two sizes differ.
    ASSERT_NE(keep, 4u) << "the host file system stores small files in whole blocks";

    struct Case {
        const char* name;
        const char* root;
        bool layout;
    };
    // The layout case must come first: the variable set for a walked case stays set in the shared
    // machine for the rounds that follow.
    for (const auto& c : {Case{"volume from its layout stream", R"(C:\)", true}, Case{"volume walked", R"(C:\)", false},
                          Case{"folder walked", R"(C:\Data)", false}}) {
        SCOPED_TRACE(c.name);
        if (!c.layout) machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "1");
        core::log::ScopedCapture capture;
        Analysis analysis(runtime.path());
        const auto result = analysis.run(c.root);
        EXPECT_EQ(capture.sink().matching("analysis_fast_scan_finished").size(), c.layout ? 1u : 0u);
        // The sum below is only meaningful for a full list. If small children were left out of the
        // entries, the rows would fall short of the total without any error in measuring.
        ASSERT_EQ(result.entry_count, result.entries.size());  // every child is listed
        std::uint64_t rows = 0;
        for (const auto& entry : result.entries) rows += entry.bytes;
        EXPECT_EQ(rows, result.total_bytes);
        auto row = [&](std::string_view name) {
            // A missing row yields 0 rather than reading past the end, so the comparison fails
            // with a readable value.
            auto found = std::ranges::find(result.entries, name, &core::storage::index::AnalysisEntry::name);
            return found == result.entries.end() ? std::uint64_t{0} : found->bytes;
        };
        // With C:\Data as root, its two children are the rows and the total is exact. With the
        // volume as root, the same bytes appear as the single row of Data, and the volume total is
        // checked against the sum of rows alone.
        if (std::string_view(c.root) == R"(C:\Data)") {
            EXPECT_EQ(result.total_bytes, x + keep);
            EXPECT_EQ(row("old"), x);
            EXPECT_EQ(row("keep.txt"), keep);
        } else {
            EXPECT_EQ(row("Data"), x + keep);
        }
    }
}

TEST(FileLayoutScan, DeliversPostOrderAndCountsAHardLinkedFileOnce) {
    SandboxMachine machine(openable_drive());
    build_tree(machine);
    Delivered delivered;
    auto outcome = analyze(request([](const WindowsPath&) { return false; }, 4096), delivered);
    ASSERT_TRUE(outcome) << outcome.error().text;
    // The outcome has two layers: an error, or an optional that is empty when the scan declines.
    // Both must be checked before the summary is read through the double dereference.
    ASSERT_TRUE(*outcome);
    const auto& summary = **outcome;
    EXPECT_EQ(summary.strategy, "windows_file_layout_allocated_aggregate_v2");
    ASSERT_FALSE(delivered.directories.empty());
    // In post-order a folder comes after its subfolders, when its totals are complete. The root is
    // therefore last, and its totals are those of the summary.
    EXPECT_EQ(delivered.directories.back().path.text(), R"(C:\)");
    EXPECT_EQ(delivered.directories.back().totals, summary.root_totals);
    EXPECT_EQ(summary.directories, delivered.directories.size());
    EXPECT_EQ(summary.candidates, delivered.files.size());
    // An unknown path gives the size of the list, larger than any real index, so a missing folder
    // on the left of a comparison fails it. The folders on the right are covered by a later check:
    // sub stands on the left in the next line, and C:\Data is asserted below.
    auto index_of = [&](std::string_view path) {
        for (std::size_t i = 0; i < delivered.directories.size(); ++i)
            if (delivered.directories[i].path.text() == path) return i;
        return delivered.directories.size();
    };
    EXPECT_LT(index_of(R"(C:\Data\sub\deeper)"), index_of(R"(C:\Data\sub)"));
    EXPECT_LT(index_of(R"(C:\Data\sub)"), index_of(R"(C:\Data)"));
    // The hard-linked file counts once, in the folder of its first name (C:\Data before C:\Other);
    // the file link and the placeholder are skipped.
    const auto* other = directory_named(delivered, R"(C:\Other)");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->totals.file_count, 1u);
    EXPECT_EQ(other->totals.logical_bytes, 20000u);
    EXPECT_EQ(other->totals.skipped_count, 2u);
    const auto* data = directory_named(delivered, R"(C:\Data)");
    ASSERT_NE(data, nullptr);
    // The sum of a.bin, b.bin, c.txt, HEAD and object: 18292 bytes. The 1000 bytes of the
    // hard-linked file belong here and must be absent from C:\Other.
    EXPECT_EQ(data->totals.logical_bytes, 1000u + 12288u + 1u + 3u + 5000u);
    EXPECT_EQ(summary.linked_files, 1u);
    EXPECT_EQ(directory_named(delivered, R"(C:\Data\to-sub)"), nullptr);
    const std::set<std::string> files(delivered.files.begin(), delivered.files.end());
    EXPECT_TRUE(files.contains(R"(C:\Other\d.bin)"));
    EXPECT_TRUE(files.contains(R"(C:\Data\sub\b.bin)"));
    // The file is 1000 bytes long yet passes the minimum of 4096, so the allocated size decides
    // here: one block of 4096 is just enough.
    EXPECT_TRUE(files.contains(R"(C:\Other\a-link.bin)"));  // both names of the hard link
    EXPECT_TRUE(files.contains(R"(C:\Data\a.bin)"));
    EXPECT_FALSE(files.contains(R"(C:\Other\cloud.bin)"));
    EXPECT_FALSE(files.contains(R"(C:\Other\to-d.bin)"));
}

// A socket (as the application's instance socket) and a FIFO are reparse points in the layout
// stream as in a listing; neither is a file nor an entry left unread, in the stream as in the walk.
TEST(FileLayoutScan, SocketsAndFifosAreNeitherCountedNorSkipped) {
    test::TempDir runtime;
    SandboxMachine machine(openable_drive());
    machine.write_file(R"(C:\Run\a.txt)", "a");
    // The link is the contrast to the socket and the FIFO: it must raise the skipped count to one,
    // so the test can tell an entry that is skipped from one that is ignored.
    machine.make_symlink(R"(C:\Run\to-a)", machine.host_path(R"(C:\Run\a.txt)").string());
    ASSERT_EQ(::mkfifo(machine.host_path(R"(C:\Run\pipe)").c_str(), 0600), 0);
    const std::string socket_path = machine.host_path(R"(C:\Run\instance.sock)").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero. The copy does not include it; it
    // comes from the zero-initialized address.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Binding creates the socket's name in the file system. Closing the descriptor afterwards does
    // not remove that name, so the scans still find the entry.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(listener);

    Delivered delivered;
    auto outcome = analyze(request([](const WindowsPath&) { return false; }), delivered);
    ASSERT_TRUE(outcome) << outcome.error().text;
    ASSERT_TRUE(*outcome);
    const auto* run = directory_named(delivered, R"(C:\Run)");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->totals.file_count, 1u);
    EXPECT_EQ(run->totals.skipped_count, 1u);  // the link only

    core::log::ScopedCapture capture;
    Analysis layout_run(runtime.path());
    const auto fast = layout_run.run(R"(C:\)");
    ASSERT_EQ(capture.sink().matching("windows_file_layout_analysis_finished").size(), 1u);
    machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "1");
    Analysis walk_run(runtime.path());
    // This walk starts at C:\Run, so its count can be checked as a plain 1. The fast result covers
    // the whole volume and is compared with the root totals of the direct scan instead.
    const auto walked = walk_run.run(R"(C:\Run)");
    EXPECT_EQ(walked.skipped_count, 1u);
    EXPECT_EQ(fast.skipped_count, (**outcome).root_totals.skipped_count);
}

TEST(FileLayoutScan, ExcludedFolderHidesItsWholeSubtree) {
    SandboxMachine machine(openable_drive());
    build_tree(machine);
    Delivered delivered;
    // Tests the last component of the path. For the root, C:\, that component is empty, so the
    // root is kept. Without a backslash, rfind gives npos, adding 1 wraps to 0, and the whole text
    // is tested.
    auto dot_folders = [](const WindowsPath& path) {
        const std::string& text = path.text();
        return text.substr(text.rfind('\\') + 1).starts_with(".");
    };
    // A minimum of 1 makes even the 3-byte HEAD large enough to be delivered, so a leak from the
    // excluded folder would show in the file list.
    auto outcome = analyze(request(dot_folders, 1), delivered);
    ASSERT_TRUE(outcome) << outcome.error().text;
    ASSERT_TRUE(*outcome);
    for (const auto& d : delivered.directories) EXPECT_EQ(d.path.text().find(".git"), std::string::npos) << d.path.text();
    for (const auto& f : delivered.files) EXPECT_EQ(f.find(".git"), std::string::npos) << f;
    const auto* data = directory_named(delivered, R"(C:\Data)");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->totals.file_count, 3u);     // a.bin, b.bin, c.txt
    // The excluded folder adds one skip as a whole, though it holds two more folders and two
    // files. Those must not add skips of their own.
    EXPECT_EQ(data->totals.skipped_count, 2u);  // .git and the folder link
}

TEST(FileLayoutScan, DeclinesAndFallsBack) {
    {
        // The inner block ends the life of this sandbox before the next one is set up with other
        // options.
        SandboxMachine machine;  // the volume does not open for this process
        core::log::ScopedCapture capture;
        Delivered delivered;
        auto denied = analyze(request({}), delivered);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().kind, FileLayoutAnalysisError::Kind::Unavailable);
        EXPECT_TRUE(denied.error().text.starts_with("open_volume:")) << denied.error().text;
        EXPECT_EQ(capture.sink().matching("windows_file_layout_analysis_fallback reason=open_volume error_digest=").size(), 1u);
    }
    SandboxMachine machine(openable_drive());
    Delivered delivered;
    // A root that is a folder and not a volume is no error: the scan returns a value holding an
    // empty optional. An error, as above, means that it tried and could not go on.
    auto folder = request({});
    folder.root = WindowsPath(R"(C:\Users)");
    auto declined = analyze(folder, delivered);
    ASSERT_TRUE(declined);
    EXPECT_FALSE(*declined);

    // Makes the control call on the volume fail with code 1117. The error text must then carry
    // both the name of the operation and that code.
    machine.faults().add(FaultRule::fail("device_io_control", R"(\\.\C:)", 1117));
    auto failing = analyze(request({}), delivered);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().text, "query_file_layout:1117");
    auto cancelled = quillfern::tests::windows_ports().scans.analyze_file_layout(
        request({}), [] { return true; }, {}, [](FileLayoutCandidate) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, FileLayoutAnalysisError::Kind::Cancelled);

    // The variable is set to an empty value here and to 1 in other tests. Both switch the layout
    // scan off, so its presence counts and not its content.
    machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "");
    auto switched_off = analyze(request({}), delivered);
    ASSERT_TRUE(switched_off);
    EXPECT_FALSE(*switched_off);
}

TEST(LargeFileStream, LayoutStreamAndWalkDeliverTheSameCandidates) {
    SandboxMachine machine(openable_drive());
    build_tree(machine);
    // The paths go into a set, which drops order and duplicates. The candidate count checked below
    // shows that no path was delivered twice.
    auto scan = [](const std::string& root, std::uint64_t minimum, std::set<std::string>& seen) {
        return quillfern::tests::windows_ports().scans.scan_large_files(WindowsPath(root), minimum, [] { return false; },
                                                   [&](WindowsPath path) -> std::expected<void, std::string> {
                                                       seen.insert(path.text());
                                                       return {};
                                                   });
    };
    // The layout stream compares allocations (whole blocks), the walk logical sizes: 12288 bytes
    // is a whole number of blocks, 5000 (in .git) is not.
    std::set<std::string> fast, walked;
    // With blocks of 4096, d.bin (20000) takes 20480 bytes and passes; the 5000-byte object takes
    // 8192 and does not. b.bin equals the minimum and is delivered, so the limit is inclusive.
    auto from_layout = scan(R"(C:\)", 12288, fast);
    ASSERT_TRUE(from_layout);
    EXPECT_EQ(from_layout->strategy, "windows_file_layout_stream");
    EXPECT_EQ(fast, (std::set<std::string>{R"(C:\Data\sub\b.bin)", R"(C:\Other\d.bin)"}));
    EXPECT_EQ(from_layout->candidate_count, 2u);

    machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "");
    auto from_walk = scan(R"(C:\)", 12288, walked);
    ASSERT_TRUE(from_walk);
    // The strategy name is the proof that the variable took effect; equal candidates alone could
    // have come from the stream again.
    EXPECT_EQ(from_walk->strategy, "win32_large_fetch_resident_stream_v2");
    EXPECT_EQ(walked, fast);
    EXPECT_EQ(from_walk->peak_in_flight_candidates, 1u);
    EXPECT_GE(from_walk->skipped_count, 3u);  // two links and the placeholder

    std::set<std::string> exact;
    ASSERT_TRUE(scan(R"(C:\Data)", 12288, exact));
    EXPECT_EQ(exact, (std::set<std::string>{R"(C:\Data\sub\b.bin)"}));
    exact.clear();
    // One byte above the size of b.bin, the largest file under C:\Data, must leave nothing. With
    // the call before it, this pins the limit to the exact byte.
    ASSERT_TRUE(scan(R"(C:\Data)", 12289, exact));
    EXPECT_TRUE(exact.empty());
}

TEST(LargeFileStream, StopsOnConsumerErrorsCancellationAndUnreadableRoots) {
    SandboxMachine machine(openable_drive());
    build_tree(machine);
    // The stream goes first, since the variable stays set once the second round has added it.
    for (bool layout : {true, false}) {
        if (!layout) machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "");
        int calls = 0;
        auto failed = quillfern::tests::windows_ports().scans.scan_large_files(WindowsPath(R"(C:\)"), 1, [] { return false; },
                                                          [&](WindowsPath) -> std::expected<void, std::string> {
                                                              // The consumer refuses the third path. The scan must
                                                              // stop there, so the counter stays at 3, and must
                                                              // pass the text on unchanged. A minimum of 1 leaves
                                                              // more than three files to deliver.
                                                              if (++calls == 3) return std::unexpected(std::string("full"));
                                                              return {};
                                                          });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, LargeFileStreamError::Kind::Consumer);
        EXPECT_EQ(failed.error().message, "full");
        EXPECT_EQ(calls, 3);
        auto cancelled = quillfern::tests::windows_ports().scans.scan_large_files(WindowsPath(R"(C:\)"), 1, [] { return true; },
                                                             [](WindowsPath) -> std::expected<void, std::string> { return {}; });
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().kind, LargeFileStreamError::Kind::Cancelled);
    }
    // The fault hits only the listing of C:\Other. A walk of C:\Data does not touch that folder
    // and succeeds; a walk rooted at C:\Other has nothing to list and must fail rather than return
    // an empty result.
    platform::win32::emulated::EmulatedDirectoryQuery::current()->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\Other)", 5));
    auto skipped = quillfern::tests::windows_ports().scans.scan_large_files(WindowsPath(R"(C:\Data)"), 1, [] { return false; },
                                                       [](WindowsPath) -> std::expected<void, std::string> { return {}; });
    ASSERT_TRUE(skipped);
    auto denied = quillfern::tests::windows_ports().scans.scan_large_files(WindowsPath(R"(C:\Other)"), 1, [] { return false; },
                                                      [](WindowsPath) -> std::expected<void, std::string> { return {}; });
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, LargeFileStreamError::Kind::RootEnumerationFailed);
    EXPECT_EQ(denied.error().message, "scan_root_enumeration_failed error_kind=PermissionDenied os_error=Some(5)");
}

TEST(EmulatedVolumeDevice, PagesTheLayoutStreamIntoAnyBufferThatHoldsAnEntry) {
    namespace win32 = platform::win32;
    SandboxMachine machine(openable_drive());
    build_tree(machine);
    auto& devices = *win32::volume_devices();
    // Reads the stream through a buffer of the given size and returns the number of entries.
    // Opening the volume anew makes each count start from the beginning. The loop ends only when a
    // control call fails, so even a complete read reports its end through the error argument.
    auto entries_in = [&](std::size_t buffer_bytes, std::uint32_t& error) {
        auto volume = devices.open_volume(WindowsPath(R"(\\.\c:)"));
        EXPECT_TRUE(volume);
        std::vector<std::byte> input(win32::layout_input::size), page(buffer_bytes);
        std::uint64_t entries = 0;
        // The first request has the lowest flag bit set and the following ones do not: 0x27
        // against 0x26. The count relies on those later requests going on to the next page.
        for (std::uint32_t flags = 0x27;; flags = 0x26) {
            win32::write_le(input, win32::layout_input::flags, flags, 4);
            auto returned = devices.device_io_control(*volume, win32::fsctl::query_file_layout, input, page);
            if (!returned) {
                error = returned.error().windows_code.value_or(0);
                return entries;
            }
            entries += win32::read_u32(page, win32::layout_page::file_entry_count);
        }
    };
    std::uint32_t error = 0;
    const std::uint64_t in_one_page = entries_in(1 << 20, error);
    EXPECT_EQ(error, 38u);  // ERROR_HANDLE_EOF after the last page
    EXPECT_GT(in_one_page, 10u);
    // An equal count over many small pages shows that no entry is lost or repeated where one page
    // ends and the next begins.
    EXPECT_EQ(entries_in(200, error), in_one_page);  // one small entry per page
    EXPECT_EQ(error, 38u);
    entries_in(40, error);
    EXPECT_EQ(error, 122u);  // not even one entry fits

    // Taking the setting out of the machine's document withdraws access while the sandbox is
    // running: the next attempt to open the volume is refused with code 5.
    machine.update_document([](nlohmann::json& document) { document["drives"]["C"].erase("volumeOpenable"); });
    EXPECT_EQ(win32::volume_devices()->open_volume(WindowsPath(R"(\\.\C:)")).error().windows_code, 5u);
}

}  // namespace file_layout_scan_test
