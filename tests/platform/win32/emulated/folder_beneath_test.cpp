// A folder opened relative to a held folder, in one step beneath the drive root kept for the
// operation, must be the one the held folder holds now: a held folder renamed, moved out of the
// drive, replaced by another or by a link, or a child replaced by a link, while the root is kept,
// never leads outside the drive nor to another folder's entries.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/filesystem/path_identity.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

namespace folder_beneath_test {

using namespace quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;
namespace stdfs = std::filesystem;

namespace {

// The names a listing through the handle shows, joined by commas.
std::string names_of(FileSystem& files, const FileHandle& handle) {
    auto listing = files.list_directory(handle);
    if (!listing) return "listing error " + std::to_string(listing.error().windows_code.value_or(0));
    std::vector<std::string> names;
    for (const auto& entry : *listing) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

// What a relative open of `name` below the held folder reaches: where the opened folder lies and
// what it lists (twice: the first listing and one taken again through the same handle), a reparse
// point, or the Windows error of the open.
std::string reach(const FileHandle& held, std::string_view name) {
    auto files = file_system();
    auto handle = files->create_file_at(held, name, OpenRequest::entry_itself());
    if (!handle) return "error " + std::to_string(handle.error().windows_code.value_or(0));
    auto information = files->file_information(*handle);
    if (!information) return "no information";
    if (information->is_reparse_point()) return "reparse point";
    auto final_path = files->final_path_name(*handle);
    std::string text = final_path ? path_identity::display_path(*final_path) : "no path";
    text += ": " + names_of(*files, *handle);
    text += " / " + names_of(*files, *handle);
    return text;
}

struct Swap {
    const char* name;
    std::function<void(SandboxMachine&)> change;
    std::string expected;
};

}  // namespace

TEST(FolderBeneath, AFolderOpenedBelowAHeldFolderIsTheOneItHoldsNow) {
    const std::vector<Swap> swaps = {
        {"nothing changes", [](SandboxMachine&) {}, R"(C:\a\b\c: f.txt / f.txt)"},
        {"held folder moved out of the drive", [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.root() / "outside");
         },
         "error 3"},
        {"held folder moved out of the drive, a decoy with the same names left in its place",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.root() / "outside");
             m.write_file(R"(C:\a\b\c\decoy.txt)", "decoy");
         },
         "error 3"},
        {"held folder moved out of the drive, a link to it left in its place",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.root() / "outside");
             stdfs::create_directory_symlink(m.root() / "outside", m.host_path(R"(C:\a\b)"));
         },
         "error 3"},
        {"held folder renamed inside the drive, a decoy left in its place (the held one is opened from)",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.host_path(R"(C:\a\moved)"));
             m.write_file(R"(C:\a\b\c\decoy.txt)", "decoy");
         },
         R"(C:\a\moved\c: f.txt / f.txt)"},
        {"child replaced by a link to a folder outside the drive (the entry itself is opened)",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\a\b\c)"), m.host_path(R"(C:\a\b\old)"));
             stdfs::create_directory_symlink(m.root() / "outside", m.host_path(R"(C:\a\b\c)"));
         },
         "reparse point"},
        {"child replaced by a link to a folder inside the drive (the entry itself is opened)",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b\c)"), m.host_path(R"(C:\a\b\old)"));
             stdfs::create_directory_symlink(m.host_path(R"(C:\a\b\old)"), m.host_path(R"(C:\a\b\c)"));
         },
         "reparse point"},
        {"child removed", [](SandboxMachine& m) { stdfs::remove_all(m.host_path(R"(C:\a\b\c)")); }, "error 2"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        SandboxMachine machine;
        machine.write_file(R"(C:\a\b\c\f.txt)", "inside");
        machine.write_file(R"(C:\a\b\g.txt)", "beside");
        auto files = file_system();
        OperationScope operation(*files);
        auto held = files->create_file(WindowsPath(R"(C:\a\b)"), OpenRequest::entry_itself());
        ASSERT_TRUE(held);
        ASSERT_EQ(names_of(*files, *held), "c,g.txt");
        ASSERT_EQ(reach(*held, "c"), R"(C:\a\b\c: f.txt / f.txt)");  // in one step beneath the root
        ASSERT_EQ(reach(*held, "C"), R"(C:\a\b\c: f.txt / f.txt)");  // the name without regard to case
        swap.change(machine);
        EXPECT_EQ(reach(*held, "c"), swap.expected);
    }
}

// A folder opened in one step is held in turn: the folders below it are opened the same way, and
// still only while it lies where it was reached.
TEST(FolderBeneath, AFolderOpenedInOneStepHoldsItsOwnEntriesInsideTheDrive) {
    const std::vector<Swap> swaps = {
        {"nothing changes", [](SandboxMachine&) {}, R"(C:\a\b\c\d: f.txt / f.txt)"},
        {"the folder opened in one step moved out of the drive",
         [](SandboxMachine& m) { stdfs::rename(m.host_path(R"(C:\a\b\c)"), m.root() / "outside"); }, "error 3"},
        {"the folder opened in one step replaced by a link to a decoy inside the drive",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b\c)"), m.root() / "outside");
             m.write_file(R"(C:\decoy\d\decoy.txt)", "decoy");
             stdfs::create_directory_symlink(m.host_path(R"(C:\decoy)"), m.host_path(R"(C:\a\b\c)"));
         },
         "error 3"},
        {"the folder opened in one step renamed inside the drive",
         [](SandboxMachine& m) { stdfs::rename(m.host_path(R"(C:\a\b\c)"), m.host_path(R"(C:\a\b\e)")); },
         R"(C:\a\b\e\d: f.txt / f.txt)"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        SandboxMachine machine;
        machine.write_file(R"(C:\a\b\c\d\f.txt)", "inside");
        auto files = file_system();
        OperationScope operation(*files);
        auto held = files->create_file(WindowsPath(R"(C:\a\b)"), OpenRequest::entry_itself());
        ASSERT_TRUE(held);
        ASSERT_EQ(names_of(*files, *held), "c");
        auto child = files->create_file_at(*held, "c", OpenRequest::entry_itself());
        ASSERT_TRUE(child);
        ASSERT_EQ(names_of(*files, *child), "d");
        ASSERT_EQ(reach(*child, "d"), R"(C:\a\b\c\d: f.txt / f.txt)");
        swap.change(machine);
        EXPECT_EQ(reach(*child, "d"), swap.expected);
    }
}

}  // namespace folder_beneath_test
