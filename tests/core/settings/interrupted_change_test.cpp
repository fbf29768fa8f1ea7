// A settings change whose process ended before it completed its record: the next start settles
// each optimisation it has no result for from the recovery document and the settings' values now.
#include "core/settings/interrupted_change.hpp"

#include "core/shared/storage_paths.hpp"
#include "tests/support/settling.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace settings_interrupted_change_test {

using namespace quillfern::core::settings;
namespace history = quillfern::core::history;
using quillfern::core::shared::operation::HistoryItemStatus;
using quillfern::core::shared::operation::OperationCategory;
using quillfern::core::shared::operation::OperationOutcome;
using V = PlatformSystemSettingValue;

namespace {

// A setting whose value is 1 when unset and 0 when optimised.
constexpr const char* setting = "windows.explorer.show-file-extensions";

// Builds a record of two items: the first pending with the given direction, the second already
// finished as changed. Settling may touch only the first, and the second gives the affected count
// a floor of one.
history::OperationRecord interrupted(std::optional<bool> desired_optimized) {
    history::OperationRecord record;
    record.schema_version = history::current_record_schema_version;
    record.operation_id = "system-settings-change-1";
    record.category = OperationCategory::SystemOptimization;
    record.started_at_ms = 1000;
    record.finished_at_ms = 1000;
    record.outcome = OperationOutcome::Interrupted;
    record.selected_item_count = 2;
    record.details = history::SystemOptimizationOperationDetails{
        "plan-1",
        false,
        {{setting, HistoryItemStatus::Pending, std::nullopt, desired_optimized},
         {"windows.explorer.hide-recent-files", HistoryItemStatus::Changed, std::nullopt, true}}};
    return record;
}

}  // namespace

TEST(SettingsInterruptedChange, EachPendingOptimisationIsSettledByTheValueItHoldsNow) {
    // Pending as the expected status means the record cannot be settled and nothing is returned. A
    // case without a remembered item or a current state passes an empty list for it.
    struct Case {
        const char* name;
        std::optional<bool> desired_optimized;
        std::optional<recovery::RecoveryItem> remembered;
        std::optional<PlatformSystemSettingState> now;
        HistoryItemStatus expected;
    };
    // Original 1, optimised 0. The second item has no original value at all, so that missing is
    // itself something to compare with.
    const recovery::RecoveryItem kept{setting, V::integer(1), V::integer(0)};
    const recovery::RecoveryItem kept_unset{setting, V::missing(), V::integer(0)};
    const auto state = [](V raw, V value) { return PlatformSystemSettingState{raw, value, setting, false, std::nullopt}; };
    // The current value is held against the remembered pair. Equal to the optimised value means
    // the change took place; equal to the original means it did not. With 1 and 0 remembered, 5
    // matches neither and stays open. A missing value is not taken for 1 even though unset acts as
    // 1, yet it does match an original that was missing. A restoration stays open even when the
    // value equals the original.
    const Case cases[] = {
        {"optimised as asked", true, kept, state(V::integer(0), V::integer(0)), HistoryItemStatus::Changed},
        {"as it was", true, kept, state(V::integer(1), V::integer(1)), HistoryItemStatus::Unchanged},
        {"a third value", true, kept, state(V::integer(5), V::integer(5)), HistoryItemStatus::Pending},
        {"its value gone (unset reads as 1)", true, kept, state(V::missing(), V::missing()), HistoryItemStatus::Pending},
        {"unset before, optimised now", true, kept_unset, state(V::integer(0), V::integer(0)), HistoryItemStatus::Changed},
        {"unset before and now", true, kept_unset, state(V::missing(), V::missing()), HistoryItemStatus::Unchanged},
        {"unreadable now", true, kept,
         PlatformSystemSettingState{V::missing(), V::missing(), setting, false, SystemSettingDiagnostic::AccessDenied},
         HistoryItemStatus::Pending},
        {"not remembered", true, std::nullopt, state(V::integer(0), V::integer(0)), HistoryItemStatus::Pending},
        {"not read", true, kept, std::nullopt, HistoryItemStatus::Pending},
        {"a restoration", false, kept, state(V::integer(1), V::integer(1)), HistoryItemStatus::Pending},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<recovery::RecoveryItem> remembered;
        if (each.remembered) remembered.push_back(*each.remembered);
        std::vector<PlatformSystemSettingState> states;
        if (each.now) states.push_back(*each.now);
        const auto settled = settle_interrupted_record(interrupted(each.desired_optimized), remembered, states);
        if (each.expected == HistoryItemStatus::Pending) {
            // An empty result tells the caller there is nothing new to store, instead of handing
            // back an identical record.
            EXPECT_FALSE(settled.has_value());
            continue;
        }
        ASSERT_TRUE(settled.has_value());
        const auto& items = settled->details.get_if<history::SystemOptimizationOperationDetails>()->items;
        EXPECT_EQ(items[0].status, each.expected);
        EXPECT_EQ(items[1].status, HistoryItemStatus::Changed);
        // The second item already counts as one, and the settled item adds another only if it
        // turned out changed.
        EXPECT_EQ(settled->affected_item_count, each.expected == HistoryItemStatus::Changed ? 2u : 1u);
        // Settling fills in what happened to the item; the run itself was still cut short, so its
        // outcome stays.
        EXPECT_EQ(settled->outcome, OperationOutcome::Interrupted);
    }
}

