/*
 * Runs the clean-up commands: scanning for candidates, executing a clean-up, closing applications
 * and the privileged scan for previous installations. Arguments are decoded and folder names
 * checked before anything is queued; the work itself then runs on the blocking pool, and its
 * result or error is answered when the body returns. Scan and execution share the operation
 * coordinator and the process-wide store of scanned sources, and both send progress events while
 * they run.
 */
#include "app/commands/cleanup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/folder_path.hpp"
#include "app/events.hpp"
#include "app/cleaner_tool_runner.hpp"
#include "app/platform_ports.hpp"
#include "core/applications/capture.hpp"
#include "core/applications/process_control_json.hpp"
#include "core/cleanup/application_close.hpp"
#include "core/cleanup/execution_models_json.hpp"
#include "core/cleanup/models_json.hpp"
#include "core/cleanup/scan/driver.hpp"
#include "core/cleanup/scan/previous_installations.hpp"
#include "core/cleanup/service.hpp"
#include "core/cleanup/volume_scope.hpp"
#include "core/history/service.hpp"
#include "core/shared/concurrency.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <thread>

namespace quillfern::app::commands::cleanup {

namespace {

// The fixed special cleaners' ports: the disk clean-up, the tool runner, the process snapshot and
// the environment the AI model stores are found by.
core::cleanup::cleaners::CleanerPorts cleaner_ports(const PlatformPorts& ports) {
    // The result borrows from `ports`: it holds pointers to its members and a callable that
    // captures it by reference, so `ports` must outlive every use of the cleaners.
    core::cleanup::cleaners::CleanerPorts cleaners;
    cleaners.disk_cleanup = &ports.disk_cleanup;
    cleaners.tools = &cleaner_tool_runner();
    // A callable, so the processes are captured when a cleaner asks and not when the ports are put
    // together.
    cleaners.process_snapshot = [&ports] { return core::applications::process_snapshot_uncancellable(ports.applications); };
    cleaners.environment = &ports.environment;
    cleaners.repositories = &ports.repositories;
    return cleaners;
}

core::cleanup::ExecutionServices process_execution_services() {
    const auto& ports = platform_ports();
    // The values are matched by position, so their order must follow ExecutionServices. The
    // inventory and the process snapshot are passed as callables and are therefore taken during
    // the execution, not here.
    return {core::shared::operation::OperationCoordinator::instance(),
            core::history::history_store(),
            ports.environment,
            ports.files,
            *core::filesystem::file_system(),
            ports.scans,
            core::cleanup::custom_session::process_store(),
            [&ports] { return core::applications::catalog::capture_inventory_uncancellable(ports.applications); },
            [&ports] { return core::applications::process_snapshot_uncancellable(ports.applications); },
            &core::cleanup::scanned_sources::process_store(),
            cleaner_ports(ports)};
}

}  // namespace

namespace {

// What the scope fixes before the scan starts; a selected-volume scope is resolved here, before
// any operation begins.
core::shared::Result<core::cleanup::scan::ScanRequest> scan_request(const std::optional<CleanupScanScope>& scope,
                                                                     const quillfern::core::filesystem::FilesystemPort& platform) {
    core::cleanup::scan::ScanRequest request;
    // Without a scope the request keeps its defaults: volumes_selected is not set and no custom
    // rules are added.
    if (!scope) return request;
    if (const auto* volumes = std::get_if<SelectedVolumesScope>(&*scope)) {
        auto resolved = core::cleanup::volume_scope::resolve(volumes->volume_mount_points,
                                                            core::cleanup::volume_scope::VolumeScopeOperation::Scan, platform);
        // An unresolved volume selection ends the command here, before scan_candidates is called.
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        request.selected_volumes = std::move(*resolved);
        // Set without looking at the length of the list, so the flag, not the list, tells the scan
        // that a volume scope was given.
        request.volumes_selected = true;
    } else if (const auto* custom = std::get_if<CustomScope>(&*scope)) {
        request.custom_rules = custom->rules;
        request.include_standard_rules = custom->include_standard_rules;
    }
    return request;
}

// The folders the custom rules of a scope name, refused before any work when one holds a name
// Windows does not allow.
std::vector<std::string> custom_rule_roots(const std::optional<CleanupScanScope>& scope) {
    std::vector<std::string> roots;
    // The scope is tested first because get_if needs a value to look into. No scope, or one of
    // another kind, gives an empty list. Roots are appended in rule order and repeats stay: rules
    // with roots {A, B} and {B} give A, B, B.
    if (const auto* custom = scope ? std::get_if<CustomScope>(&*scope) : nullptr)
        for (const auto& rule : custom->rules) roots.insert(roots.end(), rule.roots.begin(), rule.roots.end());
    return roots;
}

}  // namespace

void scan_cleanup_candidates(Invocation& invocation) {
    auto args = decode_arguments<ScanCleanupCandidatesArgs>(invocation);
    // The order matters: the second test reads `args`, which is empty when decoding failed. In
    // that case decode_arguments has already rejected the invocation, so returning is enough.
    if (!args || refuse_forbidden_folder_paths(invocation, invocation.command(), custom_rule_roots(args->scan_scope))) return;
    // Built now because answer_blocking moves the invocation into its completion handler, and the
    // body running on the pool cannot reach the invocation's context.
    events::ScanProgressCallback progress(invocation.context().events, events::name::cleanup_scan_progress);
    // The body owns the arguments and the progress callback, since this function may return before
    // a pool thread starts it.
    answer_blocking(invocation, [args = std::move(*args), progress = std::move(progress)]() mutable
                        -> core::shared::Result<nlohmann::ordered_json> {
        const auto& ports = platform_ports();
        // Resolving the volumes happens on the pool thread, so the caller does not wait for it.
        auto request = scan_request(args.scan_scope, ports.files);
        if (!request) return std::unexpected(std::move(request.error()));
        auto files = core::filesystem::file_system();
        const core::cleanup::scan::ScanServices services{core::shared::operation::OperationCoordinator::instance(),
                                                         ports.files,
                                                         ports.applications,
                                                         ports.scans,
                                                         ports.environment,
                                                         *files,
                                                         core::shared::concurrency::available_processors(),
                                                         &core::cleanup::scanned_sources::process_store(),
                                                         cleaner_ports(ports)};
        // The progress callback is borrowed by reference from the body's captures, so the scan
        // must be done with it by the time scan_candidates returns.
        auto result = core::cleanup::scan::scan_candidates(
            services, *request, [&progress](const core::shared::progress::OperationProgress& payload) { progress(payload); });
        // The error travels out as the body's outcome, and the completion handler in
        // answer_blocking turns it into the command's failure.
        if (!result) return std::unexpected(std::move(result.error()));
        return core::cleanup::to_json(*result);
    });
}

void execute_cleanup(Invocation& invocation) {
    auto args = decode_arguments<ExecuteCleanupArgs>(invocation);
    // The scope arrives anew with this request and need not be the one that was scanned, so its
    // folder names are checked again here.
    if (!args || refuse_forbidden_folder_paths(invocation, invocation.command(), custom_rule_roots(args->scan_scope))) return;
    // A shared pointer of its own keeps the emitter alive for the body after the invocation has
    // been moved away.
    std::shared_ptr<events::EventEmitter> emitter = invocation.context().events;
    answer_blocking(invocation, [args = std::move(*args), emitter]() mutable -> core::shared::Result<nlohmann::ordered_json> {
        const core::cleanup::ExecutionProgressSink progress = [emitter](const core::cleanup::CleanupExecutionProgressPayload& payload) {
            // Without an emitter the progress is dropped and the clean-up goes on; its result is
            // still answered.
            if (emitter) events::emit_json(*emitter, events::name::cleanup_execution_progress, core::cleanup::to_text(payload));
        };
        // The request is moved out of the captured arguments, which is why the lambda is mutable
        // and can run only once with meaningful input. The services are gathered for this one
        // execution, on the pool thread.
        auto result = core::cleanup::execute_in_scope(process_execution_services(), std::move(args.request), args.scan_scope,
                                                      args.deep_cleanup_operation_id, progress);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::cleanup::to_json(*result);
    });
}

void close_cleanup_applications(Invocation& invocation) {
    auto args = decode_arguments<CloseCleanupApplicationsArgs>(invocation);
    if (!args) return;
    // Only the request is moved into the body. The closing reports no progress, so nothing is
    // taken from the invocation's context.
    answer_blocking(invocation, [request = std::move(args->request)]() -> core::shared::Result<nlohmann::ordered_json> {
        const auto& ports = platform_ports();
        auto result = core::cleanup::close_applications(core::shared::operation::OperationCoordinator::instance(), *core::filesystem::file_system(), ports.environment,
                                                        ports.applications, request);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::applications::process_control::to_json(*result);
    });
}

// Takes no arguments, so there is nothing to decode or refuse before the work is queued.
void scan_windows_previous_installations_with_privileges(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        // Needs only the disk clean-up port. Unlike the general scan, it is handed neither the
        // operation coordinator nor the store of scanned sources, and its answer is a single
        // candidate.
        auto candidate = core::cleanup::scan::scan_previous_installations_with_privileges(platform_ports().disk_cleanup);
        if (!candidate) return std::unexpected(std::move(candidate.error()));
        return core::cleanup::to_json(*candidate);
    });
}

}  // namespace quillfern::app::commands::cleanup
