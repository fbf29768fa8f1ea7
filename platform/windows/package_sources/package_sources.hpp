#pragma once
// The package-source worker: what the package managers scoop, Steam, chocolatey and winget say is
// installed, as facts for the inventory's reconciliation. Each source is asked in that order; a
// package manager that is not installed leaves no trace, and anything cut short, cancelled or
// unreadable lowers `complete` instead of failing. Log target
// quillfern_platform::windows::package_sources.
#include "core/applications/inventory.hpp"
#include "core/shared/port.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillfern::platform::windows::package_sources {

using core::applications::ApplicationSource;
using core::applications::ChocolateyUninstaller;
using core::applications::NativeUninstaller;
using core::filesystem::WindowsPath;
using core::shared::ExecutableIdentity;

inline constexpr std::string_view log_target = "quillfern_platform::windows::package_sources";

// One package as one package manager reports it.
struct PackageSourceFact {
    ApplicationSource source = ApplicationSource::Scoop;  // winget, steam, scoop or chocolatey
    std::string identifier;
    std::string display_name;
    std::optional<std::string> version;
    std::optional<WindowsPath> install_location;
    std::optional<std::uint64_t> updated_at_ms;
    std::uint64_t estimated_bytes = 0;
    bool surface_when_unmatched = false;  // may become an application of its own when nothing matches it
    std::optional<NativeUninstaller> uninstaller;  // only the Scoop and Chocolatey alternatives

    bool operator==(const PackageSourceFact&) const = default;
};

struct PackageSourceInventory {
    std::vector<PackageSourceFact> facts;  // scoop, then Steam, chocolatey and winget facts
    std::vector<std::string_view> detected_sources;  // "scoop", "steam", "chocolatey", "winget", in that order
    bool complete = true;
};

// Limits of one run.
inline constexpr std::size_t scoop_entry_budget = 10'000;
inline constexpr std::uint64_t json_document_limit = 2'097'152;
inline constexpr std::size_t steam_entry_budget = 10'000;
inline constexpr std::size_t steam_library_limit = 10'000;
inline constexpr std::uint64_t steam_file_limit = 2'097'152;
inline constexpr std::size_t chocolatey_package_limit = 10'000;
inline constexpr std::uint64_t nuspec_file_limit = 2'097'152;
inline constexpr std::size_t winget_package_limit = 10'000;
inline constexpr std::uint64_t winget_export_limit = 8'388'608;

// How long the package managers' list commands may take.
struct CommandTimeouts {
    std::chrono::nanoseconds chocolatey = std::chrono::seconds(20);
    std::chrono::nanoseconds winget = std::chrono::seconds(20);
};

// One run over the four sources. The check may be asked from this thread any number of times;
// once it answers true the run ends at the next source or entry with `complete` false, and the
// ready record ("windows_package_source_inventory_ready ...") is written only by a run that was
// not cancelled between two sources.
PackageSourceInventory collect_facts(const core::shared::CancellationCheck& cancelled, const CommandTimeouts& timeouts = {});
// The body of the worker thread the inventory capture starts: `collect_facts` with its check.
PackageSourceInventory worker_entry(core::shared::CancellationCheck cancelled);

// The whole file, opened sharing read, write and delete; none when it cannot be opened, measured
// or read, or holds (or grows to) more than `limit` bytes.
std::optional<std::string> read_bounded_file(const WindowsPath& path, std::uint64_t limit);
// One JSON value of at most 2 MiB of UTF-8, with only JSON white space around it; a byte-order
// mark, a member repeated in one object or anything after the value gives none.
std::optional<nlohmann::ordered_json> read_json_document(const WindowsPath& path);

// ---- Steam ----

// SteamPath, else InstallPath, of HKCU\SOFTWARE\Valve\Steam; the first value that reads as text
// decides alone and must name a directory.
std::optional<WindowsPath> steam_root();
struct SteamLibraries {
    std::vector<WindowsPath> folders;  // the root and every library "path", sorted, duplicates removed
    bool complete = true;
};
SteamLibraries steam_library_folders(const WindowsPath& root);
// The VDF line rule: the value of the first line whose first quoted text is `key` (ASCII case
// ignored); braces, nesting and escapes mean nothing.
std::optional<std::string_view> vdf_line_value(std::string_view line, std::string_view key);
std::optional<std::string_view> vdf_value(std::string_view text, std::string_view key);

// ---- chocolatey ----

// bin\choco.exe, else choco.exe, under the chocolatey root.
std::optional<WindowsPath> chocolatey_executable();
// A package id made only of 1 to 128 ASCII letters, digits, ".", "-", "_", with at least one
// character other than "." (a dot-only id would name the lib folder or the root itself), and not
// "chocolatey".
bool is_chocolatey_package_id(std::string_view id);
// The Chocolatey uninstaller of a package: its nuspec marker must exist.
std::optional<ChocolateyUninstaller> chocolatey_component(std::string_view package_id, const WindowsPath& root,
                                                          const ExecutableIdentity& executable, std::uint64_t estimated_bytes);
// The ids a nuspec text names in its dependency elements, lower-cased, in order (repeats kept).
std::vector<std::string> nuspec_dependency_ids(std::string_view nuspec);
// Every id the nuspec files of the records name as a dependency (none without a root); records
// whose nuspec cannot be read add nothing.
std::unordered_set<std::string> collect_dependency_ids(const std::vector<PackageSourceFact>& records,
                                                       const std::optional<WindowsPath>& root);

// ---- winget ----

// The winget export document's packages: (identifier, version) in document order, or none when
// the document is not a valid export (see winget_source.cpp).
struct WingetPackage {
    std::string identifier;
    std::optional<std::string> version;
};
std::optional<std::vector<WingetPackage>> parse_winget_export(std::string_view bytes);

}  // namespace quillfern::platform::windows::package_sources
