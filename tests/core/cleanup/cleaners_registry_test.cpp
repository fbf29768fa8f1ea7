#include "core/cleanup/cleaners/registry.hpp"

#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_scan.hpp"
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/windows/disk_cleanup_adapter.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstddef>

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using quillfern::core::history::CleanupActionStatus;
using quillfern::core::history::CleanupReasonCode;
using quillfern::core::log::ScopedCapture;

// The project-artifact catalogue's rules are the registered ones, in catalogue order, with the
// fixed attributes of the project group; the fixed special cleaners are not built yet.
TEST(RegisteredCleaners, OneRulePerProjectArtifactCatalogueRule) {
    auto catalog = project_artifacts::load_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(registered_rule_count(), 30u);
    const auto rules = registered_rules();
    ASSERT_EQ(rules.size(), (*catalog)->size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].id, (**catalog)[i].id);
        EXPECT_EQ(rules[i].category, RuleCategory::Project);
        EXPECT_EQ(rules[i].risk, CleanupRisk::Recoverable);
        EXPECT_FALSE(rules[i].default_selected || rules[i].recommended_selected || rules[i].requires_app_close);
        EXPECT_TRUE(is_registered_cleaner_rule(rules[i].id));
    }
    const auto unmeasured = unmeasured_cleaner_candidates();
    ASSERT_EQ(unmeasured.size(), rules.size());
    EXPECT_EQ(unmeasured.front().status, CleanupCandidateStatus::Limited);
    EXPECT_FALSE(unmeasured.front().selectable);

    const std::string project = rules.front().id;
    EXPECT_FALSE(is_registered_cleaner_rule("special.windows-previous-installations"));
    EXPECT_FALSE(is_registered_cleaner_rule("windows.temp"));
    EXPECT_FALSE(is_registered_cleaner_rule(project + " "));
    const std::vector<std::string> ids{project, "b", rules.back().id, "a"};
    EXPECT_EQ(project_artifact_rule_ids(ids), (std::vector<std::string>{"b", "a", project, rules.back().id}));
}

namespace {

struct CleanerExecution : ::testing::Test {
    std::vector<CleanupExecutionProgressPayload> events;
    CleanupExecutionProgress progress{{}, [this](const CleanupExecutionProgressPayload& payload) { events.push_back(payload); }};
};

}  // namespace

TEST_F(CleanerExecution, AFixedCleanerThatIsNotBuiltFailsVisibly) {
    ScopedCapture capture;
    CleanerExecutionContext context;
    context.rule_ids = {"special.dropbox-cache", "special.steam-cache"};
    auto results = execute_registered_rules(context, progress);
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].rule_id, context.rule_ids[i]);
        EXPECT_EQ(results[i].status, CleanupActionStatus::Failed);
        EXPECT_EQ(results[i].reason_code, CleanupReasonCode::CleanerUnavailable);
        EXPECT_EQ(results[i].released_bytes, 0u);
        EXPECT_EQ(results[i].failed_item_count, 1u);
    }
    EXPECT_EQ(capture->matching("registered_cleaner_unavailable"),
              (std::vector<std::string>{"registered_cleaner_unavailable rule_id=special.dropbox-cache reason=notBuilt",
                                        "registered_cleaner_unavailable rule_id=special.steam-cache reason=notBuilt"}));

    auto elevated = windows_system_cleanup::scan_previous_installations_elevated(quillfern::platform::windows::WindowsDiskCleanupAdapter{});
    ASSERT_FALSE(elevated);
    EXPECT_EQ(elevated.error().kind, quillfern::core::shared::PlatformErrorKind::Unsupported);
    EXPECT_EQ(elevated.error().message, "estimate_disk_cleanup_privileged is not available yet");
}

// A rule the rescan has no scan for fails with cleanerUnavailable and still reports its start and
// its end; an empty list reports nothing.
TEST_F(CleanerExecution, ProjectRuleLoopReportsEveryRuleAndFailsAMissingScan) {
    namespace storage_paths = quillfern::core::shared::storage_paths;
    quillfern::test::TempDir runtime;
    storage_paths::StoragePathsCell storage{*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    auto guard = coordinator.begin(quillfern::core::shared::operation::OperationKind::CleanupScan);
    ASSERT_TRUE(guard) << guard.error().debug();
    const RuleIndex index;
    const auto& platform = quillfern::tests::windows_ports().scans;

    EXPECT_TRUE(execute_project_artifact_rules({}, progress, {}, index, false, *guard, *quillfern::core::filesystem::file_system(), platform).empty());
    EXPECT_TRUE(events.empty());

    auto results = execute_project_artifact_rules({"project.missing"}, progress, {}, index, false, *guard, *quillfern::core::filesystem::file_system(), platform);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rule_id, "project.missing");
    EXPECT_EQ(results[0].status, CleanupActionStatus::Failed);
    EXPECT_EQ(results[0].reason_code, CleanupReasonCode::CleanerUnavailable);
    EXPECT_EQ(results[0].failed_item_count, 1u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].current_rule_id, "project.missing");
    EXPECT_EQ(events[1].completed_rule_results.size(), 1u);
}
