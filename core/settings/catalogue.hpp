#pragma once
// The compiled-in catalogue of the Windows settings this program can show, optimise and restore,
// in catalogue order (the order of every read and of every snapshot's items).
#include "core/settings/setting_value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern::core::settings {

enum class SystemSettingCategory : std::uint8_t { Performance, Productivity, Privacy, Storage, Gaming, Appearance };
enum class SystemSettingRiskLevel : std::uint8_t { Standard, Caution, High };
enum class SystemSettingSelectionKind : std::uint8_t { OneClick, Custom };

std::string_view wire_name(SystemSettingCategory category);
std::string_view wire_name(SystemSettingRiskLevel risk);
std::string_view wire_name(SystemSettingSelectionKind kind);

// A catalogue value: absent, an unsigned 32-bit integer or a text.
struct CatalogueValue {
    std::variant<std::monostate, std::uint32_t, std::string_view> content;

    static constexpr CatalogueValue absent() { return {std::monostate{}}; }
    static constexpr CatalogueValue integer(std::uint32_t value) { return {value}; }
    static constexpr CatalogueValue text(std::string_view value) { return {value}; }
    PlatformSystemSettingValue to_value() const;
    constexpr bool operator==(const CatalogueValue&) const = default;
};

struct SystemSettingDefinition {
    std::string_view id;
    SystemSettingCategory category;
    SystemSettingRiskLevel risk_level;
    SystemSettingSelectionKind selection_kind;
    bool requires_restart;
    bool requires_elevation;
    CatalogueValue optimized_value;
    CatalogueValue unset_value;
    std::optional<CatalogueValue> default_value;

    // What the target "default" writes when no recovery record applies.
    CatalogueValue default_target() const { return default_value.value_or(unset_value); }
};

// All definitions in catalogue order.
std::span<const SystemSettingDefinition> system_setting_catalogue();
// Byte-for-byte lookup; nullptr for an id that is not in the catalogue.
const SystemSettingDefinition* find_system_setting(std::string_view id);
// The ids in catalogue order.
std::vector<std::string> system_setting_ids();

}  // namespace quillfern::core::settings
