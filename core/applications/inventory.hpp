#pragma once
// The installed-applications inventory as the Windows layer hands it to the core: one record per
// installed application after reconciliation, the tools found on the search path, the machine
// facts the clean-up rules probe, and the completeness flag of each list. The core turns the
// record into the `ApplicationInventory` snapshot (catalog.hpp); only the uninstaller reads
// `uninstaller`.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/executable_identity.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillfern::core::applications {

using filesystem::WindowsPath;
using shared::ExecutableIdentity;

// Where an inventory entry was found, in this order.
enum class ApplicationSource : std::uint8_t {
    MacosBundle = 0,
    WindowsRegistry = 1,
    WindowsMsi = 2,
    WindowsAppx = 3,
    Winget = 4,
    Steam = 5,
    Scoop = 6,
    Chocolatey = 7,
};
// "macosBundle", "windowsRegistry", "windowsMsi", "windowsAppx", "winget", "steam", "scoop",
// "chocolatey".
std::string_view application_source_name(ApplicationSource source);

struct ApplicationSourceIdentity {
    ApplicationSource source = ApplicationSource::WindowsRegistry;
    std::string identifier;

    bool operator==(const ApplicationSourceIdentity&) const = default;
};

constexpr auto wire_table(std::type_identity<ApplicationSourceIdentity>) {
    using R = ApplicationSourceIdentity;
    return shared::record("ApplicationSourceIdentity", shared::field("source", &R::source),
                          shared::field("identifier", &R::identifier));
}

// The installer technologies an application can be removed with natively, with what the
// uninstaller needs to find, verify and run each. Markers are the package-evidence digests (64
// lower-case hexadecimal digits) over the package's own files, compared byte for byte before the
// removal runs.
struct MsiUninstaller {
    std::string product_code;  // braced GUID, 38 characters, upper case
    std::uint64_t estimated_bytes = 0;
    bool machine = false;  // installed in the per-machine context

    bool operator==(const MsiUninstaller&) const = default;
};

struct AppxUninstaller {
    std::string package_family_name;
    std::string package_full_name;
    std::uint64_t estimated_bytes = 0;

    bool operator==(const AppxUninstaller&) const = default;
};

struct ScoopUninstaller {
    std::string app_name;
    WindowsPath root;  // the scoop root the package was found in
    std::string app_marker;    // over the package's install.json, then manifest.json
    std::string scoop_marker;  // over scoop's own command script
    std::uint64_t estimated_bytes = 0;
    bool machine = false;  // a global (machine-wide) scoop root

    bool operator==(const ScoopUninstaller&) const = default;
};

struct ChocolateyUninstaller {
    ExecutableIdentity executable;  // the choco.exe that listed the package
    std::string package_id;
    WindowsPath root;           // the chocolatey root
    std::string nuspec_marker;  // over lib\<id>\<id>.nuspec under the root
    std::uint64_t estimated_bytes = 0;

    bool operator==(const ChocolateyUninstaller&) const = default;
};

enum class RegisteredCommandKind : std::uint8_t { Executable = 0, UserPowershellScript = 1, WingetProduct = 2 };

struct RegisteredUninstaller {
    std::string key_name;  // the Uninstall subkey's name
    RegisteredCommandKind command_kind = RegisteredCommandKind::Executable;
    std::string command_fingerprint;  // 64 lower-case hexadecimal digits
    std::uint64_t estimated_bytes = 0;
    bool machine = false;  // read under HKEY_LOCAL_MACHINE
    bool view_64 = false;  // read through the 64-bit registry view
    // Registered under the same name, with the same command, in the other registry view as well:
    // the application is gone only once neither view holds it.
    bool both_views = false;

    bool operator==(const RegisteredUninstaller&) const = default;
};

// An application's native uninstall registration: what the inventory records, the uninstall
// catalogue copies and the platform's native-uninstall operations take (the one record for all of
// them). Alternatives in declaration order.
using NativeUninstaller = std::variant<MsiUninstaller, AppxUninstaller, ScoopUninstaller, ChocolateyUninstaller, RegisteredUninstaller>;

// One installed application. The producing source decides the texts' formats.
struct InstalledApplication {
    std::string id;                  // unique and stable; the uninstall catalogue's ids derive from it
    std::string primary_identifier;  // e.g. a packaged application's family name
    std::string display_name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    // The package ids, family and full names and the like that package managers and rules know
    // the application by; folded into the inventory's identifier set with `display_name`.
    std::vector<std::string> identifiers;
    std::vector<ApplicationSourceIdentity> source_identities;
    std::optional<WindowsPath> install_location;
    // The install location is no folder of the application's own: a drive root, a known folder, a
    // folder above one, or one holding another application's install folder. A program of the
    // application's name there may be anyone's, so none is taken for the application's by its name.
    bool install_location_shared = false;
    std::optional<WindowsPath> icon_path;  // the file the application's icon is taken from
    // The application's own programs: used to tell whether the application runs, and what closing
    // it closes. A program under the Windows folder, or one another registration names and keeps,
    // is never one of them.
    std::vector<WindowsPath> executables;
    // Programs in the application's own install folder that other registrations keep as theirs:
    // never taken for the application's by its name there.
    std::vector<WindowsPath> others_programs;
    std::uint64_t estimated_bytes = 0;
    std::optional<std::uint64_t> installed_at_ms;
    std::optional<std::uint64_t> last_used_at_ms;
    std::optional<NativeUninstaller> uninstaller;

    bool operator==(const InstalledApplication&) const = default;
};

// One tool found on the search path.
struct ToolRecord {
    std::string tool_name;  // as listed in the searched list, e.g. "npm.cmd"
    ExecutableIdentity executable;

    bool operator==(const ToolRecord&) const = default;
};

// An application registration that was listed but cannot be read: its key refused to open
// (security products protect theirs so) or its name is not valid text. It stands for one entry the
// user sees and cannot act on; the rest of the inventory stays whole.
struct UnreadableRegistration {
    std::string key_name;  // the key's name as text (what is not valid text replaced)
    bool machine = false;  // listed under HKEY_LOCAL_MACHINE
    bool view_64 = false;  // listed through the 64-bit registry view
    bool access_denied = false;  // the key refused to open; else its name is not valid text

    bool operator==(const UnreadableRegistration&) const = default;
};

// What the platform's inventory collection answers.
struct InstalledApplicationInventory {
    std::vector<InstalledApplication> applications;
    std::vector<UnreadableRegistration> unreadable_registrations;
    std::vector<ToolRecord> tools;
    std::vector<std::string> file_systems;
    std::vector<std::string> capabilities;
    std::string system_version;  // "unknown" on Windows when it cannot be read
    bool applications_complete = false;
    bool tools_complete = false;
    bool file_systems_complete = false;
    bool capabilities_complete = false;

    bool operator==(const InstalledApplicationInventory&) const = default;
};

}  // namespace quillfern::core::applications

namespace quillfern::core::shared {
template <>
struct WireNames<applications::ApplicationSource> {
    static constexpr std::array<std::string_view, 8> names{"macosBundle", "windowsRegistry", "windowsMsi", "windowsAppx",
                                                           "winget",      "steam",           "scoop",      "chocolatey"};
};
}  // namespace quillfern::core::shared
