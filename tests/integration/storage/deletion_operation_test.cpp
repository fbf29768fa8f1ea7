// One deleting operation over many items: the items of one folder share one staging folder, which
// goes before an item of another folder comes (so a folder the operation emptied can be removed)
// and when the operation ends; a staging folder swapped for another folder or a link meanwhile is
// never used again nor touched; the journal is empty once nothing is pending.
#include "core/storage/deletion_operation.hpp"

#include "core/storage/permanent_delete.hpp"
#include "core/storage/staging_journal.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace deletion_operation_test {

namespace pd = quillfern::core::storage::permanent_delete;
namespace journal = quillfern::core::storage::staging_journal;
using quillfern::core::filesystem::WindowsPath;
using quillfern::tests::SandboxMachine;

namespace {

namespace stdfs = std::filesystem;

quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

std::vector<stdfs::path> staging_folders(const stdfs::path& folder) {
    std::vector<stdfs::path> found;
    for (const auto& entry : stdfs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(pd::staging_prefix)) found.push_back(entry.path());
    return found;
}

pd::DeleteResult<pd::DeletionOutcome> delete_item(std::string_view path) {
    auto target = pd::open_target(files(), WindowsPath(path));
    if (!target) return std::unexpected(std::move(target.error()));
    return pd::require_file_or_directory(std::move(*target));
}

struct DeletionOperationTest : ::testing::Test {
    SandboxMachine machine;
    stdfs::path runtime = machine.root() / "runtime";

    void SetUp() override { ASSERT_TRUE(journal::open(runtime)); }
    void TearDown() override { journal::close(); }

    stdfs::path host(std::string_view path) const { return machine.host_path(path); }
    std::uintmax_t journal_size() const { return stdfs::file_size(runtime / fmt::format("staged-{}.journal", ::getpid())); }
};

}  // namespace

TEST_F(DeletionOperationTest, AFoldersItemsShareOneStagingFolderThatGoesBeforeTheNextFolder) {
    for (int i = 0; i < 4; ++i) machine.write_file(fmt::format(R"(C:\data\a\f{}.tmp)", i), "x");
    for (int i = 0; i < 3; ++i) machine.write_file(fmt::format(R"(C:\data\b\g{}.tmp)", i), "y");
    {
        const pd::DeletionOperation operation(files());
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(delete_item(fmt::format(R"(C:\data\a\f{}.tmp)", i)));
            EXPECT_EQ(staging_folders(host(R"(C:\data\a)")).size(), 1u);
        }
        ASSERT_TRUE(delete_item(R"(C:\data\b\g0.tmp)"));
        EXPECT_TRUE(staging_folders(host(R"(C:\data\a)")).empty());
        // The folder the operation emptied is empty when its own removal comes.
        auto emptied = pd::open_target(files(), WindowsPath(R"(C:\data\a)"));
        ASSERT_TRUE(emptied);
        auto removed = pd::require_directory_for_empty_removal(std::move(*emptied));
        EXPECT_TRUE(removed) << removed.error().message;
        EXPECT_FALSE(machine.exists(R"(C:\data\a)"));
        ASSERT_TRUE(delete_item(R"(C:\data\b\g1.tmp)"));
        ASSERT_TRUE(delete_item(R"(C:\data\b\g2.tmp)"));
    }
    EXPECT_TRUE(staging_folders(host(R"(C:\data\b)")).empty());
    EXPECT_TRUE(stdfs::is_empty(host(R"(C:\data\b)")));
    EXPECT_EQ(journal_size(), 0u);
}

TEST_F(DeletionOperationTest, AStagingFolderSwappedMeanwhileIsNeitherUsedNorTouched) {
    const stdfs::path outside = machine.root() / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& staging)> swap;
        std::function<void(const stdfs::path& staging)> check;  // what stands at the staging name afterwards
    };
    const std::vector<Case> cases{
        {"another folder of the same name holding a \"target\"",
         [](const stdfs::path& staging) {
             // Made while ours still exists, so that it cannot take our folder's file number.
             const stdfs::path ours = staging.string() + "-ours";
             stdfs::rename(staging, ours);
             stdfs::create_directory(staging);
             std::ofstream(staging / pd::staged_name) << "theirs";
             stdfs::remove(ours);
         },
         [](const stdfs::path& staging) {
             std::ifstream in(staging / pd::staged_name);
             EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
         }},
        {"a link to a folder elsewhere",
         [&](const stdfs::path& staging) {
             stdfs::remove(staging);
             stdfs::create_directory_symlink(outside, staging);
         },
         [](const stdfs::path& staging) { EXPECT_TRUE(stdfs::is_symlink(staging)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(host(R"(C:\data)"));
        for (int i = 0; i < 2; ++i) machine.write_file(fmt::format(R"(C:\data\f{}.tmp)", i), "x");
        stdfs::path swapped;
        {
            const pd::DeletionOperation operation(files());
            ASSERT_TRUE(delete_item(R"(C:\data\f0.tmp)"));
            auto kept = staging_folders(host(R"(C:\data)"));
            ASSERT_EQ(kept.size(), 1u);
            swapped = kept.front();
            c.swap(swapped);
            auto second = delete_item(R"(C:\data\f1.tmp)");
            EXPECT_TRUE(second) << second.error().message;
        }
        EXPECT_FALSE(machine.exists(R"(C:\data\f1.tmp)"));
        c.check(swapped);
        EXPECT_EQ(staging_folders(host(R"(C:\data)")), std::vector<stdfs::path>{swapped});
        EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
        EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
        // Nothing of ours is pending: the journal would put nothing anywhere.
        EXPECT_EQ(journal_size(), 0u);
        stdfs::remove_all(swapped);
    }
}

}  // namespace deletion_operation_test
