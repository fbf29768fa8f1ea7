// Figures for the process layer with many live processes: one process snapshot (names and image
// paths, as the running-process checks take it) and one close poll (a close call whose targets
// run nowhere: its first snapshot, one poll, no wait), with 1,000 and 2,000 stand-ins running
// (copies of sleep on the machine's C: drive, started in one process group and ended with it).
#include "core/shared/host_files.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/windows/process_control.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

using namespace quillfern;

namespace {

// `count` copies of sleep running from C:\Tools\QfBenchSleep.exe on a machine in a temporary folder.
struct LiveStandIns {
    std::filesystem::path root;
    std::shared_ptr<platform::win32::emulated::EmulatedMachine> machine;
    std::vector<pid_t> children;

    explicit LiveStandIns(int count) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root / "C" / "Tools");
        const auto program = root / "C" / "Tools" / "QfBenchSleep.exe";
        std::filesystem::copy_file("/usr/bin/sleep", program);
        std::string document = R"({"drives": {"C": {"root": ")" + (root / "C").string() + R"("}}})";
        (void)core::shared::host_files::write_file_atomically(root / "machine.json", document,
                                                              platform::win32::emulated::machine_document_mode);
        machine = *platform::win32::emulated::EmulatedMachine::load(root / "machine.json");
        machine->install();
        std::string program_text = program.string();
        std::string seconds = "600";
        char* argv[] = {program_text.data(), seconds.data(), nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = -1;
            if (::posix_spawn(&pid, program_text.c_str(), nullptr, nullptr, argv, environ) != 0) break;
            children.push_back(pid);
        }
    }
    ~LiveStandIns() {
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        platform::win32::install_machine(nullptr);
        std::filesystem::remove_all(root);
    }
};

void process_snapshot(benchmark::State& state) {
    LiveStandIns live(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::windows::process_control::capture_snapshot());
    state.counters["processes"] = static_cast<double>(live.children.size());
}
BENCHMARK(process_snapshot)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void close_poll(benchmark::State& state) {
    LiveStandIns live(static_cast<int>(state.range(0)));
    const std::vector<core::applications::ProcessCloseTarget> targets{{{"QfBenchAbsent.exe"}, {}}};
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::windows::process_control::close_processes(targets, core::applications::ApplicationCloseMode::Force));
    state.counters["processes"] = static_cast<double>(live.children.size());
}
BENCHMARK(close_poll)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
