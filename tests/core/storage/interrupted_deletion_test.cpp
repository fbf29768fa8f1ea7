// A deletion whose process ended part-way (killed) is settled at the next start from the items its
// journal lists and from the disk: its record then says what left the disk, whatever its last
// progress write had reached.
#include "core/storage/interrupted_deletion.hpp"

#include "core/history/builders.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/settling.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace interrupted_deletion_test {

namespace {

namespace history = quillfern::core::history;
namespace settling = quillfern::core::storage::interrupted_deletion;
namespace storage_paths = quillfern::core::shared::storage_paths;
using quillfern::core::shared::operation::CleanupActionStatus;
using quillfern::core::shared::operation::FileCleanupItemStatus;
using quillfern::core::shared::operation::OperationCategory;
using quillfern::core::shared::operation::OperationOutcome;
using quillfern::core::storage::staging_journal::NamedItem;
using quillfern::core::storage::staging_journal::PutBackBeside;

constexpr std::string_view operation = "large-files-3-1700000000000";

std::string file(int i) { return fmt::format(R"(C:\data\f{}.bin)", i); }
// The journal names an item by the form the engine opened it by.
std::string journaled(int i) { return fmt::format(R"(\\?\C:\data\f{}.bin)", i); }

// What the disk shows: the paths still there, the paths that cannot be read; the rest are gone.
settling::ItemPresence disk(std::set<std::string> there, std::set<std::string> unreadable = {}) {
    return [there = std::move(there), unreadable = std::move(unreadable)](const std::string& path) -> std::optional<bool> {
        if (unreadable.contains(path)) return std::nullopt;
        return there.contains(path);
    };
}

// A large-file deletion of `count` files as its process left it: begun (every item pending), then
// the progress of the first `stored` removals.
history::OperationRecord killed_batch(int count, int stored) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(file(i));
    quillfern::core::storage::permanent_delete::PermanentDeleteResult done;
    for (int i = 0; i < stored; ++i) done.removed_paths.push_back(file(i));
    auto record = history::build_file_cleanup_record(std::string(operation), history::FileCleanupKind::LargeFiles, 1, 1, paths,
                                                     static_cast<std::uint64_t>(count) * 100, done);
    for (auto& item : record.details.get_if<history::FileCleanupOperationDetails>()->items)
        if (item.status == FileCleanupItemStatus::Deleted && std::ranges::find(done.removed_paths, item.path) == done.removed_paths.end())
            item.status = FileCleanupItemStatus::Pending;
    record.outcome = OperationOutcome::Interrupted;
    record.released_bytes = std::nullopt;
    return record;
}

std::vector<NamedItem> journal_of(std::string_view name, std::string_view part, int from, int to) {
    std::vector<NamedItem> items;
    for (int i = from; i < to; ++i) items.push_back({std::string(name), std::string(part), journaled(i), 100});
    return items;
}

}  // namespace

