/*
 * Runs permanent deletion on a sandbox C: drive and compares what it reports with what is left on
 * disk. A deletion normally moves the item into a staging folder beside it, removes it there, and
 * moves the remainder back if it has to stop. Fault rules bound to a file-system call and a path
 * return error codes or run code at that moment, which is how races, busy files and full disks are
 * produced. After each test the fixture checks that C:\data holds no staging folder, so tests that
 * leave one on purpose remove it themselves.
 */
#include "core/storage/permanent_delete.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/storage/deletion_guard.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace permanent_delete_test {

namespace pd = quillfern::core::storage::permanent_delete;
namespace qlog = quillfern::core::log;
namespace attr = quillfern::core::filesystem::file_attribute;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::shared::CoreErrorReason;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

namespace stdfs = std::filesystem;

const std::string data_dir = R"(C:\data)";

// at("tree") gives C:\data\tree. The separator is added here, so the argument must not begin with
// one.
std::string at(std::string_view relative) { return fmt::format(R"({}\{})", data_dir, relative); }

// Names in a host folder that begin with the staging prefix.
std::vector<std::string> staging_names(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(pd::staging_prefix)) names.push_back(name);
    }
    return names;
}

// Counts regular files at any depth. is_regular_file follows a link to its target, so links need
// the separate test or a link to a file would be counted as one.
std::size_t count_files(const stdfs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink()) ++count;
    return count;
}

// A tree of `files` files of `size` bytes each, spread over two levels of folders.
void write_tree(SandboxMachine& machine, std::string_view root, int files, std::size_t size) {
    // Even numbers go to a and odd ones to b\c. Six files put f0, f2 and f4 in a and f1, f3 and f5
    // in b\c, and with size 10 the tree holds 60 bytes. Tests work out their expected counts from
    // this.
    for (int i = 0; i < files; ++i)
        machine.write_file(fmt::format(R"({}\{}\f{}.bin)", root, i % 2 == 0 ? "a" : R"(b\c)", i), std::string(size, 'x'));
}

// Only for files dated 1970 or later: the time is taken straight out of an optional that is empty
// for older ones. The test with old dates uses a helper of its own.
std::uint64_t modified_ms(std::string_view path) {
    auto info = quillfern::core::filesystem::link_metadata(*quillfern::core::filesystem::file_system(), WindowsPath(path));
    EXPECT_TRUE(info);
    return *quillfern::core::filesystem::metadata::modified_at_ms(info->entry_metadata());
}

// The identity and change time a scan would record for the file now.
quillfern::core::storage::ScannedIdentity scanned_identity(std::string_view path) {
    auto info = quillfern::core::filesystem::link_metadata(*quillfern::core::filesystem::file_system(), WindowsPath(path));
    EXPECT_TRUE(info);
    return info ? quillfern::core::storage::scanned_identity_of(*info) : quillfern::core::storage::ScannedIdentity{};
}

// A request for the file as a scan would record it now.
pd::ScannedFileDeletion scanned(std::string_view path) {
    // Size, time and identity come from three separate reads, so the request is only consistent if
    // nothing writes the file during the call.
    auto info = quillfern::core::filesystem::link_metadata(*quillfern::core::filesystem::file_system(), WindowsPath(path));
    EXPECT_TRUE(info);
    return pd::ScannedFileDeletion{std::string(path), info ? info->size : 0, modified_ms(path), scanned_identity(path)};
}

class PermanentDeleteTest : public ::testing::Test {
protected:
    SandboxMachine machine;
    // Declared after the machine because it is computed from it. It is only a path at this point;
    // SetUp creates the folder.
    stdfs::path data_host = machine.host_path(data_dir);

    void SetUp() override { machine.make_directory(data_dir); }

    // Deleting leaves no staging folder behind.
    void TearDown() override {
        // Listing a folder that does not exist would throw, so the check is skipped if a test
        // removed C:\data itself.
        if (stdfs::exists(data_host)) {
            EXPECT_TRUE(staging_names(data_host).empty()) << "a staging folder was left behind";
        }
    }

    // Opens the item and hands the open target to the caller, who moves it into one of the
    // deletion modes. Whatever happens between this call and the mode happens to an item that has
    // already been identified, and several tests rely on that gap.
    pd::DeletionTarget open(std::string_view path) {
        auto target = pd::open_target(*quillfern::core::filesystem::file_system(), WindowsPath(path));
        EXPECT_TRUE(target) << target.error().message;
        return std::move(*target);
    }
};

}  // namespace

// ---- the five modes -----------------------------------------------------------------------

TEST_F(PermanentDeleteTest, FileAndWholeTreeCountWhatTheyRemove) {
    machine.write_file(at("one.bin"), "12345");
    auto file = pd::require_file_or_directory(open(at("one.bin")));
    ASSERT_TRUE(file) << file.error().message;
    // One file of five characters: 5 bytes released and 1 item counted.
    EXPECT_EQ(file->progress, (pd::DeletionProgress{5, 1, true}));
    EXPECT_FALSE(machine.exists(at("one.bin")));

    // A link inside a whole tree is removed as a link: what it points to is not touched.
    write_tree(machine, at("tree"), 4, 10);
    // The folder lies beside the emulated drives on the host, so no deletion under C:\data has a
    // reason to reach it except through the links.
    const stdfs::path outside = machine.root() / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    machine.make_symlink(at(R"(tree\a\to-outside)"), outside.string());
    machine.make_symlink(at(R"(tree\b\to-file)"), (outside / "keep.txt").string());
    auto tree = pd::require_file_or_directory(open(at("tree")));
    ASSERT_TRUE(tree) << tree.error().message;
    // Four files of 10 bytes give 40. The two links are removed with the tree but add neither
    // bytes nor items.
    EXPECT_EQ(tree->progress, (pd::DeletionProgress{40, 4, true}));
    EXPECT_FALSE(machine.exists(at("tree")));
    EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
}

TEST_F(PermanentDeleteTest, CancellableTreeCountsWhatItRemoves) {
    write_tree(machine, at("tree"), 5, 7);
    machine.make_directory(at(R"(tree\empty)"));
    int polls = 0;
    // The counter goes up before the comparison and is never below zero, so this does not cancel;
    // it only records how often the deletion asks.
    auto done = pd::require_directory_for_tree(open(at("tree")), [&] { return ++polls < 0; });
    ASSERT_TRUE(done) << done.error().message;
    // Five files of 7 bytes give 35. The folders go too, the empty one included, but only files
    // are counted.
    EXPECT_EQ(done->progress, (pd::DeletionProgress{35, 5, true}));
    // More polls than files means that a cancellation gets its chance between entries, not just
    // once at the start.
    EXPECT_GT(polls, 5);
    EXPECT_FALSE(machine.exists(at("tree")));
}

TEST_F(PermanentDeleteTest, ContentsRemovesWhatItEmptiedAndKeepsTheRest) {
    // Everything removable: no directory is left at the path.
    write_tree(machine, at("full"), 4, 3);
    auto full = pd::require_directory_for_contents(open(at("full")), {});
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->progress, (pd::DeletionProgress{12, 4, true}));
    EXPECT_FALSE(machine.exists(at("full")));

    // An empty folder inside stays, and so does the directory, moved back to its path.
    write_tree(machine, at("mixed"), 2, 3);
    machine.make_directory(at(R"(mixed\b\keep)"));
    // The identity is kept so that the directory found at the path afterwards can be told from a
    // new one of the same name.
    auto before = pd::open_target(*quillfern::core::filesystem::file_system(), WindowsPath(at("mixed")))->identity();
    auto mixed = pd::require_directory_for_contents(open(at("mixed")), {});
    ASSERT_TRUE(mixed) << mixed.error().message;
    // With two files, f0 is in a and f1 in b\c, 3 bytes each. Folder a goes because the deletion
    // emptied it, while keep was empty from the beginning and stays, and with it b and the
    // directory itself.
    EXPECT_EQ(mixed->progress, (pd::DeletionProgress{6, 2, true}));
    EXPECT_TRUE(machine.exists(at(R"(mixed\b\keep)")));
    EXPECT_FALSE(machine.exists(at(R"(mixed\a)")));
    EXPECT_EQ(count_files(machine.host_path(at("mixed"))), 0u);
    // An equal identity shows that the original directory was moved back, not that a new one was
    // created in its place.
    EXPECT_EQ(pd::open_target(*quillfern::core::filesystem::file_system(), WindowsPath(at("mixed")))->identity(), before);

    // An empty directory is kept as it is, with zeros.
    machine.make_directory(at("empty"));
    auto empty = pd::require_directory_for_contents(open(at("empty")), {});
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->progress, pd::DeletionProgress{});
    EXPECT_TRUE(machine.exists(at("empty")));
}

TEST_F(PermanentDeleteTest, EmptyDirectoryRemovalMovesANonEmptyOneBack) {
    machine.make_directory(at("empty"));
    // This mode takes an empty directory only. A success reports zero bytes and zero items,
    // because only files count.
    auto removed = pd::require_directory_for_empty_removal(open(at("empty")));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(removed->progress, pd::DeletionProgress{});
    EXPECT_FALSE(machine.exists(at("empty")));

    machine.write_file(at(R"(full\x.txt)"), "x");
    auto refused = pd::require_directory_for_empty_removal(open(at("full")));
    ASSERT_FALSE(refused);
    // Code 145 is the Windows "directory not empty" error. The message speaks of restoring because
    // the directory had already been moved to staging when its removal failed.
    EXPECT_EQ(refused.error().message, "the item was not deleted and was restored: failed to permanently delete the item: "
                                       "The directory is not empty. (os error 145)");
    EXPECT_FALSE(refused.error().partial);
    // Not empty as it was when chosen: changed, asked again only after a new look.
    EXPECT_EQ(refused.error().reason, CoreErrorReason::ItemChanged);
    EXPECT_EQ(machine.read_file(at(R"(full\x.txt)")), "x");
}

