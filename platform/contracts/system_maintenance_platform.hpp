/*
 * Lets the core ask about a batch of maintenance tasks and then run them one at a time, with
 * progress and cancellation passed in as callbacks.
 */
#pragma once
// Windows maintenance tasks.
#include "platform/contracts/common.hpp"
#include "platform/contracts/pending_types.hpp"

#include <vector>

namespace quillfern::platform::contracts {

class SystemMaintenancePlatform {
public:
    virtual ~SystemMaintenancePlatform() = default;

    virtual PlatformResult<std::vector<MaintenanceTaskAvailability>> inspect_maintenance_tasks(
        const std::vector<MaintenanceTaskDescription>& tasks, CancellationCheck cancelled) const = 0;
    // Both callbacks arrive by value, so the implementation holds its own copies, but anything
    // they capture by reference must outlive the call.
    virtual PlatformResult<MaintenanceTaskOutcome> execute_maintenance_task(const MaintenanceTaskDescription& task,
                                                                            const MaintenanceExecutionRequest& request,
                                                                            ProgressSink<MaintenanceProgress> progress,
                                                                            CancellationCheck cancelled) const = 0;
};

}  // namespace quillfern::platform::contracts
