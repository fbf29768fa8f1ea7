#pragma once
// The system settings port: reading and changing Windows settings.
#include "core/shared/port.hpp"

#include <vector>

namespace quillfern::core::settings {

// The records of the settings operations; names only until the domain is built. The adapter
// answers every operation with "<operation> is not available yet" until then.
struct SystemSettingDescriptor {};
struct PlatformSystemSettingState {};
struct PlatformSystemSettingChangeRequest {};
struct PlatformSystemSettingChangeOutcome {};

class SystemSettingsPort {
public:
    virtual ~SystemSettingsPort() = default;

    virtual shared::PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(
        const std::vector<SystemSettingDescriptor>& settings, shared::CancellationCheck cancelled) const = 0;
    virtual shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>& changes) const = 0;
};

}  // namespace quillfern::core::settings