// A tree that another program adds to while it is deleted: the folder it added to cannot go, and
// the refusal says the item changed (a new look is needed), not a failure to try again as it is;
// what was added is put back with the rest.
TEST_F(PermanentDeleteTest, ATreeAddedToWhileItIsDeletedIsRefusedAsChanged) {
    machine.write_file(at(R"(tree\sub\a.bin)"), std::string(10, 'x'));
    machine.write_file(at(R"(tree\sub\b.bin)"), std::string(10, 'x'));
    // Whenever the walk looks up (before each entry, and before it removes an emptied folder),
    // another program has written into the staged folder it empties, if it took the file away.
    auto result = pd::require_directory_for_tree(open(at("tree")), [&] {
        // On polls made before the item is staged there is no staging folder yet, and the loop
        // does nothing. Later it looks for tree\sub under its staged name and writes late.txt
        // whenever that is missing, so the folder never stays empty long enough to be removed.
        for (const auto& name : staging_names(data_host)) {
            const stdfs::path sub = data_host / name / std::string(pd::staged_name) / "sub";
            if (stdfs::is_directory(sub) && !stdfs::exists(sub / "late.txt")) std::ofstream(sub / "late.txt") << "late";
        }
        // Returning false keeps the deletion going, so the refusal comes from the folder that
        // refilled and not from a cancellation.
        return false;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged) << result.error().message;
    // The late file was written inside the staging folder and now stands under the tree's own
    // path, so it came back with the move.
    EXPECT_EQ(machine.read_file(at(R"(tree\sub\late.txt)")), "late");
}

TEST_F(PermanentDeleteTest, ReadOnlyFilesAreDeleted) {
    machine.write_file(at("locked.txt"), "abc");
    machine.write_file(at(R"(tree\locked.txt)"), "abc");
    // Windows refuses to delete a file while its read-only attribute is set. The attribute is
    // given through the emulated file layer, to one file on its own and to one inside a tree,
    // since the two are deleted by different modes.
    for (const char* path : {"locked.txt", R"(tree\locked.txt)"})
        ASSERT_TRUE(machine.emulated().files().mark_attributes(at(path), attr::readonly, attr::readonly));
    EXPECT_TRUE(pd::require_file_or_directory(open(at("locked.txt"))));
    EXPECT_TRUE(pd::require_directory_for_tree(open(at("tree")), {}));
    EXPECT_FALSE(machine.exists(at("locked.txt")));
    EXPECT_FALSE(machine.exists(at("tree")));
}

// ---- refusals ---------------------------------------------------------------------------------

TEST_F(PermanentDeleteTest, KindGuardsRefuseWithoutChangingAnything) {
    machine.write_file(at("file.txt"), "x");
    machine.make_directory(at("dir"));
    struct Case {
        std::string path;
        std::function<pd::DeleteResult<pd::DeletionOutcome>(pd::DeletionTarget)> guard;
        std::string message;
    };
    // The first three rows give a file to modes that accept only directories. The last gives a
    // drive root to the general mode: staging happens beside the item, and a root has no parent
    // folder to hold it.
    const std::vector<Case> cases{
        {at("file.txt"), [](pd::DeletionTarget t) { return pd::require_directory_for_tree(std::move(t), {}); },
         "only a regular directory can be removed as a directory tree"},
        {at("file.txt"), [](pd::DeletionTarget t) { return pd::require_directory_for_contents(std::move(t), {}); },
         "only a regular directory can be cleaned as directory contents"},
        {at("file.txt"), [](pd::DeletionTarget t) { return pd::require_directory_for_empty_removal(std::move(t)); },
         "only a regular directory can be removed as empty"},
        {R"(C:\)", [](pd::DeletionTarget t) { return pd::require_file_or_directory(std::move(t)); },
         "the directory has no parent"},
    };
    for (const auto& c : cases) {
        auto result = c.guard(open(c.path));
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().released_bytes, 0u);
        EXPECT_FALSE(result.error().partial);
        // No reason is set, because the refusal is about the kind of request and not about the
        // state of the item or the system.
        EXPECT_FALSE(result.error().reason);
    }
    EXPECT_TRUE(machine.exists(at("file.txt")));
    EXPECT_TRUE(machine.exists(at("dir")));
    // TearDown looks only in C:\data, so the root of the drive is checked here for the case that
    // used it.
    EXPECT_TRUE(staging_names(machine.drive_root('C')).empty());
}

TEST_F(PermanentDeleteTest, LinksAtOrAboveTheTargetAreRefused) {
    machine.write_file(at(R"(real\file.txt)"), "x");
    machine.make_symlink(at("link"), "real");
    machine.make_symlink(at("file-link"), machine.host_path(at(R"(real\file.txt)")).string());
    // A link to a folder, a real file reached through that link, and a link to a file. In the
    // second path the link is a parent and not the item, and that is refused as well. The refusal
    // comes from open_target, before any mode is chosen.
    for (const std::string& path : {at("link"), at(R"(link\file.txt)"), at("file-link")}) {
        auto target = pd::open_target(*quillfern::core::filesystem::file_system(), WindowsPath(path));
        ASSERT_FALSE(target) << path;
        EXPECT_EQ(target.error().message, "path contains a link or reparse point") << path;
    }
    EXPECT_EQ(machine.read_file(at(R"(real\file.txt)")), "x");
    EXPECT_TRUE(machine.exists(at("link")));
}

TEST_F(PermanentDeleteTest, AFileSwappedForALinkIsNeverFollowed) {
    const stdfs::path outside = machine.root() / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
    machine.write_file(at("scanned.bin"), "12345");
    // The request records the file as it is before the swap. Its identity is left out, so the link
    // itself is what these two refusals have to recognise.
    const pd::ScannedFileDeletion request{at("scanned.bin"), 5, modified_ms(at("scanned.bin"))};
    auto swap = [&] {
        stdfs::remove(machine.host_path(at("scanned.bin")));
        stdfs::create_symlink(outside / "secret.txt", machine.host_path(at("scanned.bin")));
    };

    // Swapped between the scan and the deletion: refused by the path validation.
    swap();
    auto refused = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "path contains a link or reparse point");

    // Swapped between the validation and the open: the link itself is opened and refused.
    stdfs::remove(machine.host_path(at("scanned.bin")));
    machine.write_file(at("scanned.bin"), "12345");
    const pd::ScannedFileDeletion again{at("scanned.bin"), 5, modified_ms(at("scanned.bin"))};
    // A rule acts when the named call reaches the path: after(1) lets the first matching call
    // pass, and only(1) makes the rule act once. The first open here belongs to the path
    // validation and still finds the file; the swap happens just before the second, which then
    // meets the link.
    machine.faults().add(FaultRule::run("create_file", at("scanned.bin"), swap).after(1).only(1));
    auto raced = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), again);
    ASSERT_FALSE(raced);
    // The text differs from the earlier refusal, which proves that this one came from the later
    // check on the opened item.
    EXPECT_EQ(raced.error().message, "Quillfern cannot permanently delete a link or reparse point");

    std::string content;
    std::getline(std::ifstream(outside / "secret.txt"), content);
    EXPECT_EQ(content, "secret");
    // The link is still there too: refusing it means that neither it nor the file it points to is
    // deleted.
    EXPECT_TRUE(stdfs::is_symlink(machine.host_path(at("scanned.bin"))));
}

