// What a listing reuses instead of opening again by path: the ".." entry's facts come from the
// folder kept when the directory was opened, and the unlisted count from the handle's last
// listing. Each answer must stay what the path names now, also when the folder was moved out of
// the drive or replaced by a link while the handle was held.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "platform/win32/directory_query.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/file_id_both_dir_info.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace listing_reuse_test {

namespace win32 = quillfern::platform::win32;
namespace record = quillfern::platform::win32::file_id_both_dir_info;
namespace attr = quillfern::core::filesystem::file_attribute;
using namespace quillfern::core::filesystem;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace stdfs = std::filesystem;

namespace {

// The ".." entry of a search of `directory`.
std::optional<FindData> dot_dot_of(const std::string& directory) {
    auto query = win32::directory_query();
    auto first = query->find_first_file_ex(WindowsPath(directory + R"(\*)"), win32::FindInfoLevel::Basic, 0);
    if (!first) return std::nullopt;
    for (;;) {
        auto next = query->find_next_file(first->handle);
        if (!next) return std::nullopt;
        if (next->name == "..") return *next;
    }
}

std::uint64_t read_le(const std::vector<std::uint64_t>& storage, std::size_t offset, std::size_t bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(storage.data());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(data[offset + i]) << (8 * i);
    return value;
}

}  // namespace

TEST(ListingReuse, TheDotDotEntryTellsTheParentTheSearchPathNames) {
    SandboxMachine machine;
    machine.write_file(R"(C:\a\b\x.txt)", "x");
    machine.make_symlink(R"(C:\l)", "a");       // a link to a folder on the way
    machine.make_symlink(R"(C:\lb)", "a/b");  // the searched folder itself reached through a link
    struct Case {
        const char* directory;
        const char* parent;
    };
    const std::vector<Case> cases = {
        {R"(C:\a\b)", R"(C:\a)"}, {R"(C:\a)", R"(C:\)"}, {R"(C:\l\b)", R"(C:\l)"}, {R"(C:\lb)", R"(C:\)"}, {R"(C:\A\B)", R"(C:\a)"}};
    for (bool in_operation : {false, true}) {
        std::optional<OperationScope> scope;
        if (in_operation) scope.emplace(*file_system());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.directory) + (in_operation ? " in an operation" : ""));
            auto dot_dot = dot_dot_of(c.directory);
            auto parent = link_metadata(*file_system(), WindowsPath(c.parent));
            ASSERT_TRUE(dot_dot);
            ASSERT_TRUE(parent);
            EXPECT_EQ(dot_dot->attributes, parent->attributes);
            EXPECT_EQ(dot_dot->reparse_tag, parent->reparse_tag);
            EXPECT_EQ(dot_dot->file_index, parent->file_index);
            EXPECT_EQ(dot_dot->last_write_time, parent->last_write_time);
        }
    }
}

TEST(ListingReuse, AParentMovedOutOfTheDriveWhileTheHandleIsHeldIsNotReportedFromOutside) {
    SandboxMachine machine;
    machine.write_file(R"(C:\a\b\x.txt)", "x");
    OpenRequest request{access_right::read_data, share_mode::all, CreationDisposition::OpenExisting,
                        file_flag::backup_semantics | file_flag::open_reparse_point};
    auto listing = win32::directory_query()->open_directory_listing(WindowsPath(R"(C:\a\b)"), request);
    ASSERT_TRUE(listing);
    // The parent goes out of the drive and a link to it takes its place.
    stdfs::create_directories(machine.root() / "outside");
    stdfs::rename(machine.host_path(R"(C:\a)"), machine.root() / "outside" / "a");
    stdfs::create_directory_symlink(machine.root() / "outside" / "a", machine.host_path(R"(C:\a)"));

    std::vector<std::uint64_t> storage(4096 / sizeof(std::uint64_t));
    std::span<std::byte> buffer(reinterpret_cast<std::byte*>(storage.data()), 4096);
    ASSERT_TRUE(win32::directory_query()->file_id_both_directory_info(*listing, win32::DirectoryInfoClass::IdBothDirectoryInfo,
                                                                      buffer));
    const std::size_t second = read_le(storage, record::next_entry_offset, 4);  // "." first, ".." second
    ASSERT_GT(second, 0u);
    auto link = link_metadata(*file_system(), WindowsPath(R"(C:\a)"));
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->is_reparse_point());
    EXPECT_EQ(read_le(storage, second + record::file_id, 8), link->file_index);
    EXPECT_NE(read_le(storage, second + record::file_attributes, 4) & attr::reparse_point, 0u);
}

TEST(ListingReuse, TheUnlistedCountBelongsToTheHandlesLastListing) {
    SandboxMachine machine;
    for (const char* name : {"x", "X", "plain"}) machine.write_file(std::string(R"(C:\dir\)") + name, "x");
    auto files = file_system();
    auto handle = files->create_file(WindowsPath(R"(C:\dir)"), OpenRequest::entry_itself());
    ASSERT_TRUE(handle);
    EXPECT_EQ(files->unlisted_entry_count(*handle), 1u);  // before any listing: read now
    auto listed = files->list_directory(*handle);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    // Another pair of namesakes after the listing: the count stays the listing's until the next one.
    for (const char* name : {"y", "Y"}) machine.write_file(std::string(R"(C:\dir\)") + name, "y");
    EXPECT_EQ(files->unlisted_entry_count(*handle), 1u);
    listed = files->list_directory(*handle);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_EQ(files->unlisted_entry_count(*handle), 2u);
    // Injected failures still reach the call.
    machine.faults().add(FaultRule::fail("unlisted_entry_count", R"(C:\dir)", 5));
    auto failed = files->unlisted_entry_count(*handle);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().windows_code, 5u);
}

TEST(ListingReuse, AFolderOpenedByPathAndReplacedByALinkIsNotReusedBelowIt) {
    SandboxMachine machine;
    machine.write_file(R"(C:\a\b\x.txt)", "inside");
    stdfs::create_directories(machine.root() / "outside");
    {
        std::ofstream out(machine.root() / "outside" / "x.txt");
        out << "outside";
    }
    auto files = file_system();
    OperationScope scope(*files);
    // The folder itself is opened by path (as a search of it opens it): later opens below it
    // may start from it while it is still the folder opened.
    ASSERT_TRUE(files->create_file(WindowsPath(R"(C:\a\b)"), OpenRequest::entry_itself()));
    ASSERT_TRUE(files->create_file(WindowsPath(R"(C:\a\b\x.txt)"), OpenRequest::read_data()));
    stdfs::rename(machine.host_path(R"(C:\a\b)"), machine.host_path(R"(C:\a)") / "b-old");
    stdfs::create_directory_symlink(machine.root() / "outside", machine.host_path(R"(C:\a)") / "b");
    auto swapped = files->create_file(WindowsPath(R"(C:\a\b\x.txt)"), OpenRequest::read_data());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().windows_code, 3u);
}

}  // namespace listing_reuse_test
