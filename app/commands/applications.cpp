#include "app/commands/applications.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "app/services/application_icon/resolve.hpp"
#include "app/shell/app_dirs.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace quillfern::app::commands::applications {

namespace {

// The cache folder: the application's local data directory, then "cache" and "application-icons".
std::optional<std::filesystem::path> application_icon_cache_directory() {
    auto local = shell::local_app_data_dir();
    if (!local) {
        core::log::warn(log_target, "application_icon_cache_path_unavailable error={}", local.error());
        return std::nullopt;
    }
    return *local / "cache" / "application-icons";
}

}  // namespace

std::string serialize_application_icons(const std::vector<services::application_icon::ApplicationIcon>& icons) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& icon : icons) answer.push_back({{"path", icon.path}, {"dataUrl", icon.data_url}});
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void get_application_icons(Invocation& invocation) {
    auto args = decode_arguments<GetApplicationIconsArgs>(invocation);
    if (!args) return;
    namespace application_icon = services::application_icon;
    const std::size_t requested = std::min(args->paths.size(), application_icon::path_limit);
    auto directory = application_icon_cache_directory();
    const auto started = std::chrono::steady_clock::now();
    error::run_blocking(
        invocation.command(),
        [paths = std::move(args->paths), directory = std::move(directory)]() -> error::CommandResult<application_icon::ApplicationIconResolution> {
            return application_icon::resolve_icons(*platform::win32::files(), paths, directory);
        },
        [invocation = std::move(invocation), requested, started](error::CommandResult<application_icon::ApplicationIconResolution> outcome) mutable {
            if (!outcome) {
                invocation.fail(std::move(outcome.error()));
                return;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
            core::log::info(log_target, "application_icons_loaded requested={} resolved={} cache_hits={} decoded={} elapsed_ms={}", requested,
                            outcome->icons.size(), outcome->cache_hits, outcome->decoded, elapsed);
            std::string body;
            try {
                body = serialize_application_icons(outcome->icons);
            } catch (const std::exception& failure) {
                invocation.reject(failure.what());
                return;
            }
            invocation.succeed(std::move(body));
        });
}

void scan_application_uninstall_catalog(Invocation& invocation) { unavailable::answer(invocation); }

void close_application_uninstall_applications(Invocation& invocation) {
    if (!decode_arguments<CloseUninstallApplicationsArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void scan_application_leftovers(Invocation& invocation) { unavailable::answer(invocation); }

void execute_application_leftovers(Invocation& invocation) {
    if (!decode_arguments<ExecuteLeftoversArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void prepare_application_uninstall_batch(Invocation& invocation) {
    if (!decode_arguments<PrepareUninstallBatchArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void execute_application_uninstall_batch(Invocation& invocation) {
    if (!decode_arguments<ExecuteUninstallBatchArgs>(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::applications
