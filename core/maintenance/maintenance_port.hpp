#pragma once
// The system maintenance port: Windows maintenance tasks.
#include "core/shared/port.hpp"

#include <vector>

namespace quillfern::core::maintenance {

// The records of the maintenance operations; names only until the domain is built. The adapter
// answers every operation with "<operation> is not available yet" until then.
struct MaintenanceTaskDescription {};
struct MaintenanceTaskAvailability {};
struct MaintenanceExecutionRequest {};
struct MaintenanceProgress {};
struct MaintenanceTaskOutcome {};

class SystemMaintenancePort {
public:
    virtual ~SystemMaintenancePort() = default;

    virtual shared::PlatformResult<std::vector<MaintenanceTaskAvailability>> inspect_maintenance_tasks(
        const std::vector<MaintenanceTaskDescription>& tasks, shared::CancellationCheck cancelled) const = 0;
    virtual shared::PlatformResult<MaintenanceTaskOutcome> execute_maintenance_task(
        const MaintenanceTaskDescription& task, const MaintenanceExecutionRequest& request,
        shared::ProgressSink<MaintenanceProgress> progress, shared::CancellationCheck cancelled) const = 0;
};

}  // namespace quillfern::core::maintenance
