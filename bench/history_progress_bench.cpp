// What keeping a running operation's record up to date costs a batch of 1,000 items that take
// about 1 ms each, beside a history of 99 earlier records of 20 items: no progress records (the batch alone),
// one history write per item, and the coalescing writer. Prints the median of 5 runs of each and
// their ratios to the batch alone, and how many writes the coalescing writer made.
#include "core/history/progress.hpp"
#include "core/history/service.hpp"
#include "core/shared/storage_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace history = quillfern::core::history;
namespace storage_paths = quillfern::core::shared::storage_paths;
using quillfern::core::shared::operation::HistoryItemStatus;
using quillfern::core::shared::operation::OperationCategory;
using quillfern::core::shared::operation::OperationOutcome;
using quillfern::core::shared::operation::StartupHistoryState;
using Clock = std::chrono::steady_clock;

namespace {

// Also the default record size in batch_record, so raising it lengthens the sleeping and enlarges
// each progress record at the same time.
constexpr std::size_t item_count = 1000;
// Odd, so that median returns a sample that was really measured: index 2 of the 5 sorted times.
constexpr int runs = 5;

// Builds the whole record as it stands after `done` items: with done = 3, items 0 to 2 are Changed
// and the rest Pending. The writing variants call it inside the timed part, so the cost of
// building records counts in their figures too.
history::OperationRecord batch_record(std::string id, std::size_t done, std::size_t count = item_count) {
    history::StartupManagementOperationDetails details;
    details.plan_id = "startup-plan-0123456789abcdef01234567";
    // The id is padded with zeros to 64 digits, so item 7 and item 999 have ids of equal length.
    for (std::size_t i = 0; i < count; ++i)
        details.items.push_back({fmt::format("item-{:064}", i), fmt::format("Entry {}", i), StartupHistoryState::Enabled,
                                 StartupHistoryState::Disabled, i < done ? HistoryItemStatus::Changed : HistoryItemStatus::Pending,
                                 std::nullopt});
    history::OperationRecord record;
    record.schema_version = history::current_record_schema_version;
    record.operation_id = std::move(id);
    record.category = OperationCategory::StartupManagement;
    record.started_at_ms = 1'700'000'000'000;
    // Fixed times keep the records of different runs alike apart from their id.
    record.finished_at_ms = record.started_at_ms;
    record.outcome = OperationOutcome::Completed;
    record.selected_item_count = count;
    record.affected_item_count = done;
    record.details = std::move(details);
    return record;
}

// sleep_for may overrun its millisecond, which is why the batch alone is measured and not taken to
// last exactly one second.
void item_work() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; for an
// even count it returns the upper of the two middle values.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main() {
    // The process id keeps benches running at the same time in separate folders, and having data
    // and cache under one root lets a single remove_all clear both.
    const auto root = std::filesystem::temp_directory_path() / fmt::format("qf-history-progress-bench-{}", ::getpid());
    storage_paths::StoragePathsCell cell;
    if (!cell.configure(*storage_paths::ApplicationStoragePaths::from_roots(root / "data", root / "cache"))) return 1;
    const history::HistoryStore store(cell);

    // Never reset between the three variants, so each batch gets its own id, from batch-0 to
    // batch-14.
    int run_number = 0;
    std::size_t coalesced_writes = 0;
    // Clearing and refilling the history happens before the clock starts; whatever the callback
    // does is timed, including opening and completing its record.
    const auto timed = [&](const std::function<void(const std::string&)>& batch) {
        std::vector<double> seconds;
        for (int run = 0; run < runs; ++run) {
            (void)store.clear();
            for (int i = 0; i < 99; ++i) (void)store.append_record(batch_record(fmt::format("earlier-{}", i), 20, 20));
            const std::string id = fmt::format("batch-{}", run_number++);
            const auto started = Clock::now();
            batch(id);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        }
        return median(seconds);
    };

    // Ignores the id and writes nothing, yet still runs beside the 99 refilled records like the
    // other two.
    const double alone = timed([&](const std::string&) {
        for (std::size_t i = 0; i < item_count; ++i) item_work();
    });
    const double per_item = timed([&](const std::string& id) {
        auto open = store.begin_record(batch_record(id, 0));
        // Progress is recorded after the item's work, hence i + 1; the open record is lent to each
        // write and given up only to complete_record.
        for (std::size_t i = 0; i < item_count; ++i) {
            item_work();
            (void)store.record_progress(batch_record(id, i + 1), *open);
        }
        (void)store.complete_record(batch_record(id, item_count), std::move(*open));
    });
    const double coalesced = timed([&](const std::string& id) {
        // The open record moves into the progress writer here, and finish() hands it back for
        // complete_record.
        history::RecordProgress progress(store, std::move(*store.begin_record(batch_record(id, 0))));
        for (std::size_t i = 0; i < item_count; ++i) {
            item_work();
            progress.update(batch_record(id, i + 1));
        }
        // Read before finish(), and overwritten by each run, so the last run's count is the one
        // printed.
        coalesced_writes = progress.stored_count();
        (void)store.complete_record(batch_record(id, item_count), progress.finish());
    });
    std::filesystem::remove_all(root);

    fmt::print("history progress, {} items of ~1 ms, beside 99 records of 20 items (median of {} runs)\n", item_count, runs);
    fmt::print("  batch alone        {:8.3f} s\n", alone);
    fmt::print("  a write per item   {:8.3f} s  ratio {:.2f}\n", per_item, per_item / alone);
    fmt::print("  coalesced writer   {:8.3f} s  ratio {:.2f}  ({} progress writes in the last run)\n", coalesced, coalesced / alone,
               coalesced_writes);
    return 0;
}
