#include "app/commands/system_maintenance.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::system_maintenance {

void from_json(const nlohmann::json& value, SystemMaintenanceExecutionRequest& out) {
    decode::RecordReader record(value, "SystemMaintenanceExecutionRequest", {"scanId", "taskId", "authorizationPrompt"},
                                decode::UnknownKeys::Reject);
    record.field(out.scan_id);
    record.field(out.task_id);
    record.field(out.authorization_prompt);
}

std::optional<ExecuteSystemMaintenanceArgs> decode_execute(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteSystemMaintenanceArgs decoded{args.required<SystemMaintenanceExecutionRequest>("request")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<CancelExecutionArgs> decode_cancel_execution(Invocation& invocation) {
    ArgumentReader args(invocation);
    CancelExecutionArgs decoded{args.required<std::string>("executionId")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void scan_system_maintenance(Invocation& invocation) { unavailable::answer(invocation); }

void get_system_maintenance_runtime(Invocation& invocation) { unavailable::answer(invocation); }

void cancel_system_maintenance_execution(Invocation& invocation) {
    if (!decode_cancel_execution(invocation)) return;
    unavailable::answer(invocation);
}

void execute_system_maintenance(Invocation& invocation) {
    // The request is decoded in the dispatcher (a decoding failure is answered at once); the work,
    // which opens an operation with the coordinator and may wait there, runs on the blocking pool.
    if (!decode_execute(invocation)) return;
    unavailable::answer_from_blocking_pool(invocation);
}

}  // namespace quillfern::app::commands::system_maintenance
