#include "app/commands/cleanup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "app/events.hpp"
#include "core/applications/process_control_json.hpp"
#include "core/applications/process_snapshot.hpp"
#include "core/cleanup/application_close.hpp"
#include "core/cleanup/execution_models_json.hpp"
#include "core/cleanup/models_json.hpp"
#include "core/cleanup/scan/previous_installations.hpp"
#include "core/cleanup/service.hpp"
#include "core/history/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "platform/contracts/windows_platform.hpp"
#include "platform/windows/root_environment.hpp"

namespace quillfern::app::commands::cleanup {

namespace {

// PLACEHOLDER until the installed-applications inventory is built: every execution works with an
// inventory that says it is incomplete (rules that ask about applications count as undetermined,
// so they stay applicable), and the log says so.
core::applications::ApplicationInventory pending_inventory_capture() {
    core::log::warn(core::cleanup::service_log_target, "cleanup_inventory_unavailable reason=notBuilt");
    return core::applications::ApplicationInventory::empty();
}

core::cleanup::ExecutionServices process_execution_services() {
    static const platform::windows::ProcessRootEnvironment environment;
    const auto& platform = platform::contracts::windows_platform();
    return {core::shared::operation::OperationCoordinator::instance(),
            core::history::history_store(),
            environment,
            platform,
            core::cleanup::custom_session::process_store(),
            pending_inventory_capture,
            [&platform] { return core::applications::process_snapshot_uncancellable(platform); }};
}

}  // namespace

std::optional<ScanCleanupCandidatesArgs> decode_scan_cleanup_candidates(Invocation& invocation) {
    ArgumentReader args(invocation);
    ScanCleanupCandidatesArgs decoded{args.optional<CleanupScanScope>("scanScope")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<ExecuteCleanupArgs> decode_execute_cleanup(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteCleanupArgs decoded{args.required<CleanupRequest>("request"), args.optional<CleanupScanScope>("scanScope"),
                               args.required<std::string>("deepCleanupOperationId")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<CloseCleanupApplicationsArgs> decode_close_cleanup_applications(Invocation& invocation) {
    ArgumentReader args(invocation);
    CloseCleanupApplicationsArgs decoded{args.required<CleanupApplicationCloseRequest>("request")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void scan_cleanup_candidates(Invocation& invocation) {
    if (!decode_scan_cleanup_candidates(invocation)) return;
    unavailable::answer(invocation);
}

void execute_cleanup(Invocation& invocation) {
    auto args = decode_execute_cleanup(invocation);
    if (!args) return;
    std::shared_ptr<events::EventEmitter> emitter = invocation.context().events;
    answer_blocking(invocation, [args = std::move(*args), emitter]() mutable -> core::shared::Result<nlohmann::ordered_json> {
        const core::cleanup::ExecutionProgressSink progress = [emitter](const core::cleanup::CleanupExecutionProgressPayload& payload) {
            if (emitter) events::emit_json(*emitter, events::name::cleanup_execution_progress, core::cleanup::to_text(payload));
        };
        auto result = core::cleanup::execute_in_scope(process_execution_services(), std::move(args.request), args.scan_scope,
                                                      args.deep_cleanup_operation_id, progress);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::cleanup::to_json(*result);
    });
}

void close_cleanup_applications(Invocation& invocation) {
    auto args = decode_close_cleanup_applications(invocation);
    if (!args) return;
    answer_blocking(invocation, [request = std::move(args->request)]() -> core::shared::Result<nlohmann::ordered_json> {
        const auto& platform = platform::contracts::windows_platform();
        const platform::windows::ProcessRootEnvironment environment{};
        auto result = core::cleanup::close_applications(core::shared::operation::OperationCoordinator::instance(), environment,
                                                        platform, request);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::applications::process_control::to_json(*result);
    });
}

void scan_windows_previous_installations_with_privileges(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        auto candidate = core::cleanup::scan::scan_previous_installations_with_privileges(platform::contracts::windows_platform());
        if (!candidate) return std::unexpected(std::move(candidate.error()));
        return core::cleanup::to_json(*candidate);
    });
}

}  // namespace quillfern::app::commands::cleanup
