/*
 * Runs the three steps of a startup change as blocking work: scan, prepare, execute. The steps are
 * separate commands linked by process-wide state: all three are given the same session slot, and
 * prepare and execute also share the plan slot. Each handler builds its services inside the job,
 * calls the core function and turns the record into JSON, or passes the core error on as the
 * answer.
 */
#include "app/commands/startup.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/history/service.hpp"
#include "core/startup/change_execution.hpp"
#include "core/startup/change_plan.hpp"
#include "core/startup/service.hpp"

namespace quillfern::app::commands::startup {

void scan_startup_catalog(Invocation& invocation) {
    // Captures nothing: the command takes no arguments, and the services are gathered on the
    // thread that runs the job.
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        const core::startup::ScanServices services{platform_ports().startup,
                                                   core::shared::operation::OperationCoordinator::instance(),
                                                   core::startup::process_session_slot(),
                                                   core::shared::storage_paths::process_storage_paths()};
        auto catalog = core::startup::scan_catalog(services);
        // The error is moved out, not copied, and reaches the caller in place of a catalogue;
        // nothing is serialised then.
        if (!catalog) return std::unexpected(std::move(catalog.error()));
        return core::shared::record_codec::write(*catalog);
    });
}

void prepare_startup_change(Invocation& invocation) {
    auto args = decode_arguments<PrepareStartupChangeArgs>(invocation);
    // A decoding failure has already been answered, so the handler just returns; answering here
    // would be a second answer.
    if (!args) return;
    // The selection is moved into the closure because args is gone by the time the job may run.
    answer_blocking(invocation, [selection = std::move(args->selection)]() -> core::shared::Result<nlohmann::ordered_json> {
        const core::startup::ChangeServices services{platform_ports().startup,
                                                     core::shared::operation::OperationCoordinator::instance(),
                                                     core::startup::process_session_slot(),
                                                     core::startup::process_plan_slot(), {}};
        // Gets the plan slot that execute_startup_change is also given; the later request names
        // its plan by plan_id alone.
        auto plan = core::startup::prepare_change(services, selection);
        if (!plan) return std::unexpected(std::move(plan.error()));
        return core::shared::record_codec::write(*plan);
    });
}

void execute_startup_change(Invocation& invocation) {
    auto args = decode_arguments<ExecuteStartupChangeArgs>(invocation);
    if (!args) return;
    // Takes the whole argument record, as both the plan id and the authorization prompt are needed
    // in the job.
    answer_blocking(invocation, [args = std::move(*args)]() -> core::shared::Result<nlohmann::ordered_json> {
        const core::startup::ExecutionServices services{platform_ports().startup,
                                                        core::shared::operation::OperationCoordinator::instance(),
                                                        core::startup::process_session_slot(),
                                                        core::startup::process_plan_slot(),
                                                        core::history::history_store(), {}};
        // Of the three steps, only this one is given the history store. The prompt is passed on
        // exactly as decoded, even when it is an empty string.
        auto result = core::startup::execute_change(services, args.plan_id, args.authorization_prompt);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::shared::record_codec::write(*result);
    });
}

}  // namespace quillfern::app::commands::startup
