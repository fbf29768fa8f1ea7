/*
 * Worker threads claim task indexes from a shared counter, measure each task and send the result
 * through a bounded channel. The calling thread alone receives and folds results into the outcome,
 * so the per-rule vectors need no lock. The receive loop ends once each expected worker has signed
 * off from the channel, so a worker signs off after an exception too, and the calling thread signs
 * off for threads that could not be started. For a plan with tasks, the outcome is handed out only
 * when all of them were merged without failure or cancellation; otherwise the partial sums are
 * dropped and an error text is returned.
 */
#include "core/cleanup/scan/scheduler.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/concurrency.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <thread>

namespace quillfern::core::cleanup::scan {

namespace {

using filesystem::StorageDeviceClass;
using rules::scan_plan::ScanPlan;
using shared::progress::OperationStage;
using shared::progress::ScanProgressReporter;

struct TaskResult {
    std::size_t task_index = 0;
    TaskMeasurement measurement;
    std::uint64_t elapsed_ms = 0;
};

// The workers send their results to the merging thread; closing the receiving side makes every
// further send fail, and the last sender leaving ends the receive loop.
using ResultChannel = shared::concurrency::BoundedChannel<TaskResult>;

// The distinct rule indexes of a task's activations, in activation order.
std::vector<std::size_t> task_rules(const rules::scan_plan::ScanRootTask& task) {
    // A task can activate the same rule more than once. Merge charges the task's time once per
    // entry of this list, so a repeated index would charge it twice: activations of rules 3, 1, 3
    // give 3, 1.
    std::vector<std::size_t> out;
    for (const auto& activation : task.activations)
        if (std::ranges::find(out, activation.rule_index) == out.end()) out.push_back(activation.rule_index);
    return out;
}

std::string first_root_display(const CompiledCleanupRule& rule) {
    return rule.roots.empty() ? std::string("/") : filesystem::path_identity::display_path(rule.roots.front());
}

// Lives on the stack of run_workers and mostly holds references, so all threads must be joined
// before that function returns. The reporter is used by the workers and the merging thread at the
// same time and has to bear concurrent calls.
struct WorkerShared {
    const MeasurementServices& services;
    const ScanPlan& plan;
    ScanProgressReporter& reporter;
    const std::stop_token& cancelled;
    ResultChannel& channel;
    std::atomic<std::size_t> next_task{0};
    std::atomic<bool> worker_failed{false};
};

void scan_worker_loop(WorkerShared& shared) {
    try {
        while (!shared.cancelled.stop_requested()) {
            // The atomic increment gives each index to one worker only. Relaxed order is enough
            // because the plan is only read and results travel through the channel. A worker that
            // draws an index past the end leaves the loop.
            const std::size_t index = shared.next_task.fetch_add(1, std::memory_order_relaxed);
            if (index >= shared.plan.root_tasks.size()) break;
            const auto& task = shared.plan.root_tasks[index];
            const auto started = std::chrono::steady_clock::now();
            shared.reporter.report(OperationStage::Analyzing, filesystem::path_identity::display_path(task.root));
            TaskResult result{index, {}, 0};
            // When cancelled, this returns early and the partial measurement is still sent;
            // run_workers then discards the whole outcome because the stop was requested.
            aggregate_directory(shared.services, task, shared.plan.rules, shared.reporter, shared.cancelled, result.measurement);
            result.elapsed_ms = shared::elapsed_ms(started);
            if (!shared.channel.send(std::move(result))) break;
        }
    } catch (...) {
        // An exception leaving a thread function would end the process, so it is turned into a
        // flag that run_workers reads after joining. The other workers carry on with the remaining
        // tasks.
        shared.worker_failed.store(true, std::memory_order_relaxed);
    }
    // Reached on every way out of the loop, the exception included. Without it the receive loop
    // would wait forever for this sender.
    shared.channel.sender_done();
}

class Merge {
public:
    Merge(const ScanPlan& plan, ScanProgressReporter& reporter, const std::stop_token& cancelled, SchedulerOutcome& outcome)
        : plan_(plan), reporter_(reporter), cancelled_(cancelled), outcome_(outcome), pending_(plan.rules.size(), 0) {
        // Counts, for each rule, the tasks that still have to be merged. A rule activated in tasks
        // 0 and 2 starts at 2, however many activations each of them holds.
        for (const auto& task : plan.root_tasks)
            for (auto rule : task_rules(task)) ++pending_[rule];
    }

