/*
 * Exercises folder deletion on a drive backed by host folders: what is removed, what is counted
 * and how a run stops. Most tests build a tree through the sandbox machine, or straight on the
 * host where names differ only in case, run a deleter, then compare the reported progress with
 * what the host still holds. Injected faults and the cancellation callback double as probes,
 * because they run in the middle of a deletion. Expected progress is written as bytes, items, then
 * a flag that turns true once something was removed; files count as items, folders do not.
 */
#include "core/storage/tree_deletion.hpp"

#include "core/storage/permanent_delete.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/emulated_tree_ops.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tree_deletion_test {

namespace pd = quillfern::core::storage::permanent_delete;
using quillfern::core::filesystem::FileSystem;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::shared::IoCategory;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

namespace stdfs = std::filesystem;

// Gives each test a fresh machine, so files and fault rules do not carry over from one test to the
// next.
class TreeDeletionTest : public ::testing::Test {
protected:
    SandboxMachine machine;
    // Declared after the machine on purpose: members are initialised in order, so the sandbox is
    // already constructed when the file system is looked up.
    FileSystem& files = *quillfern::core::filesystem::file_system();

    // Returns the paths in index order, so `paths[5]` is `f0005.bin`; the worker tests rely on
    // that to tell which worker owns an entry.
    std::vector<WindowsPath> flat_files(std::string_view folder, int count, std::size_t size = 1) {
        std::vector<WindowsPath> paths;
        for (int i = 0; i < count; ++i) {
            std::string path = fmt::format(R"({}\f{:04}.bin)", folder, i);
            machine.write_file(path, std::string(size, 'x'));
            paths.emplace_back(path);
        }
        return paths;
    }
};

// Counts direct children only, with files, folders and links alike as one each. A missing folder
// throws instead of giving zero, so a test that expects the folder to be gone must check `exists`.
std::size_t entries_in(const stdfs::path& folder) {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

}  // namespace

TEST(DeletionWorkers, CountIsTheSmallestOfProcessorsBatchAndFour) {
    struct Case {
        std::size_t processors, batch, workers;
    };
    // {8, 700} hits the cap of four, {2, 700} the processors and {8, 3} the batch. An unknown
    // processor count of 0 is treated as one, while an empty batch needs no worker at all.
    for (const auto& c : std::vector<Case>{{8, 700, 4}, {2, 700, 2}, {1, 700, 1}, {0, 700, 1}, {8, 3, 3}, {8, 0, 0}, {16, 8192, 4}})
        EXPECT_EQ(pd::deletion_worker_count(c.processors, c.batch), c.workers) << c.processors << " " << c.batch;
    EXPECT_GE(pd::available_processors(), 1u);
}

TEST(DeletionProgressCounters, SaturateInsteadOfWrapping) {
    pd::DeletionProgress progress{UINT64_MAX - 1, UINT64_MAX, false};
    // Adding 10 to UINT64_MAX - 1 would wrap to 8, and adding one item to UINT64_MAX would wrap to
    // 0; both stay at the maximum instead.
    progress.count_file(10);
    EXPECT_EQ(progress, (pd::DeletionProgress{UINT64_MAX, UINT64_MAX, true}));
    pd::DeletionProgress other{5, 5, false};
    // Merging saturates too, 5 + UINT64_MAX giving UINT64_MAX, and the flag is carried over from
    // the added progress although the receiver had it unset.
    other.add(progress);
    EXPECT_EQ(other, (pd::DeletionProgress{UINT64_MAX, UINT64_MAX, true}));
}

// Each deleter gets its own folder holding nothing but a link. Both must fail on it, leave it
// where it is and leave the file behind it alone.
TEST_F(TreeDeletionTest, LinksInsideStopTheCancellableDeletersAndAreNotFollowed) {
    const stdfs::path outside = machine.root() / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    machine.make_symlink(R"(C:\t\tree\link)", outside.string());
    machine.make_symlink(R"(C:\t\contents\link)", outside.string());

    pd::DeletionProgress progress;
    auto tree = pd::delete_directory_tree(files, R"(C:\t\tree)", {}, progress);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text(), "a link or reparse point appeared during directory tree deletion");
    EXPECT_EQ(tree.error().category(), IoCategory::Other);

    auto contents = pd::clean_directory_contents(files, R"(C:\t\contents)", {}, true);
    ASSERT_FALSE(contents);
    EXPECT_EQ(contents.error().error.text(), "a link or reparse point appeared during directory contents deletion");
    EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
    // The link has to survive the refused deletion, since the measurement below counts it as the
    // one remaining item.
    EXPECT_TRUE(machine.exists(R"(C:\t\tree\link)"));

    // The measurement counts a link as one item of its own size, without entering it.
    auto measured = pd::measure_remaining(files, R"(C:\t\tree)");
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->items, 1u);
}