TEST(InterruptedDeletion, AFileDeletionIsSettledFromTheJournalAndTheDisk) {
    struct Case {
        std::string name;
        int count;       // files selected
        int stored;      // removals the last progress write had
        int journaled;   // files the journal lists (the first ones)
        std::set<int> there;       // files in place now (put back, or never reached)
        std::set<int> unreadable;  // files whose path cannot be read
        std::uint64_t affected;
        std::uint64_t released;
        std::map<int, FileCleanupItemStatus> statuses;  // listed files
        std::vector<PutBackBeside> beside = {};         // put back under another name at the start
        std::map<int, std::string> restored_as = {};    // of the listed files, where they went back
        int first_journaled = 0;                         // the journal lists files from this one on
    };
    const std::vector<Case> cases{
        // Killed while the sixth moved: it went back at the start; the record had stored two.
        {"trailing record", 8, 2, 6, {5, 6, 7}, {}, 5, 500,
         {{0, FileCleanupItemStatus::Deleted}, {4, FileCleanupItemStatus::Deleted}, {5, FileCleanupItemStatus::NotDeleted},
          {7, FileCleanupItemStatus::NotDeleted}}},
        // More files than the record lists: the omitted ones count by the journal.
        {"omitted files", 1500, 100, 1200, {}, {}, 1200, 120000,
         {{150, FileCleanupItemStatus::Deleted}, {199, FileCleanupItemStatus::Deleted}}},
        // A listed file the journal does not name went from its path some other way: it is not
        // confirmed, as one whose path cannot be read; both stay pending.
        {"unnamed and unreadable", 4, 0, 1, {3}, {2}, 1, 100,
         {{1, FileCleanupItemStatus::Pending}, {2, FileCleanupItemStatus::Pending}, {3, FileCleanupItemStatus::NotDeleted}}},
        // Killed while the fourth of four was staged, its folder renamed before the restart: the
        // search put the fourth back in the renamed folder; the three never started are not gone
        // through the deletion.
        {"folder renamed before the restart", 4, 0, 4, {}, {}, 0, 0,
         {{0, FileCleanupItemStatus::Pending}, {2, FileCleanupItemStatus::Pending}, {3, FileCleanupItemStatus::NotDeleted}},
         {{journaled(3), R"(\\?\C:\renamed\f3.bin)"}},
         {{3, R"(C:\renamed\f3.bin)"}},
         3},
        // The first write had not happened: nothing was on record.
        {"nothing stored", 3, 0, 3, {}, {}, 3, 300, {{0, FileCleanupItemStatus::Deleted}, {2, FileCleanupItemStatus::Deleted}}},
        // A new file took the name of the second before the restart: the staged one went back as
        // "f1 (2).bin", and the file at its name is not it.
        {"name taken at restart", 3, 0, 3, {1, 2}, {}, 1, 100,
         {{0, FileCleanupItemStatus::Deleted}, {1, FileCleanupItemStatus::NotDeleted}, {2, FileCleanupItemStatus::NotDeleted}},
         {{journaled(1), R"(\\?\C:\data\f1 (2).bin)"}},
         {{1, R"(C:\data\f1 (2).bin)"}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::set<std::string> there, unreadable;
        for (int i : each.there) there.insert(file(i)), there.insert(journaled(i));
        for (int i : each.unreadable) unreadable.insert(file(i)), unreadable.insert(journaled(i));
        auto named = journal_of(operation, "", each.first_journaled, each.journaled);
        // Items of another operation are not this record's.
        const auto other = journal_of("large-files-9-1700000000001", "", each.journaled, each.count);
        named.insert(named.end(), other.begin(), other.end());
        const auto settled = settling::settle_interrupted_record(killed_batch(each.count, each.stored), named, each.beside, disk(there, unreadable));
        ASSERT_TRUE(settled.has_value());
        EXPECT_EQ(settled->outcome, OperationOutcome::Interrupted);
        EXPECT_EQ(settled->affected_item_count, each.affected);
        EXPECT_EQ(settled->released_bytes, each.released);
        EXPECT_EQ(settled->selected_item_count, static_cast<std::uint64_t>(each.count));
        const auto& items = settled->details.get_if<history::FileCleanupOperationDetails>()->items;
        for (const auto& [index, status] : each.statuses) {
            const auto found = std::ranges::find(items, file(index), &history::FileCleanupHistoryItem::path);
            ASSERT_NE(found, items.end()) << index;
            EXPECT_EQ(found->status, status) << index;
            const auto restored = each.restored_as.find(index);
            EXPECT_EQ(found->restored_as, restored == each.restored_as.end() ? std::nullopt : std::optional(restored->second)) << index;
        }
    }
}

TEST(InterruptedDeletion, ACleanUpRunIsSettledRuleByRule) {
    history::CleanupOperationDetails cleanup{{"rule.done", "rule.under.way", "rule.next"}, 5000, {}, {}};
    history::CleanupActionResult done;
    done.rule_id = "rule.done";
    done.released_bytes = 700;
    done.bytes_expected = 700;
    done.affected_item_count = 7;
    history::CleanupActionResult under_way = done;
    under_way.rule_id = "rule.under.way";
    under_way.status = CleanupActionStatus::Partial;
    under_way.affected_item_count = 2;
    under_way.released_bytes = 200;
    cleanup.actions = {done, under_way};
    history::DeepCleanupOperationDetails details;
    details.cleanup = cleanup;
    auto record = history::build_deep_cleanup_record("run-1", 1, 1, false, details);
    record.outcome = OperationOutcome::Interrupted;
    record.released_bytes = std::nullopt;

    std::vector<NamedItem> named = journal_of("run-1", "rule.done", 0, 7);
    for (auto& item : journal_of("run-1", "rule.under.way", 7, 17)) named.push_back(item);
    for (auto& item : journal_of("run-1", "rule.next", 17, 20)) named.push_back(item);
    // The item under way when the process ended went back: it is in place.
    const auto settled = settling::settle_interrupted_record(record, named, {}, disk({journaled(19)}));
    ASSERT_TRUE(settled.has_value());
    const auto& actions = settled->details.get_if<history::DeepCleanupOperationDetails>()->cleanup->actions;
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0], done);  // ended: its result stands
    EXPECT_EQ(actions[1].affected_item_count, 10u);
    EXPECT_EQ(actions[1].released_bytes, 1000u);
    EXPECT_EQ(actions[2].rule_id, "rule.next");
    EXPECT_EQ(actions[2].status, CleanupActionStatus::Partial);
    EXPECT_EQ(actions[2].affected_item_count, 2u);
    EXPECT_EQ(actions[2].released_bytes, 200u);
    EXPECT_EQ(settled->affected_item_count, 19u);
    EXPECT_EQ(settled->released_bytes, 1900u);
    EXPECT_EQ(settled->outcome, OperationOutcome::Interrupted);
}

