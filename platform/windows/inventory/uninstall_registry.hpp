#pragma once
// Installed applications from the registry's Uninstall keys: which keys are applications, their
// cleaned values, how each can be removed natively (Windows Installer, a registered command or
// chocolatey), gaps filled from the file system, and entries of one application merged by entry
// key. Log target quillfern_platform::windows::inventory.
#include "core/applications/inventory.hpp"
#include "platform/win32/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillfern::platform::windows::inventory {

using core::applications::ApplicationSourceIdentity;
using core::applications::InstalledApplication;
using core::applications::NativeUninstaller;
using core::filesystem::WindowsPath;

inline constexpr std::string_view log_target = "quillfern_platform::windows::inventory";
inline constexpr std::string_view uninstall_key_path = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";

// The records of one capture by entry key, and the entry keys whose entries disagreed about their
// uninstaller.
using RecordsByKey = std::unordered_map<std::string, InstalledApplication>;
using ConflictingKeys = std::unordered_set<std::string>;

struct ViewRead {
    bool opened = false;    // the Uninstall key opened
    bool complete = false;  // and every subkey was enumerated, and opened or listed as unreadable
};

// One view (`view` is key_access::wow64_64key or wow64_32key) of the Uninstall key. A subkey that
// refuses access, or whose name is not valid text, is listed in `unreadable` and the rest read on.
ViewRead read_uninstall_registry(win32::PredefinedKey root, std::uint32_t view, bool machine, RecordsByKey& records,
                                 ConflictingKeys& conflicting, std::vector<core::applications::UnreadableRegistration>& unreadable);

// REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ as text (invalid UTF-16 replaced, trailing NULs dropped,
// inner NULs of a multi-string as line feeds, nothing expanded); none for every failure.
std::optional<std::string> read_string_value(const win32::RegistryKey& key, std::string_view name);
// REG_DWORD or REG_DWORD_BIG_ENDIAN of 4 bytes; none otherwise.
std::optional<std::uint32_t> read_dword_value(const win32::RegistryKey& key, std::string_view name);

// "YYYYMMDD" (after trimming) as midnight UTC in milliseconds since 1970; none for anything else.
std::optional<std::uint64_t> install_date_ms(std::string_view text);
// The icon file a "DisplayIcon" text names (quotes, a trailing ",<index>"), expanded; none when empty.
std::optional<std::string> display_icon_candidate(std::string_view text);
// The install location a cleaned "InstallLocation" gives, expanded; none when empty or badly quoted.
std::optional<std::string> clean_install_location(std::string_view text);
// "{8-4-4-4-12}" of hexadecimal digits, 38 characters.
bool is_braced_guid(std::string_view text);

// "%name%" of every variable of the process environment, in block order, names ignoring ASCII case.
std::string expand_environment_variables(std::string_view text);
// Added unless the same source has an identifier equal ignoring ASCII case; the list stays sorted
// by source, then by ASCII-lower-cased identifier.
void add_source_identity(std::vector<ApplicationSourceIdentity>& list, ApplicationSourceIdentity identity);

// The bytes removing the tree would release (files with links outside it not counted, hard links
// inside counted once); none when it cannot be measured completely or holds over 500,000 entries.
std::optional<std::uint64_t> directory_reclaimable_bytes(const WindowsPath& path);

std::optional<std::string> chocolatey_package_from_install_source(std::string_view text);
std::optional<NativeUninstaller> chocolatey_uninstaller(std::string_view package_id, std::uint64_t estimated_bytes);

// Merges an entry into the records by the merging rules (absorption, conflicting uninstallers).
void merge_entry(RecordsByKey& records, ConflictingKeys& conflicting, const std::string& entry_key, InstalledApplication entry);
bool same_uninstaller(const NativeUninstaller& a, const NativeUninstaller& b);

}  // namespace quillfern::platform::windows::inventory
