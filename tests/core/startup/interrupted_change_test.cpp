// A startup change whose process ended before it completed its record: the next start settles
// each item it has no result for from what the sources show.
#include "core/startup/interrupted_change.hpp"

#include "core/history/service.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/startup/aggregation.hpp"
#include "tests/support/settling.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace startup_interrupted_change_test {

namespace {

using namespace quillfern::core::startup;
namespace history = quillfern::core::history;
namespace shared = quillfern::core::shared;
namespace storage_paths = quillfern::core::shared::storage_paths;
using shared::operation::HistoryItemStatus;
using shared::operation::OperationCategory;
using shared::operation::OperationOutcome;
using shared::operation::StartupHistoryState;

// Both the reports and id_of() use this source name, so an id built for a record equals the id
// that settling derives from a reported item. A different name on either side would leave the
// items unmatched.
constexpr std::string_view run = "windows.registry.run";

// Stands in for the platform: it returns the reports a test has set and counts how often it was
// asked. It gives the same answer each time until the test replaces the reports.
class CollectedSources final : public StartupPort {
public:
    std::vector<PlatformStartupSourceReport> reports;
    // Mutable because collecting is const. Comparing this count before and after a call shows
    // whether settling read the sources at all.
    mutable int collections = 0;
    std::function<void()> on_collect;  // runs while the sources are read
    // The hook runs before the reports are returned, so whatever it does happens while the caller
    // is still in the middle of its reading. The cancellation check is ignored: a cancel does not
    // shorten this answer.
    shared::PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(shared::CancellationCheck) const override {
        ++collections;
        if (on_collect) on_collect();
        return reports;
    }
    shared::PlatformResult<bool> elevation_available() const override { return true; }
    // Settling may only read. A call here marks the test as failed but still returns an empty
    // result, so the rest of the test runs on.
    shared::PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>&, const std::optional<std::string>&) const override {
        ADD_FAILURE() << "settling changes nothing";
        return std::vector<PlatformStartupChangeResult>{};
    }
};

// The name is copied from the item's own field, because the parameter has already been moved from
// at that point.
PlatformStartupItem shown(std::string provider, StartupConfiguredState state) {
    PlatformStartupItem item;
    item.provider_item_id = std::move(provider);
    item.display_name = item.provider_item_id;
    item.configured_state = state;
    return item;
}

// Builds a startup change record in which only the items and the id vary. It leaves
// affected_item_count alone, so a value that a test finds there later was worked out by the
// settling.
history::OperationRecord interrupted(std::vector<history::StartupHistoryItem> items, std::string id = "startup-change-1") {
    history::OperationRecord record;
    record.schema_version = history::current_record_schema_version;
    record.operation_id = std::move(id);
    record.category = OperationCategory::StartupManagement;
    record.started_at_ms = 1000;
    record.finished_at_ms = 1000;
    record.outcome = OperationOutcome::Interrupted;
    // Must stay above the next statement: that one moves the items out, and the count taken
    // afterwards would no longer be theirs.
    record.selected_item_count = items.size();
    record.details = history::StartupManagementOperationDetails{std::string("startup-plan-1"), std::move(items)};
    return record;
}

// Gives the id under which an item of the one source used here appears in records and in readings.
std::string id_of(std::string_view provider) { return aggregation::item_id(run, provider); }

}  // namespace

