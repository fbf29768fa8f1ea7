// Figures for the startup collection on a seeded machine: 2,000 Run values (half of them with a
// StartupApproved value, half of their programs present) in the user's hive. Prints the whole
// collection (all six sources side by side; the others find little on this machine) against the
// run-key source alone, and counts the document reads of a collection: registry calls reuse the parsed section
// until the document changes.
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/startup/collection.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "tree_machine.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

using namespace quillfern;

namespace {

constexpr int value_count = 2000;

struct SeededMachine {
    std::filesystem::path drive;
    std::optional<bench::TreeMachine> machine;

    SeededMachine() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-bench-drive-XXXXXX").string();
        drive = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(drive / "Apps");
        machine.emplace(drive);
        nlohmann::json values = nlohmann::json::object();
        nlohmann::json approvals = nlohmann::json::object();
        for (int i = 0; i < value_count; ++i) {
            const std::string name = "Value" + std::to_string(i);
            const std::string program = "app" + std::to_string(i) + ".exe";
            if (i % 2 == 0) std::ofstream(drive / "Apps" / program) << "x";
            values[name] = R"("C:\Apps\)" + program + R"(" --start )" + std::to_string(i);
            if (i % 2 == 1) approvals[name] = {{"type", "REG_BINARY"}, {"data", "030000000000000000000000"}};
        }
        const auto document_path = machine->folder() / "machine.json";
        nlohmann::json document = nlohmann::json::parse(std::ifstream(document_path));
        document["registry"]["HKCU"]["subkeys"][R"(Software\Microsoft\Windows\CurrentVersion\Run)"]["values"] = values;
        document["registry"]["HKCU"]["subkeys"][R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)"]["values"] = approvals;
        std::ofstream(document_path) << document.dump();  // the registry reads the changed document
    }
    ~SeededMachine() {
        machine.reset();  // before its drive goes
        std::filesystem::remove_all(drive);
    }
};

SeededMachine& seeded() {
    static SeededMachine instance;
    return instance;
}

void whole_collection(benchmark::State& state) {
    seeded();
    std::size_t items = 0;
    for (auto _ : state) {
        auto reports = platform::windows::startup::collect_items([] { return false; });
        items = reports.front().items.size();
        benchmark::DoNotOptimize(reports);
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(whole_collection)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_key_source(benchmark::State& state) {
    seeded();
    for (auto _ : state) benchmark::DoNotOptimize(platform::windows::startup::registry::collect_items([] { return false; }));
}
BENCHMARK(run_key_source)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
