// An uninstall batch whose process ended while an uninstaller it had started ran (or before that
// uninstaller's result reached the history): the next start settles each started application from
// what the inventory shows, as a preparation reads it: an uninstall started meanwhile waits for it.
#include "core/applications/uninstall/interrupted_batch.hpp"

#include "core/history/service.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/settling.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace uninstall_interrupted_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
namespace history = quillfern::core::history;
namespace storage_paths = quillfern::core::shared::storage_paths;
using quillfern::core::shared::operation::OperationKind;
using quillfern::core::shared::operation::OperationOutcome;
using Status = ApplicationUninstallActionStatus;

history::ApplicationUninstallActionResult completes(std::string component) {
    return {std::move(component), ApplicationUninstallComponentKind::NativeInstaller, Status::Completed, std::nullopt, 500, 500,
            std::nullopt, std::nullopt};
}

history::ApplicationUninstallApplicationDetails application(std::string id, std::vector<history::ApplicationUninstallActionResult> actions,
                                                            std::vector<history::ApplicationUninstallActionResult> started = {}) {
    history::ApplicationUninstallApplicationDetails details;
    details.plan_id = "plan-" + id;
    details.application_id = id;
    details.application_name = "App " + id;
    details.application_identifier = id;
    details.component_ids = {"native:" + id};
    details.actions = std::move(actions);
    details.started_actions = std::move(started);
    return details;
}

// A batch of four: "done" finished, "started" was running, "asked" never began, and `third`.
history::OperationRecord interrupted_batch(OperationOutcome outcome = OperationOutcome::Interrupted) {
    history::ApplicationUninstallOperationDetails details;
    details.batch_id = "batch-1";
    details.applications = {application("done", {completes("native:done")}), application("started", {}, {completes("native:started")}),
                            application("asked", {})};
    history::OperationRecord record;
    record.schema_version = history::current_record_schema_version;
    record.operation_id = "application-uninstall-1-1000";
    record.category = quillfern::core::shared::operation::OperationCategory::ApplicationUninstall;
    record.started_at_ms = 1000;
    record.finished_at_ms = 1000;
    record.outcome = outcome;
    record.selected_item_count = 3;
    record.affected_item_count = 1;
    record.expected_bytes = 1500;
    record.details = std::move(details);
    return record;
}

ApplicationUninstallCatalog inventory(std::vector<std::string> listed, bool complete) {
    ApplicationUninstallCatalog catalog;
    catalog.inventory_complete = complete;
    for (auto& id : listed) {
        ApplicationUninstallCandidate candidate;
        candidate.application_id = std::move(id);
        catalog.candidates.push_back(std::move(candidate));
    }
    return catalog;
}

}  // namespace

