#pragma once
// The file-system phase of a clean-up scan: the plan's root tasks measured on a few worker threads,
// sized by the storage devices the tasks lie on, merged into per-rule totals, measurement times and
// sources on the calling thread, with one progress step per rule once all its tasks are merged.
#include "core/cleanup/scan/root_task_measurement.hpp"
#include "core/filesystem/volume.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quillfern::core::cleanup::scan {

inline constexpr std::size_t max_scan_workers = 4;

struct SchedulerConfiguration {
    std::size_t worker_count = 1;
    std::string device_classes;  // e.g. "solid_state,rotational"
    friend bool operator==(const SchedulerConfiguration&, const SchedulerConfiguration&) = default;
};

// The worker count for the plan's tasks: bounded by the budget, the number of tasks and the
// strictest parallelism limit of the volumes the tasks lie on (a task on no listed volume counts
// as an unknown device, limit 1).
SchedulerConfiguration configure_scheduler(const rules::scan_plan::ScanPlan& plan,
                                           std::span<const filesystem::LocalVolume> volumes, std::size_t budget);

// Per plan rule, in plan rule order.
struct SchedulerOutcome {
    std::vector<RuleTotals> totals;
    std::vector<std::uint64_t> elapsed_ms;  // summed measurement time of the rule's tasks
    std::vector<SourceTotalsMap> sources;
    // Per plan root task, in plan order: what its listings showed of repositories, when asked for.
    std::vector<std::optional<rule_execution::RepositoryListing>> repositories;
};

// Fails with "scan cancelled" when the flag was set by the end, "cleanup scan worker terminated
// unexpectedly" when a worker failed, or "cleanup scan incomplete: expected N, completed M".
std::expected<SchedulerOutcome, std::string> run_scheduler(const MeasurementServices& services,
                                                           const rules::scan_plan::ScanPlan& plan,
                                                           shared::progress::ScanProgressReporter& reporter,
                                                           const std::stop_token& cancelled, std::size_t worker_count);

}  // namespace quillfern::core::cleanup::scan