// Settles a record directly against a hand-made reading, with no store or port. A pending item
// gets a result only when the reading shows either the state asked for or the state before.
// Everything else stays pending, since neither success nor failure can be concluded from it.
TEST(StartupInterruptedChange, EachPendingItemIsSettledByWhatTheSourcesShowNow) {
    using S = StartupHistoryState;
    using C = StartupConfiguredState;
    struct Case {
        const char* name;
        S previous;
        S desired;
        std::optional<C> now;  // none: the item is not listed
        bool complete;         // the sources were read completely
        HistoryItemStatus expected;
    };
    // For example, Enabled to Disabled gives Changed when Disabled is shown and Unchanged when
    // Enabled is shown. An absent item counts as removed only when removal was asked for and the
    // reading is complete: a partial one may just have missed it.
    const Case cases[] = {
        {"disabled as asked", S::Enabled, S::Disabled, C::Disabled, true, HistoryItemStatus::Changed},
        {"still enabled", S::Enabled, S::Disabled, C::Enabled, true, HistoryItemStatus::Unchanged},
        {"enabled as asked", S::Disabled, S::Enabled, C::Enabled, true, HistoryItemStatus::Changed},
        {"gone as asked", S::Enabled, S::Removed, std::nullopt, true, HistoryItemStatus::Changed},
        {"still there", S::Disabled, S::Removed, C::Disabled, true, HistoryItemStatus::Unchanged},
        {"not listed by a partial reading", S::Enabled, S::Removed, std::nullopt, false, HistoryItemStatus::Pending},
        {"gone when it was to be disabled", S::Enabled, S::Disabled, std::nullopt, true, HistoryItemStatus::Pending},
        {"in a state nobody asked for", S::Enabled, S::Disabled, C::Unknown, true, HistoryItemStatus::Pending},
        {"the state before unknown, shown as asked", S::Unknown, S::Disabled, C::Disabled, true, HistoryItemStatus::Changed},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        StartupStateReading reading;
        reading.complete = each.complete;
        // An item that is not listed has no entry in the map at all, which is different from an
        // entry holding Unknown.
        if (each.now) reading.states[id_of("item")] = *each.now;
        // An entry the record knows nothing about. It keeps the reading from being empty in the
        // rows where the item is gone, and it must not affect the result.
        reading.states[id_of("other")] = C::Enabled;
        // The second item already has its result and is missing from the reading on purpose.
        // Judged again, it would match the row "gone when it was to be disabled" and lose that
        // result.
        const auto record = interrupted({{id_of("item"), "Item", each.previous, each.desired, HistoryItemStatus::Pending, std::nullopt},
                                         {id_of("done"), "Done", S::Enabled, S::Disabled, HistoryItemStatus::Changed, std::nullopt}});
        const auto settled = settle_interrupted_record(record, reading);
        // The record's only open item could not be decided, so there is no new record to store and
        // the call returns nothing. The checks below would dereference that empty result, hence
        // the continue.
        if (each.expected == HistoryItemStatus::Pending) {
            EXPECT_FALSE(settled.has_value());
            continue;
        }
        ASSERT_TRUE(settled.has_value());
        const auto& items = settled->details.get_if<history::StartupManagementOperationDetails>()->items;
        EXPECT_EQ(items[0].status, each.expected);
        // An item with a result keeps it, whatever the sources show now.
        EXPECT_EQ(items[1].status, HistoryItemStatus::Changed);
        // The item that was already done counts too: a newly Changed item makes 1 + 1 = 2, an
        // Unchanged one leaves 1.
        EXPECT_EQ(settled->affected_item_count, each.expected == HistoryItemStatus::Changed ? 2u : 1u);
        // Finding out what happened to the items does not turn the record into a completed one.
        EXPECT_EQ(settled->outcome, OperationOutcome::Interrupted);
    }
}

// Follows one record through the real store: no record, then an open one, then a settled one. The
// number of collections after each step shows that the sources are read only when something is
// pending.
TEST(StartupInterruptedChange, OnlyInterruptedStartupChangesAreReadAndSettledInTheHistory) {
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    ASSERT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
    const history::HistoryStore store(storage);
    shared::operation::OperationCoordinator coordinator(storage);
    CollectedSources sources;
    // Both items were to go from Enabled to Disabled. The sources show "a" disabled and "b" still
    // enabled, so one record yields both a Changed and an Unchanged item.
    sources.reports = {{std::string(run),
                        {shown("a", StartupConfiguredState::Disabled), shown("b", StartupConfiguredState::Enabled)},
                        1,
                        true,
                        StartupCoverageStatus::Complete,
                        {}}};

    // Nothing to settle: the sources are not even read.
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& settling) { return settle_interrupted_changes(sources, store, settling); }), 0u);
    EXPECT_EQ(sources.collections, 0);

    // A change of two items ended with its process before either result was stored.
    const auto asked = interrupted({{id_of("a"), "A", StartupHistoryState::Enabled, StartupHistoryState::Disabled,
                                     HistoryItemStatus::Pending, std::nullopt},
                                    {id_of("b"), "B", StartupHistoryState::Enabled, StartupHistoryState::Disabled,
                                     HistoryItemStatus::Pending, std::nullopt}});
    auto begun = asked;
    // The record is begun with the outcome Completed, so the Interrupted found further down cannot
    // simply be the value written here.
    begun.outcome = OperationOutcome::Completed;
    {
        // The scope ends without any result being stored through the opened record. This plays the
        // part of the process that ended: both items stay pending in the history.
        auto open = store.begin_record(begun);
        ASSERT_TRUE(open.has_value());
    }
    // The return value counts records, not items: two items are settled here, yet the answer is 1.
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& settling) { return settle_interrupted_changes(sources, store, settling); }), 1u);
    EXPECT_EQ(sources.collections, 1);
    const auto records = store.list_records().value();
    // Settling rewrites the existing record. A second one would mean that the same change appears
    // twice in the history.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OperationOutcome::Interrupted);
    // Only "a" counts as affected, because "b" was found unchanged.
    EXPECT_EQ(records[0].affected_item_count, 1u);
    const auto& items = records[0].details.get_if<history::StartupManagementOperationDetails>()->items;
    EXPECT_EQ(items[0].status, HistoryItemStatus::Changed);
    EXPECT_EQ(items[1].status, HistoryItemStatus::Unchanged);

    // Settled once: nothing pending is left to read for.
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& settling) { return settle_interrupted_changes(sources, store, settling); }), 0u);
    // Still the count from the settling before: the third call found no pending item and left the
    // sources alone.
    EXPECT_EQ(sources.collections, 1);
}

