#include "platform/windows/maintenance_adapter.hpp"

#include "platform/windows/elevation_requests.hpp"

namespace quillfern::platform::windows {

using core::maintenance::MaintenanceRunControl;
using core::maintenance::MaintenanceTaskInspection;
using core::maintenance::MaintenanceTaskOutcome;
using core::shared::PlatformResult;

PlatformResult<std::vector<MaintenanceTaskInspection>> WindowsMaintenanceAdapter::inspect_maintenance_tasks(
    const std::vector<std::string>& task_ids, core::shared::CancellationCheck cancelled) const {
    return system_maintenance::scan_tasks(task_ids, cancelled, settings_);
}

PlatformResult<bool> WindowsMaintenanceAdapter::elevation_available() const { return windows::elevation_available(); }

// The prompt is for the elevation prompt of the helper tasks; the tasks run here do not show one.
PlatformResult<MaintenanceTaskOutcome> WindowsMaintenanceAdapter::execute_maintenance_task(
    const std::string& task_id, const std::string&, const MaintenanceRunControl& control) const {
    return system_maintenance::run_task(task_id, control, settings_);
}

}  // namespace quillfern::platform::windows