TEST_F(TreeDeletionTest, CancellationKeepsExactlyWhatWasRemoved) {
    auto paths = flat_files(R"(C:\t)", 5, 10);
    // The callback answers false on polls 1 and 2 and true on poll 3, so exactly one file goes
    // between the second and third poll.
    int polls = 0;
    pd::DeletionProgress progress;
    // Polls: root, before the first entry (a file, removed through the listing), before the second.
    auto result = pd::delete_directory_tree(files, R"(C:\t)", [&] { return ++polls > 2; }, progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "directory tree deletion cancelled");
    EXPECT_EQ(result.error().category(), IoCategory::Interrupted);
    // The progress passed in by reference stays valid after the error: one file of 10 bytes is
    // counted, matching the four of five still on disk.
    EXPECT_EQ(progress, (pd::DeletionProgress{10, 1, true}));
    EXPECT_EQ(entries_in(machine.host_path(R"(C:\t)")), 4u);

    // Cancelled from the very first poll, so nothing may be deleted or counted. Here the progress
    // travels inside the error rather than through an out parameter.
    auto contents = pd::clean_directory_contents(files, R"(C:\t)", [] { return true; }, true);
    ASSERT_FALSE(contents);
    EXPECT_EQ(contents.error().error.text(), "directory contents deletion cancelled");
    EXPECT_EQ(contents.error().progress, pd::DeletionProgress{});
}

// The folder itself goes only if deleting its files left it empty. A subfolder that was empty from
// the start is not removed, and so it keeps its parent.
TEST_F(TreeDeletionTest, ContentsRemoveFilesAndTheFoldersTheyEmptied) {
    flat_files(R"(C:\t\only-files)", 3, 4);
    flat_files(R"(C:\t\mixed)", 2, 4);
    machine.make_directory(R"(C:\t\mixed\empty)");

    auto only = pd::clean_directory_contents(files, R"(C:\t\only-files)", {}, true);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->progress, (pd::DeletionProgress{12, 3, true}));
    // Three files of 4 bytes give 12 bytes, and with nothing left inside the folder was removed as
    // well.
    EXPECT_FALSE(only->directory_retained);
    EXPECT_FALSE(machine.exists(R"(C:\t\only-files)"));

    auto mixed = pd::clean_directory_contents(files, R"(C:\t\mixed)", {}, true);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->progress, (pd::DeletionProgress{8, 2, true}));
    // Both files went (8 bytes), but `empty` still sits inside, so the folder is reported as
    // retained and holds that one entry.
    EXPECT_TRUE(mixed->directory_retained);
    EXPECT_TRUE(machine.exists(R"(C:\t\mixed\empty)"));
    EXPECT_EQ(entries_in(machine.host_path(R"(C:\t\mixed)")), 1u);
}

TEST_F(TreeDeletionTest, OnlyLargeBatchesFanOutToWorkers) {
    if (pd::available_processors() < 2) GTEST_SKIP() << "one processor: every batch is deleted on the calling thread";
    auto threads_used = [&](int entries) {
        flat_files(R"(C:\t\batch)", entries);
        std::mutex mutex;
        std::set<std::thread::id> seen;
        // The cancellation callback serves as a probe: it notes the thread that polls and never
        // cancels. Workers poll concurrently, hence the lock around the set.
        auto result = pd::clean_directory_contents(files, R"(C:\t\batch)", [&] {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
            return false;
        }, true);
        EXPECT_TRUE(result);
        EXPECT_EQ(result->progress.affected_item_count, static_cast<std::uint64_t>(entries));
        EXPECT_FALSE(machine.exists(R"(C:\t\batch)"));
        // The calling thread may poll too, so it is taken out and the size that remains is the
        // number of worker threads.
        seen.erase(std::this_thread::get_id());
        return seen.size();
    };
    EXPECT_EQ(threads_used(100), 0u);
    // With 700 entries the batch is never the limit, so the expected count is the processors
    // capped at four.
    EXPECT_EQ(threads_used(700), std::min<std::size_t>(pd::available_processors(), 4));
}

