#pragma once
// Changing Windows settings through their bindings: the per-item change (used by the desktop
// process for user settings and by the elevated helper for machine settings and policies), the
// registry writer of every binding kind, the setting-change broadcasts, the parent's re-check of
// what the helper changed, and the batch that sends the elevated items to the helper first and
// then applies the direct ones.
#include "core/settings/system_settings_port.hpp"
#include "core/shared/error.hpp"
#include "platform/windows/system_settings/bindings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::system_settings {

using core::settings::PlatformSystemSettingChangeOutcome;
using core::settings::PlatformSystemSettingChangeRequest;

// The elevated batch: one outcome per request in request order, or one failure for the whole batch
// (kind UserCancelled when the user declined the elevation prompt).
using ElevatedBatch = std::function<core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>>(
    const std::vector<PlatformSystemSettingChangeRequest>&)>;

inline constexpr std::string_view tray_settings_area = "TraySettings";
inline constexpr std::string_view immersive_color_set_area = "ImmersiveColorSet";
inline constexpr std::uint32_t broadcast_timeout_ms = 1000;

// Changes one setting in the calling process: refusals before any write are NotAttempted; a
// failing write or re-read is MayHaveChanged.
PlatformSystemSettingChangeOutcome apply_change(const PlatformSystemSettingChangeRequest& request);

// Elevated items go as one batch through `elevated` before any direct item is applied; a declined
// prompt cancels every item of the change. Fails as a whole only when a slot stayed empty.
core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_changes(
    const std::vector<PlatformSystemSettingChangeRequest>& requests, const ElevatedBatch& elevated);

// The desktop process's own reading of an item the helper changed.
PlatformSystemSettingChangeOutcome verify_elevated_change(const PlatformSystemSettingChangeRequest& request,
                                                          const PlatformSystemSettingChangeOutcome& helper_outcome);

core::shared::PlatformResult<void> write_value(const SystemSettingBinding& binding,
                                               const core::settings::PlatformSystemSettingValue& desired);

// WM_SETTINGCHANGE to every top-level window; a failure is only logged.
void broadcast_setting_change(std::string_view area);

// Every entry followed by ";".
std::string join_composite_entries(const std::vector<std::string>& entries);

// "system settings authorization was cancelled" for every request, in order.
std::vector<PlatformSystemSettingChangeOutcome> cancelled_results(const std::vector<PlatformSystemSettingChangeRequest>& requests);

// The slots in order; the first empty one fails the whole list ("system settings batch result is missing").
core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> require_batch_result(
    std::vector<std::optional<PlatformSystemSettingChangeOutcome>> slots);

}  // namespace quillfern::platform::windows::system_settings
