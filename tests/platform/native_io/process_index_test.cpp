#include "platform/windows/process_index.hpp"

#include "platform/windows/process_control.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace quillfern;
using namespace quillfern::platform::windows;
using quillfern::tests::SandboxMachine;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// A copy of the lingering stand-in on the sandbox drive, under a name no other test process uses.
std::string install_linger(const SandboxMachine& machine, std::string_view folder, const std::string& name) {
    std::string windows_path = std::string(folder) + "\\" + name;
    auto host = machine.host_path(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / "qf_cmd_linger", host);
    return windows_path;
}

bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

const process_control::ProcessRecord* find_pid(const std::vector<process_control::ProcessRecord>& records, long pid) {
    for (const auto& record : records)
        if (record.process_id == static_cast<std::uint32_t>(pid)) return &record;
    return nullptr;
}

}  // namespace

TEST(ProcessIndexKeys, NameLookupKeys) {
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases{
        {"App.EXE", {"app.exe", "app"}},
        {R"(C:\Program Files\App\App.exe)", {"app.exe", "app"}},
        {"/Applications/Tool.app", {"tool.app", "tool"}},
        {"  Spaced.exe  ", {"spaced.exe", "spaced"}},
        {"daemon", {"daemon"}},
        {"ÄPFEL.EXE", {"äpfel.exe", "äpfel"}},
        {"", {""}},
    };
    for (const auto& [name, keys] : cases) EXPECT_EQ(process_index::name_lookup_keys(name), keys) << name;
}

TEST(ProcessIndexKeys, ImagePathKeys) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {R"(C:\Program Files\App\App.EXE)", "c:/program files/app/app.exe"},
        {R"(\\?\C:\Program Files\App\App.EXE)", "c:/program files/app/app.exe"},
        {R"(\\?\UNC\Server\Share\Tool.exe)", "//server/share/tool.exe"},
        {"  C:/Tools/X.exe ", "c:/tools/x.exe"},
        {"/usr/bin/Host", "/usr/bin/host"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(process_index::image_path_key(path), key) << path;
}

TEST(ProcessIndexKeys, ProcessesWithoutImagePathCountByNameOnly) {
    const std::vector<process_control::ProcessRecord> records{
        {"App.EXE", core::filesystem::WindowsPath(R"(C:\Program Files\App\App.EXE)"), 10},
        {"Protected.exe", std::nullopt, 11},
    };
    auto index = process_index::build_running_process_index(records);
    EXPECT_EQ(index.process_count, 2u);
    EXPECT_EQ(index.image_path_keys, (std::set<std::string>{"c:/program files/app/app.exe"}));
    EXPECT_EQ(index.unresolved_name_keys, (std::set<std::string>{"protected.exe", "protected"}));
    EXPECT_EQ(index.name_keys, (std::set<std::string>{"app.exe", "app", "protected.exe", "protected"}));
}

TEST(ProcessSnapshot, FindsARunningChildByNameAndImagePathButNeverItself) {
    SandboxMachine machine;
    const std::string name = "QfLinger" + std::to_string(::getpid()) + ".EXE";
    const std::string image = install_linger(machine, R"(C:\Program Files\Quill Test)", name);
    auto marker = machine.root() / "linger.pid";
    test::ChildProcess child(machine.host_path(image).string(), {"sleep", "300", marker.string()});
    ASSERT_TRUE(wait_for_file(marker));  // the program runs (its image is the copy, no longer this test's)

    auto records = process_control::capture_snapshot();
    ASSERT_TRUE(records) << records.error().message;
    EXPECT_EQ(find_pid(*records, ::getpid()), nullptr);
    const auto* found = find_pid(*records, child.pid());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->executable_name, name);
    ASSERT_TRUE(found->image_path);
    EXPECT_EQ(found->image_path->text(), image);  // inside the mapped drive: in Windows form

    auto index = process_index::process_snapshot();
    ASSERT_TRUE(index) << index.error();
    const std::string lower = "qflinger" + std::to_string(::getpid());
    EXPECT_TRUE(index->name_keys.contains(lower + ".exe"));
    EXPECT_TRUE(index->name_keys.contains(lower));
    EXPECT_TRUE(index->image_path_keys.contains("c:/program files/quill test/" + lower + ".exe"));
    EXPECT_FALSE(index->unresolved_name_keys.contains(lower));
    EXPECT_GE(index->process_count, 1u);
}

TEST(ProcessSnapshot, SkipsAnExitedChildThatWasNotReaped) {
    SandboxMachine machine;
    const std::string name = "QfZombie" + std::to_string(::getpid()) + ".exe";
    const std::string host = machine.host_path(install_linger(machine, R"(C:\Tools)", name)).string();
    std::vector<char*> argv{const_cast<char*>(host.c_str()), const_cast<char*>("exit"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, left unreaped

    auto records = process_control::capture_snapshot();
    ASSERT_TRUE(records) << records.error().message;
    EXPECT_EQ(find_pid(*records, pid), nullptr);
    auto index = process_index::build_running_process_index(*records);
    EXPECT_FALSE(index.name_keys.contains("qfzombie" + std::to_string(::getpid()) + ".exe"));

    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(ProcessSnapshot, CancellationIsAskedBeforeTheCaptureAndBeforeEachProcess) {
    std::size_t asked = 0;
    auto cancelled = [&] { return ++asked > 0; };
    auto records = process_control::capture_snapshot(cancelled);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message, "windows process snapshot capture was cancelled");
    EXPECT_EQ(records.error().kind, core::shared::PlatformErrorKind::OperationFailed);
    EXPECT_FALSE(records.error().mutation_possible);
    EXPECT_EQ(asked, 1u);
    auto index = process_index::process_snapshot(cancelled);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), "windows process snapshot capture was cancelled");

    // Cancelled part-way: no partial list.
    std::size_t checks = 0;
    auto late = process_control::capture_snapshot([&] { return ++checks > 3; });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "windows process snapshot capture was cancelled");
    EXPECT_EQ(checks, 4u);
}
