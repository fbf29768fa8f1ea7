// The tool of the clean-up execution comparisons (cleanup_execution_vs_rm.sh):
//
//   deletion_bench generate DIR [--files N]   N small files (default 50,000) in DIR/cache, a few
//                                             folders deep, as an application cache holds them
//   deletion_bench generate-flat DIR [--files N] [--old]
//                                             N files of 100 bytes side by side in DIR/cache
//                                             (--old: last written 10 days ago)
//   deletion_bench generate-copies DIR [--files N]
//                                             N files of 100 bytes in DIR/cache, each with an
//                                             identical copy of the same name in DIR/keep
//   deletion_bench generate-folder-copies DIR [--files N]
//                                             a folder DIR/cache/album of N files of 100 bytes
//                                             and an identical folder DIR/keep/album
//
//   deletion_bench clean DIR                  empties DIR/cache as a clean-up execution empties a
//                                             cache folder: C: of an emulated machine is DIR and
//                                             the engine removes every file below C:\cache
//   deletion_bench rule DIR                   runs a custom rule that matches "*.tmp" in C:\cache:
//                                             every file is opened, checked and deleted one by
//                                             one through the permanent-delete engine, journaled
//   deletion_bench temp DIR                   the same with the rule of the user's temporary
//                                             folder (items untouched for 3 days, category system)
//   deletion_bench whole-root DIR             a rule that removes C:\cache as a whole root, as the
//                                             package-cache rules do
//   deletion_bench copies DIR                 deletes every copy in C:\cache of a published
//                                             duplicate result whose groups pair each with its
//                                             copy in C:\keep, as the duplicate screen does
//   deletion_bench folder-copies DIR          deletes C:\cache\album of a duplicate folder group
//                                             whose other member is C:\keep\album
//
// The deleting modes print the files removed, the bytes released and elapsed_ms, the time of the
// deletion itself (for the duplicate modes without publishing the result they delete from). This
// process is not set up as the application is (its allocator settings among them) and calls the
// core apart from the command path; bench/deletion_vs_rm.mjs times what users run, the
// executable's own commands.
#include "bench/tree_machine.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/history/service.hpp"
#include "core/storage/duplicates/deletion.hpp"
#include "core/storage/duplicates/directory_aggregation.hpp"
#include "core/storage/staging_journal.hpp"
#include "core/storage/tree_deletion.hpp"
#include "platform/windows/files_adapter.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace quillfern;
using core::filesystem::WindowsPath;
namespace duplicates = core::storage::duplicates;

