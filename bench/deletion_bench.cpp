// The tool of the clean-up execution comparisons (cleanup_execution_vs_rm.sh):
//
//   deletion_bench generate DIR [--files N]   N small files (default 50,000) in DIR/cache, a few
//                                             folders deep, as an application cache holds them
//   deletion_bench generate-flat DIR [--files N]
//                                             N files of 100 bytes side by side in DIR/cache
//   deletion_bench clean DIR                  empties DIR/cache as a clean-up execution empties a
//                                             cache folder: C: of an emulated machine is DIR and
//                                             the engine removes every file below C:\cache
//   deletion_bench rule DIR                   runs a rule that matches "*.tmp" in C:\cache as a
//                                             clean-up execution runs a custom rule: every file
//                                             is opened, checked and deleted one by one through
//                                             the permanent-delete engine, journaled
//
// `clean` and `rule` print the files removed and the bytes released.
#include "bench/tree_machine.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/storage/staging_journal.hpp"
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

void generate_flat(const std::filesystem::path& root, std::uint64_t files) {
    const auto cache = root / "cache";
    std::filesystem::create_directories(cache);
    for (std::uint64_t i = 0; i < files; ++i) std::ofstream(cache / fmt::format("f{:06}.tmp", i)) << std::string(100, 'x');
}

int run_rule(const bench::TreeMachine& machine) {
    namespace cleanup = core::cleanup;
    using core::filesystem::WindowsPath;
    auto files = core::filesystem::file_system();
    if (auto journal = core::storage::staging_journal::open(machine.folder() / "runtime"); !journal) {
        fmt::print(stderr, "{}\n", journal.error());
        return 1;
    }
    cleanup::rules::CleanupRule rule;
    rule.id = "bench.flat";
    rule.roots = {WindowsPath(R"(C:\cache)")};
    rule.matcher.kind = cleanup::rules::CleanupMatcherKind::NameGlob;
    rule.matcher.values = {"*.tmp"};
    rule.execution_kind = cleanup::rules::ExecutionKind::DeleteMatchingContents;
    rule.category = cleanup::rules::RuleCategory::System;
    rule.rule_version = 1;
    auto plan = cleanup::rules::scan_plan::compile({rule}, {true}, {});
    if (!plan) {
        fmt::print(stderr, "{}\n", plan.error());
        return 1;
    }
    const core::applications::ProcessNameIndex running;
    cleanup::rule_execution::RuleExecutionContext context{
        *files, *plan, running, {}, nullptr, false,
        [&files](const cleanup::rules::CleanupRule&, const WindowsPath& root) -> std::expected<WindowsPath, std::string> {
            auto canonical = core::filesystem::canonical_path(*files, root);
            if (!canonical) return std::unexpected(std::string("the rule root cannot be reached"));
            return *canonical;
        }};
    const auto result = cleanup::rule_execution::execute_rule(0, std::nullopt, context, {});
    fmt::print("removed_files={} released_bytes={} failed_items={}\n", result.affected_item_count, result.released_bytes,
               result.failed_item_count);
    return result.failed_item_count == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[1] : "";
    try {
        if (mode == "generate" || mode == "generate-flat") {
            std::uint64_t files = 50'000;
            if (argc > 4 && std::string_view(argv[3]) == "--files") files = std::stoull(argv[4]);
            if (mode == "generate") generate(argv[2], files);
            else generate_flat(argv[2], files);
            return 0;
        }
        if (mode == "rule") {
            bench::TreeMachine machine(argv[2]);
            return run_rule(machine);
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
    fmt::print(stderr, "usage: deletion_bench generate|generate-flat DIR [--files N] | deletion_bench clean|rule DIR\n");
    return 2;
}