    // Totals are added before the countdown, so a rule's progress step carries its final byte
    // count. An error may leave the outcome half updated, which is harmless because run_workers
    // then fails and the outcome is not returned.
    std::expected<void, std::string> accept(TaskResult result) {
        ++received_;
        if (result.task_index >= plan_.root_tasks.size()) return std::unexpected(std::string("task index out of range"));
        for (auto& [rule, totals] : result.measurement.totals) {
            if (rule >= plan_.rules.size()) return std::unexpected(std::string("rule index out of range"));
            add_totals(outcome_.totals[rule], totals);
        }
        for (auto& [rule, sources] : result.measurement.sources) {
            if (rule >= plan_.rules.size()) return std::unexpected(std::string("rule index out of range"));
            auto& into = outcome_.sources[rule];
            // The first task to bring sources for a rule hands over its whole map; later ones are
            // merged path by path, since two tasks may have met the same source.
            if (into.empty()) {
                into = std::move(sources);
            } else {
                for (const auto& [path, totals] : sources) merge_source(into, path, totals);
            }
        }
        outcome_.repositories[result.task_index] = std::move(result.measurement.repositories);
        for (auto rule : task_rules(plan_.root_tasks[result.task_index])) {
            // Each rule of the task is charged the full task time: a task of 40 ms shared by two
            // rules adds 40 to both, so the sum over rules can exceed the time that passed.
            outcome_.elapsed_ms[rule] = shared::saturating_add(outcome_.elapsed_ms[rule], result.elapsed_ms);
            if (pending_[rule] > 0) --pending_[rule];
            // The step is due when the last of the rule's tasks arrives, in whatever order they
            // finish. After a stop request no step is reported, as the bytes may be partial.
            if (!cancelled_.stop_requested() && pending_[rule] == 0)
                reporter_.complete_step(OperationStage::Analyzing, first_root_display(plan_.rules[rule]),
                                        outcome_.totals[rule].bytes);
        }
        return {};
    }

    std::size_t received() const { return received_; }

private:
    const ScanPlan& plan_;
    ScanProgressReporter& reporter_;
    const std::stop_token& cancelled_;
    SchedulerOutcome& outcome_;
    std::vector<std::size_t> pending_;
    std::size_t received_ = 0;
};

std::expected<std::size_t, std::string> run_workers(const MeasurementServices& services, const ScanPlan& plan,
                                                    ScanProgressReporter& reporter, const std::stop_token& cancelled,
                                                    std::size_t workers, SchedulerOutcome& outcome) {
    ResultChannel channel(workers, workers);
    WorkerShared shared{services, plan, reporter, cancelled, channel};
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(scan_worker_loop, std::ref(shared));
        } catch (const std::exception&) {
            failure = "failed to spawn thread";
            // The channel expects one sign-off per planned worker. If the third of 4 threads fails
            // to start, i is 2 and two sign-offs are made here; the two running workers make their
            // own.
            for (std::size_t missing = i; missing < workers; ++missing) channel.sender_done();
            break;
        }
    }
    Merge merge(plan, reporter, cancelled, outcome);
    while (!failure) {
        auto result = channel.receive();
        if (!result) break;
        if (auto merged = merge.accept(std::move(*result)); !merged) failure = merged.error();
    }
    // Must come before the joins: after a failure nobody drains the channel, and a worker waiting
    // to send would never finish. Closing makes its send fail, so it leaves its loop.
    channel.close_receiver();
    for (auto& thread : threads) thread.join();

