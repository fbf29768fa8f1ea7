#include "platform/windows/system_settings/helper_parent.hpp"

#include "core/shared/log.hpp"

namespace quillfern::platform::windows::system_settings_helper {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

core::shared::PlatformResult<std::vector<core::settings::PlatformSystemSettingChangeOutcome>> apply_elevated_batch(
    const std::vector<core::settings::PlatformSystemSettingChangeRequest>& requests) {
    // Placeholder until the elevated settings helper is part of this build: nothing is launched.
    core::log::warn("quillfern_platform::system_settings_helper", "system_settings_helper_unavailable item_count={}", requests.size());
    return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "the system settings helper is not available yet"));
}

}  // namespace quillfern::platform::windows::system_settings_helper
