// Scan roots, enumeration and identity filtering of the duplicate scan on sandbox drives: the
// root table, hidden folders, excluded names, the broad-root rule, the layout scan beside the
// walk, size grouping, and hard links kept once.
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/duplicates/identity.hpp"

#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace candidates_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using core::filesystem::WindowsPath;
using tests::SandboxDrive;
using tests::SandboxMachine;
using tests::ScriptedScanPlatform;

namespace {

// Many tests give this content to their files so that the files share one size, 100 bytes, and
// land together under sizes[100].
const std::string hundred(100, 'x');

// One enumeration's scan-wide state.
struct Enumeration {
    // Takes the platform by value, so a test can pair the real file ports with a scripted scanner
    // or hand over the whole Windows platform.
    explicit Enumeration(core::storage::ScanPlatform scan_platform) : platform(scan_platform) {}
    core::storage::ScanPlatform platform;
    SizeMap sizes;
    // The counters, the size map and the progress emitter are written by the enumeration through
    // the context, and the tests read them here afterwards.
    std::uint64_t skipped = 0;
    std::uint64_t scanned = 0;
    std::stop_source stop;
    DuplicateProgressEmitter progress{{}, 1};

    // Builds a context that works on this object's own fields, so the Enumeration must outlive it.
    // A second call continues on the same map and counters; a comparison therefore needs a fresh
    // Enumeration per run. Tests that need several walkers or a deletion guard set those members
    // on the returned context.
    candidates::EnumerationContext context(const WindowsPath& root, std::uint64_t minimum = 1) {
        // The values are matched to the context's members by position, so reordering members there
        // silently shifts them here. The last one is worked out from the root and decides whether
        // the broad-root exclusions apply.
        return {platform, *core::filesystem::file_system(), 1, 0, minimum, sizes, skipped, scanned, stop.get_token(), progress,
                candidates::is_broad_scan_root(platform.files, root)};
    }
    // The candidates' paths of one size, in path order.
    std::vector<std::string> paths(std::uint64_t size) {
        // Sorting takes the order of discovery out of the result, which lets runs of the walk, the
        // layout scan and several threads be compared directly.
        std::vector<std::string> out;
        for (const auto& candidate : sizes[size]) out.push_back(candidate.path.text());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Sets just the path and the size. The identity keeps its default, so a candidate made here brings
// no hint from a directory listing.
DuplicateCandidate candidate_at(std::string path, std::uint64_t size) {
    DuplicateCandidate candidate;
    candidate.path = WindowsPath(std::move(path));
    candidate.bytes = size;
    return candidate;
}

// Keeps the order of the input, since the order of the normalized roots is part of what is
// checked.
std::vector<std::string> texts(const std::vector<WindowsPath>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.text());
    return out;
}

}  // namespace

// Each case passes a raw root list through normalize_scan_roots and expects either the exact kept
// list or a refusal. A single bad root refuses the whole list, as C:\Data beside C:\Missing shows.
TEST(DuplicateScanRoots, AreMergedOrderedOrRefusedWithTheirTexts) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Data\Photos)");
    machine.make_directory(R"(C:\Archive)");
    machine.write_file(R"(C:\Data\file.txt)", "x");
    // The link leads to a real folder that would be accepted under its own name, so the refusal of
    // C:\Linked, and of C:\Linked\Photos below it, comes from the link.
    machine.make_symlink(R"(C:\Linked)", machine.host_path(R"(C:\Data)").string());
    struct Case {
        std::vector<std::string> roots;
        std::vector<std::string> kept;  // empty with `error` set: refused
        std::string error = {};
    };
    const std::string unsafe = "the duplicate-file scan root is unsafe: ";
    // A root inside another is absorbed whichever comes first, and the kept ones are sorted:
    // Archive is given after Data\Photos but returned before it. Blank entries are dropped, and a
    // list of nothing but blanks gives an empty result, not an error.
    const Case cases[] = {
        {{R"(C:\Data)", R"(C:\Data\Photos)"}, {R"(\\?\C:\Data)"}},
        {{R"(C:\Data\Photos)", R"(C:\Data)"}, {R"(\\?\C:\Data)"}},
        {{R"(C:\Data)", R"(c:\DATA\)"}, {R"(\\?\C:\Data)"}},  // two spellings, one folder
        {{R"(C:\Data\Photos)", "  ", R"(C:\Archive)"}, {R"(\\?\C:\Archive)", R"(\\?\C:\Data\Photos)"}},
        {{"", " \t "}, {}},
        {{R"(C:\Data\file.txt)"}, {}, "the duplicate-file scan root must be a directory or volume"},
        {{R"(C:\Data)", R"(C:\Missing)"}, {}, unsafe},
        {{R"(C:\Linked)"}, {}, unsafe},
        {{R"(C:\Linked\Photos)"}, {}, unsafe},
    };
    for (const Case& c : cases) {
        // Reads the first root as the label, so a case must list at least one root, even a blank
        // one.
        SCOPED_TRACE(c.roots.front());
        auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), c.roots);
        if (!c.error.empty()) {
            ASSERT_FALSE(roots);
            // The unsafe cases state just the opening of the message, so a prefix is compared.
            EXPECT_TRUE(roots.error().starts_with(c.error)) << roots.error();
            if (c.error == unsafe) {
                // The message must go on after the prefix and say something about the refusal.
                EXPECT_GT(roots.error().size(), unsafe.size());
            }
            continue;
        }
        ASSERT_TRUE(roots) << roots.error();
        EXPECT_EQ(texts(*roots), c.kept);
    }
}

