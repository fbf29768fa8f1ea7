// A listed file opened again in one step from the drive root kept for the operation must still
// be reached only the way the path leads now: a folder on the way renamed, moved out of the drive
// or replaced by a link, or the file replaced by another of the same size and time, while the
// root and the folder are kept, never leads outside the drive and never hands over another file
// as the listed one.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/filesystem/path_identity.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace listed_open_test {

using namespace quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* listed_path = R"(C:\a\b\x.txt)";

struct Listed {
    std::uint64_t volume_serial = 0;
    std::uint64_t file_index = 0;
};

// What an open of the listed file reaches: its content, whether it is the listed file, and
// whether it still lies at the listed path; or the Windows error of the open.
std::string reach(const Listed& listed, const OpenRequest& request = OpenRequest::read_data()) {
    auto files = file_system();
    auto handle = files->open_listed_file(WindowsPath(listed_path), listed.volume_serial, listed.file_index, request);
    if (!handle) return "error " + std::to_string(handle.error().windows_code.value_or(0));
    auto information = files->file_information(*handle);
    if (!information) return "no information";
    std::string text;
    if (request.desired_access != 0) {
        std::string content(64, '\0');
        auto read = files->read_file(*handle, std::as_writable_bytes(std::span(content)));
        if (!read) return "read error " + std::to_string(read.error().windows_code.value_or(0));
        content.resize(*read);
        text = content + ", ";
    }
    text += information->file_index == listed.file_index && information->volume_serial == listed.volume_serial ? "listed file"
                                                                                                              : "another file";
    auto final_path = files->final_path_name(*handle);
    text += final_path && path_identity::paths_equal(*final_path, WindowsPath(listed_path)) ? ", at its path" : ", elsewhere";
    return text;
}

struct Swap {
    const char* name;
    std::function<void(SandboxMachine&)> change;
    std::string expected;           // reading it afterwards
    std::string expected_itself;    // the entry itself afterwards
};

}  // namespace

TEST(ListedOpen, AFolderOrFileChangedWhileTheRootIsKeptIsReachedOnlyAsThePathLeadsNow) {
    const std::vector<Swap> swaps = {
        {"nothing changes", [](SandboxMachine&) {}, "inside, listed file, at its path", "listed file, at its path"},
        {"folder moved out of the drive, a link to it left in its place",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.root() / "outside" / "b");
             stdfs::create_directory_symlink(m.root() / "outside" / "b", m.host_path(R"(C:\a\b)"));
         },
         "error 3", "error 3"},
        {"ancestor moved out of the drive",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\a)"), m.root() / "outside" / "a");
         },
         "error 3", "error 3"},
        {"folder moved inside the drive, a link to it left in its place (followed, as Windows follows it)",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\a\b)"), m.host_path(R"(C:\a\moved)"));
             stdfs::create_directory_symlink(m.host_path(R"(C:\a\moved)"), m.host_path(R"(C:\a\b)"));
         },
         "inside, listed file, elsewhere", "listed file, elsewhere"},
        {"file replaced by another of the same size with its time restored",
         [](SandboxMachine& m) {
             const auto host = m.host_path(listed_path);
             const auto written = stdfs::last_write_time(host);
             stdfs::rename(host, m.host_path(R"(C:\a\b\x.old)"));
             std::ofstream(host) << "inSIDE";
             stdfs::last_write_time(host, written);
         },
         "inSIDE, another file, at its path", "another file, at its path"},
        {"file replaced by a link to the listed file",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(listed_path), m.host_path(R"(C:\a\b\x.old)"));
             stdfs::create_symlink(m.host_path(R"(C:\a\b\x.old)"), m.host_path(listed_path));
         },
         "inside, listed file, elsewhere", "another file, at its path"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        SandboxMachine machine;
        machine.write_file(listed_path, "inside");
        auto files = file_system();
        OperationScope operation(*files);
        Listed listed;
        {
            auto handle = files->create_file(WindowsPath(listed_path), OpenRequest::entry_itself());
            ASSERT_TRUE(handle);
            auto information = files->file_information(*handle);
            ASSERT_TRUE(information);
            listed = {information->volume_serial, information->file_index};
        }
        ASSERT_EQ(reach(listed), "inside, listed file, at its path");  // the folder validated, the root kept
        ASSERT_EQ(reach(listed), "inside, listed file, at its path");  // and taken in one step
        swap.change(machine);
        EXPECT_EQ(reach(listed), swap.expected);
        EXPECT_EQ(reach(listed, OpenRequest::entry_itself()), swap.expected_itself);
    }
}

TEST(ListedOpen, TheOneStepOpenKeepsTheShareModesOfTheFile) {
    SandboxMachine machine;
    machine.write_file(listed_path, "inside");
    auto files = file_system();
    OperationScope operation(*files);
    auto first = files->create_file(WindowsPath(listed_path), OpenRequest::read_data());
    ASSERT_TRUE(first);
    auto information = files->file_information(*first);
    ASSERT_TRUE(information);
    first->close();
    // An open that does not share reading holds the file: the listed open must meet it (32), and
    // once it is closed the listed open holds the file against an open that does not share reading.
    OpenRequest exclusive = OpenRequest::read_data();
    exclusive.share_mode = 0;
    auto holder = files->create_file(WindowsPath(listed_path), exclusive);
    ASSERT_TRUE(holder);
    auto refused = files->open_listed_file(WindowsPath(listed_path), information->volume_serial, information->file_index,
                                           OpenRequest::read_data());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().windows_code, 32u);
    holder->close();
    auto listed = files->open_listed_file(WindowsPath(listed_path), information->volume_serial, information->file_index,
                                          OpenRequest::read_data());
    ASSERT_TRUE(listed);
    auto blocked = files->create_file(WindowsPath(listed_path), exclusive);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().windows_code, 32u);
}

}  // namespace listed_open_test