TEST_F(TreeDeletionTest, WorkersTakeEveryNthEntryAndStopAfterAnError) {
    auto batch = flat_files(R"(C:\t)", 12);
    // Entry 5 belongs to worker 1 (5 = 1 + 4).
    machine.faults().add(FaultRule::fail("delete_file", batch[5].text(), 32));
    std::atomic<bool> stop{false};
    auto results = pd::run_scoped_deletion_workers(files, 4, batch, stop, {});
    ASSERT_EQ(results.size(), 4u);
    for (std::size_t worker = 0; worker < 4; ++worker) {
        SCOPED_TRACE(worker);
        // Workers that end early because the stop flag was raised report no error of their own;
        // only the one that met the fault does.
        EXPECT_EQ(results[worker].error.has_value(), worker == 1);
        EXPECT_FALSE(results[worker].ended_abnormally);
    }
    EXPECT_EQ(results[1].error->error.windows_code, 32u);
    EXPECT_TRUE(stop.load());
    EXPECT_TRUE(machine.exists(batch[5].text()));
    std::uint64_t removed = 0;
    for (const auto& result : results) removed += result.progress.affected_item_count;
    // How far the other workers get before they see the flag depends on timing, so the test checks
    // the sum: removed plus remaining must be the 12 created.
    EXPECT_EQ(removed + entries_in(machine.host_path(R"(C:\t)")), 12u);
}

TEST_F(TreeDeletionTest, TheLowestNumberedWorkersErrorIsReported) {
    auto batch = flat_files(R"(C:\t)", 8);
    // Workers 1 and 2 fail on their first entries, and neither fails before both have started.
    std::latch both_started(2);
    // The rule for worker 2 is added first and has the higher code, so getting 32 back shows the
    // choice follows the worker number, not the order of the rules.
    for (auto [index, code] : {std::pair{2, 33u}, std::pair{1, 32u}}) {
        auto rule = FaultRule::fail("delete_file", batch[index].text(), code);
        rule.action = [&] { both_started.arrive_and_wait(); };
        machine.faults().add(rule);
    }
    auto outcome = pd::delete_entries_in_parallel(files, batch, {}, 4);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->error.windows_code, 32u);
    EXPECT_EQ(outcome.progress.affected_item_count + entries_in(machine.host_path(R"(C:\t)")), 8u);
}

TEST_F(TreeDeletionTest, AWorkerThatStopsUnexpectedlyIsReported) {
    auto batch = flat_files(R"(C:\t)", 8);
    const auto caller = std::this_thread::get_id();
    auto outcome = pd::delete_entries_in_parallel(files, batch, [&] {
        // Throws on worker threads only; the calling thread may poll without harm. The exception
        // must come back as an error in the outcome instead of ending the process.
        if (std::this_thread::get_id() != caller) throw std::runtime_error("worker failure");
        return false;
    }, 4);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->text(), "a parallel directory deletion worker stopped unexpectedly");
    EXPECT_FALSE(outcome.all_removed);
    // Workers poll before their first removal, so throwing at that point leaves all eight files in
    // place.
    EXPECT_EQ(entries_in(machine.host_path(R"(C:\t)")), 8u);
}

TEST_F(TreeDeletionTest, MeasuresWhatRemains) {
    machine.write_file(R"(C:\t\a\one.bin)", std::string(10, 'x'));
    machine.write_file(R"(C:\t\a\b\two.bin)", std::string(10, 'x'));
    machine.write_file(R"(C:\t\a\b\three.bin)", std::string(10, 'x'));
    // Three files of 10 bytes in nested folders give 30 bytes and 3 items; the folders `a` and `b`
    // add nothing.
    EXPECT_EQ(pd::measure_remaining(files, R"(C:\t)"), (pd::RemainingSize{30, 3}));
    EXPECT_EQ(pd::measure_remaining(files, R"(C:\t\a\one.bin)"), (pd::RemainingSize{10, 1}));
    // A missing path is an error of its own category, not a remaining size of zero, so callers can
    // tell the two apart.
    auto missing = pd::measure_remaining(files, R"(C:\t\nothing)");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().category(), IoCategory::NotFound);
}

