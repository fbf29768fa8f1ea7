#pragma once
// The startup-folder source: the user's and the shared Startup folder, one report each
// ("windows.startup_folder.user", "windows.startup_folder.common"). Every regular file is an item;
// a shortcut (.lnk) is read through the Shell Link object for its target, arguments and
// description; Explorer's approval values under StartupApproved\StartupFolder say whether it is
// switched off.
#include "core/shared/port.hpp"
#include "core/startup/change_records.hpp"
#include "core/startup/records.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/system_folders.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::startup::startup_folder {

struct StartupFolderDescriptor {
    std::string_view source_id;
    win32::KnownFolderId known_folder;
    win32::PredefinedKey approval_hive;
    core::startup::StartupControlCapability control_capability;
    core::startup::StartupScope scope;
};

// User folder, then the shared folder.
const std::array<StartupFolderDescriptor, 2>& folder_descriptors();

inline constexpr std::string_view approval_key_path =
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\StartupFolder)";

bool is_desktop_ini(std::string_view file_name);

// The text of a UTF-16 buffer up to its first NUL (invalid units replaced); none when blank.
std::optional<std::string> read_wide_text(std::u16string_view buffer, std::size_t capacity);

core::startup::PlatformStartupItem read_item(const StartupFolderDescriptor& folder, const std::string& entry_path,
                                             const win32::RegistryKey* approval_key);

core::startup::PlatformStartupSourceReport collect_folder(const StartupFolderDescriptor& folder,
                                                          const core::shared::CancellationCheck& cancelled);

// Re-reads the entry in either folder, checks it is unchanged since the scan, then switches its
// approval value or removes an orphaned shortcut, and reads it back. Every error is NotAttempted.
core::startup::PlatformStartupChangeResult apply_change(const core::startup::PlatformStartupChange& change);

// The two reports, user folder first.
std::vector<core::startup::PlatformStartupSourceReport> collect_items(const core::shared::CancellationCheck& cancelled);

}  // namespace quillfern::platform::windows::startup::startup_folder
