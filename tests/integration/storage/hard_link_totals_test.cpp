// Files of several names (hard links) in the disk analysis, over the fast volume analysis and the
// walk alike: a tree's totals count each file once, a folder counts it as `du` does (the folder
// of its first name and every folder above), and a cached tree that holds such a file is measured
// again after a deletion in it instead of being corrected by subtraction.
#include "core/storage/analysis/remainder.hpp"
#include "core/storage/analysis/service.hpp"
#include "core/storage/traversal/analysis.hpp"

#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace hard_link_totals_test {

using namespace quillfern;
using core::filesystem::WindowsPath;
using core::storage::index::AnalysisScanResult;
using core::storage::index::DirectoryRecord;
using tests::SandboxMachine;

namespace {

SandboxMachine::Options openable_drive() {
    SandboxMachine::Options options;
    options.drives[0].volume_openable = true;
    return options;
}

// One analysis run with its own coordinator, cache and sessions.
struct Analysis {
    explicit Analysis(const std::filesystem::path& runtime)
        : storage{*core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime, runtime)} {}
    core::shared::storage_paths::StoragePathsCell storage;
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore sessions;
    core::storage::traversal::AnalysisServices services{quillfern::tests::windows_ports().scan_platform(),
                                                        *core::filesystem::file_system(), coordinator, cache, sessions};

    AnalysisScanResult run(const std::string& root, bool refresh = true) {
        auto result = core::storage::traversal::analyze(services, root, refresh, {});
        EXPECT_TRUE(result) << result.error().diagnostic;
        return result ? *result : AnalysisScanResult{};
    }
};

struct Expected {
    std::uint64_t allocated = 0;
    std::uint64_t logical = 0;
    std::uint64_t files = 0;
    friend bool operator==(const Expected&, const Expected&) = default;
};

void PrintTo(const Expected& e, std::ostream* out) { *out << "{" << e.allocated << ", " << e.logical << ", " << e.files << "}"; }

// What the host says the given files occupy, each counted once.
Expected host_totals(SandboxMachine& machine, const std::vector<std::string>& files) {
    Expected totals;
    for (const auto& file : files) {
        struct stat st {};
        EXPECT_EQ(::lstat(machine.host_path(file).c_str(), &st), 0) << file;
        totals.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
        totals.logical += static_cast<std::uint64_t>(st.st_size);
        ++totals.files;
    }
    return totals;
}

Expected of(const DirectoryRecord& record) { return {record.allocated_bytes, record.logical_bytes, record.file_count}; }

struct Tree {
    std::vector<std::pair<std::string, std::size_t>> files;   // path, size
    std::vector<std::pair<std::string, std::string>> links;   // existing name, new name
    std::vector<std::pair<std::string, std::vector<std::string>>> folders;  // folder, the names it counts
};

void build(SandboxMachine& machine, const Tree& tree) {
    for (const auto& [path, size] : tree.files) machine.write_file(path, std::string(size, 'x'));
    for (const auto& [existing, name] : tree.links) {
        std::filesystem::create_directories(machine.host_path(name).parent_path());
        std::filesystem::create_hard_link(machine.host_path(existing), machine.host_path(name));
    }
}

}  // namespace