// A tree far deeper than a thread's stack has room for at a frame or more per level (its host
// path past what the host takes in one call) is removed whole by every deleter on a thread with a
// quarter of a megabyte of stack.
TEST_F(TreeDeletionTest, EveryDeleterRemovesATreeDeeperThanTheStackHasRoomFor) {
    constexpr std::size_t levels = 1500;
    const WindowsPath top(R"(C:\t\dd)");
    // One 3-byte file per level: 3 * 1500 = 4500 bytes and 1500 items.
    const pd::DeletionProgress whole{3 * levels, levels, true};
    const struct {
        const char* label;
        std::function<bool(pd::DeletionProgress&)> remove;
    } deleters[] = {
        {"the cancellable tree deletion",
         [&](pd::DeletionProgress& progress) { return pd::delete_directory_tree(files, top, {}, progress).has_value(); }},
        {"the whole-tree removal", [&](pd::DeletionProgress& progress) { return pd::remove_tree(files, top, progress).has_value(); }},
        {"the contents deletion",
         [&](pd::DeletionProgress& progress) {
             auto removed = pd::clean_directory_contents(files, top, {}, true);
             if (removed) progress = removed->progress;
             // The contents deletion may succeed and still keep its folder, so success here also
             // requires that the top folder went.
             return removed && !removed->directory_retained;
         }},
    };
    machine.make_directory(R"(C:\t)");
    for (const auto& deleter : deleters) {
        SCOPED_TRACE(deleter.label);
        // The chain is rebuilt for each deleter, because the one before has removed it.
        ASSERT_TRUE(quillfern::tests::write_chain(machine.host_path(R"(C:\t)"), levels, "dd", "f.bin", "abc"));
        pd::DeletionProgress progress;
        bool removed = false;
        // 256 KiB over 1500 levels leaves about 174 bytes per level, too little for a recursive
        // walk. Only the deletion runs there, not the building of the chain.
        quillfern::tests::on_a_stack_of(256 * 1024, [&] { removed = deleter.remove(progress); });
        EXPECT_TRUE(removed);
        EXPECT_EQ(progress, whole);
        EXPECT_EQ(entries_in(machine.host_path(R"(C:\t)")), 0u);
    }
}

// Unlike the cancellable deleters, this one does not stop at links: it removes the links
// themselves, to a folder and to a file, and leaves their targets alone.
TEST_F(TreeDeletionTest, TheWholeTreeRemovalRemovesLinksAsLinks) {
    const stdfs::path outside = machine.root() / "outside";
    stdfs::create_directories(outside / "deep");
    std::ofstream(outside / "deep" / "keep.txt") << "keep";
    flat_files(R"(C:\t\tree\sub)", 3);
    machine.make_symlink(R"(C:\t\tree\dir-link)", outside.string());
    machine.make_symlink(R"(C:\t\tree\sub\file-link)", (outside / "deep" / "keep.txt").string());
    pd::DeletionProgress progress;
    ASSERT_TRUE(pd::remove_tree(files, R"(C:\t\tree)", progress));
    EXPECT_FALSE(machine.exists(R"(C:\t\tree)"));
    EXPECT_TRUE(stdfs::exists(outside / "deep" / "keep.txt"));
}

// ---- names that differ only in letter case ------------------------------------------------

namespace {

// Writes a host file where the seam would take the name for its namesake of another case.
void write_host(const stdfs::path& file, std::size_t size) {
    // Parents are created on demand, so a name such as `Docs/readme` needs no separate step.
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(size, 'x');
}

}  // namespace

