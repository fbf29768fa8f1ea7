/*
 * Captures snapshots of the running processes and checks them against real children started by the
 * tests. The children are copies of a helper program on a sandbox drive, so their host image paths
 * can be reported in Windows form, and their names contain the test's pid to keep parallel runs
 * apart. Captured records are then fed to the core's name index to check the keys derived from
 * them. The last test counts how often the cancel callback is polled.
 */
#include "core/applications/catalog.hpp"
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

namespace process_index_test {

using namespace quillfern;
using namespace quillfern::platform::windows;
using quillfern::tests::SandboxMachine;
using namespace std::chrono_literals;

namespace {

// A copy of the lingering stand-in on the sandbox drive, under a name no other test process uses.
std::string install_linger(const SandboxMachine& machine, std::string_view folder, const std::string& name) {
    std::string windows_path = std::string(folder) + "\\" + name;
    auto host = machine.host_path(windows_path);
    // copy_file does not create parent folders, so they are made first.
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / "qf_cmd_linger", host);
    return windows_path;
}

bool wait_for_file(const std::filesystem::path& path) {
    // 6000 polls of 10 ms wait about a minute at most. Running out returns false, leaving the
    // caller to assert.
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The core's index of a captured snapshot.
core::applications::ProcessNameIndex index_of(const std::vector<process_control::ProcessRecord>& records) {
    core::applications::ProcessNameIndex index;
    for (const auto& record : records) core::applications::catalog::add_process(index, record.executable_name, record.image_path);
    return index;
}

const process_control::ProcessRecord* find_pid(const std::vector<process_control::ProcessRecord>& records, long pid) {
    // The result points into the given vector, so it is valid only while that vector lives and is
    // not resized.
    for (const auto& record : records)
        if (record.process_id == static_cast<std::uint32_t>(pid)) return &record;
    return nullptr;
}

}  // namespace

TEST(ProcessSnapshot, FindsARunningChildByNameAndImagePathButNeverItself) {
    SandboxMachine machine;
    // The upper-case extension shows that a record keeps the file's spelling while the index keys
    // below are lower case.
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

    const auto index = index_of(*records);
    const std::string lower = "qflinger" + std::to_string(::getpid());
    // One process yields two name keys, with and without ".exe", so either form finds it.
    EXPECT_TRUE(index.keys.contains(lower + ".exe"));
    EXPECT_TRUE(index.keys.contains(lower));
    EXPECT_TRUE(index.process_paths.contains(R"(c:\program files\quill test\)" + lower + ".exe"));
    EXPECT_FALSE(index.unresolved_process_name_keys.contains(lower));
    // The count follows the records and not the keys, so processes that share a name are still
    // counted one by one.
    EXPECT_EQ(index.process_count, records->size());
}

TEST(ProcessSnapshot, SkipsAnExitedChildThatWasNotReaped) {
    SandboxMachine machine;
    const std::string name = "QfZombie" + std::to_string(::getpid()) + ".exe";
    const std::string host = machine.host_path(install_linger(machine, R"(C:\Tools)", name)).string();
    // posix_spawn wants a null-terminated array of non-const pointers. The first points into host,
    // which must outlive the call.
    std::vector<char*> argv{const_cast<char*>(host.c_str()), const_cast<char*>("exit"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but keeps the child as a zombie, so its pid stays taken and the
    // snapshot really meets an ended process.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, left unreaped

    auto records = process_control::capture_snapshot();
    ASSERT_TRUE(records) << records.error().message;
    EXPECT_EQ(find_pid(*records, pid), nullptr);
    EXPECT_FALSE(index_of(*records).keys.contains("qfzombie" + std::to_string(::getpid()) + ".exe"));

    // Reaping comes last, because it removes the very process table entry that the snapshot had to
    // skip.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(ProcessSnapshot, CancellationIsAskedBeforeTheCaptureAndBeforeEachProcess) {
    SandboxMachine machine;  // the snapshot reaches the machine: a sandbox, never the host's default one
    std::size_t asked = 0;
    // Already true on the first poll; the count of 1 below proves that the capture stops there and
    // does not ask again.
    auto cancelled = [&] { return ++asked > 0; };
    auto records = process_control::capture_snapshot(cancelled);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message, "windows process snapshot capture was cancelled");
    EXPECT_EQ(records.error().kind, core::shared::PlatformErrorKind::OperationFailed);
    EXPECT_FALSE(records.error().mutation_possible);
    EXPECT_EQ(asked, 1u);

    // Cancelled part-way: no partial list.
    std::size_t checks = 0;
    // Polls 1 to 3 answer false and poll 4 answers true. With one poll before the capture, the
    // stop falls at the third process, so the host must have at least that many.
    auto late = process_control::capture_snapshot([&] { return ++checks > 3; });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "windows process snapshot capture was cancelled");
    EXPECT_EQ(checks, 4u);
}

}  // namespace process_index_test
