#pragma once
// Reading Windows settings through their bindings: availability by build and component, the
// stored state, its comparable form, and the mapping of registry failures to platform errors.
// Nothing here changes the registry or asks for elevation.
#include "core/settings/system_settings_port.hpp"
#include "core/shared/error.hpp"
#include "core/shared/port.hpp"
#include "platform/win32/registry.hpp"
#include "platform/windows/system_settings/bindings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::system_settings {

inline constexpr std::string_view log_target = "quillfern_platform::windows::system_settings";

// CurrentBuildNumber of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (64-bit view);
// ok is false when it cannot be read or parsed.
BuildReading os_build_number();
// One optional "+", digits only, within 32 bits.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

core::shared::PlatformResult<bool> component_installed(const SystemSettingBinding& binding);
core::shared::PlatformResult<core::settings::PlatformSystemSettingValue> read_stored_value(const SystemSettingBinding& binding,
                                                                                           BuildReading build);
core::settings::PlatformSystemSettingValue comparable_value(const SystemSettingBinding& binding,
                                                            const core::settings::PlatformSystemSettingValue& stored,
                                                            BuildReading build);
bool value_matches(const SystemSettingBinding& binding, const core::settings::PlatformSystemSettingValue& stored,
                   const core::settings::PlatformSystemSettingValue& target, BuildReading build);
// The value of the first `name=value` entry whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> composite_field(std::string_view text, std::string_view name);
core::shared::PlatformError registry_error(std::string_view context, std::uint32_t windows_code);
// The failure of a registry call: its Windows code mapped as above, else the I/O error's own form.
inline core::shared::PlatformError error_of(std::string_view context, const core::shared::IoError& error) {
    if (error.windows_code) return registry_error(context, *error.windows_code);
    return core::shared::PlatformError::from_io(context, error);
}
inline bool is_not_found(const core::shared::IoError& error) { return error.category() == core::shared::IoCategory::NotFound; }

// The registry keys of the notification area, read and changed alike.
inline constexpr std::string_view tray_notify_key = "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\TrayNotify";
inline constexpr std::string_view notify_icon_settings_key = "Control Panel\\NotifyIconSettings";
// The longest subkey name an enumeration of those keys takes.
inline constexpr std::uint32_t name_capacity = 256;
inline win32::PredefinedKey root_of(const SystemSettingBinding& binding) {
    return binding.hive == SettingHive::LocalMachine ? win32::PredefinedKey::LocalMachine : win32::PredefinedKey::CurrentUser;
}

// One state per id in order; stops early (returning the states made so far) once cancelled.
std::vector<core::settings::PlatformSystemSettingState> read_settings(const std::vector<std::string>& setting_ids,
                                                                      const core::shared::CancellationCheck& cancelled);

}  // namespace quillfern::platform::windows::system_settings