// Five ways of deleting a whole tree run on the same layout and must give the same totals. A walk
// that looked entries up without regard to case would skip a namesake, or reach into the sibling
// folder `tree`.
TEST_F(TreeDeletionTest, EveryDeleterOfAWholeTreeRemovesNamesThatDifferOnlyInCase) {
    struct Deleter {
        std::string name;
        // Deletes C:\t\Tree; answers the bytes and files it says it removed, or the error text.
        std::function<std::expected<pd::DeletionProgress, std::string>()> run;
    };
    const WindowsPath tree(R"(C:\t\Tree)");
    // Called anew in each engine case, because the opened target is moved into the deletion and
    // cannot serve twice.
    const auto open = [&] { return pd::open_target(files, tree); };
    const std::vector<Deleter> deleters = {
        {"delete_directory_tree",
         [&]() -> std::expected<pd::DeletionProgress, std::string> {
             pd::DeletionProgress progress;
             if (auto done = pd::delete_directory_tree(files, tree, {}, progress); !done) return std::unexpected(done.error().text());
             return progress;
         }},
        {"remove_tree",
         [&]() -> std::expected<pd::DeletionProgress, std::string> {
             pd::DeletionProgress progress;
             if (auto done = pd::remove_tree(files, tree, progress); !done) return std::unexpected(done.error().text());
             return progress;
         }},
        {"engine whole tree",
         [&]() -> std::expected<pd::DeletionProgress, std::string> {
             auto target = open();
             if (!target) return std::unexpected(target.error().message);
             auto done = pd::require_file_or_directory(std::move(*target));
             if (!done) return std::unexpected(done.error().message);
             return done->progress;
         }},
        {"engine cancellable tree",
         [&]() -> std::expected<pd::DeletionProgress, std::string> {
             auto target = open();
             if (!target) return std::unexpected(target.error().message);
             // The callback never cancels, so this takes the cancellable path all the way to the
             // end.
             auto done = pd::require_directory_for_tree(std::move(*target), [] { return false; });
             if (!done) return std::unexpected(done.error().message);
             return done->progress;
         }},
        {"emulated remove_entry",
         [&]() -> std::expected<pd::DeletionProgress, std::string> {
             // `remove_entry` works from an open handle of the parent and the child's name, not
             // from a full path.
             auto parent = files.create_file(WindowsPath(R"(C:\t)"), quillfern::core::filesystem::OpenRequest::read_data());
             if (!parent) return std::unexpected("the parent folder did not open");
             const auto tally = quillfern::platform::win32::emulated::remove_entry(files, *parent, "Tree");
             if (tally.first_error != 0) return std::unexpected(fmt::format("error {}", tally.first_error));
             // The tally has no flag of its own, so true is filled in to compare it with the same
             // expected value as the others.
             return pd::DeletionProgress{tally.bytes, tally.files, true};
         }},
    };
    for (const auto& deleter : deleters) {
        SCOPED_TRACE(deleter.name);
        const stdfs::path t = machine.host_path(R"(C:\t)");
        // Clears the sibling `tree` left by the previous deleter, so each one starts from an
        // identical layout.
        stdfs::remove_all(t);
        // Ten files of 10 bytes: pairs and a triple of file names, a folder and a file of one name
        // in two cases, two folders of one name in two cases.
        for (const char* name : {"f", "Read", "READ", "Docs/readme", "Docs/README", "Docs/ReadMe", "Src/x", "src", "Lib/a", "lib/b"})
            write_host(t / "Tree" / name, 10);
        // Beside the tree, a folder whose name differs from it only in case, hidden behind it.
        write_host(t / "tree" / "keep", 4);

        auto done = deleter.run();
        ASSERT_TRUE(done) << done.error();
        // Ten files of 10 bytes make 100. A missed namesake would lower the total, and `keep` from
        // the sibling would raise it to 104.
        EXPECT_EQ(*done, (pd::DeletionProgress{100, 10, true}));
        EXPECT_FALSE(stdfs::exists(t / "Tree"));
        // The one entry left is the sibling folder, still holding its single 4-byte file.
        EXPECT_EQ(entries_in(t), 1u);
        EXPECT_EQ(stdfs::file_size(t / "tree" / "keep"), 4u);
        EXPECT_EQ(entries_in(t / "tree"), 1u);
    }
}

TEST_F(TreeDeletionTest, ANameNoListingShowsKeepsTheFolderAndThePartialDeletionIsCounted) {
    const stdfs::path t = machine.host_path(R"(C:\t)");
    for (const char* name : {"f", "Read", "READ"}) write_host(t / "Tree" / name, 10);
    write_host(t / "Tree" / "caf\xe9", 7);  // not valid UTF-8: never shown, never guessed

    auto target = pd::open_target(files, WindowsPath(R"(C:\t\Tree)"));
    ASSERT_TRUE(target) << target.error().message;
    auto done = pd::require_file_or_directory(std::move(*target));
    ASSERT_FALSE(done);
    // Only the start of the message is fixed; the cause of the failure follows it.
    EXPECT_TRUE(done.error().message.starts_with("the item was partially deleted; remaining contents were restored: "))
        << done.error().message;
    EXPECT_TRUE(done.error().partial);
    EXPECT_TRUE(done.error().remainder_restored);
    // The three removed files are counted at 10 bytes each; the 7 bytes of the file that stayed
    // are not.
    EXPECT_EQ(done.error().released_bytes, 30u);
    EXPECT_EQ(done.error().affected_item_count, 3u);
    // The remainder is back under its original name, with the unlisted file unchanged in size.
    EXPECT_EQ(entries_in(t / "Tree"), 1u);
    EXPECT_EQ(stdfs::file_size(t / "Tree" / "caf\xe9"), 7u);
    EXPECT_EQ(entries_in(t), 1u);  // no staging folder left
}

}  // namespace tree_deletion_test
