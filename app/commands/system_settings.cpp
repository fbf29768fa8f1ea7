#include "app/commands/system_settings.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "core/shared/log.hpp"

namespace quillfern::app::commands::system_settings {

namespace {

const std::vector<std::string_view> target_state_names = {"optimized", "default"};
const std::vector<std::string_view> destination_names = {"applicationData", "filesAndFolders", "fullDiskAccess"};

// The blocking work of the macOS openers on this platform: log the request, then fail.
template <typename LogRequest>
void fail_macos_opener(Invocation& invocation, std::string operation, LogRequest log_request) {
    error::run_blocking(
        operation,
        [log_request = std::move(log_request)]() -> std::expected<void, std::string> {
            log_request();
            return std::unexpected(std::string(macos_settings_unavailable));
        },
        [invocation = std::move(invocation)](error::CommandResult<void> outcome) mutable {
            answer(invocation, std::move(outcome));
        });
}

}  // namespace

std::string_view wire_name(SystemSettingTargetState state) { return target_state_names[static_cast<std::size_t>(state)]; }

void from_json(const nlohmann::json& value, SystemSettingTargetState& out) {
    decode::read_enum(value, target_state_names, out);
}

void from_json(const nlohmann::json& value, SystemSettingChangeSelectionItem& out) {
    decode::RecordReader record(value, "SystemSettingChangeSelectionItem", {"settingId", "target"},
                                decode::UnknownKeys::Reject);
    record.field(out.setting_id);
    record.field(out.target);
}

void from_json(const nlohmann::json& value, SystemSettingsChangeSelection& out) {
    decode::RecordReader record(value, "SystemSettingsChangeSelection", {"scanId", "items"},
                                decode::UnknownKeys::Reject);
    record.field(out.scan_id);
    record.field(out.items);
}

std::string_view wire_name(MacOsPrivacyDestination destination) {
    return destination_names[static_cast<std::size_t>(destination)];
}

std::string_view log_name(MacOsPrivacyDestination destination) {
    switch (destination) {
        case MacOsPrivacyDestination::ApplicationData: return "application_data";
        case MacOsPrivacyDestination::FilesAndFolders: return "files_and_folders";
        case MacOsPrivacyDestination::FullDiskAccess: return "full_disk_access";
    }
    return "unknown";
}

void from_json(const nlohmann::json& value, MacOsPrivacyDestination& out) {
    decode::read_enum(value, destination_names, out);
}

std::optional<PrepareSystemSettingsChangeArgs> decode_prepare_change(Invocation& invocation) {
    ArgumentReader args(invocation);
    PrepareSystemSettingsChangeArgs decoded{args.required<SystemSettingsChangeSelection>("selection")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<ExecuteSystemSettingsChangeArgs> decode_execute_change(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteSystemSettingsChangeArgs decoded{args.required<std::string>("planId")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<OpenPrivacySettingsArgs> decode_open_privacy_settings(Invocation& invocation) {
    ArgumentReader args(invocation);
    OpenPrivacySettingsArgs decoded{args.required<MacOsPrivacyDestination>("destination")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void scan_system_settings(Invocation& invocation) { unavailable::answer(invocation); }

void prepare_system_settings_change(Invocation& invocation) {
    if (!decode_prepare_change(invocation)) return;
    unavailable::answer(invocation);
}

void execute_system_settings_change(Invocation& invocation) {
    if (!decode_execute_change(invocation)) return;
    unavailable::answer(invocation);
}

void open_privacy_settings(Invocation& invocation) {
    auto args = decode_open_privacy_settings(invocation);
    if (!args) return;
    fail_macos_opener(invocation, "open_macos_privacy_settings", [destination = args->destination] {
        core::log::info(log_target, "macos_privacy_settings_open_requested destination={}", log_name(destination));
    });
}

void open_macos_login_items_settings(Invocation& invocation) {
    fail_macos_opener(invocation, "open_macos_login_items_settings",
                      [] { core::log::info(log_target, "macos_login_items_settings_open_requested"); });
}

}  // namespace quillfern::app::commands::system_settings
