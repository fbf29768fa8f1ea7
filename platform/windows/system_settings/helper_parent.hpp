#pragma once
// The desktop process's side of the elevated settings helper: one batch of elevated change
// requests handed to an elevated copy of this executable, one outcome per request back.
#include "core/settings/system_settings_port.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <optional>

#include <vector>

namespace quillfern::platform::windows::system_settings_helper {

// One outcome per request in request order, or one failure of the whole batch (UserCancelled when
// the elevation prompt was declined). Blocks until the helper has ended.
// `executable` replaces the running executable as the program started (tests start the built
// application from the sandbox's drive).
core::shared::PlatformResult<std::vector<core::settings::PlatformSystemSettingChangeOutcome>> apply_elevated_batch(
    const std::vector<core::settings::PlatformSystemSettingChangeRequest>& requests,
    const std::optional<core::filesystem::WindowsPath>& executable = std::nullopt);

}  // namespace quillfern::platform::windows::system_settings_helper