namespace {

// The Windows adapter of the file-system port, as the application wires it.
const platform::windows::WindowsFilesAdapter& files_port() {
    static const platform::windows::WindowsFilesAdapter port;
    return port;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

void generate(const std::filesystem::path& root, std::uint64_t files) {
    const auto cache = root / "cache";
    // 50 folders of 10 subfolders each, files spread over them, as browser and package caches lay them out.
    for (std::uint64_t i = 0; i < files; ++i) {
        const auto folder = cache / fmt::format("{:02x}", i % 50) / fmt::format("{:02x}", (i / 50) % 10);
        if (i < 500) std::filesystem::create_directories(folder);
        std::ofstream(folder / fmt::format("entry-{:06}.bin", i)) << std::string(64 + i % 4000, 'x');
    }
}

// N files of 100 bytes, each of its own content, in `folder`.
void write_flat(const std::filesystem::path& folder, std::uint64_t files, bool old) {
    std::filesystem::create_directories(folder);
    const auto ten_days_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 10);
    for (std::uint64_t i = 0; i < files; ++i) {
        const auto path = folder / fmt::format("f{:06}.tmp", i);
        std::ofstream(path) << fmt::format("{:>100}", i);
        if (old) std::filesystem::last_write_time(path, ten_days_ago);
    }
}

bool option_flag(int argc, char** argv, std::string_view name) {
    for (int i = 3; i < argc; ++i)
        if (argv[i] == name) return true;
    return false;
}

std::uint64_t option_files(int argc, char** argv) {
    for (int i = 3; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--files") return std::stoull(argv[i + 1]);
    return 50'000;
}

bool open_journal(const bench::TreeMachine& machine) {
    if (auto journal = core::storage::staging_journal::open(machine.folder() / "runtime"); !journal) {
        fmt::print(stderr, "{}\n", journal.error());
        return false;
    }
    return true;
}

enum class RuleKind { Custom, UserTemp, WholeRoot };

int run_rule(const bench::TreeMachine& machine, RuleKind kind) {
    namespace cleanup = core::cleanup;
    auto files = core::filesystem::file_system();
    if (!open_journal(machine)) return 1;
    cleanup::rules::CleanupRule rule;
    rule.roots = {WindowsPath(R"(C:\cache)")};
    rule.rule_version = 1;
    switch (kind) {
        case RuleKind::Custom:
            rule.id = "custom.bench";
            rule.matcher.kind = cleanup::rules::CleanupMatcherKind::NameGlob;
            rule.matcher.values = {"*.tmp"};
            rule.execution_kind = cleanup::rules::ExecutionKind::DeleteMatchingContents;
            rule.category = cleanup::rules::RuleCategory::Custom;
            break;
        case RuleKind::UserTemp:
            rule.id = "system.user-temp";
            rule.matcher.kind = cleanup::rules::CleanupMatcherKind::OlderThanDays;
            rule.matcher.number = 3;
            rule.execution_kind = cleanup::rules::ExecutionKind::DeleteMatchingContents;
            rule.category = cleanup::rules::RuleCategory::System;
            break;
        case RuleKind::WholeRoot:
            rule.id = "dev.npm-cache";
            rule.matcher.kind = cleanup::rules::CleanupMatcherKind::All;
            rule.execution_kind = cleanup::rules::ExecutionKind::DeleteWholeRoot;
            rule.category = cleanup::rules::RuleCategory::Development;
            break;
    }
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
    const auto started = std::chrono::steady_clock::now();
    const auto result = cleanup::rule_execution::execute_rule(0, std::nullopt, context, {});
    fmt::print("removed_files={} released_bytes={} failed_items={} elapsed_ms={}\n", result.affected_item_count,
               result.released_bytes, result.failed_item_count, ms_since(started));
    return result.failed_item_count == 0 ? 0 : 1;
}

// A copy as a scan records it.
duplicates::DuplicateFileEntry recorded(core::filesystem::FileSystem& files, const std::string& path) {
    auto info = core::filesystem::link_metadata(files, WindowsPath(path));
    if (!info) throw std::runtime_error("cannot read " + path);
    duplicates::DuplicateFileEntry entry;
    entry.path = path;
    entry.name = std::string(WindowsPath(path).file_name().value_or(""));
    entry.parent_path = WindowsPath(path).parent().value_or(WindowsPath(path)).text();
    entry.bytes = info->size;
    entry.allocated_bytes = info->allocation_size;
    entry.modified_at_ms = core::filesystem::metadata::modified_at_ms(info->entry_metadata());
    if (!info->is_directory()) {
        entry.identity = core::storage::scanned_identity_of(*info);
        entry.link_count = info->number_of_links;
    }
    return entry;
}

// Publishes the groups as the result of a scan of C:\, deletes the copies below C:\cache and
// prints what that took.
int delete_copies(bench::TreeMachine& machine, std::vector<duplicates::DuplicateFileGroup> groups) {
    auto files = core::filesystem::file_system();
    core::storage::index::AnalysisIndexCache cache;
    duplicates::hash_cache::DuplicateHashCache hashes;
    duplicates::DuplicateSessionStore sessions;
    const core::history::HistoryStore history(machine.storage());
    const duplicates::DeletionServices services{files_port(), *files, machine.coordinator(), cache, hashes, sessions,
                                                history};
    duplicates::DuplicateFileScanResult result;
    result.scan_id = 1;
    result.roots = {"C:\\"};
    result.groups = std::move(groups);
    std::vector<duplicates::PermanentDeleteCandidate> chosen;
    for (auto& group : result.groups) {
        group.reclaimable_bytes = duplicates::reclaimable_bytes_of(group.entries);
        for (const auto& entry : group.entries)
            if (entry.path.starts_with(R"(C:\cache\)")) chosen.push_back({entry.path, entry.bytes, entry.modified_at_ms});
    }
    duplicates::sort_groups(result.groups);
    duplicates::recompute_totals(result);
    if (auto published = sessions.publish(std::move(result)); !published) throw std::runtime_error(published.error());
    if (!open_journal(machine)) return 1;

    const auto started = std::chrono::steady_clock::now();
    auto deleted = duplicates::delete_permanently(services, 1, chosen);
    const auto elapsed = ms_since(started);
    if (!deleted) throw std::runtime_error(deleted.error().diagnostic);
    fmt::print("removed_copies={} failed_copies={} released_bytes={} elapsed_ms={}\n", deleted->removed_paths.size(),
               deleted->failed.size(), deleted->released_bytes, elapsed);
    if (!deleted->failed.empty()) fmt::print(stderr, "first failure: {}\n", deleted->failed.front().message);
    return deleted->failed.empty() ? 0 : 1;
}

int copies(bench::TreeMachine& machine, const std::filesystem::path& root) {
    auto files = core::filesystem::file_system();
    std::vector<duplicates::DuplicateFileGroup> groups;
    for (const auto& entry : std::filesystem::directory_iterator(root / "cache")) {
        const std::string name = entry.path().filename().string();
        duplicates::DuplicateFileGroup group;
        group.hash = fmt::format("{:064x}", groups.size() + 1);
        group.id = group.hash.substr(0, 16);
        group.entries = {recorded(*files, R"(C:\cache\)" + name), recorded(*files, R"(C:\keep\)" + name)};
        group.bytes_per_file = group.entries.front().bytes;
        groups.push_back(std::move(group));
    }
    return delete_copies(machine, std::move(groups));
}

int folder_copies(bench::TreeMachine& machine) {
    namespace aggregation = duplicates::directory_aggregation;
    auto files = core::filesystem::file_system();
    duplicates::DuplicateFileGroup group;
    group.kind = duplicates::DuplicateGroupKind::Directory;
    for (const char* path : {R"(C:\cache\album)", R"(C:\keep\album)"}) {
        auto entry = recorded(*files, path);
        auto described = aggregation::describe_directory_for_deletion(
            *files, *core::filesystem::path_identity::verbatim_path(WindowsPath(path)), {}, 0);
        if (!described || !std::holds_alternative<aggregation::DirectoryDescription>(*described))
            throw std::runtime_error(std::string("cannot describe ") + path);
        const auto& description = std::get<aggregation::DirectoryDescription>(*described);
        entry.bytes = description.total_bytes;
        group.hash = fmt::format("{}{}", aggregation::hash_prefix, core::filesystem::metadata::digest_hex(description.digest));
        group.id = group.hash.substr(0, 26);
        group.bytes_per_file = description.total_bytes;
        group.file_count_per_entry = description.file_count;
        group.entries.push_back(std::move(entry));
    }
    return delete_copies(machine, {std::move(group)});
}

int clean(const bench::TreeMachine&) {
    auto files = core::filesystem::file_system();
    const auto started = std::chrono::steady_clock::now();
    auto cleaned = core::storage::permanent_delete::clean_directory_contents(*files, WindowsPath(R"(C:\cache)"), {}, true);
    if (!cleaned) {
        fmt::print(stderr, "clean-up failed: {}\n", cleaned.error().error.text());
        return 1;
    }
    fmt::print("removed_files={} released_bytes={} elapsed_ms={}\n", cleaned->progress.affected_item_count,
               cleaned->progress.released_bytes, ms_since(started));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[1] : "";
    try {
        const std::filesystem::path root = argc > 2 ? argv[2] : "";
        const std::uint64_t files = option_files(argc, argv);
        if (mode == "generate") return generate(root, files), 0;
        if (mode == "generate-flat") return write_flat(root / "cache", files, option_flag(argc, argv, "--old")), 0;
        if (mode == "generate-copies") {
            write_flat(root / "cache", files, false);
            write_flat(root / "keep", files, false);
            return 0;
        }
        if (mode == "generate-folder-copies") {
            write_flat(root / "cache" / "album", files, false);
            write_flat(root / "keep" / "album", files, false);
            return 0;
        }
        if (mode == "clean" || mode == "rule" || mode == "temp" || mode == "whole-root" || mode == "copies" ||
            mode == "folder-copies") {
            bench::TreeMachine machine(root);
            if (mode == "clean") return clean(machine);
            if (mode == "rule") return run_rule(machine, RuleKind::Custom);
            if (mode == "temp") return run_rule(machine, RuleKind::UserTemp);
            if (mode == "whole-root") return run_rule(machine, RuleKind::WholeRoot);
            if (mode == "copies") return copies(machine, root);
            return folder_copies(machine);
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}\n", error.what());
        return 1;
    }
    fmt::print(stderr,
               "usage: deletion_bench generate|generate-flat|generate-copies|generate-folder-copies DIR [--files N] [--old]\n"
               "       deletion_bench clean|rule|temp|whole-root|copies|folder-copies DIR\n");
    return 2;
}
