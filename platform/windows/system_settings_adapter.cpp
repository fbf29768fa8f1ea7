/*
 * Connects the system settings port to the functions that read and change Windows settings. Reads
 * pass straight through, while a batch of changes goes to apply_changes along with a callback that
 * sends the requests it is given to the elevated helper. The class keeps no state of its own.
 */
#include "platform/windows/system_settings_adapter.hpp"

#include "platform/windows/elevation_requests.hpp"
#include "platform/windows/system_settings/apply.hpp"
#include "platform/windows/system_settings/helper_parent.hpp"
#include "platform/windows/system_settings/read.hpp"

namespace quillfern::platform::windows {

using core::settings::PlatformSystemSettingChangeOutcome;
using core::settings::PlatformSystemSettingChangeRequest;
using core::settings::PlatformSystemSettingState;
using core::shared::PlatformResult;

PlatformResult<std::vector<PlatformSystemSettingState>> WindowsSystemSettingsAdapter::read_system_settings(
    const std::vector<std::string>& setting_ids, core::shared::CancellationCheck cancelled) const {
    // The plain vector becomes a successful result here, so a cancelled read shows up as a list
    // shorter than setting_ids, not as an error.
    return system_settings::read_settings(setting_ids, cancelled);
}

PlatformResult<bool> WindowsSystemSettingsAdapter::elevation_available() const { return windows::elevation_available(); }

PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> WindowsSystemSettingsAdapter::apply_system_setting_changes(
    const std::vector<PlatformSystemSettingChangeRequest>& changes) const {
    // Only a definite "no" from elevation_available stops the callback early. If that query itself
    // fails, the helper is still tried and its own result decides.
    return system_settings::apply_changes(changes, [this](const std::vector<PlatformSystemSettingChangeRequest>& elevated)
                                                       -> PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> {
        // No prompt can appear: the helper is not started, and its settings fail as refused.
        if (auto available = elevation_available(); available && !*available)
            return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::AccessDenied,
                                                                     "administrator rights are not available in this session"));
        return system_settings_helper::apply_elevated_batch(elevated);
    });
}

}  // namespace quillfern::platform::windows