namespace {

// A history holding one change of "a" whose process ended before its result was stored, and the
// sources showing "a" as that change left it.
struct SettlingStart {
    // The order of these members matters. The store and the coordinator are given the storage cell
    // as they are built, so it comes before them, and the folder comes first so that it is
    // destroyed last.
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    const history::HistoryStore store{storage};
    shared::operation::OperationCoordinator coordinator{storage};
    CollectedSources sources;

    // Uses EXPECT throughout, as the ASSERT macros return from the function and cannot be used in
    // a constructor. The cell is configured only here, so it has to come before the first use of
    // the store.
    SettlingStart() {
        EXPECT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
        sources.reports = {{std::string(run), {shown("a", StartupConfiguredState::Disabled)}, 1, true, StartupCoverageStatus::Complete, {}}};
        auto begun = interrupted({{id_of("a"), "A", StartupHistoryState::Enabled, StartupHistoryState::Disabled,
                                   HistoryItemStatus::Pending, std::nullopt}});
        begun.outcome = OperationOutcome::Completed;
        // The opened record is a temporary that is gone at the end of this statement, which leaves
        // "a" pending just as an ended process would.
        EXPECT_TRUE(store.begin_record(begun).has_value());
    }
};

}  // namespace

// A change started while the start settles an interrupted one waits until the settling has read
// the sources and stored what it found: nothing the new change does is credited to the old one.
TEST(StartupInterruptedChange, AChangeStartedWhileTheStartSettlesWaitsForIt) {
    SettlingStart start;
    auto& coordinator = start.coordinator;
    // Atomic because the change's thread writes it while the settling thread reads it.
    std::atomic<bool> change_began{false};
    // Declared outside the hook, since the thread has to outlive it: it can finish only after the
    // settling is over, and is joined then.
    std::thread change;
    start.sources.on_collect = [&] {
        const auto running = coordinator.snapshot().running;
        // A failure here leaves only the hook, not the test. The change is then never started,
        // which the joinable check after the settling reports.
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].kind, shared::operation::OperationKind::InterruptedRecordSettling);
        // The change needs a thread of its own. If begin() were called in the hook itself, it
        // would wait for the settling while the settling waits for the hook, and neither would go
        // on.
        change = std::thread([&] {
            auto operation = coordinator.begin(shared::operation::OperationKind::StartupChange);
            EXPECT_TRUE(operation.has_value());
            change_began = true;
        });
        // Long enough for the change to begin, were it not waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Checked while still inside the hook, when the settling is certain to be running. After
        // the hook returns the change may begin at any moment.
        EXPECT_FALSE(change_began.load());
    };
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(start.store, coordinator, [&](const auto& settling) { return settle_interrupted_changes(start.sources, start.store, settling); }), 1u);
    // Joining a thread that was never started throws, so a hook that did not get that far must end
    // the test here.
    ASSERT_TRUE(change.joinable());
    // Waits until the change has begun and ended. Only then is the flag final, and a thread left
    // unjoined would end the whole program when destroyed.
    change.join();
    EXPECT_TRUE(change_began.load());
}

// The screen's scan asked for while the start settles is answered: it reads beside the settling.
TEST(StartupInterruptedChange, AScanStartedWhileTheStartSettlesIsAnswered) {
    SettlingStart start;
    start.sources.on_collect = [&] {
        // Called on the settling's own thread, unlike the change above. If a scan had to wait for
        // the settling, this would never return.
        auto scan = start.coordinator.begin(shared::operation::OperationKind::StartupScan);
        // The diagnostic is evaluated only when the expectation fails, so error() is not touched
        // on a scan that was granted.
        EXPECT_TRUE(scan.has_value()) << scan.error().diagnostic;
    };
    // The scan beside it does not disturb the settling, which still stores its one record.
    EXPECT_EQ(quillfern::test::settle_as_the_start_does(start.store, start.coordinator, [&](const auto& settling) { return settle_interrupted_changes(start.sources, start.store, settling); }), 1u);
}

}  // namespace startup_interrupted_change_test
