/*
 * Splits a batch of startup changes into privileged and direct ones, runs the privileged group
 * through one callback and the direct group on a small pool of threads, then merges both into one
 * result list. Position lists made during the split lead each answer back to the slot of its
 * change. A failed change is an error inside its own slot; only an error from the elevated
 * callback as a whole ends the batch early.
 */
#include "platform/windows/startup/change_application.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "platform/windows/startup/startup_folder_source.hpp"
#include "platform/windows/startup/tasks_source.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace quillfern::platform::windows::startup {

using namespace core::startup;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

// Carries the change out rather than only answering whether it could; it is also the default
// `direct` function of apply_changes.
PlatformStartupChangeResult supports_configured_state(const PlatformStartupChange& change) {
    const std::string_view source = change.source_id;
    if (source == source_id::registry_run) return registry::apply_change(change);
    if (source == source_id::startup_folder_user || source == source_id::startup_folder_common)
        return startup_folder::apply_change(change);
    if (source == source_id::scheduled_tasks) return tasks::apply_change(change);
    return std::unexpected(
        PlatformError::make(PlatformErrorKind::Unsupported, "startup source does not support configured-state changes"));
}

namespace {

// An empty `result` means that no answer was stored, while a stored error means that the change
// function ran and reported failure. The mutex makes a cell immovable, so the vector of cells must
// get its full size at construction.
struct ResultCell {
    std::mutex lock;
    std::optional<PlatformStartupChangeResult> result;
};

// Takes the next direct change until none is left. A change function that throws ends this
// worker; its change keeps an empty cell and the other workers go on.
void change_worker(const ChangeList& direct_changes, std::atomic<std::size_t>& next, std::vector<ResultCell>& cells,
                   const DirectChange& apply) {
    // An exception that left the thread function would end the whole process through
    // std::terminate.
    try {
        for (;;) {
            // The atomic counter hands each index to one worker only. With 5 changes and 3 workers
            // that all keep running, indexes 0 to 4 are work, and 5, 6 and 7 tell the workers to
            // stop.
            const auto index = next.fetch_add(1);
            if (index >= direct_changes.size()) return;
            auto result = apply(direct_changes[index]);
            std::lock_guard guard(cells[index].lock);
            cells[index].result = std::move(result);
        }
    } catch (...) {
    }
}

}  // namespace

core::shared::PlatformResult<ChangeResults> apply_changes(const ChangeList& changes, const ElevatedBatch& elevated,
                                                         const DirectChange& direct) {
    const auto started = std::chrono::steady_clock::now();
    ChangeList privileged_changes, direct_changes;
    std::vector<std::size_t> privileged_positions, direct_positions;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Example: if changes 1 and 3 of five need the helper, privileged_positions is {1, 3} and
        // direct_positions is {0, 2, 4}.
        if (change_needs_helper(changes[i].item, changes[i].desired_state)) {
            privileged_changes.push_back(changes[i]);
            privileged_positions.push_back(i);
        } else {
            direct_changes.push_back(changes[i]);
            direct_positions.push_back(i);
        }
    }
    std::vector<std::optional<PlatformStartupChangeResult>> slots(changes.size());

    std::size_t privileged_result_count = 0;
    if (!privileged_changes.empty()) {
        auto answered = elevated(privileged_changes);
        // Returns before any direct change has started, so a failure of the elevated side as a
        // whole leaves the direct changes unapplied.
        if (!answered) return std::unexpected(std::move(answered.error()));
        privileged_result_count = answered->size();
        for (std::size_t i = 0; i < privileged_positions.size(); ++i) {
            // With a wrong count no answer can be matched to its change, so every privileged slot
            // gets the error, even if 2 of 3 answers came back. The direct changes still run.
            // Equal sizes are also what keeps the index into the answers in range.
            if (answered->size() != privileged_changes.size())
                slots[privileged_positions[i]] = std::unexpected(PlatformError::make(
                    PlatformErrorKind::InvalidData, "startup helper returned an invalid batch result count", true));
            else
                slots[privileged_positions[i]] = std::move((*answered)[i]);
        }
    }

    std::size_t worker_panic_count = 0;
    if (!direct_changes.empty()) {
        // The cells and the counter are declared outside the workers' block because the threads
        // use them by reference and must end first.
        std::vector<ResultCell> cells(direct_changes.size());
        std::atomic<std::size_t> next{0};
        {
            std::vector<std::jthread> workers;
            const auto count = std::min(direct_changes.size(), change_concurrency_limit);
            for (std::size_t i = 0; i < count; ++i)
                workers.emplace_back([&] { change_worker(direct_changes, next, cells, direct); });
            // After the joins no worker can write any more, so the cells are read below without
            // their locks.
            for (auto& worker : workers) worker.join();  // in start order
        }
        for (std::size_t i = 0; i < direct_changes.size(); ++i) {
            if (cells[i].result) {
                slots[direct_positions[i]] = std::move(*cells[i].result);
            } else {
                // Counts changes left without an answer, not threads.
                ++worker_panic_count;
                slots[direct_positions[i]] = std::unexpected(PlatformError::make(
                    PlatformErrorKind::OperationFailed, "startup change worker terminated unexpectedly", true));
            }
        }
    }
    // Looks only at whether a slot was filled; a slot holding an error is not missing.
    std::size_t missing_result_count = 0;
    for (const auto& slot : slots) missing_result_count += !slot.has_value();

    core::log::info(change_log_target,
                    "windows_startup_change_batch_finished target_count={} direct_count={} privileged_count={} "
                    "privileged_result_count={} concurrency_limit={} worker_panic_count={} missing_result_count={} "
                    "elapsed_ms={}",
                    changes.size(), direct_changes.size(), privileged_changes.size(), privileged_result_count,
                    change_concurrency_limit, worker_panic_count, missing_result_count,
                    core::shared::elapsed_ms(started));

    ChangeResults results;
    results.reserve(slots.size());
    for (auto& slot : slots)
        results.push_back(slot ? std::move(*slot)
                               : std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData,
                                                                     "startup change produced no result", true)));
    return results;
}

}  // namespace quillfern::platform::windows::startup
