#pragma once
// The system settings adapter: reading and changing Windows settings (platform/windows/system_settings),
// the changes that need administrator rights through the elevated settings helper.
#include "core/settings/system_settings_port.hpp"

namespace quillfern::platform::windows {

class WindowsSystemSettingsAdapter final : public core::settings::SystemSettingsPort {
public:
    core::shared::PlatformResult<std::vector<core::settings::PlatformSystemSettingState>> read_system_settings(
        const std::vector<std::string>& setting_ids, core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<bool> elevation_available() const override;
    core::shared::PlatformResult<std::vector<core::settings::PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<core::settings::PlatformSystemSettingChangeRequest>& changes) const override;
};

}  // namespace quillfern::platform::windows
