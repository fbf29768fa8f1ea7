#include "platform/windows/system_settings_adapter.hpp"

#include "platform/windows/system_settings/apply.hpp"
#include "platform/windows/system_settings/helper_parent.hpp"
#include "platform/windows/system_settings/read.hpp"

namespace quillfern::platform::windows {

using namespace core::settings;
using core::shared::PlatformResult;

PlatformResult<std::vector<PlatformSystemSettingState>> WindowsSystemSettingsAdapter::read_system_settings(
    const std::vector<std::string>& setting_ids, core::shared::CancellationCheck cancelled) const {
    return system_settings::read_settings(setting_ids, cancelled);
}

PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> WindowsSystemSettingsAdapter::apply_system_setting_changes(
    const std::vector<PlatformSystemSettingChangeRequest>& changes) const {
    return system_settings::apply_changes(changes, [](const std::vector<PlatformSystemSettingChangeRequest>& elevated) {
        return system_settings_helper::apply_elevated_batch(elevated);
    });
}

}  // namespace quillfern::platform::windows
