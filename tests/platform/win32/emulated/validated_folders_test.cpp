// Folders validated during an operation and reused for the entries below them must never lead
// anywhere the path does not lead now: a folder renamed, moved out of the drive or replaced by a
// link while it is kept is resolved again.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace validated_folders_test {

using namespace quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;
namespace stdfs = std::filesystem;

namespace {

// The content of a file read through the seam, or the Windows error of the open.
std::string read_through_seam(const char* path) {
    auto files = file_system();
    auto handle = files->create_file(WindowsPath(path), OpenRequest::read_data());
    if (!handle) return "error " + std::to_string(handle.error().windows_code.value_or(0));
    std::string content(64, '\0');
    auto read = files->read_file(*handle, std::as_writable_bytes(std::span(content)));
    if (!read) return "read error " + std::to_string(read.error().windows_code.value_or(0));
    content.resize(*read);
    return content;
}

struct Swap {
    const char* name;
    std::function<void(SandboxMachine&)> change;
    std::string expected;  // what C:\a\b\x.txt reads afterwards
};

}  // namespace

TEST(ValidatedFolders, AFolderChangedWhileKeptIsResolvedAgain) {
    const std::vector<Swap> swaps = {
        {"folder replaced by a link out of the drive",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.host_path(R"(C:\a\b-old)"));
             stdfs::create_directories(m.root() / "outside" / "b");
             std::ofstream(m.root() / "outside" / "b" / "x.txt") << "outside";
             stdfs::create_directory_symlink(m.root() / "outside" / "b", m.host_path(R"(C:\a\b)"));
         },
         "error 3"},
        {"ancestor moved out of the drive",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\a)"), m.root() / "outside" / "a");
         },
         "error 3"},
        {"ancestor moved out of the drive and a link left in its place",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\a)"), m.root() / "outside" / "a");
             stdfs::create_directory_symlink(m.root() / "outside" / "a", m.host_path(R"(C:\a)"));
         },
         "error 3"},
        {"folder renamed, nothing in its place",
         [](SandboxMachine& m) { stdfs::rename(m.host_path(R"(C:\a\b)"), m.host_path(R"(C:\a\b2)")); }, "error 3"},
        {"folder replaced by another folder",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.host_path(R"(C:\a\b2)"));
             m.write_file(R"(C:\a\b\x.txt)", "replacement");
         },
         "replacement"},
        {"ancestor replaced by a link inside the drive (followed, as Windows follows it)",
         [](SandboxMachine& m) {
             m.write_file(R"(C:\elsewhere\b\x.txt)", "elsewhere");
             stdfs::rename(m.host_path(R"(C:\a)"), m.host_path(R"(C:\a-old)"));
             stdfs::create_directory_symlink(m.host_path(R"(C:\elsewhere)"), m.host_path(R"(C:\a)"));
         },
         "elsewhere"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        SandboxMachine machine;
        machine.write_file(R"(C:\a\b\x.txt)", "inside");
        machine.write_file(R"(C:\a\b\y.txt)", "inside too");
        OperationScope operation(*file_system());
        ASSERT_EQ(read_through_seam(R"(C:\a\b\x.txt)"), "inside");
        ASSERT_EQ(read_through_seam(R"(C:\a\b\y.txt)"), "inside too");  // the kept folder used
        swap.change(machine);
        EXPECT_EQ(read_through_seam(R"(C:\a\b\x.txt)"), swap.expected);
        EXPECT_EQ(read_through_seam(R"(C:\a\b\x.txt)"), swap.expected);  // and again, from whatever is kept now
    }
}

TEST(ValidatedFolders, AnEntryItselfIsNeverTakenThroughAKeptFolderAcrossALink) {
    SandboxMachine machine;
    machine.write_file(R"(C:\a\b\x.txt)", "inside");
    auto files = file_system();
    OperationScope operation(*files);
    ASSERT_TRUE(files->create_file(WindowsPath(R"(C:\a\b\x.txt)"), OpenRequest::entry_itself()));
    // The kept folder's way now crosses a link: opening the entry itself must see the link on the
    // way as Windows would (followed only inside the drive), and a delete by path must not reach
    // the file through the folder kept before.
    stdfs::create_directories(machine.root() / "outside");
    stdfs::rename(machine.host_path(R"(C:\a)"), machine.root() / "outside" / "a");
    stdfs::create_directory_symlink(machine.root() / "outside" / "a", machine.host_path(R"(C:\a)"));
    EXPECT_FALSE(files->create_file(WindowsPath(R"(C:\a\b\x.txt)"), OpenRequest::entry_itself()));
    EXPECT_FALSE(files->delete_file(WindowsPath(R"(C:\a\b\x.txt)")));
    EXPECT_TRUE(stdfs::exists(machine.root() / "outside" / "a" / "b" / "x.txt"));
}

TEST(ValidatedFolders, ANamesakeAddedBetweenOperationsIsSeenByTheNextOne) {
    SandboxMachine machine;
    machine.write_file(R"(C:\data\Box\x.txt)", "first");
    auto files = file_system();
    {
        OperationScope operation(*files);
        ASSERT_EQ(read_through_seam(R"(C:\data\Box\x.txt)"), "first");
    }
    // "BOX" sorts before "Box": the seam shows it and hides "Box" from now on. A spelling of
    // neither reaches the one shown now; "Box" itself still reaches the folder of exactly that name.
    machine.write_file(R"(C:\data\BOX\x.txt)", "namesake");
    OperationScope operation(*files);
    EXPECT_EQ(read_through_seam(R"(C:\data\box\x.txt)"), "namesake");
    EXPECT_EQ(read_through_seam(R"(C:\data\Box\x.txt)"), "first");
}

}  // namespace validated_folders_test
