// The emulated name index over a large folder: emptying it one entry at a time reads the folder a
// bounded number of times over (linear work), names that differ only in case included, and still
// sees what another program adds; a name resolves to the entry of exactly that name first.
#include "platform/win32/emulated/name_index.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace name_index_test {

using quillfern::platform::win32::emulated::NameIndex;

namespace {

std::string file_name(std::size_t i) { return fmt::format("f{:05}.tmp", i); }

class Folder {
public:
    explicit Folder(std::size_t files) {
        for (std::size_t i = 0; i < files; ++i) std::ofstream(dir_.path() / file_name(i)) << "x";
        fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Folder() { ::close(fd_); }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    quillfern::test::TempDir dir_;
    int fd_ = -1;
};

// Removes the file the way the backend does, telling the index.
void remove(NameIndex& index, const Folder& folder, const std::string& name) {
    ASSERT_EQ(::unlinkat(folder.fd(), name.c_str(), 0), 0);
    index.changed(folder.fd(), name, {});
}

// Deletes the file as the permanent-delete engine does: a staging folder beside it (looked for
// first, a miss), the file moved into it, then both removed.
void stage_and_remove(NameIndex& index, const Folder& folder, std::size_t i) {
    const std::string staging = fmt::format(".stage-{}", i);
    auto free = index.lookup(folder.fd(), staging);
    ASSERT_TRUE(free);
    ASSERT_FALSE(*free);
    ASSERT_EQ(::mkdirat(folder.fd(), staging.c_str(), 0700), 0);
    index.changed(folder.fd(), {}, staging);
    const std::string staged = staging + "/target";
    ASSERT_EQ(::renameat(folder.fd(), file_name(i).c_str(), folder.fd(), staged.c_str()), 0);
    index.changed(folder.fd(), file_name(i), {});
    ASSERT_EQ(::unlinkat(folder.fd(), staged.c_str(), 0), 0);
    ASSERT_EQ(::unlinkat(folder.fd(), staging.c_str(), AT_REMOVEDIR), 0);
    index.changed(folder.fd(), staging, {});
}

}  // namespace

TEST(NameIndex, EmptyingALargeFolderReadsItABoundedNumberOfTimesOver) {
    struct Case {
        const char* name;
        std::size_t files;
        std::function<void(NameIndex&, const Folder&, std::size_t)> delete_one;
    };
    const auto delete_and_miss = [](NameIndex& index, const Folder& folder, std::size_t i) {
        remove(index, folder, file_name(i));
        auto missing = index.lookup(folder.fd(), fmt::format("missing-{}", i));
        ASSERT_TRUE(missing);
        EXPECT_FALSE(*missing);
    };
    const std::vector<Case> cases{
        {"delete, then look for an absent name", 1000, delete_and_miss},
        {"delete, then look for an absent name", 3000, delete_and_miss},
        {"stage beside, then remove", 1000, stage_and_remove},
        {"stage beside, then remove", 3000, stage_and_remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ({} files)", c.name, c.files));
        Folder folder(c.files);
        NameIndex index;
        ASSERT_TRUE(index.names(folder.fd()));
        for (std::size_t i = 0; i < c.files; ++i) {
            c.delete_one(index, folder, i);
            if (i + 1 < c.files) {  // what is left is still found, in any case
                auto next = index.lookup(folder.fd(), fmt::format("F{:05}.TMP", i + 1));
                ASSERT_TRUE(next);
                EXPECT_EQ(*next, file_name(i + 1));
            }
            auto gone = index.lookup(folder.fd(), file_name(i));
            ASSERT_TRUE(gone);
            EXPECT_FALSE(*gone);
        }
        // A few reads of the folder per quarter emptied, and the last few hundred names read
        // once per deletion: linear in the files, where reading the folder again on every miss
        // reads about files²/2 names.
        const std::uint64_t bound = 32 * c.files + 2 * NameIndex::amortised_names * NameIndex::amortised_names;
        EXPECT_LE(index.names_read(), bound);
    }
}

TEST(NameIndex, EmptyingAFolderOfCasePairsReadsItABoundedNumberOfTimesOver) {
    // Each pair: "F00001.TMP" is shown, "f00001.tmp" hidden behind it until it goes.
    struct Case {
        const char* name;
        std::size_t pairs;
        bool shown_first;  // the name shown is removed first, then the one it hid
    };
    const std::vector<Case> cases{
        {"the shown name first", 1000, true},
        {"the shown name first", 3000, true},
        {"the hidden name first", 1000, false},
        {"the hidden name first", 3000, false},
    };
    const auto upper = [](std::size_t i) { return fmt::format("F{:05}.TMP", i); };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ({} pairs)", c.name, c.pairs));
        Folder folder(c.pairs);
        for (std::size_t i = 0; i < c.pairs; ++i) std::ofstream(folder.path() / upper(i)) << "X";
        NameIndex index;
        auto listing = index.names(folder.fd());
        ASSERT_TRUE(listing);
        ASSERT_EQ((*listing)->visible.size(), c.pairs);
        ASSERT_EQ((*listing)->case_collisions, c.pairs);
        for (std::size_t i = 0; i < c.pairs; ++i) {
            const std::string first = c.shown_first ? upper(i) : file_name(i);
            const std::string second = c.shown_first ? file_name(i) : upper(i);
            auto found = index.lookup(folder.fd(), first);
            ASSERT_TRUE(found);
            ASSERT_EQ(*found, first);
            remove(index, folder, first);
            // The namesake left is what any spelling reaches now.
            auto left = index.lookup(folder.fd(), fmt::format("f{:05}.TMP", i));
            ASSERT_TRUE(left);
            ASSERT_EQ(*left, second);
            remove(index, folder, second);
            auto gone = index.lookup(folder.fd(), first);
            ASSERT_TRUE(gone);
            EXPECT_FALSE(*gone);
        }
        const std::uint64_t files = 2 * c.pairs;
        const std::uint64_t bound = 32 * files + 2 * NameIndex::amortised_names * NameIndex::amortised_names;
        EXPECT_LE(index.names_read(), bound);
    }
}

TEST(NameIndex, ANameResolvesToTheEntryOfExactlyThatNameFirst) {
    // "READ" is first in byte order: it is shown, "Read" and "rEAD" are hidden behind it.
    Folder folder(0);
    for (const char* name : {"READ", "Read", "rEAD", "other"}) std::ofstream(folder.path() / name) << name;
    NameIndex index;
    auto listing = index.names(folder.fd());
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)->visible, (std::vector<std::string>{"READ", "other"}));
    struct Step {
        const char* change;
        std::function<void()> apply;
        std::vector<std::pair<std::string, std::optional<std::string>>> resolves;
    };
    const auto add = [&](const std::string& name) {
        std::ofstream(folder.path() / name) << name;
        index.changed(folder.fd(), {}, name);
    };
    const std::vector<Step> steps{
        {"as read", [] {},
         {{"READ", "READ"}, {"Read", "Read"}, {"rEAD", "rEAD"}, {"read", "READ"}, {"ReAd", "READ"}, {"OTHER", "other"}}},
        {"the shown one removed", [&] { remove(index, folder, "READ"); },
         {{"READ", "Read"}, {"Read", "Read"}, {"rEAD", "rEAD"}, {"read", "Read"}}},
        {"a hidden one removed", [&] { remove(index, folder, "rEAD"); },
         {{"Read", "Read"}, {"rEAD", "Read"}, {"read", "Read"}}},
        {"one added that comes first", [&] { add("REad"); },
         {{"REad", "REad"}, {"Read", "Read"}, {"read", "REad"}}},
        {"one added that comes later", [&] { add("read"); },
         {{"REad", "REad"}, {"Read", "Read"}, {"read", "read"}, {"rEaD", "REad"}}},
        {"all removed", [&] {
             for (const char* name : {"REad", "Read", "read"}) remove(index, folder, name);
         },
         {{"Read", std::nullopt}, {"read", std::nullopt}, {"other", "other"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        // From the listing as changed in place, then from the folder read again.
        for (bool fresh : {false, true}) {
            for (const auto& [spelling, expected] : step.resolves) {
                auto found = index.lookup(folder.fd(), spelling, fresh);
                ASSERT_TRUE(found);
                EXPECT_EQ(*found, expected) << spelling << (fresh ? " (read again)" : " (kept listing)");
            }
        }
    }
}

TEST(NameIndex, ANameAnotherProgramAddsAfterOwnChangesIsFound) {
    Folder folder(1000);
    NameIndex index;
    ASSERT_TRUE(index.names(folder.fd()));
    remove(index, folder, file_name(0));
    // Another program adds a name right after the index's own change (within the same tick of
    // the folder's times).
    std::ofstream(folder.path() / "added-by-another.txt") << "y";
    auto added = index.lookup(folder.fd(), "added-by-another.txt");
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, "added-by-another.txt");
    // And once the folder was read again, under any case.
    auto any_case = index.lookup(folder.fd(), "ADDED-BY-ANOTHER.TXT");
    ASSERT_TRUE(any_case);
    EXPECT_EQ(*any_case, "added-by-another.txt");
}

}  // namespace name_index_test
