#include "app/commands/system_maintenance.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::system_maintenance {

void scan_system_maintenance(Invocation& invocation) { unavailable::answer(invocation); }

void get_system_maintenance_runtime(Invocation& invocation) { unavailable::answer(invocation); }

void cancel_system_maintenance_execution(Invocation& invocation) {
    if (!decode_arguments<CancelExecutionArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void execute_system_maintenance(Invocation& invocation) {
    // The request is decoded in the dispatcher (a decoding failure is answered at once); the work,
    // which opens an operation with the coordinator and may wait there, runs on the blocking pool.
    if (!decode_arguments<ExecuteSystemMaintenanceArgs>(invocation)) return;
    unavailable::answer_from_blocking_pool(invocation);
}

}  // namespace quillfern::app::commands::system_maintenance
