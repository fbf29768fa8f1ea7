// Closing processes of application targets, with real stand-in processes: a copy of `sleep` placed
// on the sandbox drive under the executable name the target looks for.
#include "tests/support/windows_ports.hpp"
#include "platform/windows/process_control.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace process_close_test {

using namespace quillfern::platform;
using quillfern::core::applications::ApplicationCloseMode;
using quillfern::core::applications::ProcessCloseTarget;
using quillfern::core::filesystem::WindowsPath;
using quillfern::tests::SandboxMachine;

namespace {

// A name no other process on the machine carries.
std::string probe_name(std::string_view tag) { return "QfProbe-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".exe"; }

// A running copy of `sleep` at C:\Tools\<name>; killed and reaped when the test ends.
class StandIn {
public:
    StandIn(const SandboxMachine& machine, const std::string& name) : path_(R"(C:\Tools\)" + name) {
        const auto host = machine.host_path(path_.text());
        std::filesystem::create_directories(host.parent_path());
        std::filesystem::copy_file("/usr/bin/sleep", host, std::filesystem::copy_options::overwrite_existing);
        child_.emplace(host.string(), std::vector<std::string>{"30"});
        // Started once its image shows in /proc (exec has happened).
        for (int i = 0; i < 200 && !started(); ++i) ::usleep(5000);
    }
    const WindowsPath& path() const { return path_; }
    int wait() { return child_->wait(); }

private:
    bool started() const {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child_->pid()) + "/exe", ec);
        return !ec && exe.filename() == path_.text().substr(path_.text().rfind('\\') + 1);
    }
    WindowsPath path_;
    std::optional<quillfern::test::ChildProcess> child_;
};

SandboxMachine::Options windowed(const std::vector<std::string>& names) {
    SandboxMachine::Options options;
    options.extra_sections["processes"] = {{"windowedExecutables", names}};
    return options;
}

}  // namespace

TEST(ProcessClose, ForceTerminatesTheMatchedProcess) {
    SandboxMachine machine;
    const auto name = probe_name("force");
    StandIn stand_in(machine, name);
    // The name without ".exe" matches as well; the contract forwards unchanged.
    const auto lower = name.substr(0, name.size() - 4);
    auto results = quillfern::tests::windows_ports().applications.close_application_processes({ProcessCloseTarget{{lower}, {}}}, ApplicationCloseMode::Force);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]) << results[0].error().message;
    EXPECT_EQ(results[0]->matched_process_count, 1u);
    EXPECT_EQ(results[0]->requested_process_count, 1u);
    EXPECT_TRUE(results[0]->remaining_process_names.empty());
    EXPECT_EQ(stand_in.wait(), 128 + SIGKILL);
}

TEST(ProcessClose, GracefulAsksWindowedProcessesToClose) {
    const auto name = probe_name("graceful");
    SandboxMachine machine(windowed({name}));
    StandIn stand_in(machine, name);
    auto results = windows::process_control::close_processes({ProcessCloseTarget{{}, {stand_in.path()}}}, ApplicationCloseMode::Graceful);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]) << results[0].error().message;
    EXPECT_EQ(results[0]->matched_process_count, 1u);
    EXPECT_EQ(results[0]->requested_process_count, 1u);
    EXPECT_TRUE(results[0]->remaining_process_names.empty());
    EXPECT_EQ(stand_in.wait(), 128 + SIGTERM);
}

TEST(ProcessClose, TargetsMatchOnlyTheirOwnProcesses) {
    SandboxMachine machine;
    const auto name = probe_name("other");
    StandIn stand_in(machine, name);
    // An image path in another folder does not match a process that runs from C:\Tools; a target
    // without identity is refused alone.
    const std::vector<ProcessCloseTarget> targets{
        ProcessCloseTarget{{}, {WindowsPath(R"(C:\Elsewhere\)" + name)}},
        ProcessCloseTarget{},
    };
    auto results = windows::process_control::close_processes(targets, ApplicationCloseMode::Force);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->matched_process_count, 0u);
    EXPECT_EQ(results[1].error().message, "application process target contains no identity");
    EXPECT_EQ(results[1].error().kind, quillfern::core::shared::PlatformErrorKind::OperationFailed);
    // Only invalid targets: each carries its own error.
    auto invalid = windows::process_control::close_processes({ProcessCloseTarget{}, ProcessCloseTarget{}}, ApplicationCloseMode::Force);
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_FALSE(invalid[0] || invalid[1]);
    EXPECT_TRUE(windows::process_control::close_processes({}, ApplicationCloseMode::Force).empty());

    // The stand-in was left alone: a forced close by its path ends it now.
    auto by_path = windows::process_control::close_processes({ProcessCloseTarget{{}, {stand_in.path()}}}, ApplicationCloseMode::Force);
    ASSERT_TRUE(by_path[0]);
    EXPECT_EQ(by_path[0]->requested_process_count, 1u);
    EXPECT_EQ(stand_in.wait(), 128 + SIGKILL);
}