TEST_F(PermanentDeleteTest, StagingNamesTakenAreSkippedUpToThirtyTwo) {
    machine.write_file(at("a.txt"), "a");
    // Peeking reads the next number without using it up, so the names the deletion is about to try
    // can be worked out in advance.
    const std::uint64_t next = pd::peek_staging_counter();
    auto taken = [&](std::uint64_t counter) {
        // A staging name is the prefix, the process id, a dash and the counter. If the next number
        // is 7, the loop below takes the names ending in 7 to 38.
        return data_host / fmt::format("{}{}-{}", pd::staging_prefix, ::getpid(), counter);
    };
    for (std::uint64_t i = 0; i < 32; ++i) stdfs::create_directory(taken(next + i));
    auto refused = pd::require_file_or_directory(open(at("a.txt")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "failed to reserve a unique deletion staging directory");
    // Still exactly the 32 made by the test: the refused deletion has added no folder of its own.
    EXPECT_EQ(staging_names(data_host).size(), 32u);
    EXPECT_TRUE(machine.exists(at("a.txt")));

    // With fewer names taken, the first free one is used (and removed afterwards).
    for (std::uint64_t i = 0; i < 32; ++i) stdfs::remove(taken(next + i));
    // The refused attempt may have used up numbers, so the counter is read again instead of being
    // worked out from the first reading.
    const std::uint64_t later = pd::peek_staging_counter();
    for (std::uint64_t i = 0; i < 3; ++i) stdfs::create_directory(taken(later + i));
    // The rule runs just as the item is about to be moved, when the staging folder must already
    // exist. With three names taken, that folder has to be the fourth, later + 3.
    machine.faults().add(FaultRule::run("move_file", at("a.txt"), [&] {
                             EXPECT_TRUE(stdfs::exists(taken(later + 3)));
                         }).only(1));
    EXPECT_TRUE(pd::require_file_or_directory(open(at("a.txt"))));
    EXPECT_EQ(staging_names(data_host).size(), 3u);
    // The test's own folders carry the staging prefix, so they must go before TearDown looks for
    // leftovers.
    for (std::uint64_t i = 0; i < 3; ++i) stdfs::remove(taken(later + i));
}

TEST_F(PermanentDeleteTest, AnItemHeldOpenCannotBeMovedAndNothingChanges) {
    machine.write_file(at("busy.txt"), "x");
    // Makes the move into staging fail with 32, the Windows sharing violation. Nothing has left
    // its place at that point, so the message speaks of preparing and not of restoring.
    machine.faults().add(FaultRule::fail("move_file", at("busy.txt"), 32).only(1));
    auto result = pd::require_file_or_directory(open(at("busy.txt")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "failed to prepare the item for permanent deletion: The process cannot access the file "
                                      "because it is being used by another process. (os error 32)");
    EXPECT_EQ(result.error().reason, CoreErrorReason::ResourceBusy);
    EXPECT_FALSE(result.error().partial);
    EXPECT_EQ(machine.read_file(at("busy.txt")), "x");
}

// A disk with no room for a staging folder: a file or an empty folder is removed where it stands
// through a handle checked against what was opened; a tree, which could not be put back if it
// stopped half way, is refused as a full disk and stays whole.
TEST_F(PermanentDeleteTest, WithNoRoomForAStagingFolderOnlySingleRemovalsGoAhead) {
    machine.write_file(at("one.bin"), "12345");
    machine.make_directory(at("empty"));
    write_tree(machine, at("tree"), 4, 10);
    machine.write_file(at("edited.bin"), "before");
    machine.write_file(at("read-only.bin"), "12");
    ASSERT_TRUE(machine.emulated().files().mark_attributes(at("read-only.bin"), attr::readonly, attr::readonly));
    // Code 112 is the Windows disk-full error. The rule has no limit and covers everything below
    // C:\data, so it holds for the rest of the test; the folders needed are created before it is
    // added.
    machine.faults().add(FaultRule::fail("create_directory", data_dir, 112).and_below());

    for (const auto& [name, bytes] : {std::pair{"one.bin", 5u}, std::pair{"read-only.bin", 2u}}) {
        auto file = pd::require_file_or_directory(open(at(name)));
        ASSERT_TRUE(file) << file.error().message;
        // The counts are the same as for a staged deletion: 5 bytes for one.bin and 2 for
        // read-only.bin, one item each.
        EXPECT_EQ(file->progress, (pd::DeletionProgress{bytes, 1, true}));
        EXPECT_FALSE(machine.exists(at(name)));
    }

    auto empty = pd::require_directory_for_empty_removal(open(at("empty")));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_FALSE(machine.exists(at("empty")));

    // All three modes that remove a tree have to refuse. Each round finds the four files complete,
    // which also shows that the round before removed none of them.
    for (const auto& run : std::vector<std::function<pd::DeleteResult<pd::DeletionOutcome>(pd::DeletionTarget)>>{
             [](pd::DeletionTarget t) { return pd::require_file_or_directory(std::move(t)); },
             [](pd::DeletionTarget t) { return pd::require_directory_for_tree(std::move(t), {}); },
             [](pd::DeletionTarget t) { return pd::require_directory_for_contents(std::move(t), {}); }}) {
        auto tree = run(open(at("tree")));
        ASSERT_FALSE(tree);
        EXPECT_EQ(tree.error().reason, CoreErrorReason::DiskFull) << tree.error().message;
        EXPECT_FALSE(tree.error().partial);
        EXPECT_EQ(count_files(machine.host_path(at("tree"))), 4u);
    }

    // Written after it was opened: refused, and left as it is.
    auto edited = open(at("edited.bin"));
    machine.write_file(at("edited.bin"), "after, longer");
    auto refused = pd::require_file_or_directory(std::move(edited));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, CoreErrorReason::ItemChanged);
    EXPECT_EQ(machine.read_file(at("edited.bin")), "after, longer");
}

// ---- failures and restoration --------------------------------------------------------------

TEST_F(PermanentDeleteTest, AFailureAtTheNthRemovalRestoresTheRest) {
    struct Case {
        const char* name;
        std::function<pd::DeleteResult<pd::DeletionOutcome>(pd::DeletionTarget)> run;
    };
    const std::vector<Case> cases{
        {"whole tree", [](pd::DeletionTarget t) { return pd::require_file_or_directory(std::move(t)); }},
        {"cancellable tree", [](pd::DeletionTarget t) { return pd::require_directory_for_tree(std::move(t), {}); }},
        {"contents", [](pd::DeletionTarget t) { return pd::require_directory_for_contents(std::move(t), {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_tree(machine, at("tree"), 6, 10);
        // Counts delete_file calls anywhere below C:\data: after(2) lets two through, and the
        // third fails with 32. Two files of 10 bytes are gone by then, hence 20 bytes and 2 items
        // below, and 4 of the 6 files are left.
        auto rule = machine.faults().add(FaultRule::fail("delete_file", data_dir, 32).and_below().after(2).only(1));
        auto result = c.run(open(at("tree")));
        // The rule has been used up but is taken out, so that each mode starts with a rule and a
        // count of its own.
        machine.faults().remove(rule);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "the item was partially deleted; remaining contents were restored: failed to permanently delete the item: "
                  "The process cannot access the file because it is being used by another process. (os error 32)");
        EXPECT_EQ(result.error().released_bytes, 20u);
        EXPECT_EQ(result.error().affected_item_count, 2u);
        EXPECT_TRUE(result.error().partial);
        // `partial` says that something was lost, and `remainder_restored` that the rest is back
        // at its path. Both are needed to tell this from a deletion that removed nothing and from
        // one whose remainder is stranded.
        EXPECT_TRUE(result.error().remainder_restored);
        EXPECT_EQ(result.error().reason, CoreErrorReason::ResourceBusy);
        EXPECT_EQ(count_files(machine.host_path(at("tree"))), 4u);
        stdfs::remove_all(machine.host_path(at("tree")));
    }
}

TEST_F(PermanentDeleteTest, AFileThatCouldNotBeRemovedIsRestoredUnchanged) {
    machine.write_file(at("file.bin"), "1234");
    // The file cannot be removed; its staging folder, removed through its own handle, goes.
    machine.faults().add(FaultRule::fail("delete_file", data_dir, 5).and_below());
    // The caller's expected size differs from the file's: nothing was removed all the same.
    auto result = pd::require_file_or_directory(open(at("file.bin")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the item was not deleted and was restored: failed to permanently delete the item: "
                                      "Access is denied. (os error 5)");
    // Code 5 alone does not tell missing rights from a file in use, so the reason names both
    // possibilities.
    EXPECT_EQ(result.error().reason, CoreErrorReason::AccessDeniedOrBusy);
    EXPECT_EQ(result.error().released_bytes, 0u);
    EXPECT_FALSE(result.error().partial);
    EXPECT_EQ(machine.read_file(at("file.bin")), "1234");
}

TEST_F(PermanentDeleteTest, AFileGoneDespiteAnErrorCountsAsDeleted) {
    machine.write_file(at("file.bin"), "1234");
    // The removal reports a failure after the file has gone.
    auto rule = FaultRule::fail("delete_file", data_dir, 31).and_below().only(1);
    // The action runs together with the failure: the staged file is taken away, and the call still
    // reports error 31. The deletion therefore has to look at whether the item is gone and cannot
    // rely on the error code alone.
    rule.action = [&] {
        for (const auto& name : staging_names(data_host)) stdfs::remove(data_host / name / "target");
    };
    machine.faults().add(rule);
    auto result = pd::require_file_or_directory(open(at("file.bin")));
    ASSERT_TRUE(result) << result.error().message;
    // The 4 bytes count as released, although the call that should have removed them failed.
    EXPECT_EQ(result->progress, (pd::DeletionProgress{4, 1, true}));
}

TEST_F(PermanentDeleteTest, CancellationStopsBetweenEntriesAndRestores) {
    // All six files lie directly in the tree, with no subfolders, so the number of polls before
    // each removal is easy to follow.
    for (int i = 0; i < 6; ++i) machine.write_file(at(fmt::format(R"(tree\f{}.bin)", i)), std::string(10, 'x'));
    std::atomic<int> polls{0};
    // A tree deletion polls before the root, before its first entry (a file, which it removes) and
    // before the next entry: the third poll comes after one removal.
    auto result = pd::require_directory_for_tree(open(at("tree")), [&] { return ++polls > 2; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the item was partially deleted; remaining contents were restored: "
                                      "failed to permanently delete the item: directory tree deletion cancelled");
    EXPECT_EQ(result.error().affected_item_count, 1u);
    EXPECT_EQ(result.error().released_bytes, 10u);
    // Stopping was the caller's own wish, so no reason is attached; only the message tells of the
    // cancellation.
    EXPECT_FALSE(result.error().reason);
    EXPECT_EQ(count_files(machine.host_path(at("tree"))), 5u);
}

// A folder deleted from the analysis view is removed as a whole tree, and a stop request ends that
// removal before its next entry: what is left goes back to the folder's own path, counted, and
// nothing stays under a staging name.
TEST_F(PermanentDeleteTest, AStopEndsAnAnalysedFoldersDeletionAtItsNextEntry) {
    struct Case {
        const char* name;
        // The number of polls answered with "go on". With 4, the walk asks for the tree, for
        // folder a and for two of its files, then stops at the fifth poll with two files removed.
        // This works out when a is taken before b, because b\c would use up one more poll on a
        // folder. 1000 is more than the tree ever needs.
        int polls_before_stop;
        std::uint64_t removed;  // files
    };
    // The removal polls before the folder, before each subfolder and before each file.
    const Case cases[] = {
        {"stopped before it began", 0, 0},
        {"stopped after two files", 4, 2},
        {"never stopped", 1000, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_tree(machine, at("tree"), 6, 10);
        int polls = 0;
        auto result = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(),
                                                pd::AnalysisEntryDeletion{WindowsPath(data_dir), WindowsPath(at("tree")), 60, 4096, 6, true},
                                                [&] { return ++polls > c.polls_before_stop; });
        // The run that is never stopped has no error to examine and leaves no tree to clear.
        if (c.removed == 6) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_FALSE(machine.exists(at("tree")));
            continue;
        }
        ASSERT_FALSE(result);
        // The first half of the message depends on whether any file went; the second half is the
        // same for both stops.
        EXPECT_EQ(result.error().message, std::string(c.removed == 0 ? "the item was not deleted and was restored: "
                                                                     : "the item was partially deleted; remaining contents were restored: ") +
                                              "failed to permanently delete the item: directory tree deletion cancelled");
        EXPECT_EQ(result.error().affected_item_count, c.removed);
        // Each file holds 10 bytes, so the bytes follow from the count: 20 for two files, 0 for
        // none.
        EXPECT_EQ(result.error().released_bytes, 10 * c.removed);
        EXPECT_EQ(result.error().partial, c.removed > 0);
        EXPECT_EQ(count_files(machine.host_path(at("tree"))), 6 - c.removed);
        stdfs::remove_all(machine.host_path(at("tree")));
    }
}

TEST_F(PermanentDeleteTest, AnIdentityChangeBeforeTheMoveRestoresTheItem) {
    machine.write_file(at("doc.txt"), "original");
    // The deletion already holds the original when the file is exchanged just before the move, so
    // it is the replacement that lands in staging. Comparing identities there reveals it, and it
    // is moved back instead of being deleted.
    machine.faults().add(FaultRule::run("move_file", at("doc.txt"), [&] {
                             stdfs::rename(machine.host_path(at("doc.txt")), machine.host_path(at("moved-away.txt")));
                             std::ofstream(machine.host_path(at("doc.txt"))) << "replacement";
                         }).only(1));
    auto result = pd::require_file_or_directory(open(at("doc.txt")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "the item was not deleted and was restored: the item was replaced before permanent deletion");
    EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged);
    EXPECT_FALSE(result.error().partial);
    // Both files survive: the replacement under the name asked for, and the original under the
    // name it was moved to.
    EXPECT_EQ(machine.read_file(at("doc.txt")), "replacement");
    EXPECT_EQ(machine.read_file(at("moved-away.txt")), "original");
}

TEST_F(PermanentDeleteTest, TheMoveBackNeverReplacesAnItemThatAppearedMeanwhile) {
    qlog::ScopedCapture capture;
    write_tree(machine, at("tree"), 4, 10);
    // The first removal succeeds and the second fails with 32, so there are three files to put
    // back.
    auto rule = FaultRule::fail("delete_file", data_dir, 32).and_below().after(1).only(1);
    // At that same moment a new file takes the name C:\data\tree. Moving the remainder back would
    // have to overwrite it, so the remainder stays in staging.
    rule.action = [&] { machine.write_file(at("tree"), "a new file took the name"); };
    machine.faults().add(rule);
    auto result = pd::require_directory_for_tree(open(at("tree")), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "the item could not be restored automatically after permanent deletion stopped: failed to permanently delete "
              "the item: The process cannot access the file because it is being used by another process. (os error 32)");
    EXPECT_TRUE(result.error().partial);
    EXPECT_FALSE(result.error().remainder_restored);
    EXPECT_EQ(result.error().affected_item_count, 1u);
    EXPECT_EQ(machine.read_file(at("tree")), "a new file took the name");

    // The remainder waits in the staging folder, which the log names by label only.
    auto names = staging_names(data_host);
    ASSERT_EQ(names.size(), 1u);
    // Four files less the one already removed. The data is still on disk, just not at its old
    // path.
    EXPECT_EQ(count_files(data_host / names[0] / "target"), 3u);
    auto records = capture->matching("permanent_delete_rollback_failed ");
    ASSERT_EQ(records.size(), 1u);
    const WindowsPath staged(fmt::format(R"(\\?\{}\{}\target)", data_dir, names[0]));
    EXPECT_NE(records[0].find("staging=" + quillfern::core::filesystem::metadata::path_log_label(staged)), std::string::npos);
    // The host path of the folder must not appear in the record.
    EXPECT_EQ(records[0].find(data_host.string()), std::string::npos);
    // The remainder was left there on purpose, so it is removed here to satisfy the check in
    // TearDown.
    stdfs::remove_all(data_host / names[0]);
}

TEST_F(PermanentDeleteTest, ARetainedSkeletonIsNotMovedOverANewItem) {
    machine.write_file(at(R"(tree\a.txt)"), "a");
    machine.make_directory(at(R"(tree\keep)"));
    // No error is injected: the first removal goes through, and a new file takes the tree's name
    // just before it. Only moving back the folders that are left can fail.
    auto rule = FaultRule::run("delete_file", data_dir, [&] { machine.write_file(at("tree"), "newcomer"); }).and_below().only(1);
    machine.faults().add(rule);
    auto result = pd::require_directory_for_contents(open(at("tree")), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the retained directory skeleton could not be restored automatically");
    // a.txt really was removed, so the error reports one item and is marked partial, although the
    // deletion itself met no failure.
    EXPECT_EQ(result.error().affected_item_count, 1u);
    EXPECT_TRUE(result.error().partial);
    EXPECT_EQ(machine.read_file(at("tree")), "newcomer");
    auto names = staging_names(data_host);
    ASSERT_EQ(names.size(), 1u);
    // The empty folder, which this mode keeps, waits in staging under the tree's staged name.
    EXPECT_TRUE(stdfs::is_directory(data_host / names[0] / "target" / "keep"));
    stdfs::remove_all(data_host / names[0]);
}

TEST_F(PermanentDeleteTest, AStagedItemThatChangedIsLeftWhereItIs) {
    write_tree(machine, at("tree"), 4, 10);
    auto rule = FaultRule::fail("delete_file", data_dir, 32).and_below().after(1).only(1);
    rule.action = [&] {
        for (const auto& name : staging_names(data_host)) {
            // The staged tree is renamed away, and an empty directory with another identity takes
            // its staged name. Moving that directory back would put something at the user's path
            // that never was there, so the deletion stops and leaves both where they are.
            stdfs::rename(data_host / name / "target", data_host / "swapped-out");
            stdfs::create_directory(data_host / name / "target");
        }
    };
    machine.faults().add(rule);
    auto result = pd::require_directory_for_tree(open(at("tree")), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the staged item changed and could not be restored automatically");
    EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged);
    EXPECT_TRUE(result.error().partial);
    EXPECT_EQ(result.error().affected_item_count, 0u);
    // Nothing was put back under the old name, because the directory found in staging was not the
    // item that had been moved there.
    EXPECT_FALSE(machine.exists(at("tree")));
    for (const auto& name : staging_names(data_host)) stdfs::remove_all(data_host / name);
}

// ---- scanned files and analysis entries ----------------------------------------------------

TEST_F(PermanentDeleteTest, ScannedFilesMustMatchTheScan) {
    machine.write_file(at("big.bin"), std::string(64, 'b'));
    machine.make_directory(at("folder"));
    const std::uint64_t ms = modified_ms(at("big.bin"));
    const auto identity = scanned_identity(at("big.bin"));
    // Two altered copies of the true identity, one with a later change time and one with another
    // file number. Each differs in a single field, so each shows that its field is compared.
    auto other_change = identity;
    other_change.change_time += 1;
    auto other_file = identity;
    other_file.file_index += 1;
    struct Case {
        pd::ScannedFileDeletion request;
        std::string message;
    };
    // Each of the first six rows spoils or leaves out one part of a request that would otherwise
    // match. A missing time or identity counts as a mismatch for a file that has one; it does not
    // switch the comparison off.
    const std::vector<Case> cases{
        {{at("big.bin"), 64, std::nullopt, identity}, "the file changed after scanning"},
        {{at("big.bin"), 63, ms, identity}, "the file changed after scanning"},
        {{at("big.bin"), 64, ms + 1, identity}, "the file changed after scanning"},
        {{at("big.bin"), 64, ms, std::nullopt}, "the file changed after scanning"},
        {{at("big.bin"), 64, ms, other_change}, "the file changed after scanning"},
        {{at("big.bin"), 64, ms, other_file}, "the file changed after scanning"},
        {{at("folder"), 0, modified_ms(at("folder"))}, "only regular files can be permanently deleted"},
        {{R"(C:\Windows\System32\kernel.dll)", 3, std::nullopt}, ""},
    };
    machine.write_file(R"(C:\Windows\System32\kernel.dll)", "dll");
    for (const auto& c : cases) {
        pd::ScannedFileDeletion request = c.request;
        std::string expected = c.message;
        // The system file is only created after the table is built, so its request is completed
        // here, once there is a file to read. The empty message marks that row.
        if (expected.empty()) {
            request = scanned(request.path);
            expected = "Quillfern cannot process a protected system or application file";
        }
        auto result = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), request);
        ASSERT_FALSE(result) << request.path;
        EXPECT_EQ(result.error().message, expected) << request.path;
        if (expected == pd::scanned_file_changed_message) EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged);
    }
    EXPECT_TRUE(machine.exists(R"(C:\Windows\System32\kernel.dll)"));

    // The path is given in other letter case. It must still find the file, and the path reported
    // back has the case used on disk, in extended-length form.
    auto removed = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), {R"(c:\DATA\big.bin)", 64, ms, identity});
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(removed->canonical_path.text(), R"(\\?\C:\data\big.bin)");
    EXPECT_EQ(removed->logical_bytes, 64u);
    // Only a lower bound, since the space a file occupies depends on the host file system's block
    // size.
    EXPECT_GE(removed->allocated_bytes, 64u);
    EXPECT_FALSE(machine.exists(at("big.bin")));
}

// An adversary who overwrites the scanned file, or moves another file into its place, and puts
// its size and last-write time back: only the identity and change time still tell.
TEST_F(PermanentDeleteTest, AScannedFileOverwrittenOrSwappedWithItsTimeRestoredIsRefused) {
    struct Case {
        std::string_view name;
        std::function<void(const stdfs::path& host)> tamper;
    };
    // "OTHER-BYTES" and "SCANNED-TXT" both have 11 characters, so the size gives nothing away.
    // Overwriting keeps the file number, moving another file in replaces it, and the last row
    // changes no content at all, only the permissions and with them the change time.
    const std::vector<Case> cases{
        {"overwritten in place", [](const stdfs::path& host) { std::ofstream(host, std::ios::binary | std::ios::trunc) << "OTHER-BYTES"; }},
        {"another file moved in",
         [](const stdfs::path& host) {
             const stdfs::path other = host.parent_path() / "incoming.tmp";
             std::ofstream(other, std::ios::binary) << "OTHER-BYTES";
             stdfs::rename(other, host);
         }},
        {"attributes only", [](const stdfs::path& host) { stdfs::permissions(host, stdfs::perms::owner_read, stdfs::perm_options::remove); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.write_file(at("scanned.bin"), "SCANNED-TXT");
        const stdfs::path host = machine.host_path(at("scanned.bin"));
        const auto time = stdfs::last_write_time(host);
        const pd::ScannedFileDeletion request = scanned(at("scanned.bin"));
        ::usleep(20'000);  // a change time the clock can tell apart
        c.tamper(host);
        // Puts the old last-write time back. The change time cannot be set this way, because the
        // system moves it forward itself.
        stdfs::last_write_time(host, time);
        // Confirms that the tampering is invisible to the last-write time; otherwise the refusal
        // below could come from the ordinary time check.
        ASSERT_EQ(modified_ms(at("scanned.bin")), *request.expected_modified_at_ms);

        auto result = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, pd::scanned_file_changed_message);
        EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged);
        EXPECT_TRUE(machine.exists(at("scanned.bin")));
        // Gives back the read permission that the last row took away, so each round ends with the
        // file in the same state.
        stdfs::permissions(host, stdfs::perms::owner_read, stdfs::perm_options::add);
        stdfs::remove(host);
    }
}

// Another program writes the file while it is being moved into the staging directory: the move
// carries the new contents along, so the file is checked again once staged and goes back to its
// own name, new contents and all.
TEST_F(PermanentDeleteTest, AFileWrittenWhileItIsBeingStagedIsPutBackAndRefused) {
    struct Case {
        std::string_view name;
        std::function<void(const stdfs::path& host)> write;
        std::string expected;
    };
    // The first row keeps the length at 11 characters, so the size alone would not show the
    // change. The other two make the file longer and shorter; cutting it to 3 leaves "SCA".
    const std::vector<Case> cases{
        {"other bytes of the same size", [](const stdfs::path& host) { std::ofstream(host, std::ios::binary | std::ios::trunc) << "NEW-BYTES-1"; },
         "NEW-BYTES-1"},
        {"appended", [](const stdfs::path& host) { std::ofstream(host, std::ios::binary | std::ios::app) << "+more"; },
         "SCANNED-TXT+more"},
        {"truncated", [](const stdfs::path& host) { stdfs::resize_file(host, 3); }, "SCA"},
    };
    // A scanned deletion compares the file with what the scan recorded, a plain one with what was
    // opened. Both have to notice a write that arrives after their first check.
    for (const bool scanned_deletion : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, scanned_deletion ? "scanned file" : "plain file"));
            machine.write_file(at("edited.bin"), "SCANNED-TXT");
            const pd::ScannedFileDeletion request = scanned(at("edited.bin"));
            ::usleep(20'000);  // a last-write time the clock can tell apart
            const stdfs::path host = machine.host_path(at("edited.bin"));
            // The write goes to the file under its old name at the start of the move, when the
            // checks made before staging have already passed.
            machine.faults().add(FaultRule::run("move_file", at("edited.bin"), [&] { c.write(host); }).only(1));

            // The two deletions return different result types, so the lambda keeps only the error,
            // or nothing on success, and both can share the checks below.
            const auto error = [&]() -> std::optional<pd::PermanentDeleteError> {
                if (scanned_deletion) {
                    auto result = pd::delete_scanned_file(quillfern::tests::windows_ports().files,
                                                          *quillfern::core::filesystem::file_system(), request);
                    return result ? std::nullopt : std::optional(result.error());
                }
                auto result = pd::require_file_or_directory(open(at("edited.bin")));
                return result ? std::nullopt : std::optional(result.error());
            }();
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message, pd::scanned_file_changed_message);
            EXPECT_EQ(error->reason, CoreErrorReason::ItemChanged);
            EXPECT_FALSE(error->partial);
            EXPECT_EQ(error->released_bytes, 0u);
            // Back under its own name with the new text: the other program's write is not lost.
            EXPECT_EQ(machine.read_file(at("edited.bin")), c.expected);
            EXPECT_TRUE(staging_names(data_host).empty());
            stdfs::remove(host);
        }
    }
}

