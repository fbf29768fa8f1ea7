#pragma once
// The system maintenance adapter: Windows maintenance tasks.
// Not built yet: every operation answers "<operation> is not available yet".
#include "core/maintenance/maintenance_port.hpp"

namespace quillfern::platform::windows {

class WindowsMaintenanceAdapter final : public core::maintenance::SystemMaintenancePort {
public:
    core::shared::PlatformResult<std::vector<core::maintenance::MaintenanceTaskAvailability>> inspect_maintenance_tasks(
        const std::vector<core::maintenance::MaintenanceTaskDescription>& tasks, core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<core::maintenance::MaintenanceTaskOutcome> execute_maintenance_task(
        const core::maintenance::MaintenanceTaskDescription& task, const core::maintenance::MaintenanceExecutionRequest& request,
        core::shared::ProgressSink<core::maintenance::MaintenanceProgress> progress,
        core::shared::CancellationCheck cancelled) const override;
};

}  // namespace quillfern::platform::windows