TEST(SettingsInterruptedChange, OnlyAnInterruptedSettingsChangeIsSettled) {
    const recovery::RecoveryItem kept{setting, V::integer(1), V::integer(0)};
    // This state would settle the item as changed, so the refusals below can come only from the
    // record's outcome or category.
    const std::vector<PlatformSystemSettingState> states{{V::integer(0), V::integer(0), setting, false, std::nullopt}};
    for (const auto outcome : {OperationOutcome::Running, OperationOutcome::Completed}) {
        auto record = interrupted(true);
        record.outcome = outcome;
        EXPECT_FALSE(settle_interrupted_record(record, {kept}, states).has_value());
    }
    auto record = interrupted(true);
    record.category = OperationCategory::StartupManagement;
    EXPECT_FALSE(settle_interrupted_record(record, {kept}, states).has_value());
}

namespace {

namespace storage_paths = quillfern::core::shared::storage_paths;
namespace operation = quillfern::core::shared::operation;

// Settings that read the setting as optimised (0), after `on_read`.
class ReadSettings final : public SystemSettingsPort {
public:
    // Runs within the read, before any value is returned, which lets a test act while settling is
    // under way.
    std::function<void()> on_read;
    quillfern::core::shared::PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(
        const std::vector<std::string>&, quillfern::core::shared::CancellationCheck) const override {
        if (on_read) on_read();
        // The requested ids are ignored and one state is returned. 0 matches the optimised value
        // in the recovery document, so the pending item settles as changed.
        return std::vector<PlatformSystemSettingState>{{V::integer(0), V::integer(0), setting, false, std::nullopt}};
    }
    quillfern::core::shared::PlatformResult<bool> elevation_available() const override { return true; }
    quillfern::core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>&) const override {
        // Settling has to work from reading alone; an attempt to write a setting fails the test.
        ADD_FAILURE() << "settling changes nothing";
        return std::vector<PlatformSystemSettingChangeOutcome>{};
    }
};

// A history holding the change of `setting` whose process ended before its result was stored,
// with the value it replaced in the recovery document.
struct SettlingStart {
    quillfern::test::TempDir folder;
    // Built without paths and configured in the constructor body, after the store and the
    // coordinator already refer to it. Neither may need the paths until then.
    storage_paths::StoragePathsCell storage;
    const history::HistoryStore store{storage};
    operation::OperationCoordinator coordinator{storage};
    ReadSettings platform;

    SettlingStart() {
        EXPECT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
        // Stands for the document written before the change was applied: the original 1 and the
        // optimised 0. Without it the pending item could not be settled.
        EXPECT_TRUE(recovery::write(storage, "recovery-1", {{setting, V::integer(1), V::integer(0)}}, 1).has_value());
        auto begun = interrupted(true);
        // settle_interrupted_record refuses a completed record, yet both tests below see this one
        // settled. The outcome passed to begin_record is therefore not the one the next start goes
        // by.
        begun.outcome = OperationOutcome::Completed;
        EXPECT_TRUE(store.begin_record(begun).has_value());
    }
    // Returns how many records were settled. The callback receives the settling operation from the
    // helper and passes it on.
    std::size_t settle() {
        return quillfern::test::settle_as_the_start_does(
            store, coordinator, [&](const auto& settling) { return settle_interrupted_changes(platform, storage, store, settling); });
    }
};

}  // namespace

// A change started while the start settles an interrupted one waits until the settling has read
// the settings and stored what it found: nothing the new change does is credited to the old one.
TEST(SettingsInterruptedChange, AChangeStartedWhileTheStartSettlesWaitsForIt) {
    SettlingStart start;
    auto& coordinator = start.coordinator;
    // Written by the change thread and read by the settling thread while both run, hence atomic.
    std::atomic<bool> change_began{false};
    // Declared outside the hook so that it outlives it. Joining inside the hook would deadlock:
    // the change waits for settling to end, and settling waits for the hook to return.
    std::thread change;
    start.platform.on_read = [&] {
        const auto running = coordinator.snapshot().running;
        // A failure here leaves only the hook, before the thread is started; the joinable check
        // after settling then stops the test from joining nothing.
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].kind, operation::OperationKind::InterruptedRecordSettling);
        change = std::thread([&] {
            // Blocks until settling is over. The operation is then held by the local variable and
            // released when the thread function ends.
            auto began = coordinator.begin(operation::OperationKind::SystemSettingsChange);
            EXPECT_TRUE(began.has_value());
            change_began = true;
        });
        // Long enough for the change to begin, were it not waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(change_began.load());
    };
    // One record settled. By now the waiting change is free to begin, so the join below can
    // finish.
    EXPECT_EQ(start.settle(), 1u);
    ASSERT_TRUE(change.joinable());
    change.join();
    EXPECT_TRUE(change_began.load());
    const auto records = start.store.list_records().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].details.get_if<history::SystemOptimizationOperationDetails>()->items[0].status, HistoryItemStatus::Changed);
}

// The screen's scan asked for while the start settles is answered: it reads beside the settling.
TEST(SettingsInterruptedChange, AScanStartedWhileTheStartSettlesIsAnswered) {
    SettlingStart start;
    start.platform.on_read = [&] {
        // Begun on the settling thread itself, so a scan that had to wait for settling would hang
        // the test instead of failing it. The scan is released when the hook returns.
        auto scan = start.coordinator.begin(operation::OperationKind::SystemSettingsScan);
        EXPECT_TRUE(scan.has_value()) << scan.error().diagnostic;
    };
    EXPECT_EQ(start.settle(), 1u);
}

}  // namespace settings_interrupted_change_test