// Removing one name of a file with two frees nothing; removing its last name frees its bytes.
TEST_F(PermanentDeleteTest, OnlyTheLastLinkOfAScannedFileReleasesItsBytes) {
    machine.write_file(at("movie.mkv"), std::string(5000, 'm'));
    stdfs::create_hard_link(machine.host_path(at("movie.mkv")), machine.host_path(at("movie link.mkv")));
    // Both requests are made before either name is removed, so they hold the same identity and the
    // same change time.
    const auto first = scanned(at("movie.mkv"));
    const auto second = scanned(at("movie link.mkv"));
    ASSERT_TRUE(first.expected_identity->same_file(*second.expected_identity));

    ::usleep(20'000);  // a change time the clock can tell apart
    auto one = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), first);
    ASSERT_TRUE(one) << one.error().message;
    // The file occupies space, but its other name keeps that space in use. The two numbers are
    // reported apart so that a caller can add up the released bytes without counting shared files
    // twice.
    EXPECT_GT(one->allocated_bytes, 0u);
    EXPECT_EQ(one->released_bytes, 0u);
    EXPECT_EQ(machine.read_file(at("movie link.mkv")), std::string(5000, 'm'));
    // The result carries the identity of the file that remains, as it is after the removal. A
    // caller that deletes several names of one file needs it for the next request.
    ASSERT_TRUE(one->surviving);
    EXPECT_TRUE(one->surviving->same_file(*first.expected_identity));

    // Removing a name changed the file's change time: asked for with the scan's change time, the
    // other name is refused (whoever removed the name, the file may have been written since); with
    // the time the removal left, it goes and frees the bytes.
    EXPECT_NE(one->surviving->change_time, second.expected_identity->change_time);
    EXPECT_EQ(one->surviving->number_of_links, 1u);
    auto stale = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), second);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, pd::scanned_file_changed_message);
    EXPECT_EQ(stale.error().reason, CoreErrorReason::ItemChanged);
    // The second request again, with only the identity replaced by the one the first removal
    // returned.
    auto request = second;
    request.expected_identity = one->surviving;
    auto last = pd::delete_scanned_file(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), request);
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(last->released_bytes, last->allocated_bytes);
    EXPECT_GT(last->released_bytes, 0u);
    // With the last name gone there is no file left to describe.
    EXPECT_FALSE(last->surviving);
    EXPECT_FALSE(machine.exists(at("movie link.mkv")));
}