    // The most specific cause wins. A cancelled scan usually has too few results as well, so the
    // count is compared last; otherwise it would be reported as incomplete. The joins above make
    // the workers' flag final.
    if (failure) return std::unexpected(*failure);
    if (shared.worker_failed.load()) return std::unexpected(std::string("cleanup scan worker terminated unexpectedly"));
    if (cancelled.stop_requested()) return std::unexpected(std::string("scan cancelled"));
    if (merge.received() != plan.root_tasks.size())
        return std::unexpected(
            fmt::format("cleanup scan incomplete: expected {}, completed {}", plan.root_tasks.size(), merge.received()));
    return merge.received();
}

}  // namespace

SchedulerConfiguration configure_scheduler(const ScanPlan& plan, std::span<const filesystem::LocalVolume> volumes,
                                           std::size_t budget) {
    std::uint64_t limit = max_scan_workers;
    std::vector<StorageDeviceClass> classes;
    for (const auto& task : plan.root_tasks) {
        auto volume = std::ranges::find_if(volumes, [&](const filesystem::LocalVolume& v) {
            return filesystem::path_identity::paths_equal(filesystem::WindowsPath(v.mount_point), task.volume);
        });
        const std::uint64_t volume_limit = volume != volumes.end() ? volume->worker_hint : 1;
        const StorageDeviceClass device = volume != volumes.end() ? volume->device_class : StorageDeviceClass::Unknown;
        // The slowest volume limits the whole scan, as workers are not bound to volumes. With 6
        // tasks on volumes hinting 4 and 2 and a budget of 8, the limit falls to 2 and so does the
        // worker count.
        limit = std::min(limit, volume_limit);
        if (std::ranges::find(classes, device) == classes.end()) classes.push_back(device);
    }
    if (plan.root_tasks.empty()) {
        classes = {StorageDeviceClass::Unknown};
        limit = 1;
    }
    // Sorted by enum order, so the text does not depend on the order of the tasks.
    std::ranges::sort(classes);
    SchedulerConfiguration out;
    for (auto device : classes) {
        if (!out.device_classes.empty()) out.device_classes.push_back(',');
        out.device_classes.append(filesystem::storage_device_class_name(device));
    }
    const std::uint64_t tasks = std::max<std::size_t>(plan.root_tasks.size(), 1);
    out.worker_count = static_cast<std::size_t>(std::min({tasks, limit, static_cast<std::uint64_t>(std::max<std::size_t>(budget, 1))}));
    return out;
}

std::expected<SchedulerOutcome, std::string> run_scheduler(const MeasurementServices& services, const ScanPlan& plan,
                                                           ScanProgressReporter& reporter, const std::stop_token& cancelled,
                                                           std::size_t worker_count) {
    SchedulerOutcome outcome;
    // Merge indexes these vectors directly, so they get their full size before any result arrives.
    // A rule without tasks keeps zero totals and no sources.
    outcome.totals.resize(plan.rules.size());
    outcome.elapsed_ms.resize(plan.rules.size());
    outcome.sources.resize(plan.rules.size());
    outcome.repositories.resize(plan.root_tasks.size());
    if (plan.root_tasks.empty()) return outcome;

    // A count of zero still starts one worker, and there are never more threads than tasks: a
    // count of 4 with 3 tasks starts 3.
    const std::size_t workers = std::min(plan.root_tasks.size(), std::max<std::size_t>(worker_count, 1));
    auto merged = run_workers(services, plan, reporter, cancelled, workers, outcome);
    if (!merged) return std::unexpected(std::move(merged.error()));
    log::debug(log_target, "cleanup_scan_scheduler_finished worker_count={} task_count={} completed_task_count={} cancelled={}",
               workers, plan.root_tasks.size(), *merged, cancelled.stop_requested());
    return outcome;
}

}  // namespace quillfern::core::cleanup::scan
