// Figures for the project-artifact scan (project_artifacts_vs_find.sh runs it beside find and du):
//
//   project_artifacts_bench generate DIR [--projects N]   a deterministic tree of N projects in DIR
//   project_artifacts_bench scan DIR                       one explicit-root scan of DIR, its phases and totals printed
//
// The tree: N projects in folders of 50, taking turns as a Node project (node_modules three levels
// deep), a Cargo project (target), a Python project (__pycache__ in two packages) and a Maven
// project (target), each with a few source files beside its artifacts. `scan` maps C: onto DIR's
// parent and scans C:\<DIR's name> as an explicit project root with the embedded catalogue.
#include "bench/tree_machine.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_scan.hpp"
#include "core/shared/log.hpp"
#include "app/platform_ports.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace quillfern;
namespace fs = std::filesystem;
namespace projects = core::cleanup::cleaners::project_artifacts;

namespace {

void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Artifact files of 1 to 4 KiB.
void artifacts(const fs::path& directory, int count, int seed) {
    for (int i = 0; i < count; ++i) write(directory / fmt::format("part{}.bin", i), 1024u * static_cast<unsigned>(1 + (seed + i) % 4));
}

void generate(const fs::path& root, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path project = root / fmt::format("group{:03}", i / 50) / fmt::format("project{:04}", i);
        for (int s = 0; s < 4; ++s) write(project / "src" / fmt::format("file{}.txt", s), 200);
        switch (i % 4) {
            case 0:
                write(project / "package.json", 40);
                for (int d = 0; d < 4; ++d) {
                    artifacts(project / "node_modules" / fmt::format("dep{}", d) / "lib" / "dist", 6, i + d);
                    write(project / "node_modules" / fmt::format("dep{}", d) / "package.json", 60);
                }
                break;
            case 1:
                write(project / "Cargo.toml", 40);
                artifacts(project / "target" / "debug" / "deps", 20, i);
                break;
            case 2:
                write(project / "pyproject.toml", 40);
                artifacts(project / "pkg" / "__pycache__", 6, i);
                artifacts(project / "pkg" / "sub" / "__pycache__", 6, i + 1);
                break;
            default:
                write(project / "pom.xml", 40);
                artifacts(project / "target" / "classes", 16, i);
                break;
        }
    }
}

int scan(const fs::path& tree) {
    bench::TreeMachine machine(fs::absolute(tree).parent_path());
    const std::string root = "C:\\" + fs::absolute(tree).filename().string();
    const auto& ports = app::platform_ports();
    const core::storage::ScanPlatform scan_platform = ports.scan_platform();
    auto& file_system = *core::filesystem::file_system();
    projects::ProjectScanEnvironment environment{file_system, scan_platform, machine.folder() / "data"};
    auto catalog = projects::load_catalog();
    if (!catalog) {
        fmt::print(stderr, "{}\n", catalog.error());
        return 1;
    }
    core::log::ScopedCapture capture;
    // As the clean-up scan that runs it does: folders on the way validated once for the whole scan.
    const core::filesystem::OperationScope file_operation(file_system);
    const auto started = std::chrono::steady_clock::now();
    auto result = projects::scan(environment, {root}, false, **catalog, {});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!result) {
        fmt::print(stderr, "{}\n", result.error());
        return 1;
    }
    std::uint64_t candidates = 0, bytes = 0, files = 0;
    for (const auto& rule : result->rule_results)
        for (const auto& candidate : rule.candidates) {
            ++candidates;
            bytes += candidate.bytes;
            files += candidate.file_count;
        }
    fmt::print("candidates={} bytes={} files={} incomplete={} wall_ms={}\n", candidates, bytes, files, result->incomplete, ms);
    for (const auto& line : capture->matching("project_artifact_plan_built ")) fmt::print("{}\n", line);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "generate") {
        int count = 1000;
        for (int i = 3; i + 1 < argc; ++i)
            if (std::string(argv[i]) == "--projects") count = std::stoi(argv[i + 1]);
        generate(argv[2], count);
        return 0;
    }
    if (mode == "scan") return scan(argv[2]);
    fmt::print(stderr, "usage: project_artifacts_bench generate DIR [--projects N] | scan DIR\n");
    return 2;
}