TEST_F(PermanentDeleteTest, AnalysisEntriesAreDirectChildrenOfTheKindScanned) {
    machine.write_file(at(R"(sub\deeper\x.txt)"), "x");
    machine.write_file(at("file.txt"), "12");
    auto entry = [&](std::string selected, bool is_directory) {
        return pd::AnalysisEntryDeletion{WindowsPath(data_dir), WindowsPath(std::move(selected)), 2, 4096, 1, is_directory};
    };
    // The folder exists but lies two levels below C:\data. An entry has to be a direct child of
    // the analysed directory, so that a request cannot reach further than the view it came from.
    auto deeper = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), entry(at(R"(sub\deeper)"), true));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().message, "only direct children of the current analysis directory can be processed");
    // sub is a folder and is asked for as a file. The kind is compared before anything is removed,
    // which the successful deletion of sub at the end confirms.
    auto changed = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), entry(at("sub"), false));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "the item type changed after scanning");

    auto removed = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), entry(at("file.txt"), false));
    ASSERT_TRUE(removed) << removed.error().message;
    // Two forms are reported: the extended-length path the deletion worked on, and the path
    // exactly as the caller gave it, so that the caller can match the result to its own entry.
    EXPECT_EQ(removed->canonical_path.text(), R"(\\?\C:\data\file.txt)");
    EXPECT_EQ(removed->selected_path.text(), at("file.txt"));
    EXPECT_EQ(removed->allocated_bytes, 4096u);
    EXPECT_EQ(removed->logical_bytes, 2u);
    auto folder = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), entry(at("sub"), true));
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_FALSE(machine.exists(at("sub")));
}

// ---- exactly the selected item -------------------------------------------------------------

// Windows trims a trailing dot or space from an ordinary path, so "photos." would name "photos".
TEST_F(PermanentDeleteTest, ATrailingDotOrSpaceNeverLeadsToTheNamesake) {
    struct Case {
        std::string selected;
        std::string namesake;
        bool folder;
    };
    // Covers a dot, a space, and both in either order, for files and for folders. Ordinary path
    // handling would reduce each selected name to its namesake.
    const std::vector<Case> cases{
        {"victim.", "victim", false}, {"sp ", "sp", false},       {"both. ", "both", false},
        {"photos.", "photos", true},  {"folder ", "folder", true}, {"mixed .", "mixed", true},
    };
    // Writes a single file, or a folder with one file at the top and one a level deeper, so that a
    // wrong deletion inside the namesake would show at both depths.
    auto fill = [&](const std::string& name, bool folder, const std::string& content) {
        if (!folder) return machine.write_file(at(name), content);
        machine.write_file(at(name + R"(\a.txt)"), content);
        machine.write_file(at(name + R"(\deep\b.txt)"), content + content);
    };
    for (const auto& c : cases) {
        // The namesake's text contains its own name and the selected item holds "gone", so the
        // reads below show which of the two is left.
        const std::string keep = "keep " + c.namesake;
        fill(c.namesake, c.folder, keep);
        fill(c.selected, c.folder, "gone");
        auto result = pd::delete_analysis_entry(
            quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), pd::AnalysisEntryDeletion{WindowsPath(data_dir), WindowsPath(at(c.selected)), 4, 4096, 1, c.folder});
        ASSERT_TRUE(result) << c.selected << ": " << result.error().message;
        EXPECT_EQ(result->canonical_path.text(), R"(\\?\C:\data\)" + c.selected);
        EXPECT_FALSE(machine.exists(at(c.selected))) << c.selected;
        if (c.folder) {
            EXPECT_EQ(machine.read_file(at(c.namesake + R"(\a.txt)")), keep) << c.selected;
            EXPECT_EQ(machine.read_file(at(c.namesake + R"(\deep\b.txt)")), keep + keep) << c.selected;
        } else {
            EXPECT_EQ(machine.read_file(at(c.namesake)), keep) << c.selected;
        }
    }

    // Only the namesake there: nothing to delete, and the namesake stays.
    machine.write_file(at("lonely"), "keep");
    // "lonely." does not exist here. Under ordinary trimming the request would find "lonely" and
    // delete it, so failing is the right result.
    auto lonely = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(),
                                            pd::AnalysisEntryDeletion{WindowsPath(data_dir), WindowsPath(at("lonely.")), 4, 4096, 1, false});
    ASSERT_FALSE(lonely);
    EXPECT_EQ(machine.read_file(at("lonely")), "keep");

    // Every deletion opens its target this way, whatever form of the path it is handed.
    machine.write_file(at("solo."), "x");
    machine.write_file(at("solo"), "keep");
    auto solo = pd::require_file_or_directory(open(at("solo.")));
    ASSERT_TRUE(solo) << solo.error().message;
    EXPECT_FALSE(machine.exists(at("solo.")));
    EXPECT_EQ(machine.read_file(at("solo")), "keep");
}

