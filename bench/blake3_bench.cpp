// BLAKE3 throughput through our wrapper against the reference tool run single-threaded
// (`b3sum --num-threads 1`) on the same 64 MiB of data; prints the throughput ratio.
// The tool's time includes reading the file from the page cache; the cost of starting the process
// (the best time on an empty file) is subtracted for the ratio.
#include "core/shared/digest.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace shared = quillfern::core::shared;

namespace {

// Sets the size of the in-memory data and of the file the tool reads, and enters both throughput
// figures. The summary in main spells out "64 MiB" as text, so a change here has to be repeated
// there.
constexpr std::size_t buffer_size = 64u << 20;

// Filled on the first call and kept on the heap until the process ends, so the returned reference
// stays valid for every caller, static destructors included.
const std::vector<std::uint8_t>& buffer() {
    static const auto* data = [] {
        auto* bytes = new std::vector<std::uint8_t>(buffer_size);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;  // xorshift: fixed, incompressible content
        for (auto& byte : *bytes) {
            // The state must start nonzero: shifts and xors would keep a zero state at zero and
            // fill the buffer with zeros. Each step yields one byte, the low eight bits of the
            // state.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<std::uint8_t>(state);
        }
        return bytes;
    }();
    return *data;
}

struct TempFile {
    std::filesystem::path dir;
    std::filesystem::path file;
    TempFile() {
        // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
        // string, and dir is taken from it only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        file = dir / "data.bin";
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(buffer().data()), static_cast<std::streamsize>(buffer().size()));
        std::ofstream(dir / "empty.bin", std::ios::binary).flush();
    }
    ~TempFile() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Infinity means that no run has completed: the first std::min replaces it, and main tests for it
// before computing a ratio.
double best_wrapper_seconds = std::numeric_limits<double>::infinity();
double best_tool_seconds = std::numeric_limits<double>::infinity();
double best_startup_seconds = std::numeric_limits<double>::infinity();
std::string wrapper_hex;
std::string tool_hex;

void BM_Blake3Wrapper(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto digest = shared::blake3(std::span<const std::uint8_t>(data));
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(digest);
        best_wrapper_seconds = std::min(best_wrapper_seconds, seconds);
        state.SetIterationTime(seconds);
        // Converted after the clock has been read, so the hex formatting does not count towards
        // the hashing time.
        wrapper_hex = shared::hex_lower(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Runs the tool once; its digest line, or none when it failed.
std::optional<std::string> run_b3sum(const std::filesystem::path& file) {
    const std::string command = fmt::format("b3sum --num-threads 1 --no-names '{}'", file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    char line[128] = {};
    bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose waits for the command to end, so the callers' timings cover its exit too. It runs
    // even when nothing was read, since the child must still be reaped.
    int status = ::pclose(pipe);
    if (!read || status != 0) return std::nullopt;
    // A 32-byte digest is 64 hex digits; taking exactly that many drops the newline that fgets
    // keeps.
    return std::string(line, 64);
}

TempFile& data_file() {
    static TempFile file;
    return file;
}

void BM_B3sumSingleThread(benchmark::State& state) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto hex = run_b3sum(data_file().file);
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!hex) {
            state.SkipWithError("b3sum failed (is it installed?)");
            return;
        }
        tool_hex = *hex;
        best_tool_seconds = std::min(best_tool_seconds, seconds);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer_size));
}

// Goes through the same popen path as the full run, so the time subtracted later includes the
// shell and the pipe as well as the tool's own start.
void BM_B3sumStartup(benchmark::State& state) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto hex = run_b3sum(data_file().dir / "empty.bin");
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!hex) {
            state.SkipWithError("b3sum failed (is it installed?)");
            return;
        }
        best_startup_seconds = std::min(best_startup_seconds, seconds);
        state.SetIterationTime(seconds);
    }
}

// The fixed count makes each best time the minimum of eight runs, instead of a number of runs
// chosen by the library.
BENCHMARK(BM_Blake3Wrapper)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sumSingleThread)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sumStartup)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double infinity = std::numeric_limits<double>::infinity();
    // A benchmark that was filtered out or failed at its first run leaves its time at infinity;
    // the summary and the digest check are then skipped and the exit code is 0.
    if (best_wrapper_seconds < infinity && best_tool_seconds < infinity && best_startup_seconds < infinity) {
        const double mib = static_cast<double>(buffer_size) / (1u << 20);
        // The floor keeps the divisor positive when the start-up time measures as long as the full
        // run. With 0.050 s for the tool, 0.002 s for start-up and 0.040 s for the wrapper,
        // hashing takes 0.048 s, or 1333 MiB/s, and the ratio is 1.20; above 1 the wrapper is
        // faster.
        const double tool_hashing = std::max(best_tool_seconds - best_startup_seconds, 1e-9);
        std::printf("blake3 wrapper: %.0f MiB/s; b3sum --num-threads 1: %.0f MiB/s without its %.1f ms start-up "
                    "(best of runs, 64 MiB)\n",
                    mib / best_wrapper_seconds, mib / tool_hashing, best_startup_seconds * 1e3);
        std::printf("throughput ratio wrapper / b3sum: %.2f\n", tool_hashing / best_wrapper_seconds);
        if (wrapper_hex != tool_hex) {
            std::printf("digest mismatch: wrapper %s, b3sum %s\n", wrapper_hex.c_str(), tool_hex.c_str());
            return 1;
        }
    }
    return 0;
}