// A folder goes as one item whose journal line carries what the scan measured of it. Cut short, what
// was left of it went back at the start: what left is what it was measured at less what it holds.
TEST(InterruptedDeletion, AFolderCountsWhatItWasMeasuredAtLessWhatItHoldsNow) {
    struct Case {
        std::string name;
        std::set<int> there;              // folders in place now
        std::map<int, std::uint64_t> held;  // what those of them that can be measured hold
        std::uint64_t affected;
        std::uint64_t released;
    };
    const std::vector<Case> cases{
        {"all gone", {}, {}, 3, 3000},
        {"the second cut short and put back", {1, 2}, {{1, 400}, {2, 1000}}, 1, 1600},
        {"the third never reached", {2}, {{2, 1000}}, 2, 2000},
        {"what is there cannot be measured", {2}, {}, 2, 2000},
        {"added to since", {2}, {{2, 1500}}, 2, 2000},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::set<std::string> there;
        std::map<std::string, std::uint64_t> held;
        for (int i : each.there) there.insert(file(i)), there.insert(journaled(i));
        for (const auto& [i, bytes] : each.held) held.emplace(journaled(i), bytes), held.emplace(file(i), bytes);
        const settling::ItemsOnDisk on_disk(disk(there), [&](const std::string& path) -> std::optional<std::uint64_t> {
            const auto found = held.find(path);
            return found == held.end() ? std::nullopt : std::optional(found->second);
        });
        auto named = journal_of(operation, "", 0, 3);
        for (auto& item : named) item.bytes = 1000;
        auto record = killed_batch(3, 0);
        record.category = OperationCategory::DuplicateFileCleanup;
        const auto settled = settling::settle_interrupted_record(record, named, {}, on_disk);
        ASSERT_TRUE(settled.has_value());
        EXPECT_EQ(settled->affected_item_count, each.affected);
        EXPECT_EQ(settled->released_bytes, each.released);

        // The same folders removed by a clean-up rule under way.
        history::CleanupOperationDetails cleanup{{"rule.models"}, 3000, {}, {}};
        history::CleanupActionResult under_way;
        under_way.rule_id = "rule.models";
        under_way.status = CleanupActionStatus::Partial;
        cleanup.actions = {under_way};
        history::DeepCleanupOperationDetails details;
        details.cleanup = cleanup;
        auto run = history::build_deep_cleanup_record(std::string(operation), 1, 1, false, details);
        run.outcome = OperationOutcome::Interrupted;
        run.released_bytes = std::nullopt;
        for (auto& item : named) item.part = "rule.models";
        const auto settled_run = settling::settle_interrupted_record(run, named, {}, on_disk);
        ASSERT_TRUE(settled_run.has_value());
        EXPECT_EQ(settled_run->released_bytes, each.released);
        EXPECT_EQ(settled_run->affected_item_count, each.affected);
    }
}

// A clean-up run the journal does not name (its rules purge through handlers or the elevated helper)
// is stored with what its progress writes had: its rules' figures, summed.
TEST(InterruptedDeletion, ARunThatPurgedIsOnRecordWithWhatItsProgressStored) {
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    ASSERT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
    const history::HistoryStore store(storage);
    quillfern::core::shared::operation::OperationCoordinator coordinator(storage);
    history::CleanupActionResult purging;
    purging.rule_id = "special.windows-internet-cache";
    purging.status = CleanupActionStatus::Partial;
    purging.bytes_expected = 6'000'000;
    purging.released_bytes = 1'800'000;
    history::DeepCleanupOperationDetails details;
    details.cleanup = history::CleanupOperationDetails{{purging.rule_id}, 6'000'000, {purging}, {}};
    {
        auto open = store.begin_record(history::build_deep_cleanup_record("run-purged", 1, 1, false, details));
        ASSERT_TRUE(open.has_value());
    }
    ASSERT_EQ(store.list_records().value().at(0).released_bytes, std::nullopt);  // as a progress write leaves it
    const auto settle = [&] {
        return quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& interrupted) {
            return settling::settle_interrupted_deletions(store, interrupted, {}, {}, disk({}));
        });
    };
    EXPECT_EQ(settle(), 1u);
    const auto records = store.list_records().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OperationOutcome::Interrupted);
    EXPECT_EQ(records[0].released_bytes, 1'800'000u);
    EXPECT_EQ(settle(), 0u);
}

// At the start: only the interrupted deletions are settled, each once.
TEST(InterruptedDeletion, TheStartSettlesEachInterruptedDeletionOnce) {
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    ASSERT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
    const history::HistoryStore store(storage);
    quillfern::core::shared::operation::OperationCoordinator coordinator(storage);
    auto begun = killed_batch(3, 0);
    begun.outcome = OperationOutcome::Running;
    {
        auto open = store.begin_record(begun);
        ASSERT_TRUE(open.has_value());
    }
    const auto named = journal_of(operation, "", 0, 2);
    const auto settle = [&] {
        return quillfern::test::settle_as_the_start_does(store, coordinator, [&](const auto& interrupted) {
            return settling::settle_interrupted_deletions(store, interrupted, named, {}, disk({file(2), journaled(2)}));
        });
    };
    EXPECT_EQ(settle(), 1u);
    const auto records = store.list_records().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OperationOutcome::Interrupted);
    EXPECT_EQ(records[0].affected_item_count, 2u);
    EXPECT_EQ(records[0].released_bytes, 200u);
    EXPECT_EQ(settle(), 0u);
}

}  // namespace interrupted_deletion_test