// A file a scan listed is deleted as listed: dated before 1970 or after 2262 (no time in
// milliseconds since 1970 on either side), or named with a trailing dot or space, with or without
// its namesake beside it, which is never read nor touched.
TEST_F(PermanentDeleteTest, ScannedFilesOfAnyDateAndExactNameAreDeletedAsScanned) {
    auto& files = *quillfern::core::filesystem::file_system();
    // What a scan records, read name for name as the listing gave it.
    auto listed = [&](const std::string& path) {
        // Reads the metadata through the verbatim form of the path. The ordinary form would drop a
        // trailing dot or space and describe the namesake instead.
        auto info = quillfern::core::filesystem::link_metadata(files, *quillfern::core::filesystem::path_identity::verbatim_path(WindowsPath(path)));
        EXPECT_TRUE(info) << path;
        return pd::ScannedFileDeletion{path, info ? info->size : 0,
                                       info ? quillfern::core::filesystem::metadata::modified_at_ms(info->entry_metadata()) : std::nullopt,
                                       info ? std::optional(quillfern::core::storage::scanned_identity_of(*info)) : std::nullopt};
    };
    // Sets the access and last-write times to whole seconds, without following a link.
    auto dated = [&](const std::string& path, std::int64_t unix_seconds) {
        const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, machine.host_path(path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    struct Case {
        std::string name;
        std::string namesake;            // empty: none
        std::optional<std::int64_t> at;  // the file's last-write time, Unix seconds
        // When true, the request is expected to carry no time at all. False makes no claim and
        // leads to no check.
        bool time_absent;                // no time in milliseconds since 1970
    };
    // -315,619,200 seconds is 3,653 days before 1970. 10,413,792,000 seconds lies beyond what a
    // signed 64-bit count of nanoseconds can hold, which ends in 2262. The remaining rows test
    // exact names, and the last one joins an old date with a trailing dot.
    const std::vector<Case> cases{
        {"old.bin", "", -315'619'200, true},  // 1960-01-01
        {"far.bin", "", 10'413'792'000, false},  // 2300-01-01
        {"photo.", "", std::nullopt, false},
        {"photo2.", "photo2", std::nullopt, false},
        {"spaced ", "spaced", std::nullopt, false},
        {"old named.", "old named", -315'619'200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.namesake.empty()) machine.write_file(at(c.namesake), "the namesake stays");
        machine.write_file(at(c.name), std::string(64, 'v'));
        if (c.at) dated(at(c.name), *c.at);
        const auto request = listed(at(c.name));
        if (c.time_absent) EXPECT_FALSE(request.expected_modified_at_ms);
        // Unlike the request without a time in ScannedFilesMustMatchTheScan, this one is accepted:
        // an old file has no such time now either, so scan and disk agree.
        auto removed = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files, request);
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_EQ(removed->canonical_path.text(), R"(\\?\C:\data\)" + c.name);
        EXPECT_FALSE(machine.exists(at(c.name)));
        if (!c.namesake.empty()) EXPECT_EQ(machine.read_file(at(c.namesake)), "the namesake stays");
    }

    // A file dated before 1970 that changed since is still refused as changed.
    machine.write_file(at("older.bin"), std::string(64, 'o'));
    dated(at("older.bin"), -315'619'200);
    const auto request = listed(at("older.bin"));
    // Moves the file from 1960 to a date after 1970. The request still has no time while the file
    // now has one, and its change time has moved as well, so the deletion is refused.
    dated(at("older.bin"), 1'700'000'000);
    auto refused = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, pd::scanned_file_changed_message);
    EXPECT_TRUE(machine.exists(at("older.bin")));
}

TEST_F(PermanentDeleteTest, AnItemThatIsNotTheOneListedIsRefusedAndLeftAlone) {
    auto& files = *quillfern::core::filesystem::file_system();
    // What the analysis remembers of an entry: volume, file number, size and last-write time. The
    // check against it is made only for requests that carry it, and several other tests here leave
    // it out.
    auto listed = [&](std::string_view path) {
        auto info = quillfern::core::filesystem::link_metadata(files, WindowsPath(path));
        EXPECT_TRUE(info);
        return quillfern::core::storage::index::ListedIdentity{info->volume_serial, info->file_index, info->size,
                                                               info->last_write_time};
    };
    // Put in place while the original still exists, so the replacement never reuses its number.
    auto replace = [&](const std::string& name, bool folder) {
        const std::string fresh = name + ".new";
        if (folder) machine.write_file(at(fresh + R"(\other.txt)"), "other");
        else machine.write_file(at(fresh), "12345");
        // The new item was built under another name before the old one is removed, and then takes
        // over its name by a rename.
        stdfs::remove_all(machine.host_path(at(name)));
        stdfs::rename(machine.host_path(at(fresh)), machine.host_path(at(name)));
    };
    struct Case {
        std::string name;
        bool folder;
        std::function<void()> change;
    };
    // The first two rows exchange the item for another one. The rewritten file grows from 5 to 6
    // bytes. The others keep the same folder: adding or removing a child changes the folder's
    // last-write time, and the last row changes that time directly.
    const std::vector<Case> cases{
        {"swapped.bin", false, [&] { replace("swapped.bin", false); }},
        {"swapped-folder", true, [&] { replace("swapped-folder", true); }},
        {"rewritten.bin", false, [&] { machine.write_file(at("rewritten.bin"), "123456"); }},
        {"grown-folder", true, [&] { machine.write_file(at(R"(grown-folder\thesis-final.docx)"), "new"); }},
        {"emptied-folder", true, [&] { stdfs::remove(machine.host_path(at(R"(emptied-folder\inside.txt)"))); }},
        {"touched-folder", true,
         [&] { stdfs::last_write_time(machine.host_path(at("touched-folder")), stdfs::file_time_type::clock::now()); }},
    };
    for (const auto& c : cases) {
        if (c.folder) machine.write_file(at(c.name + R"(\inside.txt)"), "inside");
        else machine.write_file(at(c.name), "12345");
        pd::AnalysisEntryDeletion request{WindowsPath(data_dir), WindowsPath(at(c.name)), 5, 4096, 1, c.folder};
        // Taken before the change, as an analysis would have done, so the request describes the
        // earlier state.
        request.listed_identity = listed(at(c.name));
        ::usleep(20'000);  // a last-write time the clock can tell apart
        c.change();
        auto result = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), request);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, pd::changed_since_analysis_message) << c.name;
        EXPECT_EQ(result.error().reason, CoreErrorReason::ItemChanged) << c.name;
        EXPECT_TRUE(machine.exists(at(c.name))) << c.name;
    }
    // The new contents are read back as well, since an item that was staged and restored only in
    // part would still exist at its path.
    EXPECT_EQ(machine.read_file(at(R"(swapped-folder\other.txt)")), "other");
    EXPECT_EQ(machine.read_file(at("rewritten.bin")), "123456");
    EXPECT_EQ(machine.read_file(at(R"(grown-folder\thesis-final.docx)")), "new");

    // Unchanged, the listed item is deleted.
    machine.write_file(at("same.bin"), "12345");
    pd::AnalysisEntryDeletion same{WindowsPath(data_dir), WindowsPath(at("same.bin")), 5, 4096, 1, false};
    same.listed_identity = listed(at("same.bin"));
    EXPECT_TRUE(pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), same));
    EXPECT_FALSE(machine.exists(at("same.bin")));
}

TEST_F(PermanentDeleteTest, KnownFoldersAndTheApplicationsFoldersAreNeverDeleted) {
    const std::string local = machine.profile().text() + R"(\AppData\Local)";
    const std::string app = local + R"(\app.quillfern.desktop)";
    machine.write_file(app + R"(\logs\today.log)", "log");
    // The adapter is given a function that lists the application's own folders. That is how the
    // guard below learns about the app folder, which does not belong to Windows.
    const quillfern::platform::windows::WindowsFilesAdapter platform([app] { return std::vector<WindowsPath>{WindowsPath(app)}; });
    using quillfern::core::storage::DeletionGuard;
    // The guard applies for as long as this scope object lives, which is the rest of the test. It
    // is taken after the application's folder has been created.
    const quillfern::core::storage::DeletionGuardScope scope(
        DeletionGuard::take(*quillfern::core::filesystem::file_system(), DeletionGuard::folders_of(platform)));
    // Each pair is an analysed directory and one of its direct children, so the refusal cannot
    // come from the direct-child rule. They go down from C:\Users to the application's folder: the
    // folders above a guarded one are refused along with it.
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"(C:\)", R"(C:\Users)"},                              // holds the profile
        {R"(C:\Users)", machine.profile().text()},               // the profile
        {machine.profile().text(), machine.profile().text() + R"(\AppData)"},
        {machine.profile().text() + R"(\AppData)", local},       // local application data
        {local, app},                                            // the application's own folder
        {R"(C:\)", R"(C:\ProgramData)"},
    };
    for (const auto& [analysed, selected] : refused) {
        // Makes sure that the folder exists, so that the refusal is about the guard and not about
        // a missing item.
        machine.make_directory(selected);
        auto result = pd::delete_analysis_entry(
            platform, *quillfern::core::filesystem::file_system(), pd::AnalysisEntryDeletion{WindowsPath(analysed), WindowsPath(selected), 0, 0, 0, true});
        ASSERT_FALSE(result) << selected;
        EXPECT_EQ(result.error().message, pd::guarded_folder_message) << selected;
        EXPECT_TRUE(machine.exists(selected)) << selected;
    }
    EXPECT_EQ(machine.read_file(app + R"(\logs\today.log)"), "log");

    // Folders beside and below them are deleted as usual.
    machine.write_file(machine.profile().text() + R"(\Downloads\old.zip)", "zip");
    // Downloads is a child of the guarded profile and holds none of the folders refused above, so
    // it may go while the profile itself may not.
    EXPECT_TRUE(pd::delete_analysis_entry(platform, *quillfern::core::filesystem::file_system(), pd::AnalysisEntryDeletion{machine.profile(),
                                                                              WindowsPath(machine.profile().text() + R"(\Downloads)"),
                                                                              0, 0, 0, true}));
}

