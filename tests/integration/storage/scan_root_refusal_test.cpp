// A scan given a folder that names no folder (it does not exist, nor its drive; it names a file; its
// network location does not answer) on a sandbox drive: the analysis, the large-file finder and the
// duplicate scan refuse it as invalid input with the reason the screen explains, and scan nothing.
#include "core/storage/duplicates/service.hpp"
#include "core/storage/traversal/analysis.hpp"
#include "core/storage/traversal/large_files.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

namespace scan_root_refusal_test {

using namespace quillfern;
using core::shared::CoreErrorCode;
using core::shared::CoreErrorReason;

namespace {

struct ScanRootRefusal : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    tests::SandboxMachine machine;
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    core::storage::analysis::AnalysisSessionStore analysis_sessions;
    core::storage::duplicates::hash_cache::DuplicateHashCache hashes;
    core::storage::duplicates::DuplicateSessionStore duplicate_sessions;
    tests::ScriptedScanPlatform scans;
    core::storage::traversal::AnalysisServices analysis{
        {tests::windows_ports().files, scans}, *core::filesystem::file_system(), coordinator, cache, analysis_sessions};
    core::storage::duplicates::DuplicateScanServices duplicates{
        {tests::windows_ports().files, scans}, *core::filesystem::file_system(), coordinator, hashes, duplicate_sessions};
};

}  // namespace

TEST_F(ScanRootRefusal, EveryScanRefusesARootThatNamesNoFolderWithItsReason) {
    machine.write_file(R"(C:\Users\alice\notes.txt)", "x");
    struct Case {
        const char* root;
        CoreErrorReason reason;
    };
    const Case cases[] = {
        {R"(C:\No such folder)", CoreErrorReason::FolderNotFound},
        {R"(Q:\)", CoreErrorReason::FolderNotFound},  // no such drive
        {R"(C:\Users\alice\notes.txt\inner)", CoreErrorReason::FolderNotFound},
        {R"(\\server\share)", CoreErrorReason::FolderUnreachable},
        {R"(C:\Users\alice\notes.txt)", CoreErrorReason::NotAFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const auto check = [&](const char* scan, const core::shared::CoreError& error) {
            EXPECT_EQ(error.code, CoreErrorCode::InvalidInput) << scan << ": " << error.debug();
            EXPECT_EQ(error.reason, c.reason) << scan << ": " << error.debug();
        };
        auto analysed = core::storage::traversal::analyze(analysis, std::string(c.root), true, [](const auto&) {});
        ASSERT_FALSE(analysed);
        check("analysis", analysed.error());
        auto listed = core::storage::traversal::query_large_files(analysis, std::string(c.root), 0, true, [](const auto&) {});
        ASSERT_FALSE(listed);
        check("large files", listed.error());
        auto found = core::storage::duplicates::find_duplicates(duplicates, {c.root}, 0, [](const auto&) {}, [](const auto&) {});
        ASSERT_FALSE(found);
        check("duplicates", found.error());
    }
    EXPECT_TRUE(analysis_sessions.results().empty());
    EXPECT_TRUE(cache.roots().empty());
}

}  // namespace scan_root_refusal_test