// An application's names stand for processes in its own folder only: a program of the same name
// in another folder is never closed, nor any when the folder is unknown.
TEST(ProcessClose, NamesConfinedToAFolderLeaveOtherInstallsAlone) {
    SandboxMachine machine;
    const auto name = probe_name("confined");
    StandIn stand_in(machine, name);  // runs from C:\Tools
    auto confined = [&](std::optional<WindowsPath> folder) {
        ProcessCloseTarget target{{name}, {}};
        target.names_in_folder_only = true;
        target.name_folder = std::move(folder);
        return target;
    };
    for (const auto& target : {confined(WindowsPath(R"(C:\Apps\Other)")), confined(WindowsPath(R"(C:\Tool)")), confined(std::nullopt)}) {
        auto results = windows::process_control::close_processes({target}, ApplicationCloseMode::Force);
        ASSERT_TRUE(results[0]) << results[0].error().message;
        EXPECT_EQ(results[0]->matched_process_count, 0u);
    }
    auto results = windows::process_control::close_processes({confined(WindowsPath(R"(c:\TOOLS)"))}, ApplicationCloseMode::Force);
    ASSERT_TRUE(results[0]) << results[0].error().message;
    EXPECT_EQ(results[0]->requested_process_count, 1u);
    EXPECT_EQ(stand_in.wait(), 128 + SIGKILL);
}

// A program another application keeps in the folder is never closed by the folder's names.
TEST(ProcessClose, NamesInAFolderLeaveAnotherApplicationsProgramThere) {
    SandboxMachine machine;
    const auto name = probe_name("kept");
    StandIn stand_in(machine, name);  // runs from C:\Tools
    ProcessCloseTarget target{{name}, {}};
    target.names_in_folder_only = true;
    target.name_folder = WindowsPath(R"(C:\Tools)");
    target.others_programs = {WindowsPath(R"(c:\tools\)" + name)};
    auto spared = windows::process_control::close_processes({target}, ApplicationCloseMode::Force);
    ASSERT_TRUE(spared[0]) << spared[0].error().message;
    EXPECT_EQ(spared[0]->matched_process_count, 0u);
    target.others_programs = {WindowsPath(R"(C:\Tools\other.exe)")};
    auto closed = windows::process_control::close_processes({target}, ApplicationCloseMode::Force);
    ASSERT_TRUE(closed[0]) << closed[0].error().message;
    EXPECT_EQ(closed[0]->requested_process_count, 1u);
    EXPECT_EQ(stand_in.wait(), 128 + SIGKILL);
}

TEST(ProcessClose, NameKeysAndRemainingNames) {
    using windows::process_control::name_keys;
    using V = std::vector<std::string>;
    EXPECT_EQ(name_keys("Tool.EXE"), (V{"tool.exe", "tool"}));
    EXPECT_EQ(name_keys(R"( C:\Program Files\App\App.exe\ )"), (V{"app.exe", "app"}));
    EXPECT_EQ(name_keys("dir/sub/tool"), V{"tool"});
    EXPECT_EQ(name_keys(".exe"), (V{".exe", ""}));  // longer than 3 bytes, so ".exe" comes off
    EXPECT_EQ(name_keys("\\"), V{""});
    EXPECT_EQ(windows::process_control::remaining_process_names({"b.exe", "A.exe", "a.exe", "A.exe", "b.exe", "ab.exe"}),
              (V{"A.exe", "a.exe", "A.exe", "ab.exe", "b.exe"}));
}