TEST_F(PermanentDeleteTest, AFolderHoldingAProtectedLocationIsProtectedAsAWhole) {
    machine.write_file(R"(C:\Windows\System32\drivers\etc\hosts)", "127.0.0.1");
    machine.write_file(R"(C:\Windows\Temp\old.log)", "log");
    machine.write_file(R"(C:\Tools\Recovery\x.txt)", "x");
    // No guard scope is set up in this test, so the refusals below come from the rules for
    // protected locations alone.
    auto entry = [](std::string analysed, std::string selected) {
        return pd::AnalysisEntryDeletion{WindowsPath(std::move(analysed)), WindowsPath(std::move(selected)), 0, 0, 0, true};
    };
    const std::string protected_item = "Quillfern cannot process a protected system or application item";
    // C:\Windows is refused because of what it contains, the other two because of what they are.
    // Deleting a parent would take the protected folder with it.
    for (const auto& [analysed, selected] : std::vector<std::pair<std::string, std::string>>{
             {R"(C:\)", R"(C:\Windows)"},                 // holds Windows\System32
             {R"(C:\Windows)", R"(C:\Windows\System32)"},  // protected itself
             {R"(C:\)", R"(C:\$Recycle.Bin)"}}) {
        machine.make_directory(selected);
        auto result = pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), entry(analysed, selected));
        ASSERT_FALSE(result) << selected;
        EXPECT_EQ(result.error().message, protected_item) << selected;
        EXPECT_TRUE(machine.exists(selected));
    }
    EXPECT_EQ(machine.read_file(R"(C:\Windows\System32\drivers\etc\hosts)"), "127.0.0.1");

    // Below the protected names' depth, and beside them, folders are deleted as usual.
    EXPECT_TRUE(pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), entry(R"(C:\Windows)", R"(C:\Windows\Temp)")));
    // Tools contains a folder called Recovery, one level below the drive root. At that depth the
    // name does not protect it, and Tools is deleted with everything in it.
    EXPECT_TRUE(pd::delete_analysis_entry(quillfern::tests::windows_ports().files, *quillfern::core::filesystem::file_system(), entry(R"(C:\)", R"(C:\Tools)")));
    EXPECT_FALSE(machine.exists(R"(C:\Tools)"));
}

// A second drive letter that stands for the Windows folder (as `subst` makes one) does not make its
// files anyone's: within a deleting operation, whose guard knows the system's folders by identity,
// a file or folder reached through that letter is judged by the name the machine gives it.
TEST(PermanentDeleteUnderAnotherName, TheSystemsFilesStayRefused) {
    SandboxMachine::Options options;
    // Drive E: is an alias of C:\Windows, so E:\System32 and C:\Windows\System32 are the same
    // folder. Judged by its spelling alone, the first does not look like a system path.
    options.drives.push_back({.letter = 'E', .alias_of = R"(C:\Windows)"});
    SandboxMachine machine(options);
    machine.write_file(R"(C:\Windows\System32\kernel32.dll)", "dll");
    machine.write_file(R"(C:\Windows\System32\drivers\etc\hosts)", "127.0.0.1");
    machine.write_file(R"(C:\Windows\Temp\old.log)", "log");
    auto& files = *quillfern::core::filesystem::file_system();
    const auto& platform = quillfern::tests::windows_ports().files;
    // Needed for this test: the guard has to be in force for the system's folders to be recognised
    // when they are reached through the other letter.
    const quillfern::core::storage::DeletionGuardScope scope(
        quillfern::core::storage::DeletionGuard::take(files, quillfern::core::storage::DeletionGuard::folders_of(platform)));

    auto file = pd::delete_scanned_file(platform, files, scanned(R"(E:\System32\kernel32.dll)"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().reason, CoreErrorReason::ProtectedItem);
    for (const auto& [analysed, selected] : std::vector<std::pair<std::string, std::string>>{
             {R"(E:\)", R"(E:\System32)"}, {R"(E:\System32\drivers\etc)", R"(E:\System32\drivers\etc\hosts)"}}) {
        // The last argument says whether the entry is a folder: true for System32, false for the
        // hosts file. A wrong kind would be refused for a different reason and hide the one being
        // tested.
        auto entry = pd::delete_analysis_entry(
            platform, files, pd::AnalysisEntryDeletion{WindowsPath(analysed), WindowsPath(selected), 0, 0, 0, selected.ends_with("System32")});
        ASSERT_FALSE(entry) << selected;
        EXPECT_EQ(entry.error().reason, CoreErrorReason::ProtectedItem) << selected;
    }
    EXPECT_EQ(machine.read_file(R"(C:\Windows\System32\kernel32.dll)"), "dll");
    EXPECT_EQ(machine.read_file(R"(C:\Windows\System32\drivers\etc\hosts)"), "127.0.0.1");

    // What the Windows folder's own name leaves to the user stays the user's under the other letter.
    EXPECT_TRUE(pd::delete_analysis_entry(platform, files, pd::AnalysisEntryDeletion{WindowsPath(R"(E:\Temp)"), WindowsPath(R"(E:\Temp\old.log)"), 0, 0, 0, false}));
    EXPECT_FALSE(machine.exists(R"(C:\Windows\Temp\old.log)"));
}

// Whichever guard refuses, the refusal says the item is protected: the screens name that reason,
// and trying again cannot change it.
TEST_F(PermanentDeleteTest, EveryRefusalOfTheGuardsCarriesTheProtectedReason) {
    auto& files = *quillfern::core::filesystem::file_system();
    const auto& platform = quillfern::tests::windows_ports().files;
    using quillfern::core::storage::DeletionGuard;
    const quillfern::core::storage::DeletionGuardScope platform_guard(DeletionGuard::take(files, DeletionGuard::folders_of(platform)));
    machine.write_file(R"(C:\Windows\System32\kernel.dll)", "dll");
    machine.write_file(at(R"(kept\a.txt)"), "a");
    auto entry = [](std::string analysed, std::string selected) {
        return pd::AnalysisEntryDeletion{WindowsPath(std::move(analysed)), WindowsPath(std::move(selected)), 0, 0, 0, true};
    };
    std::vector<std::pair<std::string, std::optional<CoreErrorReason>>> refusals;
    // Records the reason of one refusal. A failed ASSERT inside a lambda leaves the lambda only,
    // not the test, so the number of recorded refusals is checked at the end.
    auto note = [&](std::string what, const auto& result) {
        ASSERT_FALSE(result) << what;
        refusals.emplace_back(std::move(what), result.error().reason);
    };
    note("system file", pd::delete_scanned_file(platform, files, scanned(R"(C:\Windows\System32\kernel.dll)")));
    note("system folder", pd::delete_analysis_entry(platform, files, entry(R"(C:\Windows)", R"(C:\Windows\System32)")));
    note("folder holding a system folder", pd::delete_analysis_entry(platform, files, entry(R"(C:\)", R"(C:\Windows)")));
    note("profile", pd::delete_analysis_entry(platform, files, entry(R"(C:\Users)", machine.profile().text())));
    {
        quillfern::core::storage::DeletionGuard::Folders folders;
        // A guard can also be given folders to keep. The file chosen below lies inside such a
        // folder, and it goes through the general mode, which shows that the guard covers more
        // than scanned files and analysis entries.
        folders.kept = {WindowsPath(at("kept"))};
        const quillfern::core::storage::DeletionGuardScope scope(quillfern::core::storage::DeletionGuard::take(files, folders));
        note("kept folder's file", pd::require_file_or_directory(open(at(R"(kept\a.txt)"))));
    }
    for (const auto& [what, reason] : refusals) EXPECT_EQ(reason, CoreErrorReason::ProtectedItem) << what;
    // Five calls to note() and five reasons. A smaller number would mean that one deletion
    // succeeded and was left out of the comparison above.
    EXPECT_EQ(refusals.size(), 5u);
    EXPECT_EQ(machine.read_file(at(R"(kept\a.txt)")), "a");
    EXPECT_TRUE(machine.exists(R"(C:\Windows\System32\kernel.dll)"));
}

TEST_F(PermanentDeleteTest, ErrorReasonsFollowTheSystemCode) {
    using quillfern::core::shared::IoError;
    using quillfern::core::storage::IoFailure;
    // 32 is a sharing violation and 33 a lock violation; both mean that another program is using
    // the file. 5 may mean that or missing rights, and 2, file not found, gives no reason.
    EXPECT_EQ(pd::reason_of(IoFailure::system(IoError::from_windows(32))), CoreErrorReason::ResourceBusy);
    EXPECT_EQ(pd::reason_of(IoFailure::system(IoError::from_windows(33))), CoreErrorReason::ResourceBusy);
    EXPECT_EQ(pd::reason_of(IoFailure::system(IoError::from_windows(5))), CoreErrorReason::AccessDeniedOrBusy);
    EXPECT_EQ(pd::reason_of(IoFailure::system(IoError::from_windows(2))), std::nullopt);
    auto error = pd::io_failure("failed to open the deletion target", IoFailure::system(IoError::from_windows(5)));
    // The message puts the step that failed first, then the system's text and its code, separated
    // by a colon.
    EXPECT_EQ(error.message, "failed to open the deletion target: Access is denied. (os error 5)");
    EXPECT_EQ(error.reason, CoreErrorReason::AccessDeniedOrBusy);
}

TEST_F(PermanentDeleteTest, AStagingFolderThatCannotBeRemovedOnlyWarns) {
    qlog::ScopedCapture capture;
    machine.write_file(at("file.bin"), "1234");
    // Only the removal of an item through its handle fails here, and only once. That is how the
    // staging folder goes, while the file in it goes through delete_file, so the file is deleted
    // and its empty staging folder stays.
    machine.faults().add(FaultRule::fail("delete_by_handle", data_dir, 5).and_below().only(1));
    auto result = pd::require_file_or_directory(open(at("file.bin")));
    // The item asked for is gone, so the deletion counts as a success; the leftover folder is only
    // written to the log.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(machine.exists(at("file.bin")));
    auto names = staging_names(data_host);
    ASSERT_EQ(names.size(), 1u);
    // The engine works on the extended-length form of the target's path.
    const WindowsPath staging(fmt::format(R"(\\?\{}\{})", data_dir, names[0]));
    auto records = capture->matching("permanent_delete_staging_cleanup_failed ");
    ASSERT_EQ(records.size(), 1u);
    // The record names the folder by its label and the error by its digest, so neither the path
    // nor the error text is in the log.
    EXPECT_EQ(records[0], fmt::format("permanent_delete_staging_cleanup_failed staging={} error_digest={}",
                                      quillfern::core::filesystem::metadata::path_log_label(staging),
                                      qlog::error_digest("Access is denied. (os error 5)")));
    stdfs::remove_all(data_host / names[0]);
}

// ---- an entry of a folder held open ---------------------------------------------------------

// Opened through the held folder's handle, the entry is the one in that folder, wherever its old
// path leads now; it is named by the folder's path as the caller names it, and a link or a missing
// name is refused as when opened by its path.
TEST_F(PermanentDeleteTest, AnEntryOfAHeldFolderIsOpenedThroughItsHandle) {
    namespace fs = quillfern::core::filesystem;
    machine.write_file(at(R"(held\kept.bin)"), "kept");
    machine.write_file(at(R"(elsewhere\kept.bin)"), "other");
    machine.make_symlink(at(R"(held\link.bin)"), machine.host_path(at(R"(held\kept.bin)")).string());
    fs::FileSystem& files = *fs::file_system();
    // backup_semantics is what Windows requires to open a directory at all, and open_reparse_point
    // opens a link itself instead of what it points to. Sharing everything leaves others able to
    // rename the folder while it is held, as the test does below.
    const fs::OpenRequest listing{fs::access_right::read_data, fs::share_mode::all, fs::CreationDisposition::OpenExisting,
                                  fs::file_flag::backup_semantics | fs::file_flag::open_reparse_point};
    auto folder = files.create_file(WindowsPath(at("held")), listing);
    ASSERT_TRUE(folder);
    // Taken while the path still leads to the held folder, to compare with what is opened through
    // the handle later.
    const pd::PhysicalIdentity held_file = open(at(R"(held\kept.bin)")).identity();

    // The held folder moves away and another folder takes its name.
    stdfs::rename(data_host / "held", data_host / "moved");
    stdfs::rename(data_host / "elsewhere", data_host / "held");

    auto target = pd::open_target_in(files, *folder, WindowsPath(at("held")), "kept.bin");
    ASSERT_TRUE(target) << target.error().message;
    // After the renames the path C:\data\held\kept.bin leads to the other file. An equal identity
    // proves that the entry was looked up in the folder behind the handle.
    EXPECT_EQ(target->identity(), held_file);
    // The path is put together from the folder name the caller passed in, even though that folder
    // is now called "moved".
    EXPECT_EQ(target->path().text(), R"(\\?\C:\data\held\kept.bin)");
    // "kept" has 4 characters and "other" has 5, so the size also tells which file was opened.
    EXPECT_EQ(target->metadata().size, 4u);

    auto link = pd::open_target_in(files, *folder, WindowsPath(at("held")), "link.bin");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "Quillfern cannot permanently delete a link or reparse point");
    EXPECT_FALSE(pd::open_target_in(files, *folder, WindowsPath(at("held")), "gone.bin"));
}

}  // namespace permanent_delete_test

