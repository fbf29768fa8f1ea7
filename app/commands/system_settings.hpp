#pragma once
// System settings commands: scan the settings catalogue, prepare and execute a change, and the
// two macOS-only openers, which always fail on this platform.
#include "app/commands/invocation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::system_settings {

inline constexpr std::string_view log_target = "quillfern_lib::commands::system_settings";
inline constexpr std::string_view macos_settings_unavailable = "macOS privacy settings are unavailable on this platform";

enum class SystemSettingTargetState : std::uint8_t { Optimized, Default };
std::string_view wire_name(SystemSettingTargetState state);
void from_json(const nlohmann::json& value, SystemSettingTargetState& out);

// Strict: exactly these keys, each once (or a 2-element array).
struct SystemSettingChangeSelectionItem {
    std::string setting_id;
    SystemSettingTargetState target = SystemSettingTargetState::Optimized;
};
void from_json(const nlohmann::json& value, SystemSettingChangeSelectionItem& out);

// Strict: exactly these keys, each once (or a 2-element array).
struct SystemSettingsChangeSelection {
    std::string scan_id;
    std::vector<SystemSettingChangeSelectionItem> items;
};
void from_json(const nlohmann::json& value, SystemSettingsChangeSelection& out);

enum class MacOsPrivacyDestination : std::uint8_t { ApplicationData, FilesAndFolders, FullDiskAccess };
std::string_view wire_name(MacOsPrivacyDestination destination);
std::string_view log_name(MacOsPrivacyDestination destination);  // "application_data", ...
void from_json(const nlohmann::json& value, MacOsPrivacyDestination& out);

struct PrepareSystemSettingsChangeArgs {
    SystemSettingsChangeSelection selection;
};
struct ExecuteSystemSettingsChangeArgs {
    std::string plan_id;
};
struct OpenPrivacySettingsArgs {
    MacOsPrivacyDestination destination = MacOsPrivacyDestination::ApplicationData;
};
std::optional<PrepareSystemSettingsChangeArgs> decode_prepare_change(Invocation& invocation);
std::optional<ExecuteSystemSettingsChangeArgs> decode_execute_change(Invocation& invocation);
std::optional<OpenPrivacySettingsArgs> decode_open_privacy_settings(Invocation& invocation);

void scan_system_settings(Invocation& invocation);
void prepare_system_settings_change(Invocation& invocation);
void execute_system_settings_change(Invocation& invocation);
void open_privacy_settings(Invocation& invocation);
void open_macos_login_items_settings(Invocation& invocation);

}  // namespace quillfern::app::commands::system_settings
