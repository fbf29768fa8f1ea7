#pragma once
// The run-key source ("windows.registry.run"): the Run, RunOnce and policy Run values of the
// signed-in user and of the machine (both registry views of the machine), with Explorer's
// approval state of each.
#include "core/shared/port.hpp"
#include "core/startup/change_records.hpp"
#include "core/startup/records.hpp"
#include "platform/win32/registry.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::startup::registry {

struct RunKeyEntry {
    std::string_view hive_label;  // "hkcu", "hklm"
    std::string_view view_label;  // "64", "32"
    win32::PredefinedKey hive;
    std::uint32_t view_flag;
    std::string_view key_path;
    std::optional<std::string_view> approval_key_name;  // under ...\Explorer\StartupApproved
    core::startup::StartupScope scope;
    core::startup::StartupControlCapability control_capability;
};

// The nine entries in visiting order.
const std::array<RunKeyEntry, 9>& run_key_entries();

inline constexpr std::string_view approval_root = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved)";

// One item from a value of a Run key (its name and command) and the open approval key, if any.
core::startup::PlatformStartupItem read_item(const RunKeyEntry& entry, const std::string& value_name,
                                             const std::string& command, const win32::RegistryKey* approval_key);

// The text of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value (invalid units replaced, trailing
// NULs removed, the separators of a list as line feeds); none for other types.
std::optional<std::string> value_text(std::uint32_t type, std::span<const std::byte> data);

core::startup::PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled);

// Explorer's approval bytes for a desired state, from the current value (or none): byte 0 becomes
// 2/3 (enabled/disabled), or 6/7 in the second family; the other bytes are kept.
core::shared::PlatformResult<std::vector<std::byte>> approval_bytes(const std::optional<std::vector<std::byte>>& current,
                                                                    core::startup::StartupDesiredState desired);

// Re-reads the item, checks it is unchanged since the scan, changes it and reads it back. Every
// error is NotAttempted.
core::startup::PlatformStartupChangeResult apply_change(const core::startup::PlatformStartupChange& change);

}  // namespace quillfern::platform::windows::startup::registry
