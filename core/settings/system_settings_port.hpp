#pragma once
// The system settings port: reading and changing Windows settings.
#include "core/settings/setting_value.hpp"
#include "core/shared/port.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::settings {

// What the platform read of one setting: the stored state exactly as read (`raw_value`), its
// comparable form (`value`), the platform's own elevation flag and the read failure, if any
// (then both values are missing).
struct PlatformSystemSettingState {
    PlatformSystemSettingValue raw_value;
    PlatformSystemSettingValue value;
    std::string setting_id;
    bool requires_elevation = false;
    std::optional<SystemSettingDiagnostic> diagnostic;
};

// What applying one change request gave: the setting's state after it, or why it failed (with
// whether the failed attempt may have changed the setting).
using PlatformSystemSettingChangeOutcome = shared::PlatformResult<PlatformSystemSettingChangeResult>;

class SystemSettingsPort {
public:
    virtual ~SystemSettingsPort() = default;

    virtual shared::PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(
        const std::vector<std::string>& setting_ids, shared::CancellationCheck cancelled) const = 0;
    // Whether settings that need administrator rights can be changed in this session: it runs
    // elevated, or the system can ask the user for permission. False when no prompt can appear.
    virtual shared::PlatformResult<bool> elevation_available() const = 0;
    // One outcome per request, in request order, or one failure of the whole batch.
    virtual shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>& changes) const = 0;
};

}  // namespace quillfern::core::settings
