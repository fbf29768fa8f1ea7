// Figures for the disk analysis, and the tools of the peer comparison (analysis_vs_peers.sh):
//
//   analysis_bench generate DIR [--files N] [--directories M]   a deterministic tree in DIR
//   analysis_bench analyze DIR [--threads T]                     one analysis of DIR, totals and peak RSS printed
//   analysis_bench find-large DIR                                one large-file query of DIR, its counts printed
//   analysis_bench [benchmark flags]                             in-process figures on a small tree
//
// The tree: M directories below DIR (parents drawn at random, so depths vary), N files spread over
// them, mostly small with some of tens and hundreds of KiB, two of 55 MB that reach the large-file
// floor, a few sparse files of 80 MB logical size, and a hard link for every 10,000 files. The
// same arguments always give the same tree.
//
// `analyze` maps the drive C: of an emulated machine onto DIR's parent folder and analyses
// C:\<DIR's name> the way the command analyze_path does, with a fresh cache (one process each).
#include "core/storage/traversal/analysis.hpp"
#include "core/storage/traversal/large_files.hpp"
#include "app/platform_ports.hpp"
#include "bench/tree_machine.hpp"
#include "split_mix.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace quillfern;
namespace fs = std::filesystem;

using bench::SplitMix64;

namespace {

// ---- the tree -----------------------------------------------------------------------------------

void write_file(const fs::path& path, std::uint64_t size, std::uint64_t written_bytes) {
    static const std::vector<char> block(1 << 20, 'q');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::uint64_t left = std::min(size, written_bytes);
    while (left > 0) {
        auto n = ::write(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
        if (n <= 0) throw std::runtime_error("cannot write " + path.string());
        left -= static_cast<std::uint64_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size " + path.string());
    ::close(fd);
}

void generate(const fs::path& root, std::uint64_t files, std::uint64_t directories) {
    SplitMix64 random{0x51F15EED};
    fs::create_directories(root);
    std::vector<fs::path> folders{root};
    folders.reserve(directories);
    for (std::uint64_t i = 1; i < directories; ++i) {
        const fs::path& parent = folders[random.below(folders.size())];
        folders.push_back(parent / fmt::format("dir-{:05}", i));
        fs::create_directory(folders.back());
    }
    for (std::uint64_t i = 0; i < files; ++i) {
        const fs::path path = folders[random.below(folders.size())] / fmt::format("file-{:06}.dat", i);
        const std::uint64_t kind = random.below(100);
        std::uint64_t size = kind < 80 ? random.below(4096) : kind < 99 ? 4096 + random.below(28 * 1024)
                                                                         : 32 * 1024 + random.below(224 * 1024);
        std::uint64_t written = size;
        if (i % 25'000 == 11) {  // sparse: 80 MB logical, one block written
            size = 80'000'000;
            written = 4096;
        } else if (i == 1 || i == files / 2) {  // large enough for a large-file record
            size = written = 55'000'000;
        }
        write_file(path, size, written);
        if (i % 10'000 == 7) {
            fs::create_hard_link(path, folders[random.below(folders.size())] / fmt::format("link-{:06}.dat", i));
        }
    }
}

// ---- one analysis -------------------------------------------------------------------------------

// An emulated machine whose C: is the tree's parent folder; the tree is C:\<its name>.
class TreeMachine : public bench::TreeMachine {
public:
    explicit TreeMachine(const fs::path& tree)
        : bench::TreeMachine(fs::absolute(tree).parent_path()), root_("C:\\" + fs::absolute(tree).filename().string()) {}
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

core::shared::Result<core::storage::index::AnalysisScanResult> analyze_once(TreeMachine& machine, unsigned threads) {
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore sessions;
    const auto& ports = app::platform_ports();
    core::storage::traversal::AnalysisServices services{
        ports.scan_platform(), *core::filesystem::file_system(), machine.coordinator(), cache, sessions, {threads}};
    return core::storage::traversal::analyze(services, machine.root(), true, {});
}

core::shared::Result<core::storage::index::LargeFileScanResult> find_large_once(TreeMachine& machine) {
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore sessions;
    const auto& ports = app::platform_ports();
    core::storage::traversal::AnalysisServices services{ports.scan_platform(), *core::filesystem::file_system(), machine.coordinator(),
                                                        cache, sessions};
    return core::storage::traversal::query_large_files(services, machine.root(), 0, true, {});
}

std::optional<std::uint64_t> option(int argc, char** argv, std::string_view name) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (argv[i] == name) return std::stoull(argv[i + 1]);
    }
    return std::nullopt;
}

// ---- in-process figures -------------------------------------------------------------------------

void analysis_of_tree(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("quillfern-analysis-tree-{}", ::getpid());
    generate(folder / "tree", static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(0)) / 10);
    {
        TreeMachine machine(folder / "tree");
        for (auto _ : state) {
            auto result = analyze_once(machine, static_cast<unsigned>(state.range(1)));
            if (!result) state.SkipWithError(result.error().diagnostic.c_str());
            benchmark::DoNotOptimize(result);
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
    fs::remove_all(folder);
}
BENCHMARK(analysis_of_tree)->Args({20'000, 1})->Args({20'000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "generate" && argc > 2) {
            generate(argv[2], option(argc, argv, "--files").value_or(200'000), option(argc, argv, "--directories").value_or(20'000));
            return 0;
        }
        if (mode == "analyze" && argc > 2) {
            TreeMachine machine(argv[2]);
            auto result = analyze_once(machine, static_cast<unsigned>(option(argc, argv, "--threads").value_or(0)));
            if (!result) {
                fmt::print(stderr, "analysis failed: {}\n", result.error().diagnostic);
                return 1;
            }
            std::uint64_t files = 0;
            for (const auto& entry : result->entries) files += entry.file_count;
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            fmt::print("total_bytes={} skipped_count={} entries={} entry_files={} peak_rss_kib={}\n", result->total_bytes,
                       result->skipped_count, result->entries.size(), files, usage.ru_maxrss);
            return 0;
        }
        if (mode == "find-large" && argc > 2) {
            TreeMachine machine(argv[2]);
            auto result = find_large_once(machine);
            if (!result) {
                fmt::print(stderr, "large-file query failed: {}\n", result.error().diagnostic);
                return 1;
            }
            fmt::print("total_count={} total_bytes={} skipped_count={}\n", result->total_count, result->total_bytes,
                       result->skipped_count);
            for (const auto& entry : result->entries) fmt::print("{}\n", entry.path);
            return 0;
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}\n", error.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