// Ten files lie on the drive, two of them below .git. Of the eight others, two have an excluded
// name, two are smaller than the minimum of 3 bytes, and four become candidates: 4 + 2 + 2 = 8
// scanned.
TEST(DuplicateEnumeration, WalkSkipsHiddenFoldersAndExcludedNamesAndCountsThem) {
    SandboxMachine machine;
    for (const char* path : {R"(C:\Data\a.bin)", R"(C:\Data\sub\b.bin)", R"(C:\Data\.git\objects\c.bin)", R"(C:\Data\.git\d.bin)",
                             R"(C:\Data\.DS_Store)", R"(C:\Data\sub\.ds_store)", R"(C:\Data\x.jar)", R"(C:\Data\.profile)"}) {
        machine.write_file(path, hundred);
    }
    machine.write_file(R"(C:\Data\empty.bin)");
    machine.write_file(R"(C:\Data\small.bin)", "xy");
    // With no layout function scripted, the layout scan declines and enumerate_root turns to the
    // walk, as the strategy name checked below confirms.
    ScriptedScanPlatform scans;
    Enumeration run({quillfern::tests::windows_ports().files, scans});
    auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {R"(C:\Data)"});
    ASSERT_TRUE(roots);
    auto context = run.context(roots->front(), 3);
    EXPECT_FALSE(context.broad_root);
    auto strategy = candidates::enumerate_root(context, roots->front());
    ASSERT_TRUE(strategy) << strategy.error();
    EXPECT_EQ(*strategy, "generic_recursive_read_dir");
    // .profile stays although its name starts with a dot, because that rule skips folders, not
    // files. x.jar stays because this root is not broad.
    EXPECT_EQ(run.paths(100), (std::vector<std::string>{R"(\\?\C:\Data\.profile)", R"(\\?\C:\Data\a.bin)", R"(\\?\C:\Data\sub\b.bin)",
                                                        R"(\\?\C:\Data\x.jar)"}));
    EXPECT_EQ(run.sizes.count(0), 0u);  // below the minimum: dropped uncounted
    EXPECT_EQ(run.sizes.count(2), 0u);
    EXPECT_EQ(run.skipped, 3u);          // .git once, both .DS_Store
    EXPECT_EQ(run.scanned, 8u);          // everything outside .git
    // The first progress count matches the scanned total, so files passed over for name or size
    // still count as progress.
    EXPECT_EQ(run.progress.counts().first, 8u);
    EXPECT_EQ(run.sizes[100].front().root_index, 0u);
    EXPECT_TRUE(run.sizes[100].front().last_write_time);
}