TEST(HardLinkTotals, EachFileCountsOnceInTheFolderOfItsFirstName) {
    struct Case {
        const char* what;
        Tree tree;
    };
    const std::vector<Case> cases{
        {"names in one folder",
         {{{R"(C:\t\dri\i965_dri.so)", 30000}, {R"(C:\t\dri\README)", 100}},
          {{R"(C:\t\dri\i965_dri.so)", R"(C:\t\dri\iris_dri.so)"}, {R"(C:\t\dri\i965_dri.so)", R"(C:\t\dri\radeon_dri.so)"}},
          {{R"(C:\t\dri)", {R"(C:\t\dri\i965_dri.so)", R"(C:\t\dri\README)"}},
           {R"(C:\t)", {R"(C:\t\dri\i965_dri.so)", R"(C:\t\dri\README)"}}}}},
        {"names in two folders: the common parent counts it once",
         {{{R"(C:\t\a\f.bin)", 20000}, {R"(C:\t\b\own.bin)", 5000}},
          {{R"(C:\t\a\f.bin)", R"(C:\t\b\f.bin)"}},
          {{R"(C:\t\a)", {R"(C:\t\a\f.bin)"}},
           {R"(C:\t\b)", {R"(C:\t\b\own.bin)"}},
           {R"(C:\t)", {R"(C:\t\a\f.bin)", R"(C:\t\b\own.bin)"}}}}},
        {"a folder's own files come before its subfolders'",
         {{{R"(C:\t\z.bin)", 9000}},
          {{R"(C:\t\z.bin)", R"(C:\t\A\z.bin)"}},
          {{R"(C:\t\A)", {}}, {R"(C:\t)", {R"(C:\t\z.bin)"}}}}},
        {"a deeper first name counts in every folder above it",
         {{{R"(C:\t\c\g.bin)", 7000}},
          {{R"(C:\t\c\g.bin)", R"(C:\t\b\deep\g.bin)"}},
          {{R"(C:\t\b\deep)", {R"(C:\t\c\g.bin)"}}, {R"(C:\t\b)", {R"(C:\t\c\g.bin)"}}, {R"(C:\t\c)", {}},
           {R"(C:\t)", {R"(C:\t\c\g.bin)"}}}}},
        {"folders in the order of their names, not of their paths' characters",
         {{{R"(C:\t\x y\h.bin)", 3000}},
          {{R"(C:\t\x y\h.bin)", R"(C:\t\x\sub\h.bin)"}},
          {{R"(C:\t\x\sub)", {R"(C:\t\x y\h.bin)"}}, {R"(C:\t\x)", {R"(C:\t\x y\h.bin)"}}, {R"(C:\t\x y)", {}},
           {R"(C:\t)", {R"(C:\t\x y\h.bin)"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir runtime;
        SandboxMachine machine(openable_drive());
        build(machine, c.tree);
        std::uint64_t volume_total = 0;
        for (const bool layout : {true, false}) {
            SCOPED_TRACE(layout ? "from the layout stream" : "walked");
            if (!layout) machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "1");
            core::log::ScopedCapture capture;
            Analysis analysis(runtime.path());
            const AnalysisScanResult volume = analysis.run(R"(C:\)");
            EXPECT_EQ(capture.sink().matching("analysis_fast_scan_finished").size(), layout ? 1u : 0u);
            if (layout) volume_total = volume.total_bytes;
            else EXPECT_EQ(volume.total_bytes, volume_total);
            for (const auto& [folder, counted] : c.tree.folders) {
                // The cache keeps a tree by the verbatim path the analysis validated.
                auto record = analysis.cache.directory(WindowsPath(R"(\\?\)" + folder));
                ASSERT_TRUE(record) << folder;
                EXPECT_EQ(of(*record), host_totals(machine, counted)) << folder;
            }
        }
        // A folder analysed on its own counts every file it holds a name of, as `du` of it does.
        Analysis folder(runtime.path());
        const auto& [top, counted] = c.tree.folders.back();
        EXPECT_EQ(folder.run(top).total_bytes, host_totals(machine, counted).allocated);
    }
}

// A subfolder analysed on its own counts a file whose first name lies outside it, once however many
// of its names it holds; the measure of what a stopped deletion left counts each file once as well.
TEST(HardLinkTotals, AFolderAloneCountsTheNamesItHolds) {
    test::TempDir runtime;
    SandboxMachine machine;
    build(machine, {{{R"(C:\t\a\f.bin)", 20000}, {R"(C:\t\b\own.bin)", 5000}},
                    {{R"(C:\t\a\f.bin)", R"(C:\t\b\f.bin)"}, {R"(C:\t\a\f.bin)", R"(C:\t\b\f again.bin)"}},
                    {}});
    Analysis analysis(runtime.path());
    const auto b = analysis.run(R"(C:\t\b)");
    EXPECT_EQ(b.total_bytes, host_totals(machine, {R"(C:\t\b\own.bin)", R"(C:\t\b\f.bin)"}).allocated);
    std::uint64_t rows = 0;
    for (const auto& entry : b.entries) rows += entry.bytes;
    EXPECT_EQ(rows, b.total_bytes + host_totals(machine, {R"(C:\t\b\f.bin)"}).allocated)
        << "each name keeps its own row; the total counts the file once";

    auto left = core::storage::analysis::measure_remaining_tree(quillfern::tests::windows_ports().files,
                                                                *core::filesystem::file_system(), WindowsPath(R"(C:\t)"));
    ASSERT_TRUE(left) << left.error();
    const Expected once = host_totals(machine, {R"(C:\t\a\f.bin)", R"(C:\t\b\own.bin)"});
    EXPECT_EQ((Expected{left->totals.allocated_bytes, left->totals.logical_bytes, left->totals.file_count}), once);
    for (const auto& [directory, totals] : left->directories) {
        if (directory.text() == R"(C:\t\b)") {
            EXPECT_EQ(totals.file_count, 1u) << "the file counts in C:\\t\\a, met first";
        }
    }
}

// After a deletion in a cached tree that counts a file of several names, what the cache answers
// is what a new scan measures: deleting the counted name leaves the file to its other name.
TEST(HardLinkTotals, ADeletionInATreeWithLinkedFilesLeavesNoStaleTotals) {
    test::TempDir runtime;
    SandboxMachine machine;
    build(machine, {{{R"(C:\t\a\f.bin)", 20000}, {R"(C:\t\a\keep.bin)", 100}, {R"(C:\t\b\own.bin)", 5000}},
                    {{R"(C:\t\a\f.bin)", R"(C:\t\b\f.bin)"}},
                    {}});
    Analysis analysis(runtime.path());
    analysis.run(R"(C:\t)");
    const auto a = analysis.run(R"(C:\t\a)", false);
    core::storage::analysis::EntryServices entries{quillfern::tests::windows_ports().files, *core::filesystem::file_system(),
                                                   analysis.coordinator, analysis.cache, analysis.sessions};
    auto deleted = core::storage::analysis::delete_entry_permanently(entries, a.scan_id, R"(C:\t\a\f.bin)");
    ASSERT_TRUE(deleted) << deleted.error().diagnostic;
    EXPECT_EQ(deleted->released_bytes, 0u) << "the file lives on under its other name";

    for (const auto& [folder, counted] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {R"(C:\t\b)", {R"(C:\t\b\own.bin)", R"(C:\t\b\f.bin)"}},
             {R"(C:\t\a)", {R"(C:\t\a\keep.bin)"}},
             {R"(C:\t)", {R"(C:\t\a\keep.bin)", R"(C:\t\b\own.bin)", R"(C:\t\b\f.bin)"}}}) {
        EXPECT_EQ(analysis.run(folder, false).total_bytes, host_totals(machine, counted).allocated) << folder;
    }
}

}  // namespace hard_link_totals_test