namespace permanent_delete_test {

// The folder that holds the item is moved away while the item is staged, and a look-alike folder
// takes its path. The staged item is reached through the staging folder's handle from then on:
// deleted and counted, or put back beside the staging folder (in the moved folder), never counted
// unless it is gone, and the look-alike is never touched.
TEST_F(PermanentDeleteTest, AStagedItemIsResolvedThroughItsHandleWhenItsFolderIsSwapped) {
    struct Case {
        const char* name;
        const char* operation;  // the call before which the folder is swapped ("*": the first on the staged item)
        std::uint64_t after;    // calls of it under the folder let through first
        bool tree;
        bool deleted;            // the deletion succeeds
        std::uint64_t counted;   // files reported removed
        std::size_t moved_left;  // files left in the moved folder's item
    };
    // The first row swaps at the first call of any kind on the staged item, the second just before
    // the file is removed. The third lets one removal pass and swaps before the next, so the tree
    // is finished after its folder has moved. All of them must succeed: 1 file, 1 file and 4
    // files.
    const Case cases[] = {
        {"swapped once the file is staged", "*", 0, false, true, 1, 0},
        // The removal goes on through the handles the deletion holds, in the real folder.
        {"swapped just before the file's removal", "delete_file", 0, false, true, 1, 0},
        {"swapped half way through a tree", "delete_file", 1, true, true, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string item = c.tree ? at(R"(x\tree)") : at(R"(x\f.bin)");
        if (c.tree) write_tree(machine, item, 4, 10);
        else machine.write_file(item, "chosen");
        const stdfs::path moved = data_host / "x.away";
        const stdfs::path look_alike = data_host / "x";
        const bool on_staged_item = std::string_view(c.operation) == "*";
        // The full path the item will have once staged, worked out from the next counter value. It
        // has to be computed before the deletion starts, since the deletion uses that number up.
        const std::string staged = fmt::format(R"({}\{}{}-{}\{})", at("x"), pd::staging_prefix, ::getpid(),
                                               pd::peek_staging_counter(), pd::staged_name);
        // The whole parent folder is renamed, with the staging folder in it, and a new folder
        // takes its path. From then on a lookup by path would end in the new folder, which has an
        // f.bin of its own to be deleted by mistake.
        auto rule = FaultRule::run(c.operation, on_staged_item ? staged : at("x"), [&] {
                        stdfs::rename(look_alike, moved);
                        stdfs::create_directory(look_alike);
                        std::ofstream(look_alike / "f.bin") << "look-alike";
                    }).after(c.after).only(1);
        // The "*" rule is meant for the staged item itself; a rule for a named call has to cover
        // everything below the folder, because the files removed lie deeper.
        if (!on_staged_item) rule.and_below();
        auto id = machine.faults().add(rule);
        auto result = c.tree ? pd::require_directory_for_tree(open(item), {}) : pd::require_file_or_directory(open(item));
        machine.faults().remove(id);
        EXPECT_EQ(bool(result), c.deleted) << (result ? "" : result.error().message);
        const auto progress = result ? result->progress : pd::DeletionProgress{};
        // Success and failure keep the count in different places, so it is read from whichever one
        // applies.
        EXPECT_EQ(result ? progress.affected_item_count : result.error().affected_item_count, c.counted);
        if (!result) {
            EXPECT_FALSE(result.error().message.starts_with("the item could not be restored")) << result.error().message;
            EXPECT_EQ(result.error().partial, c.counted > 0);
        }
        // What was not removed is back in its own folder, under its own name; nothing is stranded.
        const stdfs::path moved_item = moved / (c.tree ? "tree" : "f.bin");
        EXPECT_EQ(stdfs::exists(moved_item) ? count_files(moved) : 0u, c.moved_left);
        // Both folders are searched: the staging folder moved with the real one, and none may have
        // been created in the new one either.
        EXPECT_TRUE(staging_names(moved).empty());
        EXPECT_TRUE(staging_names(look_alike).empty());
        EXPECT_EQ(machine.read_file(at(R"(x\f.bin)")), "look-alike");
        stdfs::remove_all(moved);
        stdfs::remove_all(look_alike);
    }
}

}  // namespace permanent_delete_test

namespace permanent_delete_test {

// Mid-deletion the staging folder is renamed away and a link to another folder of the user's is
// put at its name. The deletion goes on through the handles it holds, in the renamed staging
// folder: nothing behind the link changes, and nothing it counts removed is left on disk.
TEST_F(PermanentDeleteTest, AStagingFolderSwappedForALinkNeverLeadsTheDeletionElsewhere) {
    using Run = std::function<pd::DeleteResult<pd::DeletionOutcome>(pd::DeletionTarget)>;
    struct Case {
        const char* name;
        bool tree;
        Run run;
    };
    const Case cases[] = {
        {"a file", false, [](pd::DeletionTarget t) { return pd::require_file_or_directory(std::move(t)); }},
        {"a whole tree", true, [](pd::DeletionTarget t) { return pd::require_file_or_directory(std::move(t)); }},
        {"a cancellable tree", true, [](pd::DeletionTarget t) { return pd::require_directory_for_tree(std::move(t), {}); }},
        {"the contents of a folder", true, [](pd::DeletionTarget t) { return pd::require_directory_for_contents(std::move(t), {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string item = c.tree ? at(R"(x\T)") : at(R"(x\f.bin)");
        // Its last name is "target", the name a staged item has inside its staging folder. Once
        // the link is in place, the staged item's path leads exactly here, so a deletion that went
        // by path would find this item.
        const std::string victim = at(R"(victim\target)");
        const std::size_t chosen = c.tree ? 6 : 1;
        if (c.tree) {
            write_tree(machine, item, 6, 10);
            // The same file names as in the chosen tree, but 4 bytes each instead of 10, so each
            // path in one tree has its match in the other and the sizes tell them apart.
            write_tree(machine, victim, 6, 4);
        } else {
            machine.write_file(item, "chosen");
            machine.write_file(victim, "the user's");
        }
        // Computed before the deletion begins, from the counter value it will use next, so the
        // rule can be bound to a folder that does not exist yet.
        const std::string staging = fmt::format(R"({}\{}{}-{})", at("x"), pd::staging_prefix, ::getpid(), pd::peek_staging_counter());
        const stdfs::path stash = data_host / "stash";
        // Before the first removal inside the staging folder: once it is renamed away, its name
        // leads to the victim's folder.
        auto id = machine.faults().add(FaultRule::run("delete_file", staging, [&] {
                                           // The real staging folder goes on existing as "stash",
                                           // and its old name becomes a link to the victim's
                                           // folder. The item is already staged, so the deletion
                                           // is holding it at this moment.
                                           stdfs::rename(machine.host_path(staging), stash);
                                           stdfs::create_directory_symlink(data_host / "victim", machine.host_path(staging));
                                       }).and_below().only(1));
        auto result = c.run(open(item));
        machine.faults().remove(id);
        EXPECT_TRUE(result) << result.error().message;
        // The full count is expected, 6 files or 1, as if nothing had been moved.
        if (result) EXPECT_EQ(result->progress.affected_item_count, chosen);
        // The link still has the staging folder's name, and clearing up must not remove it in that
        // folder's place.
        EXPECT_TRUE(stdfs::is_symlink(machine.host_path(staging)));
        if (c.tree) {
            EXPECT_EQ(count_files(machine.host_path(victim)), 6u);
            // The size is checked as well as the number, since 4 bytes in each file shows that
            // these are the victim's own files.
            for (const auto& entry : stdfs::recursive_directory_iterator(machine.host_path(victim)))
                if (entry.is_regular_file()) EXPECT_EQ(entry.file_size(), 4u) << entry.path();
        } else {
            EXPECT_EQ(machine.read_file(victim), "the user's");
        }
        EXPECT_FALSE(machine.exists(item));
        // Whatever was reported as removed must really be gone from the renamed staging folder; a
        // count without the removal would show up here.
        EXPECT_EQ(stdfs::exists(stash) ? count_files(stash) : 0u, 0u);
        // remove_all deletes a link without following it, so clearing x does not reach through the
        // link into the victim's folder.
        stdfs::remove_all(data_host / "x");
        stdfs::remove_all(data_host / "victim");
        stdfs::remove_all(stash);
    }
}

}  // namespace permanent_delete_test