// Five files of equal size lie under Documents, one of them in a subfolder. From a broad root the
// .jar, .dll and .bin files drop out, whatever the case of their extension, and keep.txt alone
// remains.
TEST(DuplicateEnumeration, BroadRootsAlsoExcludeJarDllAndBinFiles) {
    SandboxMachine machine;
    const std::string profile = machine.profile().text();
    for (const char* name : {"lib.jar", "x.DLL", "image.Bin", "keep.txt", "project\\tool.jar"}) {
        machine.write_file(profile + "\\Documents\\" + std::string(name), hundred);
    }
    struct Case {
        std::string root;
        bool broad;
        std::size_t candidates;
    };
    // The same files give different counts by root: the profile and C:\Users are broad and yield
    // 1, Documents is not and yields all 5, and its project folder yields tool.jar.
    for (const Case& c : {Case{profile, true, 1}, Case{R"(C:\Users)", true, 1}, Case{profile + R"(\Documents)", false, 5},
                          Case{profile + R"(\Documents\project)", false, 1}}) {
        SCOPED_TRACE(c.root);
        ScriptedScanPlatform scans;
        // A new Enumeration per case keeps the candidates of the previous root out of the count.
        Enumeration run({quillfern::tests::windows_ports().files, scans});
        auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {c.root});
        ASSERT_TRUE(roots) << roots.error();
        auto context = run.context(roots->front());
        EXPECT_EQ(context.broad_root, c.broad);
        ASSERT_TRUE(candidates::enumerate_root(context, roots->front()));
        EXPECT_EQ(run.sizes[100].size(), c.candidates);
    }
    // A volume root is broad too. This asks the predicate directly, without walking the drive.
    EXPECT_TRUE(candidates::is_broad_scan_root(quillfern::tests::windows_ports().files, WindowsPath(R"(\\?\C:\)")));
}

// Runs both strategies over one tree and requires equal candidates and equal skip counts. Both
// must apply the same rules for hidden folders and excluded names, or the result of a scan would
// depend on which one happened to run.
TEST(DuplicateEnumeration, TheLayoutScanFindsWhatTheWalkFinds) {
    SandboxMachine::Options options;
    options.drives.push_back(SandboxDrive{.letter = 'D', .volume_openable = true});
    SandboxMachine machine(options);
    for (const char* path : {R"(D:\a.bin)", R"(D:\deep\er\b.bin)", R"(D:\.git\c.bin)", R"(D:\deep\.cache\e.bin)", R"(D:\.DS_Store)",
                             R"(D:\deep\f.jar)"}) {
        machine.write_file(path, hundred);
    }
    // A second size checks that the layout scan files its candidates under the right group, not
    // just that it finds the paths.
    machine.write_file(R"(D:\deep\g.bin)", std::string(200, 'y'));
    auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {R"(D:\)"});
    ASSERT_TRUE(roots) << roots.error();

    ScriptedScanPlatform walk_only;  // the layout analysis declines
    Enumeration walked({quillfern::tests::windows_ports().files, walk_only});
    auto walk_context = walked.context(roots->front());
    ASSERT_EQ(candidates::enumerate_root(walk_context, roots->front()), "generic_recursive_read_dir");

    // Starts after the walk has finished, so the record counts below belong to the layout run
    // alone.
    core::log::ScopedCapture capture;
    Enumeration fast(quillfern::tests::windows_ports().scan_platform());
    auto fast_context = fast.context(roots->front());
    // The strategy name proves that the layout scan did the work. Had it fallen back, the
    // comparisons below would set the walk against itself and pass for nothing.
    ASSERT_EQ(candidates::enumerate_root(fast_context, roots->front()), "windows_file_layout_allocated_aggregate_v2");
    EXPECT_EQ(capture->matching("duplicate_candidate_enumeration_native").size(), 1u);
    EXPECT_EQ(capture->matching("duplicate_candidate_enumeration_fallback").size(), 0u);

    EXPECT_EQ(fast.paths(100), walked.paths(100));
    EXPECT_EQ(fast.paths(100).size(), 3u);  // a.bin, deep\er\b.bin, deep\f.jar
    EXPECT_EQ(fast.paths(200), walked.paths(200));
    EXPECT_EQ(fast.skipped, walked.skipped);  // .git and .cache once each, .DS_Store
    // Pins the actual number, since two equal counts could both be wrong.
    EXPECT_EQ(walked.skipped, 3u);
}

