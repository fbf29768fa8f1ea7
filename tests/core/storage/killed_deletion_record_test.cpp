// What a deletion batch (large files, duplicate copies) and a clean-up run have on record when
// their process ends part-way (killed): each item as it was done, the rule under way with what it
// removed so far, and the rest pending; counted so that what is affected is what left the disk.
#include "core/cleanup/run_recording.hpp"
#include "core/history/service.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/deletion_batch.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace killed_deletion_record_test {

namespace {

namespace history = quillfern::core::history;
namespace storage = quillfern::core::storage;
namespace cleanup = quillfern::core::cleanup;
namespace storage_paths = quillfern::core::shared::storage_paths;
using quillfern::core::shared::operation::CleanupActionStatus;
using quillfern::core::shared::operation::FileCleanupItemStatus;
using quillfern::core::shared::operation::OperationOutcome;
using namespace std::chrono_literals;

// Both tests follow one path: begin a record through the store, report some progress, wait until
// that progress can be read back, then let the recording go out of scope without completing it.
// What the store returns afterwards stands for what a killed process leaves behind. Each test gets
// its own folder and store, so no record carries over between tests.
class KilledDeletionRecord : public ::testing::Test {
protected:
    KilledDeletionRecord() {
        // Runs after the members are built, so the store already refers to the storage configured
        // here. It is an EXPECT because the ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(storage.configure(*storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c")));
    }

    // The one stored record once `done` holds for it (as the writer stores it behind the operation).
    history::OperationRecord stored_once(const std::function<bool(const history::OperationRecord&)>& done) {
        // Progress reaches the disk some time after the call that reports it, so the test polls
        // instead of reading once. The deadline only bounds a failing run; a passing one returns
        // at the first matching read.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        history::OperationRecord last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto records = store.list_records();
            // A failed read, or a list that does not hold exactly one record, counts as not yet
            // stored and is tried again.
            if (records && records->size() == 1) {
                last = (*records)[0];
                if (done(last)) return last;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Non-fatal, so the caller goes on with the last record read, or a default one if none
        // was, and its own checks show how far the progress got.
        ADD_FAILURE() << "the progress never reached the history";
        return last;
    }

    history::OperationRecord only_record() {
        auto records = store.list_records();
        EXPECT_TRUE(records && records->size() == 1);
        // The EXPECT above does not stop the function, so a failed or empty read falls back to a
        // default record instead of dereferencing nothing.
        return records && !records->empty() ? (*records)[0] : history::OperationRecord{};
    }

    // The order of these members matters: the store is initialized from the storage, so the
    // storage must come first, and reverse destruction keeps the folder until both are gone.
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    history::HistoryStore store{storage};
};

const storage::FileCleanupHistory large_files{history::FileCleanupKind::LargeFiles, "large-file-cleanup-", "test", "save_failed",
                                              "begin_failed"};

}  // namespace

// The batch ends with its process after some items: each done one is on record as done, the
// others pending, and the counts are those of the done ones.
TEST_F(KilledDeletionRecord, AFileBatchEndedPartWayIsOnRecordWithEachItemItDid) {
    // The expected statuses of each case are matched to this list by index.
    const std::vector<std::string> selected{"C:\\a.bin", "C:\\b.bin", "C:\\c.bin", "C:\\d.bin"};
    const struct {
        const char* name;
        std::vector<std::string> removed;
        std::vector<std::string> failed;
        std::vector<FileCleanupItemStatus> statuses;  // in selection order
    } cases[] = {
        {"none done", {}, {}, {FileCleanupItemStatus::Pending, FileCleanupItemStatus::Pending, FileCleanupItemStatus::Pending, FileCleanupItemStatus::Pending}},
        {"three of four gone", {"C:\\a.bin", "C:\\b.bin", "C:\\c.bin"}, {}, {FileCleanupItemStatus::Deleted, FileCleanupItemStatus::Deleted, FileCleanupItemStatus::Deleted, FileCleanupItemStatus::Pending}},
        {"one gone, one failed", {"C:\\b.bin"}, {"C:\\a.bin"}, {FileCleanupItemStatus::Failed, FileCleanupItemStatus::Deleted, FileCleanupItemStatus::Pending, FileCleanupItemStatus::Pending}},
    };
    std::uint64_t operation = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The helpers accept exactly one record, so the previous case's must go first.
        ASSERT_TRUE(store.clear().has_value());
        {
            storage::FileCleanupRecording recording(store, large_files, ++operation, 1'700'000'000'000, selected, 4000);
            // Failures are reported before removals, so the last case reports a.bin and then
            // b.bin, and expects Failed, Deleted, Pending, Pending.
            for (const auto& path : each.failed) recording.failed({path, "held", "inUse"});
            for (const auto& path : each.removed) recording.removed(path);
            const std::size_t done = each.removed.size() + each.failed.size();
            // Leaving the scope before the last report is stored would test an earlier state. With
            // nothing done the sum is 0, which the record as begun already meets.
            stored_once([&](const history::OperationRecord& record) {
                return record.affected_item_count + record.failed_item_count == done;
            });
            // The process ends here: the record is never completed.
        }
        const auto record = only_record();
        EXPECT_EQ(record.outcome, OperationOutcome::Interrupted);
        EXPECT_EQ(record.selected_item_count, 4u);
        EXPECT_EQ(record.affected_item_count, each.removed.size());
        EXPECT_EQ(record.failed_item_count, each.failed.size());
        // The freed total stays unset even where files were removed: the counts are known
        // part-way, the bytes are not.
        EXPECT_EQ(record.released_bytes, std::nullopt);
        const auto* details = record.details.get_if<history::FileCleanupOperationDetails>();
        ASSERT_NE(details, nullptr);
        ASSERT_EQ(details->items.size(), 4u);
        for (std::size_t i = 0; i < selected.size(); ++i) {
            // Looked up by path, so the check does not depend on the order in which the items are
            // stored.
            const auto item = std::ranges::find(details->items, selected[i], &history::FileCleanupHistoryItem::path);
            ASSERT_NE(item, details->items.end());
            EXPECT_EQ(item->status, each.statuses[i]) << selected[i];
        }
    }
}

