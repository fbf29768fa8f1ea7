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
}

// Each Windows system item's estimate becomes its candidate: status by availability, selectable
// only when ready with something in it, recommended for four of the seven kinds.
TEST(WindowsSystemItems, EstimatesBecomeCandidates) {
    using quillfern::core::cleanup::CleanupCandidateStatus;
    using quillfern::core::cleanup::DiskCleanupAvailability;
    using quillfern::core::cleanup::DiskCleanupEstimate;
    using quillfern::core::cleanup::DiskCleanupKind;
    using A = DiskCleanupAvailability;
    struct Case {
        A availability;
        std::uint64_t bytes, items;
        CleanupCandidateStatus status;
        bool available, selectable;
    };
    const std::vector<Case> cases{
        {A::Ready, 10, 2, CleanupCandidateStatus::Found, true, true},
        {A::Ready, 0, 3, CleanupCandidateStatus::Found, true, true},
        {A::Ready, 0, 0, CleanupCandidateStatus::Clean, true, false},
        {A::NotApplicable, 0, 0, CleanupCandidateStatus::NotApplicable, false, false},
        {A::Limited, 5, 1, CleanupCandidateStatus::Limited, true, false},
        {A::ElevationRequired, 0, 1, CleanupCandidateStatus::RequiresElevation, true, false},
    };
    for (const auto& c : cases) {
        auto candidate = windows_system_cleanup::candidate_from_estimate(DiskCleanupEstimate{c.bytes, c.items, 7, DiskCleanupKind::SystemLogs, c.availability});
        EXPECT_EQ(candidate.status, c.status);
        EXPECT_EQ(candidate.available, c.available);
        EXPECT_EQ(candidate.selectable, c.selectable);
        EXPECT_EQ(candidate.bytes, c.bytes);
        EXPECT_EQ(candidate.file_count, c.items);
        EXPECT_EQ(candidate.scan_elapsed_ms, 7u);
    }
    const std::vector<std::pair<const char*, bool>> items{
        {"special.windows-recycle-bin", false},         {"special.windows-system-logs", true},    {"special.windows-internet-cache", true},
        {"special.windows-delivery-optimization", true}, {"special.windows-defender-cache", true}, {"special.windows-update-cleanup", false},
        {"special.windows-previous-installations", false}};
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto candidate = windows_system_cleanup::candidate_from_estimate(
            DiskCleanupEstimate{1, 1, 0, quillfern::core::cleanup::all_disk_cleanup_kinds[i], A::Ready});
        EXPECT_EQ(candidate.rule_id, items[i].first);
        EXPECT_EQ(candidate.recommended_selected, items[i].second) << items[i].first;
        EXPECT_EQ(candidate.category, quillfern::core::cleanup::RuleCategory::System);
        EXPECT_EQ(candidate.group, quillfern::core::cleanup::CleanupGroup::System);
        EXPECT_EQ(candidate.risk, quillfern::core::cleanup::CleanupRisk::Recoverable);
        EXPECT_FALSE(candidate.default_selected);
        EXPECT_FALSE(candidate.requires_app_close);
        EXPECT_EQ(candidate.source_count, 0u);
    }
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
