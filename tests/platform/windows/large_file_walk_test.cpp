// The large-file walk lists folders on worker threads ahead of the walk that goes through them:
// the candidates and counts are those of a walk that lists each folder as it reaches it, and a
// folder swapped while a worker lists it never leads the walk outside the drive.
#include "tests/support/windows_ports.hpp"

#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace large_file_walk_test {

using namespace quillfern;
using core::filesystem::WindowsPath;
using platform::win32::emulated::EmulatedDirectoryQuery;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;

namespace {

struct Walked {
    core::storage::LargeFileStreamResult result;
    std::vector<std::string> candidates;  // in delivery order
};

Walked walk(const std::string& root, std::uint64_t minimum) {
    Walked walked;
    walked.result = quillfern::tests::windows_ports().scans.scan_large_files(
        WindowsPath(root), minimum, [] { return false; }, [&](WindowsPath path) -> std::expected<void, std::string> {
            walked.candidates.push_back(path.text());
            return {};
        });
    return walked;
}

// Twelve folders of two levels, each with a large and a small file.
void build_tree(SandboxMachine& machine) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            const std::string folder = fmt::format(R"(C:\Data\f{}\g{})", i, j);
            machine.write_file(folder + R"(\big.bin)", std::string(4096, 'b'));
            machine.write_file(folder + R"(\small.txt)", "s");
        }
    }
}

}  // namespace

TEST(LargeFileWalk, DeliversInTheOrderOfADepthFirstWalkWithTheLastFolderFoundFirst) {
    SandboxMachine machine;
    machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "");
    build_tree(machine);
    machine.write_file(R"(C:\Data\top.bin)", std::string(4096, 't'));
    auto walked = walk(R"(C:\Data)", 4096);
    ASSERT_TRUE(walked.result);
    std::vector<std::string> expected{R"(C:\Data\top.bin)"};
    for (int i = 3; i >= 0; --i)
        for (int j = 2; j >= 0; --j) expected.push_back(fmt::format(R"(C:\Data\f{}\g{}\big.bin)", i, j));
    EXPECT_EQ(walked.candidates, expected);
    EXPECT_EQ(walked.result->candidate_count, 13u);
    EXPECT_EQ(walked.result->skipped_count, 0u);
}

// A folder of the tree is swapped at the moment its listing is asked for (on whichever thread
// lists it): renamed away, or replaced by a link to a folder outside the drive. The walk goes on,
// counts the folder as skipped and delivers nothing from outside or from the new name.
TEST(LargeFileWalk, AFolderSwappedWhileItIsListedNeverLeadsOutsideTheDrive) {
    struct Case {
        const char* name;
        std::function<void(SandboxMachine&, const std::filesystem::path& outside)> swap;
    };
    const std::vector<Case> cases{
        {"renamed away",
         [](SandboxMachine& machine, const std::filesystem::path&) {
             std::filesystem::rename(machine.host_path(R"(C:\Data\f2\g1)"), machine.host_path(R"(C:\Data\f2\moved)"));
         }},
        {"replaced by a link outside the drive",
         [](SandboxMachine& machine, const std::filesystem::path& outside) {
             std::filesystem::rename(machine.host_path(R"(C:\Data\f2\g1)"), machine.host_path(R"(C:\Data\f2\old)"));
             std::filesystem::create_directory_symlink(outside, machine.host_path(R"(C:\Data\f2\g1)"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "");
        build_tree(machine);
        const std::filesystem::path outside = machine.root() / "outside";
        std::filesystem::create_directories(outside / "deeper");
        ASSERT_EQ(std::filesystem::relative(outside, machine.drive_root('C')).begin()->string(), "..");
        for (const char* name : {"secret.bin", "deeper/secret.bin"}) {
            std::FILE* file = std::fopen((outside / name).c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs(std::string(8192, 'x').c_str(), file);
            std::fclose(file);
        }
        EmulatedDirectoryQuery::current()->faults().add(
            FaultRule::run("find_first_file_ex", R"(C:\Data\f2\g1)", [&] { c.swap(machine, outside); }).only(1));

        auto walked = walk(R"(C:\Data)", 4096);
        ASSERT_TRUE(walked.result);
        EXPECT_EQ(walked.result->candidate_count, 11u);
        EXPECT_EQ(walked.result->skipped_count, 1u);  // the swapped folder, whose listing failed
        for (const auto& path : walked.candidates) {
            EXPECT_EQ(path.find("secret"), std::string::npos) << path;
            EXPECT_EQ(path.find(R"(\f2\g1\)"), std::string::npos) << path;
            EXPECT_EQ(path.find("moved"), std::string::npos) << path;
        }
    }
}

}  // namespace large_file_walk_test
