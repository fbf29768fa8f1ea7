#pragma once
// One planned change of one setting, and what an applied change reports back: the records the
// change plans, the recovery document and the execution share.
#include "core/settings/setting_value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfern::core::settings {

enum class SystemSettingTargetState : std::uint8_t { Optimized, Default };
std::string_view wire_name(SystemSettingTargetState target);

struct SystemSettingChangeEntry {
    PlatformSystemSettingValue expected_value;  // the stored value at scan time
    PlatformSystemSettingValue desired_value;
    std::string setting_id;
    SystemSettingTargetState target = SystemSettingTargetState::Optimized;
    bool requires_restart = false;
    bool requires_elevation = false;
};

enum class SystemSettingChangeItemStatus : std::uint8_t { Changed, Unchanged, Failed };

// What reconciliation needs of one per-item result of an execution.
struct SystemSettingChangeItemOutcome {
    std::string setting_id;
    bool verified = false;
    SystemSettingChangeItemStatus status = SystemSettingChangeItemStatus::Failed;
};

inline std::string_view wire_name(SystemSettingTargetState target) {
    return target == SystemSettingTargetState::Optimized ? "optimized" : "default";
}

}  // namespace quillfern::core::settings
