#pragma once
// The system maintenance port: inspecting the maintenance tasks on this machine and running one.
#include "core/maintenance/records.hpp"
#include "core/shared/port.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quillfern::core::maintenance {

// What a running task is given by its job.
struct MaintenanceRunControl {
    // True once the job is being cancelled.
    shared::CancellationCheck cancelled;
    // One report per call, on the calling thread.
    shared::ProgressSink<SystemMaintenanceProgress> progress;
    // Called before a step that must not be interrupted once begun: the job stops being cancelable.
    // False when a cancellation has already been asked for; the step must then not begin.
    std::function<bool()> enter_uncancellable;
};

class SystemMaintenancePort {
public:
    virtual ~SystemMaintenancePort() = default;

    // Whether tasks that need administrator rights can run in this session (it runs elevated, or the
    // elevation prompt can appear).
    virtual shared::PlatformResult<bool> elevation_available() const = 0;
    // One inspection per requested id, in request order.
    virtual shared::PlatformResult<std::vector<MaintenanceTaskInspection>> inspect_maintenance_tasks(
        const std::vector<std::string>& task_ids, shared::CancellationCheck cancelled) const = 0;
    // Runs one task on the calling thread. The authorization prompt is the text the elevation
    // prompt may show.
    virtual shared::PlatformResult<MaintenanceTaskOutcome> execute_maintenance_task(
        const std::string& task_id, const std::string& authorization_prompt,
        const MaintenanceRunControl& control) const = 0;
};

}  // namespace quillfern::core::maintenance
