/*
 * Serves the system settings commands by moving their work off the dispatching call. Scan, prepare
 * and execute follow one another through process-wide slots: all three use the session slot, and
 * prepare and execute share the plan slot. Their results come from the core as JSON text and are
 * parsed into the answer. The two macOS openers share one helper that logs the request and then
 * answers with a fixed error.
 */
#include "app/commands/system_settings.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "core/history/service.hpp"
#include "core/settings/execution.hpp"
#include "core/settings/plan.hpp"
#include "core/settings/scan.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"

namespace quillfern::app::commands::system_settings {

namespace {

// The blocking work of the macOS openers on this platform: log the request, then fail.
template <typename LogRequest>
void fail_macos_opener(Invocation& invocation, std::string operation, LogRequest log_request) {
    // Takes two closures: the first is the blocking work, the second receives its outcome and
    // answers. The invocation is moved into the second, so a caller must not use it after this
    // call.
    error::run_blocking(
        operation,
        [log_request = std::move(log_request)]() -> std::expected<void, std::string> {
            // Logged before the failure is returned, so the record shows the request even though
            // nothing is opened.
            log_request();
            return std::unexpected(std::string(macos_settings_unavailable));
        },
        [invocation = std::move(invocation)](error::CommandResult<void> outcome) mutable {
            // The lambda is mutable because answer needs a non-const Invocation, and captures are
            // const otherwise.
            answer(invocation, std::move(outcome));
        });
}

}  // namespace

// These snake_case names are for the log only; requests use the camelCase names in WireNames, so
// FullDiskAccess is "full_disk_access" here and "fullDiskAccess" there.
std::string_view log_name(MacOsPrivacyDestination destination) {
    switch (destination) {
        case MacOsPrivacyDestination::ApplicationData: return "application_data";
        case MacOsPrivacyDestination::FilesAndFolders: return "files_and_folders";
        case MacOsPrivacyDestination::FullDiskAccess: return "full_disk_access";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

void scan_system_settings(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        const core::settings::ScanServices services{platform_ports().settings,
                                                    core::shared::operation::OperationCoordinator::instance(),
                                                    core::settings::process_settings_session_slot(),
                                                    core::shared::storage_paths::process_storage_paths()};
        auto snapshot = core::settings::scan(services);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        // The core hands over serialised text, while the answer needs a JSON value. ordered_json
        // keeps the keys in the order of that text, where plain nlohmann::json would sort them.
        return nlohmann::ordered_json::parse(core::settings::snapshot_json(*snapshot));
    });
}

void prepare_system_settings_change(Invocation& invocation) {
    auto args = decode_arguments<PrepareSystemSettingsChangeArgs>(invocation);
    if (!args) return;
    // Rebuilds the selection in the core's own types, which are distinct from the same-named wire
    // types of this namespace. The scan id is moved over and the item list starts empty.
    core::settings::SystemSettingsChangeSelection selection{std::move(args->selection.scan_id), {}};
    for (auto& item : args->selection.items) {
        // The order of the items is kept, and duplicates are not filtered here. Optimized maps to
        // Optimized and any other value to Default, so a third target state would need its own
        // branch. For example, items with targets [default, optimized] become [Default,
        // Optimized].
        selection.items.push_back({std::move(item.setting_id), item.target == SystemSettingTargetState::Optimized
                                                                   ? core::settings::SystemSettingTargetState::Optimized
                                                                   : core::settings::SystemSettingTargetState::Default});
    }
    // The closure owns the converted selection; args ends with this function, perhaps before the
    // job runs.
    answer_blocking(invocation, [selection = std::move(selection)]() -> core::shared::Result<nlohmann::ordered_json> {
        const core::settings::PlanServices services{core::shared::operation::OperationCoordinator::instance(),
                                                    core::settings::process_settings_session_slot(),
                                                    core::settings::process_settings_plan_slot(),
                                                    core::shared::storage_paths::process_storage_paths()};
        // Unlike the scan and the execution, planning is given no platform settings port; it works
        // from the slots, the coordinator, the storage paths and the selection.
        auto plan = core::settings::prepare_change(services, selection);
        if (!plan) return std::unexpected(std::move(plan.error()));
        return nlohmann::ordered_json::parse(core::settings::plan_json(*plan));
    });
}

void execute_system_settings_change(Invocation& invocation) {
    auto args = decode_arguments<ExecuteSystemSettingsChangeArgs>(invocation);
    if (!args) return;
    // Only the plan id travels into the job; the changes themselves are not sent again with this
    // request.
    answer_blocking(invocation, [plan_id = std::move(args->plan_id)]() -> core::shared::Result<nlohmann::ordered_json> {
        const core::settings::ExecutionServices services{platform_ports().settings,
                                                         core::shared::operation::OperationCoordinator::instance(),
                                                         core::settings::process_settings_session_slot(),
                                                         core::settings::process_settings_plan_slot(),
                                                         core::shared::storage_paths::process_storage_paths(),
                                                         core::history::history_store(),
                                                         {}};
        // On failure the core's error becomes the answer and no result JSON is built.
        auto result = core::settings::execute_change(services, plan_id);
        if (!result) return std::unexpected(std::move(result.error()));
        return nlohmann::ordered_json::parse(core::settings::change_result_json(*result));
    });
}

void open_privacy_settings(Invocation& invocation) {
    auto args = decode_arguments<OpenPrivacySettingsArgs>(invocation);
    if (!args) return;
    // The destination is captured by value since the log closure runs later, on the blocking
    // work's thread. It affects the log record only; the answer is the same error for every
    // destination.
    fail_macos_opener(invocation, "open_macos_privacy_settings", [destination = args->destination] {
        core::log::info(log_target, "macos_privacy_settings_open_requested destination={}", log_name(destination));
    });
}

void open_macos_login_items_settings(Invocation& invocation) {
    // Nothing to decode here, so the request goes straight to the failing helper. Its error text
    // is the one for privacy settings, as both openers share it.
    fail_macos_opener(invocation, "open_macos_login_items_settings",
                      [] { core::log::info(log_target, "macos_login_items_settings_open_requested"); });
}

}  // namespace quillfern::app::commands::system_settings
