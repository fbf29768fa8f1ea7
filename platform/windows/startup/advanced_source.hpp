#pragma once
// The advanced auto-start source ("windows.advanced_autoruns"): 26 registry locations other than
// the Run keys (Winlogon, AppInit and Windows Load/Run, boot execution, security packages, known
// DLLs, shell hooks and delayed-load objects, multimedia drivers, image debuggers, Winlogon
// notification DLLs, print monitors, kernel and file-system drivers, browser helper objects,
// approved shell extensions), read in a fixed order as view-only items. The report is never
// complete: at best partial with "notImplemented".
#include "core/shared/port.hpp"
#include "core/startup/records.hpp"
#include "platform/win32/registry.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::startup::advanced {

enum class LocationKind : std::uint8_t { NamedValues, AllValues, SubkeyValue, ServiceDrivers, ClassSubkeys, ApprovedExtensions };

struct AdvancedLocation {
    std::string_view hive_label;  // "hklm", "hkcu"
    win32::PredefinedKey hive;
    std::string_view key_path;
    std::string_view view_label;  // "64", "32"
    std::uint32_t view_flag;
    core::startup::StartupTrigger trigger;
    core::startup::StartupScope scope;
    LocationKind kind;
    std::array<std::string_view, 3> values{};  // named values, or the one value of each subkey
};

// The 26 locations in reading order.
const std::vector<AdvancedLocation>& advanced_locations();

// Replaces every %name% of a variable of the environment block, without regard to ASCII case.
std::string expand_environment(std::string_view text,
                               const std::vector<std::pair<std::string, std::string>>& variables);

// Trims white space and surrounding quotes; \SystemRoot\ and system32\ forms go under SystemRoot.
std::string normalize_path(std::string_view text, const std::optional<std::string>& system_root);

bool is_braced_class_id(std::string_view text);

core::startup::PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled);

}  // namespace quillfern::platform::windows::startup::advanced
