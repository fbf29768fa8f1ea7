/*
 * Lets the core read a batch of Windows settings and apply a batch of changes, each call giving
 * one list or one error.
 */
#pragma once
// Reading and changing Windows settings.
#include "platform/contracts/common.hpp"
#include "platform/contracts/pending_types.hpp"

#include <vector>

namespace quillfern::platform::contracts {

class SystemSettingsPlatform {
public:
    virtual ~SystemSettingsPlatform() = default;

    virtual PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(
        const std::vector<SystemSettingDescriptor>& settings, CancellationCheck cancelled) const = 0;
    // Takes no cancellation check, so a caller cannot stop the batch through this interface.
    virtual PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>& changes) const = 0;
};

}  // namespace quillfern::platform::contracts
