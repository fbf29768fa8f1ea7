/*
 * Defines what the settings commands accept from the web UI: argument records, a table per record
 * that ties members to JSON keys, and the wire spelling of the two enums. A prepare request nests
 * three records: the arguments hold a selection, which holds a scan id and a list of items. The
 * enum spellings come last, outside the namespace, because they specialise a core template.
 */
#pragma once
// System settings commands: scan the settings catalogue, prepare and execute a change, and the
// two macOS-only openers, which always fail on this platform.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::system_settings {

inline constexpr std::string_view log_target = "quillfern_lib::commands::system_settings";
// The error text of both openers, the login items one included.
inline constexpr std::string_view macos_settings_unavailable = "macOS privacy settings are unavailable on this platform";

// Separate from the core's enum of the same name; prepare_system_settings_change translates
// between them, so a new state must be added in both places and in WireNames below.
enum class SystemSettingTargetState : std::uint8_t { Optimized, Default };

// Strict: exactly these keys, each once (or a 2-element array).
struct SystemSettingChangeSelectionItem {
    std::string setting_id;
    // The initialiser only gives a fresh record a defined value; it is not a statement that the
    // key may be left out.
    SystemSettingTargetState target = SystemSettingTargetState::Optimized;
};
constexpr auto wire_table(std::type_identity<SystemSettingChangeSelectionItem>) {
    using R = SystemSettingChangeSelectionItem;
    using core::shared::field;
    // refusing_unknown makes the record strict: an item such as {"settingId": "a", "target":
    // "default", "x": 1} is refused because of "x".
    return core::shared::record("SystemSettingChangeSelectionItem", field("settingId", &R::setting_id), field("target", &R::target)).refusing_unknown();
}

// Strict: exactly these keys, each once (or a 2-element array).
struct SystemSettingsChangeSelection {
    std::string scan_id;
    // May be empty as far as this type goes; no minimum or uniqueness is expressed here.
    std::vector<SystemSettingChangeSelectionItem> items;
};
constexpr auto wire_table(std::type_identity<SystemSettingsChangeSelection>) {
    using R = SystemSettingsChangeSelection;
    using core::shared::field;
    return core::shared::record("SystemSettingsChangeSelection", field("scanId", &R::scan_id), field("items", &R::items)).refusing_unknown();
}

enum class MacOsPrivacyDestination : std::uint8_t { ApplicationData, FilesAndFolders, FullDiskAccess };
std::string_view log_name(MacOsPrivacyDestination destination);  // "application_data", ...

struct PrepareSystemSettingsChangeArgs {
    SystemSettingsChangeSelection selection;
};
// Found through the type_identity tag, which carries the record type without needing an object of
// it.
constexpr auto wire_table(std::type_identity<PrepareSystemSettingsChangeArgs>) {
    using R = PrepareSystemSettingsChangeArgs;
    using core::shared::field;
    // Only the nested selection is marked strict; this outer record does not call
    // refusing_unknown.
    return core::shared::record("PrepareSystemSettingsChangeArgs", field("selection", &R::selection));
}
struct ExecuteSystemSettingsChangeArgs {
    std::string plan_id;
};
constexpr auto wire_table(std::type_identity<ExecuteSystemSettingsChangeArgs>) {
    using R = ExecuteSystemSettingsChangeArgs;
    using core::shared::field;
    // Execution names a plan and nothing else, so the settings to change cannot be altered between
    // prepare and execute through this request.
    return core::shared::record("ExecuteSystemSettingsChangeArgs", field("planId", &R::plan_id));
}
struct OpenPrivacySettingsArgs {
    MacOsPrivacyDestination destination = MacOsPrivacyDestination::ApplicationData;
};
constexpr auto wire_table(std::type_identity<OpenPrivacySettingsArgs>) {
    using R = OpenPrivacySettingsArgs;
    using core::shared::field;
    return core::shared::record("OpenPrivacySettingsArgs", field("destination", &R::destination));
}

void scan_system_settings(Invocation& invocation);
void prepare_system_settings_change(Invocation& invocation);
void execute_system_settings_change(Invocation& invocation);
void open_privacy_settings(Invocation& invocation);
void open_macos_login_items_settings(Invocation& invocation);

}  // namespace quillfern::app::commands::system_settings

// Stands at global scope with qualified names because a template cannot be specialised from inside
// an unrelated namespace.
template <>
struct quillfern::core::shared::WireNames<quillfern::app::commands::system_settings::SystemSettingTargetState> {
    // Listed in enumerator order: Optimized (0) is "optimized", Default (1) is "default".
    // Reordering the enum means reordering this list, and the array size must follow the number of
    // enumerators.
    static constexpr std::array<std::string_view, 2> names{"optimized", "default"};
};

template <>
struct quillfern::core::shared::WireNames<quillfern::app::commands::system_settings::MacOsPrivacyDestination> {
    // Same order rule: FilesAndFolders has the value 1 and so stands second. These spellings are
    // part of the request format, so changing one breaks clients that send the old one.
    static constexpr std::array<std::string_view, 3> names{"applicationData", "filesAndFolders", "fullDiskAccess"};
};
