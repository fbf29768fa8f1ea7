// The tool of the clean-up execution comparison (cleanup_execution_vs_rm.sh):
//
//   deletion_bench generate DIR [--files N]   N small files (default 50,000) in DIR/cache, a few
//                                             folders deep, as an application cache holds them
//   deletion_bench clean DIR                  empties DIR/cache as a clean-up execution empties a
//                                             cache folder: C: of an emulated machine is DIR and
//                                             the engine removes every file below C:\cache
//
// `clean` prints the files removed and the bytes released.
#include "bench/tree_machine.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/storage/tree_deletion.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace quillfern;

namespace {

void generate(const std::filesystem::path& root, std::uint64_t files) {
    const auto cache = root / "cache";
    // 50 folders of 10 subfolders each, files spread over them, as browser and package caches lay them out.
    for (std::uint64_t i = 0; i < files; ++i) {
        const auto folder = cache / fmt::format("{:02x}", i % 50) / fmt::format("{:02x}", (i / 50) % 10);
        if (i < 500) std::filesystem::create_directories(folder);
        std::ofstream(folder / fmt::format("entry-{:06}.bin", i)) << std::string(64 + i % 4000, 'x');
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[1] : "";
    try {
        if (mode == "generate") {
            std::uint64_t files = 50'000;
            if (argc > 4 && std::string_view(argv[3]) == "--files") files = std::stoull(argv[4]);
            generate(argv[2], files);
            return 0;
        }
        if (mode == "clean") {
            bench::TreeMachine machine(argv[2]);
            auto files = core::filesystem::file_system();
            auto cleaned = core::storage::permanent_delete::clean_directory_contents(
                *files, core::filesystem::WindowsPath(R"(C:\cache)"), {}, true);
            if (!cleaned) {
                fmt::print(stderr, "clean-up failed: {}\n", cleaned.error().error.message.empty() ? std::to_string(cleaned.error().error.error.windows_code.value_or(0)) : cleaned.error().error.message);
                return 1;
            }
            fmt::print("removed_files={} released_bytes={}\n", cleaned->progress.affected_item_count, cleaned->progress.released_bytes);
            return 0;
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}\n", error.what());
        return 1;
    }
    fmt::print(stderr, "usage: deletion_bench generate DIR [--files N] | deletion_bench clean DIR\n");
    return 2;
}