TEST(UninstallInterruptedBatch, AStartedApplicationIsSettledFromWhatTheInventoryShows) {
    const struct {
        const char* name;
        ApplicationUninstallCatalog now;
        std::optional<Status> started_status;  // none: not settled
        std::uint64_t affected;
        std::uint64_t failed;
    } cases[] = {
        {"gone, inventory complete", inventory({"asked"}, true), Status::Completed, 2, 0},
        {"still installed", inventory({"asked", "started"}, true), Status::Failed, 1, 1},
        {"still installed, inventory incomplete", inventory({"started"}, false), Status::Failed, 1, 1},
        {"not listed by an incomplete inventory", inventory({"asked"}, false), std::nullopt, 1, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto settled = settle_interrupted_record(interrupted_batch(), each.now);
        if (!each.started_status) {
            EXPECT_FALSE(settled.has_value());
            continue;
        }
        ASSERT_TRUE(settled.has_value());
        EXPECT_EQ(settled->outcome, OperationOutcome::Interrupted);
        EXPECT_EQ(settled->affected_item_count, each.affected);
        EXPECT_EQ(settled->failed_item_count, each.failed);
        const auto& applications = settled->details.get_if<history::ApplicationUninstallOperationDetails>()->applications;
        EXPECT_EQ(applications[0].actions, (std::vector{completes("native:done")}));
        ASSERT_EQ(applications[1].actions.size(), 1u);
        EXPECT_TRUE(applications[1].started_actions.empty());
        EXPECT_EQ(applications[1].actions[0].status, *each.started_status);
        EXPECT_EQ(applications[1].actions[0].released_bytes, *each.started_status == Status::Completed ? 500u : 0u);
        if (*each.started_status == Status::Failed)
            EXPECT_EQ(applications[1].actions[0].reason, ApplicationUninstallFailureReason::ExecutionAborted);
        // Never begun: it stays asked for.
        EXPECT_TRUE(applications[2].actions.empty());
    }
    // An uninstaller that still runs may yet do its work: the application waits for a later start.
    RunningUninstallers running;
    const auto claim = running.claim("started");
    ASSERT_TRUE(claim.has_value());
    EXPECT_FALSE(settle_interrupted_record(interrupted_batch(), inventory({"asked"}, true), &running).has_value());
    // Only an interrupted record is settled.
    EXPECT_FALSE(settle_interrupted_record(interrupted_batch(OperationOutcome::Running), inventory({}, true)).has_value());
}

// A batch killed in the first instants of an uninstaller: a copy it handed over to may run unseen
// and remove the application later. Still listed, the application is not confirmed (not failed)
// and is settled again with a later list; gone, it is uninstalled.
TEST(UninstallInterruptedBatch, AnUninstallerThatCannotBeRuledOutLeavesItsApplicationUnconfirmed) {
    quillfern::test::TempDir dir;
    const auto file = dir.path() / "running-uninstallers.json";
    ASSERT_TRUE(quillfern::core::shared::host_files::write_file_atomically(
        file, R"({"uninstallers":[{"applicationId":"started","process":"1:1"},{"applicationId":"started","starting":true}]})"));
    RunningUninstallers running;
    running.keep_in(file, [](std::string_view) { return false; });
    ASSERT_TRUE(running.unconfirmed("started"));
    EXPECT_FALSE(settle_interrupted_record(interrupted_batch(), inventory({"asked", "started"}, true), &running).has_value());
    EXPECT_FALSE(settle_interrupted_record(interrupted_batch(), inventory({"started"}, false), &running).has_value());
    const auto settled = settle_interrupted_record(interrupted_batch(), inventory({"asked"}, true), &running);
    ASSERT_TRUE(settled.has_value());
    const auto& applications = settled->details.get_if<history::ApplicationUninstallOperationDetails>()->applications;
    ASSERT_EQ(applications[1].actions.size(), 1u);
    EXPECT_EQ(applications[1].actions[0].status, Status::Completed);
    EXPECT_FALSE(running.unconfirmed("started"));
}

TEST(UninstallInterruptedBatch, TheNextStartSettlesTheHistoryAsAPreparationReads) {
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    ASSERT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
    const history::HistoryStore store(storage);
    quillfern::core::shared::operation::OperationCoordinator coordinator(storage);
    int scans = 0;
    const CatalogRescan rescan = [&](const CatalogScanRequest&) -> quillfern::core::shared::Result<ApplicationUninstallCatalog> {
        ++scans;
        const auto running = coordinator.snapshot().running;
        EXPECT_EQ(running.size(), 1u);
        if (!running.empty()) EXPECT_EQ(running[0].kind, OperationKind::InterruptedRecordSettling);
        return inventory({"asked"}, true);
    };
    // Nothing to settle: the inventory is not even read.
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& settling) { return settle_interrupted_batches(store, settling, rescan); }), 0u);
    EXPECT_EQ(scans, 0);

    {
        auto running = interrupted_batch(OperationOutcome::Running);
        auto open = store.begin_record(running);
        ASSERT_TRUE(open.has_value());
        ASSERT_TRUE(store.record_progress(running, *open).has_value());
        // The process ends with the uninstaller of "started" running.
    }
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& settling) { return settle_interrupted_batches(store, settling, rescan); }), 1u);
    EXPECT_EQ(scans, 1);
    const auto records = store.list_records().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OperationOutcome::Interrupted);
    EXPECT_EQ(records[0].affected_item_count, 2u);
    EXPECT_TRUE(coordinator.snapshot().running.empty());

    // Settled once: nothing started is left to read for.
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& settling) { return settle_interrupted_batches(store, settling, rescan); }), 0u);
    EXPECT_EQ(scans, 1);
}

// While the start settles, the screen's preparation is answered beside it and an uninstall started
// then waits until the settling has stored what it found.
TEST(UninstallInterruptedBatch, WhileTheStartSettlesAPreparationIsAnsweredAndAnUninstallWaits) {
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    ASSERT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
    const history::HistoryStore store(storage);
    quillfern::core::shared::operation::OperationCoordinator coordinator(storage);
    {
        auto running = interrupted_batch(OperationOutcome::Running);
        auto open = store.begin_record(running);
        ASSERT_TRUE(open.has_value());
        ASSERT_TRUE(store.record_progress(running, *open).has_value());
    }
    std::atomic<bool> uninstall_began{false};
    std::thread uninstall;
    const CatalogRescan rescan = [&](const CatalogScanRequest&) -> quillfern::core::shared::Result<ApplicationUninstallCatalog> {
        {
            auto preparation = coordinator.begin(OperationKind::ApplicationPreparation);
            EXPECT_TRUE(preparation.has_value()) << preparation.error().diagnostic;
        }
        uninstall = std::thread([&] {
            EXPECT_TRUE(coordinator.begin(OperationKind::Applications).has_value());
            uninstall_began = true;
        });
        // Long enough for the uninstall to begin, were it not waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(uninstall_began.load());
        return inventory({"asked"}, true);
    };
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& settling) { return settle_interrupted_batches(store, settling, rescan); }), 1u);
    ASSERT_TRUE(uninstall.joinable());
    uninstall.join();
    EXPECT_TRUE(uninstall_began.load());
}

}  // namespace uninstall_interrupted_test
