#include "app/commands/system_maintenance.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "core/maintenance/service.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"

namespace quillfern::app::commands::system_maintenance {

namespace {

namespace maintenance = core::maintenance;
namespace codec = core::shared::record_codec;

template <typename T>
error::CommandResult<nlohmann::ordered_json> encoded(std::string_view operation, core::shared::Result<T> outcome) {
    if (!outcome) return std::unexpected(error::core_error_to_command_error(operation, std::move(outcome.error())));
    return codec::write(*outcome);
}

}  // namespace

maintenance::MaintenanceService& service() {
    // Job threads are detached and may outlive every caller: the service lives until the process ends.
    static auto* const instance = new maintenance::MaintenanceService(
        platform_ports().maintenance, core::shared::operation::OperationCoordinator::instance());
    return *instance;
}

maintenance::MaintenanceJobSink emit_job_updated(std::shared_ptr<events::EventEmitter> emitter) {
    return [emitter = std::move(emitter)](const maintenance::SystemMaintenanceJob& job) {
        if (!emitter) return;
        std::string payload;
        try {
            payload = maintenance::to_text(job);
        } catch (const std::exception& failure) {
            events::log_emit_failure(events::name::system_maintenance_job_updated, failure.what());
            return;
        }
        events::emit_json(*emitter, events::name::system_maintenance_job_updated, std::move(payload));
    };
}

void scan_system_maintenance(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        auto scan = service().scan_catalog();
        if (!scan) return std::unexpected(std::move(scan.error()));
        return codec::write(*scan);
    });
}

void get_system_maintenance_runtime(Invocation& invocation) {
    answer_json(invocation, encoded("get_system_maintenance_runtime", service().runtime_snapshot()));
}

void cancel_system_maintenance_execution(Invocation& invocation) {
    auto args = decode_arguments<CancelExecutionArgs>(invocation);
    if (!args) return;
    answer_json(invocation, encoded("cancel_system_maintenance_execution", service().cancel_execution(args->execution_id)));
}

void execute_system_maintenance(Invocation& invocation) {
    // The request is decoded in the dispatcher (a decoding failure is answered at once); the work,
    // which may wait in the coordinator while the execution session opens, runs on the blocking pool.
    auto args = decode_arguments<ExecuteSystemMaintenanceArgs>(invocation);
    if (!args) return;
    maintenance::SystemMaintenanceExecutionRequest request{std::move(args->request.scan_id), std::move(args->request.task_id),
                                                           std::move(args->request.authorization_prompt)};
    auto sink = emit_job_updated(invocation.context().events);
    answer_blocking(invocation, [request = std::move(request), sink = std::move(sink)]() mutable
                        -> core::shared::Result<nlohmann::ordered_json> {
        auto job = service().execute(request, std::move(sink));
        if (!job) return std::unexpected(std::move(job.error()));
        return codec::write(*job);
    });
}

}  // namespace quillfern::app::commands::system_maintenance