// Under a second letter for the Windows folder, its files are the Windows folder's: the walk and
// the layout scan leave them out as under C:, as deletion would refuse them; a folder of one's own
// on that letter's volume is searched as usual.
TEST(DuplicateEnumeration, TheWindowsFolderUnderAnotherLetterIsLeftOutAsUnderC) {
    SandboxMachine::Options options;
    // The root of E: shows the contents of C:\Windows, so E:\System32 is the same folder as
    // C:\Windows\System32 under a path that does not mention Windows.
    options.drives.push_back(SandboxDrive{.letter = 'E', .volume_openable = true, .alias_of = R"(C:\Windows)"});
    SandboxMachine machine(options);
    for (const char* path : {R"(C:\Windows\System32\kernel32.dll)", R"(C:\Windows\Logs\a.bin)", R"(C:\Data\b.bin)"})
        machine.write_file(path, hundred);
    // The contexts below hold a pointer to this guard, so it is declared outside the loop and
    // outlives them.
    const auto keeper = core::storage::DeletionGuard::take(*core::filesystem::file_system(),
                                                           core::storage::DeletionGuard::folders_of(quillfern::tests::windows_ports().files));
    struct Case {
        const char* root;
        bool layout;
        std::vector<std::string> found;
    };
    // The layout flag picks the strategy, so the whole E: volume is tried both ways. The C:\Data
    // row shows that the guard leaves ordinary folders alone.
    const Case cases[] = {
        {R"(E:\)", false, {}},
        {R"(E:\)", true, {}},
        {R"(E:\System32)", false, {}},
        {R"(C:\Data)", false, {R"(\\?\C:\Data\b.bin)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + (c.layout ? " layout" : " walk"));
        ScriptedScanPlatform walk_only;
        Enumeration run(c.layout ? quillfern::tests::windows_ports().scan_platform()
                                 : core::storage::ScanPlatform{quillfern::tests::windows_ports().files, walk_only});
        auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {c.root});
        ASSERT_TRUE(roots) << roots.error();
        auto context = run.context(roots->front());
        context.keeper = &keeper;
        // Leaving everything out is a success with no candidates, not an error: the roots on E:
        // are accepted and enumerated.
        ASSERT_TRUE(candidates::enumerate_root(context, roots->front()));
        EXPECT_EQ(run.paths(100), c.found);
    }
}

// The same past the 4,096 bytes of host path the host takes in one call: 40 folders of
// 120-character names, one file in each. Below the second letter every folder is the Windows
// folder's, at every depth; a tree of one's own as deep is found whole, each file at its path.
TEST(DuplicateEnumeration, TheWindowsFolderUnderAnotherLetterIsLeftOutAtAnyDepth) {
    SandboxMachine::Options options;
    options.drives.push_back(SandboxDrive{.letter = 'E', .volume_openable = true, .alias_of = R"(C:\Windows)"});
    SandboxMachine machine(options);
    constexpr std::size_t levels = 40;
    // Adding 100 keeps the number at three digits for all 40 levels, so each name has 6 + 3 + 111
    // = 120 characters.
    const auto level_name = [](std::size_t level) { return "level-" + std::to_string(100 + level) + std::string(111, 'n'); };
    std::string deepest;
    for (const char* top : {R"(C:\Windows\Deep)", R"(C:\Data\Deep)"}) {
        machine.make_directory(top);
        // The tree is built through folder descriptors. Each call passes a single name relative to
        // the open folder, so no path handed to the host grows with the depth.
        int folder = ::open(machine.host_path(top).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        deepest = top;
        for (std::size_t level = 0; level < levels; ++level) {
            const std::string name = level_name(level);
            ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
            // The child is opened relative to its parent, so the parent can be closed only after
            // this call.
            const int next = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(folder);
            folder = next;
            ASSERT_GE(folder, 0);
            const int file = ::openat(folder, "f.bin", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_EQ(::write(file, hundred.data(), hundred.size()), static_cast<ssize_t>(hundred.size()));
            ::close(file);
            deepest += "\\" + name;
        }
        ::close(folder);
    }
    // Guards the premise of the test: 40 names with their separators make 40 x 121 = 4,840 bytes
    // before the sandbox's own prefix is added. At this point deepest holds the C:\Data tree, the
    // last one built.
    ASSERT_GT(machine.host_path(deepest).native().size(), 4096u);
    const auto keeper = core::storage::DeletionGuard::take(*core::filesystem::file_system(),
                                                           core::storage::DeletionGuard::folders_of(quillfern::tests::windows_ports().files));
    std::vector<std::string> own;
    std::string folder = R"(\\?\C:\Data\Deep)";
    // folder grows by one level per round, so this yields 40 full paths, one f.bin per depth,
    // sorted afterwards to match what paths() returns.
    for (std::size_t level = 0; level < levels; ++level) own.push_back((folder += "\\" + level_name(level)) + "\\f.bin");
    std::sort(own.begin(), own.end());
    struct Case {
        const char* root;
        std::vector<std::string> found;
    };
    const Case cases[] = {{R"(E:\Deep)", {}}, {R"(C:\Data\Deep)", own}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        ScriptedScanPlatform walk_only;
        Enumeration run({quillfern::tests::windows_ports().files, walk_only});
        auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {c.root});
        ASSERT_TRUE(roots) << roots.error();
        auto context = run.context(roots->front());
        context.keeper = &keeper;
        ASSERT_TRUE(candidates::enumerate_root(context, roots->front()));
        EXPECT_EQ(run.paths(100), c.found);
    }
}

// The sequential walk serves as the reference. Runs with 2, 4 and 8 walkers must reach the same
// counts, paths and identities, though threads may come upon the folders in another order.
TEST(DuplicateEnumeration, TheWalkOnSeveralThreadsFindsWhatTheDepthFirstWalkFinds) {
    SandboxMachine machine;
    // Folders of several depths and widths, with what the walk must skip among them: a hidden
    // folder, an excluded name, links to a folder and to a file, an empty folder.
    for (int folder = 0; folder < 24; ++folder) {
        // The 24 g folders spread over f0 to f5, four in each.
        const std::string base = R"(C:\Data\f)" + std::to_string(folder % 6) + R"(\g)" + std::to_string(folder);
        for (int file = 0; file < 5; ++file) {
            // The five files of a folder take 100, 150, 200, 100 and 150 bytes, so the sizes 100,
            // 150 and 200 hold 48, 48 and 24 files in total.
            machine.write_file(base + R"(\n)" + std::to_string(file) + ".bin", std::string(100 + 50 * (file % 3), 'x'));
        }
    }
    machine.write_file(R"(C:\Data\f1\.hidden\a.bin)", hundred);
    machine.write_file(R"(C:\Data\f2\.DS_Store)", hundred);
    machine.write_file(R"(C:\Data\small.bin)", "s");
    machine.make_directory(R"(C:\Data\f3\empty)");
    // Following this link would report the files of f0 a second time under f4.
    machine.make_symlink(R"(C:\Data\f4\to-folder)", machine.host_path(R"(C:\Data\f0)").string());
    machine.make_symlink(R"(C:\Data\f5\to-file)", machine.host_path(R"(C:\Data\small.bin)").string());

    ScriptedScanPlatform scans;  // no layout scan: the walk enumerates
    auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {R"(C:\Data)"});
    ASSERT_TRUE(roots) << roots.error();
    Enumeration depth_first({quillfern::tests::windows_ports().files, scans});
    // walkers is left at its default here, which gives the reference run. The minimum of 2 drops
    // small.bin with its single byte, after it was counted as scanned.
    auto sequential = depth_first.context(roots->front(), 2);
    ASSERT_TRUE(candidates::generic_recursive_read_dir(sequential, roots->front(), roots->front()));
    EXPECT_EQ(depth_first.scanned, 24u * 5 + 2);  // with .DS_Store and small.bin
    EXPECT_EQ(depth_first.skipped, 4u);  // .hidden, .DS_Store and the two links

    for (std::size_t walkers : {2u, 4u, 8u}) {
        SCOPED_TRACE(walkers);
        Enumeration parallel({quillfern::tests::windows_ports().files, scans});
        auto context = parallel.context(roots->front(), 2);
        context.walkers = walkers;
        ASSERT_TRUE(candidates::generic_recursive_read_dir(context, roots->front(), roots->front()));
        EXPECT_EQ(parallel.scanned, depth_first.scanned);
        EXPECT_EQ(parallel.skipped, depth_first.skipped);
        EXPECT_EQ(parallel.progress.counts(), depth_first.progress.counts());
        for (std::uint64_t size : {100u, 150u, 200u}) EXPECT_EQ(parallel.paths(size), depth_first.paths(size)) << size;
        EXPECT_EQ(parallel.sizes.size(), depth_first.sizes.size());
        // Pairs each path with its file index, with 0 standing for no identity. This would catch a
        // threaded walk that finds the right paths but attaches an identity to the wrong file.
        auto identities = [](SizeMap& sizes) {
            std::vector<std::pair<std::string, std::uint64_t>> out;
            for (auto& [size, list] : sizes)
                for (auto& candidate : list) out.emplace_back(candidate.path.text(), candidate.identity ? candidate.identity->file_index : 0);
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(identities(parallel.sizes), identities(depth_first.sizes));

        Enumeration cancelled({quillfern::tests::windows_ports().files, scans});
        // The stop is requested before the walk starts, so the walkers must notice it and return
        // the cancel error instead of an empty success.
        cancelled.stop.request_stop();
        auto stopped = cancelled.context(roots->front(), 2);
        stopped.walkers = walkers;
        EXPECT_EQ(candidates::generic_recursive_read_dir(stopped, roots->front(), roots->front()),
                  std::unexpected(std::string("operation cancelled")));
    }
}

TEST(DuplicateEnumeration, AFailedLayoutScanFallsBackToTheWalkAndLeavesNoTraceInProgress) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Data\a.bin)", hundred);
    machine.write_file(R"(C:\Data\b.bin)", hundred);
    ScriptedScanPlatform scans;
    // Scripts a scan that breaks off midway: it reports large progress, delivers one file, then
    // fails. Both effects have to be undone before the walk starts over.
    scans.layout = [](const core::storage::FileLayoutAnalysisRequest& request, const core::storage::FileLayoutProgress& progress,
                      const core::storage::FileLayoutConsumer& consumer) -> core::storage::FileLayoutOutcome {
        progress(request.root, 5000, 1 << 30);
        (void)consumer(core::storage::LayoutFileCandidate{request.root.join(WindowsPath("a.bin"))});
        return std::unexpected(core::storage::FileLayoutAnalysisError{core::storage::FileLayoutAnalysisError::Kind::Unavailable, "boom"});
    };
    Enumeration run({quillfern::tests::windows_ports().files, scans});
    auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {R"(C:\Data)"});
    ASSERT_TRUE(roots);
    auto context = run.context(roots->front());
    core::log::ScopedCapture capture;
    ASSERT_EQ(candidates::enumerate_root(context, roots->front()), "generic_recursive_read_dir");
    EXPECT_EQ(run.paths(100).size(), 2u);  // the failed attempt's candidate was discarded
    // Two files of 100 bytes each. Nothing is left of the 5000 and 1 << 30 that the failed scan
    // had reported.
    EXPECT_EQ(run.progress.counts(), (std::pair<std::uint64_t, std::uint64_t>{2, 200}));
    const auto records = capture->matching("duplicate_candidate_enumeration_fallback");
    ASSERT_EQ(records.size(), 1u);
    // The record carries a digest of the error text, so the test computes the same digest to find
    // it.
    EXPECT_NE(records[0].find(" reason=native_failed error_digest=" + core::log::error_digest("boom")), std::string::npos);

    run.stop.request_stop();  // cancelled: no fallback
    // The new context takes its token from the stopped source. The scripted scan still fails as
    // before, but the outcome is now the cancel error.
    auto again = run.context(roots->front());
    EXPECT_EQ(candidates::enumerate_root(again, roots->front()), std::unexpected(std::string("operation cancelled")));
}

