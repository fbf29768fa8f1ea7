// Closing processes of application targets, with real stand-in processes: a copy of `sleep` placed
// on the sandbox drive under the executable name the target looks for.
#include "tests/support/windows_ports.hpp"
#include "platform/windows/process_control.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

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
