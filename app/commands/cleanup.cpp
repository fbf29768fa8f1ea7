#include "app/commands/cleanup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "core/applications/process_control_json.hpp"
#include "core/cleanup/application_close.hpp"
#include "core/cleanup/models_json.hpp"
#include "core/cleanup/scan/previous_installations.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "platform/contracts/windows_platform.hpp"
#include "platform/windows/root_environment.hpp"

namespace quillfern::app::commands::cleanup {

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
    if (!decode_execute_cleanup(invocation)) return;
    unavailable::answer(invocation);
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