// Size 5 has one file and drops out; size 7 comes before size 10. Within size 10, C:\b comes
// before C:\a\y, so the order is not that of the plain text, which would put C:\a\y first.
TEST(DuplicateEnumeration, SizeGroupsKeepSharedSizesSmallestFirstInPathOrder) {
    SizeMap sizes;
    auto add = [&](std::string path, std::uint64_t size) { sizes[size].push_back(candidate_at(path, size)); };
    add(R"(\\?\C:\b\z)", 10);
    add(R"(\\?\C:\b)", 10);
    add(R"(\\?\C:\a\y)", 10);
    add(R"(\\?\C:\only)", 5);
    add(R"(\\?\C:\q)", 7);
    add(R"(\\?\C:\p)", 7);
    std::vector<std::string> order;
    // The map is moved in and used up by the grouping.
    for (const auto& candidate : candidates::group_by_size(std::move(sizes))) order.push_back(candidate.path.text());
    EXPECT_EQ(order, (std::vector<std::string>{R"(\\?\C:\p)", R"(\\?\C:\q)", R"(\\?\C:\b)", R"(\\?\C:\a\y)", R"(\\?\C:\b\z)"}));
}

// Follows the chain from enumeration through size grouping and identity filtering to the last size
// check. Two names of one file are not duplicates, so one is dropped, and the size must then be
// checked again.
TEST(DuplicateIdentityFiltering, HardLinksKeepTheFirstPathAndLoneSizesDropOut) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Data\b.txt)", hundred);
    // Both names now refer to one file on the host. a.txt is made second but is the one kept,
    // because the first in path order wins.
    std::filesystem::create_hard_link(machine.host_path(R"(C:\Data\b.txt)"), machine.host_path(R"(C:\Data\a.txt)"));
    machine.write_file(R"(C:\Data\sub\c.txt)", std::string(300, 'c'));
    machine.write_file(R"(C:\Data\sub\d.txt)", std::string(300, 'd'));
    ScriptedScanPlatform scans;
    Enumeration run({quillfern::tests::windows_ports().files, scans});
    auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {R"(C:\Data)"});
    ASSERT_TRUE(roots);
    auto context = run.context(roots->front());
    ASSERT_TRUE(candidates::enumerate_root(context, roots->front()));
    auto list = candidates::group_by_size(std::move(run.sizes));
    ASSERT_EQ(list.size(), 4u);

    // The list arrives in the order of group_by_size, which decides which of two links counts as
    // the first.
    auto filtered = candidates::filter_identity_aliases(scans, *core::filesystem::file_system(), std::move(list), 4, run.stop.get_token(), run.progress);
    ASSERT_TRUE(filtered) << filtered.error();
    EXPECT_EQ(filtered->aliases_filtered, 1u);
    EXPECT_EQ(filtered->identity_unavailable, 0u);
    EXPECT_EQ(filtered->hinted, 4u);
    EXPECT_EQ(filtered->reverified, 2u);  // the two hinted links share an identity: both opened
    std::vector<std::string> kept;
    for (const auto& candidate : filtered->kept) kept.push_back(candidate.path.text());
    EXPECT_EQ(kept, (std::vector<std::string>{R"(\\?\C:\Data\a.txt)", R"(\\?\C:\Data\sub\c.txt)", R"(\\?\C:\Data\sub\d.txt)"}));
    EXPECT_EQ(filtered->kept.front().identity_source, CandidateIdentitySource::OpenedHandle);
    // d.txt shares its hinted identity with no other candidate, so the hint is accepted without
    // opening the file.
    EXPECT_EQ(filtered->kept.back().identity_source, CandidateIdentitySource::DirectoryHint);

    auto hashing = candidates::keep_shared_sizes(std::move(filtered->kept));
    ASSERT_EQ(hashing.size(), 2u);  // a.txt has no partner left
    // c.txt and d.txt differ in content but stay: up to this step sizes and identities count, not
    // bytes.
    EXPECT_EQ(hashing.front().bytes, 300u);
}