TEST_F(KilledDeletionRecord, ACleanupRunEndedPartWayIsOnRecordWithWhatItsRuleRemovedSoFar) {
    using Totals = cleanup::rule_execution::RuleExecutionTotals;
    // Affected items add up over the rules: 3 from the first and 9 so far from the second give 12.
    // The expected bytes stay at the 900 asked for while the first rule accounts for 600 of them,
    // and become 1000 once the second brings 600 + 400.
    const struct {
        const char* name;
        bool first_finished;
        std::optional<Totals> second_so_far;
        std::uint64_t affected;
        std::uint64_t expected_bytes;
        std::size_t actions;
    } cases[] = {
        {"inside the first rule", false, std::nullopt, 0, 900, 0},
        {"the first rule done", true, std::nullopt, 3, 900, 1},
        {"nine files into the second", true, Totals{400, 90, 9, 1, 0}, 12, 1000, 2},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(store.clear().has_value());
        const std::string id = std::string("run-") + each.name;
        {
            history::DeepCleanupOperationDetails asked;
            // The action list starts empty, which is why a run that ended inside its first rule
            // has no actions on record.
            asked.cleanup = history::CleanupOperationDetails{{"custom.one", "custom.two"}, 900, {}, {}};
            auto open = store.begin_record(history::build_deep_cleanup_record(id, 1000, 1000, false, std::move(asked)));
            ASSERT_TRUE(open.has_value());
            // The open record is moved in, so from here on the recording owns it and its end of
            // scope is what leaves the run unfinished.
            cleanup::CleanupRunRecording recording(store, std::move(*open), id, 1000, {"custom.one", "custom.two"}, 900, {});
            std::size_t changes = 0;
            if (each.first_finished) {
                // Progress and the final result carry the same 3 items, and 3 are expected in
                // total: the result replaces the progress instead of adding to it.
                recording.rule_progress("custom.one", 600, Totals{600, 30, 3, 0, 0});
                recording.rule_finished({"custom.one", history::CleanupActionKind::Delete, CleanupActionStatus::Completed, std::nullopt,
                                         600, 30, 3, 0, {}});
                ++changes;
            }
            if (each.second_so_far) {
                recording.rule_progress("custom.two", std::nullopt, *each.second_so_far);
                ++changes;
            }
            // With no progress reported there is nothing to wait for, since begin_record has
            // already succeeded.
            if (changes != 0)
                stored_once([&](const history::OperationRecord& record) { return record.affected_item_count == each.affected; });
        }
        const auto record = only_record();
        EXPECT_EQ(record.outcome, OperationOutcome::Interrupted);
        EXPECT_EQ(record.affected_item_count, each.affected);
        EXPECT_EQ(record.expected_bytes, each.expected_bytes);
        const auto& cleanup = record.details.get_if<history::DeepCleanupOperationDetails>()->cleanup;
        ASSERT_TRUE(cleanup.has_value());
        ASSERT_EQ(cleanup->actions.size(), each.actions);
        if (each.second_so_far) {
            // The rule under way comes after the finished one. Its one failed item is counted
            // apart from the 9 affected.
            const auto& current = cleanup->actions.back();
            EXPECT_EQ(current.rule_id, "custom.two");
            EXPECT_EQ(current.status, CleanupActionStatus::Partial);
            EXPECT_EQ(current.affected_item_count, 9u);
            EXPECT_EQ(current.released_bytes, 90u);
            EXPECT_EQ(current.failed_item_count, 1u);
        }
    }
}

}  // namespace killed_deletion_record_test
