// Figures for the Windows path model and the emulated seam: comparison keys, and walking a
// large directory the way the delete engine and the storage walks do (list, then open each
// entry relative to the directory handle).
#include "core/filesystem/file_system.hpp"
#include "core/shared/host_files.hpp"
#include "core/filesystem/path_identity.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/host_io.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quillfern;
using core::filesystem::WindowsPath;

namespace {

void comparison_keys(benchmark::State& state, const char* path) {
    WindowsPath p(path);
    for (auto _ : state) benchmark::DoNotOptimize(core::filesystem::path_identity::comparison_key(p));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(comparison_keys, ascii, R"(\\?\C:\Users\alice\AppData\Local\Temp\build\cache\objects\a1b2c3.tmp)");
BENCHMARK_CAPTURE(comparison_keys, greek, "C:\\Users\\\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3\\\xCE\x91\xCE\xA1\xCE\xA7\xCE\x95\xCE\x99\xCE\x91");

// A machine whose C: is a temporary folder holding one directory of `count` files.
struct WideDirectory {
    std::filesystem::path root;
    std::shared_ptr<platform::win32::emulated::EmulatedMachine> machine;

    explicit WideDirectory(int count) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root / "C" / "wide");
        for (int i = 0; i < count; ++i) std::ofstream(root / "C" / "wide" / ("file-" + std::to_string(i) + ".bin")) << i;
        std::string document = R"({"drives": {"C": {"root": ")" + (root / "C").string() + R"("}}})";
        (void)core::shared::host_files::write_file_atomically(root / "machine.json", document, platform::win32::emulated::machine_document_mode);
        machine = *platform::win32::emulated::EmulatedMachine::load(root / "machine.json");
    }
    ~WideDirectory() { std::filesystem::remove_all(root); }
};

void open_each_entry(benchmark::State& state) {
    WideDirectory wide(static_cast<int>(state.range(0)));
    auto files = wide.machine->machine()->files;
    for (auto _ : state) {
        auto dir = files->create_file(R"(C:\wide)", core::filesystem::OpenRequest::following_links());
        auto entries = files->list_directory(*dir);
        for (const auto& entry : *entries) {
            auto child = files->create_file_at(*dir, entry.name, core::filesystem::OpenRequest::entry_itself());
            benchmark::DoNotOptimize(files->file_information(*child));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(open_each_entry)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