TEST(DuplicateIdentityFiltering, RefusedListingsFallBackToOpeningAndUnreadableFilesDropOut) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Data\a.txt)", hundred);
    machine.write_file(R"(C:\Data\b.txt)", hundred);
    machine.write_file(R"(C:\Data\c.txt)", hundred);
    // c.txt can then not be opened, so its identity stays unknown once the folder listing has been
    // refused as well.
    machine.faults().add(platform::win32::emulated::FaultRule::fail("create_file", R"(C:\Data\c.txt)", 32));
    ScriptedScanPlatform scans;
    // Refuses the listing of whichever folder is asked for, which leaves opening the files one by
    // one as the way to their identities.
    scans.identities = [](const WindowsPath&) -> core::shared::PlatformResult<core::storage::DirectoryEntryIdentities> {
        return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::AccessDenied, "refused"));
    };
    std::vector<DuplicateCandidate> list;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        list.push_back(candidate_at(std::string(R"(C:\Data\)") + name, 100));
    }
    DuplicateProgressEmitter progress({}, 1);
    // The empty stop token can never signal a stop, so this run goes to its end.
    auto filtered = candidates::filter_identity_aliases(scans, *core::filesystem::file_system(), std::move(list), 2, {}, progress);
    ASSERT_TRUE(filtered) << filtered.error();
    // Counted by folder, not by file: the three candidates share C:\Data.
    EXPECT_EQ(filtered->fallback_directories, 1u);
    EXPECT_EQ(filtered->failure_samples, (std::vector<std::string>{"AccessDenied:" + core::log::error_digest("refused")}));
    // a.txt and b.txt are separate files with equal content, so both stay. c.txt is left out and
    // counted, and the filtering as a whole still succeeds.
    EXPECT_EQ(filtered->kept.size(), 2u);
    EXPECT_EQ(filtered->identity_unavailable, 1u);
    EXPECT_EQ(filtered->workers, 2u);

    std::stop_source cancelled;
    cancelled.request_stop();
    DuplicateProgressEmitter other({}, 1);
    // With the stop already requested, the filter returns the cancel error rather than a partial
    // list.
    EXPECT_EQ(candidates::filter_identity_aliases(scans, *core::filesystem::file_system(), {candidate_at(R"(C:\Data\a.txt)", 100)}, 2,
                                                 cancelled.get_token(), other),
              std::unexpected(std::string("operation cancelled")));
}

}  // namespace candidates_test
