#pragma once
// Where each catalogue setting lives on Windows: registry hive, key and value, how it is stored,
// on which builds it exists and which desired values the elevated path accepts.
#include "core/settings/setting_value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillfern::platform::windows::system_settings {

// The largest value a REG_DWORD holds.
inline constexpr std::int64_t dword_max = 4294967295;

enum class AvailabilityKind : std::uint32_t { Always = 0, BelowBuild = 1, FromBuild = 2, BuildRange = 3 };

struct SettingAvailability {
    AvailabilityKind kind = AvailabilityKind::Always;
    std::uint32_t lower = 0;
    std::uint32_t upper = 0;

    static constexpr SettingAvailability always() { return {}; }
    static constexpr SettingAvailability below_build(std::uint32_t build) { return {AvailabilityKind::BelowBuild, build, 0}; }
    static constexpr SettingAvailability from_build(std::uint32_t build) { return {AvailabilityKind::FromBuild, build, 0}; }
    // lower <= build < upper
    static constexpr SettingAvailability build_range(std::uint32_t lower, std::uint32_t upper) {
        return {AvailabilityKind::BuildRange, lower, upper};
    }
};

enum class SettingHive : std::uint8_t { CurrentUser = 0, LocalMachine = 1 };

// An inclusive range of accepted integers.
struct DwordRange {
    std::uint32_t low;
    std::uint32_t high;
};

struct SystemSettingBinding {
    std::string_view setting_id;
    std::string_view key_path;
    std::string_view value_name;  // empty: the key's default value
    std::optional<std::string_view> tree_key_path;
    std::optional<std::string_view> composite_field;
    SettingAvailability availability;
    SettingHive hive;
    bool requires_elevation;
    bool stored_as_text;
    bool requires_component;
    std::span<const DwordRange> elevated_domain;  // the accepted integers of an elevated DWORD row
};

struct BuildReading {
    bool ok = false;
    std::uint32_t build = 0;
};

inline constexpr std::string_view notification_area_setting_id = "windows.taskbar.show-all-tray-icons";
inline constexpr std::uint32_t notification_area_build = 22000;

std::span<const SystemSettingBinding> system_setting_bindings();
const SystemSettingBinding* find_binding(std::string_view setting_id);
bool binding_available(const SystemSettingBinding& binding, BuildReading build);

// The notification-area binding on a build that keeps the per-icon state.
bool uses_notification_area_state(const SystemSettingBinding& binding, BuildReading build);

// The desired-value domain check made before any change; the refusal is the message
// "system setting value has an invalid type".
bool desired_value_accepted(const SystemSettingBinding& binding, const core::settings::PlatformSystemSettingValue& desired,
                            BuildReading build);

}  // namespace quillfern::platform::windows::system_settings
