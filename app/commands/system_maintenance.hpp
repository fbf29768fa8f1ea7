#pragma once
// System maintenance commands: scan the task catalogue, start a task as a background job, cancel a
// job, and read the catalogue with every job record.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"

#include <optional>
#include <string>

namespace quillfern::app::commands::system_maintenance {

// Strict: exactly these keys, each once (or a 3-element array).
struct SystemMaintenanceExecutionRequest {
    std::string scan_id;
    std::string task_id;
    std::string authorization_prompt;
};
constexpr auto wire_table(std::type_identity<SystemMaintenanceExecutionRequest>) {
    using R = SystemMaintenanceExecutionRequest;
    using core::shared::field;
    return core::shared::record("SystemMaintenanceExecutionRequest", field("scanId", &R::scan_id), field("taskId", &R::task_id), field("authorizationPrompt", &R::authorization_prompt)).refusing_unknown();
}

struct ExecuteSystemMaintenanceArgs {
    SystemMaintenanceExecutionRequest request;
};
constexpr auto wire_table(std::type_identity<ExecuteSystemMaintenanceArgs>) {
    using R = ExecuteSystemMaintenanceArgs;
    using core::shared::field;
    return core::shared::record("ExecuteSystemMaintenanceArgs", field("request", &R::request));
}
struct CancelExecutionArgs {
    std::string execution_id;
};
constexpr auto wire_table(std::type_identity<CancelExecutionArgs>) {
    using R = CancelExecutionArgs;
    using core::shared::field;
    return core::shared::record("CancelExecutionArgs", field("executionId", &R::execution_id));
}

void scan_system_maintenance(Invocation& invocation);
// Synchronous commands (answered in the dispatcher).
void get_system_maintenance_runtime(Invocation& invocation);
void cancel_system_maintenance_execution(Invocation& invocation);
// Listed with the synchronous commands, but its work runs on the blocking pool: see the dispatch table.
void execute_system_maintenance(Invocation& invocation);

}  // namespace quillfern::app::commands::system_maintenance
