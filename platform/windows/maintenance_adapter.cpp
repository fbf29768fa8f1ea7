#include "platform/windows/maintenance_adapter.hpp"

#include "platform/windows/unavailable.hpp"

namespace quillfern::platform::windows {

using namespace core::maintenance;
using core::shared::PlatformResult;

PlatformResult<std::vector<MaintenanceTaskAvailability>> WindowsMaintenanceAdapter::inspect_maintenance_tasks(
    const std::vector<MaintenanceTaskDescription>&, core::shared::CancellationCheck) const {
    return unavailable("inspect_maintenance_tasks");
}

PlatformResult<MaintenanceTaskOutcome> WindowsMaintenanceAdapter::execute_maintenance_task(
    const MaintenanceTaskDescription&, const MaintenanceExecutionRequest&, core::shared::ProgressSink<MaintenanceProgress>,
    core::shared::CancellationCheck) const {
    return unavailable("execute_maintenance_task");
}

}  // namespace quillfern::platform::windows