namespace {

// A running copy of qf_cmd_linger at C:\Tools\<name> in its "close" mode: a close request ends it
// at once, or is ignored.
class LingerStandIn {
public:
    LingerStandIn(const SandboxMachine& machine, const std::string& name, std::string_view reaction)
        : path_(R"(C:\Tools\)" + name) {
        const auto host = machine.host_path(path_.text());
        std::filesystem::create_directories(host.parent_path());
        std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / "qf_cmd_linger", host,
                                   std::filesystem::copy_options::overwrite_existing);
        const auto marker = host.string() + ".pid";
        child_.emplace(host.string(), std::vector<std::string>{"close", std::string(reaction), "30", marker});
        // Ready once it has written its id (its close reaction is set by then).
        for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) ::usleep(5000);
    }
    const WindowsPath& path() const { return path_; }
    int pid() const { return child_->pid(); }
    int wait() { return child_->wait(); }

private:
    WindowsPath path_;
    std::optional<quillfern::test::ChildProcess> child_;
};

}  // namespace

// A windowed program that ignores the close is still listed at the graceful deadline; a forced
// close then ends it. One that honours the close is gone.
TEST(ProcessClose, IgnoredCloseRemainsUntilForced) {
    const auto stubborn_name = probe_name("ignores");
    const auto willing_name = probe_name("honours");
    SandboxMachine machine(windowed({stubborn_name, willing_name}));
    LingerStandIn stubborn(machine, stubborn_name, "ignore");
    LingerStandIn willing(machine, willing_name, "exit");
    const std::vector<ProcessCloseTarget> targets{ProcessCloseTarget{{}, {stubborn.path()}}, ProcessCloseTarget{{willing_name}, {}}};
    auto graceful = windows::process_control::close_processes(targets, ApplicationCloseMode::Graceful);
    ASSERT_EQ(graceful.size(), 2u);
    ASSERT_TRUE(graceful[0] && graceful[1]);
    EXPECT_EQ(graceful[0]->matched_process_count, 1u);
    EXPECT_EQ(graceful[0]->requested_process_count, 1u);  // the close was posted, and ignored
    EXPECT_EQ(graceful[0]->remaining_process_names, std::vector<std::string>{stubborn_name});
    EXPECT_EQ(graceful[1]->requested_process_count, 1u);
    EXPECT_TRUE(graceful[1]->remaining_process_names.empty());
    EXPECT_EQ(willing.wait(), 0);

    auto forced = windows::process_control::close_processes({targets[0]}, ApplicationCloseMode::Force);
    ASSERT_TRUE(forced[0]);
    EXPECT_EQ(forced[0]->requested_process_count, 1u);
    EXPECT_TRUE(forced[0]->remaining_process_names.empty());
    EXPECT_EQ(stubborn.wait(), 128 + SIGKILL);
}

// A process id that now runs another image than the snapshot saw is never opened for a close.
TEST(ProcessClose, AReusedProcessIdIsLeftAlone) {
    const auto name = probe_name("reused");
    SandboxMachine machine(windowed({name}));
    LingerStandIn stand_in(machine, name, "exit");
    auto processes = quillfern::platform::win32::processes();
    using windows::process_control::ProcessRecord;
    const auto id = static_cast<std::uint32_t>(stand_in.pid());
    // What a snapshot taken before the id was reused would hold: another program's image or name.
    const ProcessRecord by_path{"old.exe", WindowsPath(R"(C:\Old\old.exe)"), id};
    const ProcessRecord by_name{"old.exe", std::nullopt, id};
    for (auto mode : {ApplicationCloseMode::Graceful, ApplicationCloseMode::Force}) {
        EXPECT_EQ(windows::process_control::open_verified_process(*processes, by_path, mode), nullptr);
        EXPECT_EQ(windows::process_control::open_verified_process(*processes, by_name, mode), nullptr);
    }
    // The process it is now: opened; and this process never.
    const ProcessRecord current{name, stand_in.path(), id};
    EXPECT_NE(windows::process_control::open_verified_process(*processes, current, ApplicationCloseMode::Force), nullptr);
    const ProcessRecord own{"self", std::nullopt, processes->current_process_id()};
    EXPECT_EQ(windows::process_control::open_verified_process(*processes, own, ApplicationCloseMode::Force), nullptr);
    // Still running: a close through a target by its path ends it.
    auto results = windows::process_control::close_processes({ProcessCloseTarget{{}, {stand_in.path()}}}, ApplicationCloseMode::Graceful);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->requested_process_count, 1u);
    EXPECT_EQ(stand_in.wait(), 0);
}

}  // namespace process_close_test
