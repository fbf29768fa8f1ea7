/*
 * Runs a PowerShell script that prints the user's packages as JSON, then turns that output into
 * inventory entries. Control passes through a chain of checks: find PowerShell, capture its
 * identity, run it, then test the exit code, the encoding and the JSON. The shared record map is
 * changed only after all of them pass, so a failure at any stage leaves it as it was. Applying the
 * records looks for an existing entry with the same package identifier and updates it, or creates
 * a new one.
 */
#include "platform/windows/inventory/packaged_applications.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/package_sources/package_files.hpp"
#include "platform/windows/package_sources/sources.hpp"
#include "platform/windows/powershell.hpp"

#include <algorithm>

namespace quillfern::platform::windows::inventory {

// Found by argument-dependent lookup through the record type, so it must stay in that type's
// namespace. The field names must match the property names the script prints; rename one only
// together with the other.
constexpr auto wire_table(std::type_identity<PackagedApplicationRecord>) {
    using R = PackagedApplicationRecord;
    return core::shared::record("PackagedApplicationRecord", core::shared::field("packageFamilyName", &R::package_family_name),
                                core::shared::field("packageFullName", &R::package_full_name), core::shared::field("name", &R::name),
                                core::shared::field("version", &R::version), core::shared::field("publisher", &R::publisher),
                                core::shared::field("installLocation", &R::install_location),
                                core::shared::field("executable", &R::executable), core::shared::field("icon", &R::icon));
}

namespace {

namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
namespace controlled = command::controlled;
namespace apps = core::applications;

// Output is UTF-8 without a byte order mark, as the reader expects. Frameworks, resource packages,
// non-removable and partly staged packages are skipped. The name comes from the Start menu where
// there is one; a text starting with "ms-resource:" is an unresolved resource reference, so the
// package's own name or publisher replaces it. Executable and icon come from the manifest's first
// application only. Passing the array by -InputObject keeps the output a JSON list even for no
// package or a single one, where a pipeline would unwrap it and the parser would find no list.
constexpr std::string_view script = R"PS(
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$ProgressPreference = 'SilentlyContinue'
$startNames = @{}
try {
  foreach ($app in @(Get-StartApps -ErrorAction SilentlyContinue)) {
    $family = ([string]$app.AppID).Split('!')[0]
    if ($family -and -not $startNames.ContainsKey($family)) { $startNames[$family] = [string]$app.Name }
  }
} catch { }
$records = @()
foreach ($package in @(Get-AppxPackage -ErrorAction SilentlyContinue)) {
  if ($package.IsFramework -or $package.IsResourcePackage -or $package.NonRemovable -or $package.IsPartiallyStaged) { continue }
  $manifest = Get-AppxPackageManifest -Package $package.PackageFullName -ErrorAction SilentlyContinue
  $name = $startNames[[string]$package.PackageFamilyName]
  if (-not $name -or $name.StartsWith('ms-resource:')) { $name = [string]$package.Name }
  $publisher = [string]$manifest.Package.Properties.PublisherDisplayName
  if (-not $publisher -or $publisher.StartsWith('ms-resource:')) { $publisher = [string]$package.Publisher }
  $executable = ''
  $icon = ''
  $application = @($manifest.Package.Applications.Application)[0]
  if ($application) {
    $executable = [string]$application.Executable
    $visual = $application.VisualElements
    $icon = [string]$visual.Square44x44Logo
    if (-not $icon) { $icon = [string]$visual.Square150x150Logo }
  }
  $records += [pscustomobject][ordered]@{
    packageFamilyName = [string]$package.PackageFamilyName
    packageFullName = [string]$package.PackageFullName
    name = [string]$name
    version = [string]$package.Version
    publisher = [string]$publisher
    installLocation = [string]$package.InstallLocation
    executable = $executable
    icon = $icon
  }
}
ConvertTo-Json -InputObject @($records) -Compress -Depth 3
)PS";

constexpr std::string_view command_id = "windows-appx-inventory";

// Only a digest of the text reaches the log, so its details cannot be read there. Equal texts give
// equal digests, so a suspected failure can be confirmed by hashing its exact text.
void fail(std::string_view text) {
    core::log::warn(log_target, "windows_packaged_application_inventory_failed error_digest={}",
                            core::shared::hex_lower(core::shared::blake3(text)));
}

bool keys_hold(const std::vector<std::string>& keys, std::string_view key) {
    return std::ranges::any_of(keys, [&](const auto& k) { return unicode::ascii_iequals(k, key); });
}

}  // namespace

std::string_view packaged_inventory_script() { return script; }

std::expected<std::vector<PackagedApplicationRecord>, std::string> parse_packaged_records(std::string_view output) {
    // All or nothing: when the text does not decode, no part of the list is returned.
    auto parsed = core::shared::record_codec::from_text<std::vector<PackagedApplicationRecord>>(unicode::trim_white_space(output));
    if (!parsed) return std::unexpected("windows_packaged_application_parse_failed error=" + parsed.error());
    return std::move(*parsed);
}

// Works on the text alone and does not look at the disk, so the result may name a file that does
// not exist; callers that need one must check.
std::optional<WindowsPath> join_inside(const WindowsPath& folder, std::string_view relative) {
    relative = unicode::trim_white_space(relative);
    if (relative.empty()) return std::nullopt;
    // A colon is refused anywhere, which covers "C:\app.exe", the drive-relative "C:app.exe" and a
    // stream name such as "app.exe:data".
    if (relative.front() == '\\' || relative.front() == '/' || relative.find(':') != std::string_view::npos) return std::nullopt;
    WindowsPath joined = folder;
    std::string_view rest = relative;
    while (true) {
        const auto cut = rest.find_first_of("\\/");
        const auto part = rest.substr(0, cut);
        // Refused wherever it stands, even in "a\..\b", which would end inside the folder.
        if (part == "..") return std::nullopt;
        // Empty parts and "." are dropped, so "bin\.\\app.exe" adds just "bin" and "app.exe". A
        // path of "." alone gives the folder itself.
        if (!part.empty() && part != ".") joined = joined.join(WindowsPath(part));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return joined;
}

void apply_packaged_records(RecordsByKey& records, const std::vector<PackagedApplicationRecord>& packaged) {
    for (const auto& record : packaged) {
        if (record.package_family_name.empty() || record.name.empty() || record.install_location.empty()) continue;
        const WindowsPath location(record.install_location);
        // A size that cannot be determined becomes 0 and is then the same as an empty folder, both
        // in the uninstaller and in estimated_bytes.
        const std::uint64_t bytes = directory_reclaimable_bytes(location).value_or(0);
        std::optional<WindowsPath> executable;
        // The manifest's executable counts only inside the install folder: a relative path that
        // climbs out of it (or an absolute one) would name another program as this one's.
        if (auto joined = join_inside(location, record.executable); joined && package_sources::files::is_file(*joined))
            executable = std::move(*joined);
        // An empty or refused icon path falls back to the install folder. Unlike the executable,
        // the icon is not checked for existence: manifests name a logo such as "Logo.png" while
        // the disk may hold only scaled variants of it.
        const WindowsPath icon = join_inside(location, record.icon).value_or(location);
        const auto installed_at = package_sources::files::creation_ms(location);
        const apps::AppxUninstaller uninstaller{record.package_family_name, record.package_full_name, bytes};

        // Searches the identifiers, not the map keys, ignoring ASCII case, so it finds registry
        // entries as well as packages added earlier in this loop. The first entry holding either
        // name is taken.
        auto match = std::ranges::find_if(records, [&](const auto& item) {
            return keys_hold(item.second.identifiers, record.package_family_name) || keys_hold(item.second.identifiers, record.package_full_name);
        });
        // Package data replaces the uninstaller, folder, icon and size, while the entry keeps its
        // id, display name, version and publisher. The install time is replaced only when the
        // folder gives one, and the executable joins those already listed.
        if (match != records.end()) {
            auto& entry = match->second;
            for (const auto& key : {record.package_family_name, record.package_full_name})
                if (!keys_hold(entry.identifiers, key)) entry.identifiers.push_back(key);
            add_source_identity(entry.source_identities, {apps::ApplicationSource::WindowsAppx, record.package_family_name});
            entry.uninstaller = uninstaller;
            if (installed_at) entry.installed_at_ms = installed_at;
            entry.install_location = location;
            entry.icon_path = icon;
            if (executable) entry.executables.push_back(*executable);
            entry.estimated_bytes = bytes;
            continue;
        }
        // The id and the map key both use the lower-cased family name, so the case in which a
        // package is reported does not change them.
        const auto lower_family = unicode::ascii_lower(record.package_family_name);
        apps::InstalledApplication entry;
        entry.id = "windows-appx:" + lower_family;
        entry.primary_identifier = record.package_family_name;
        entry.display_name = record.name;
        // The family name listed here is what the search above matches, so a second package of the
        // same family merges into this entry instead of replacing it.
        entry.identifiers = {record.package_family_name, record.package_full_name, record.name};
        entry.source_identities = {{apps::ApplicationSource::WindowsAppx, record.package_family_name}};
        entry.uninstaller = uninstaller;
        if (!record.version.empty()) entry.version = record.version;
        if (!record.publisher.empty()) entry.publisher = record.publisher;
        entry.installed_at_ms = installed_at;
        entry.install_location = location;
        entry.icon_path = icon;
        if (executable) entry.executables.push_back(*executable);
        entry.estimated_bytes = bytes;
        records.insert_or_assign("appx:" + lower_family, std::move(entry));
    }
}

// Cancellation has no result of its own here; the caller must ask its check again afterwards, as
// capture_inventory does.
PackagedStep add_packaged_applications(RecordsByKey& records, const core::shared::CancellationCheck& cancelled) {
    auto powershell = powershell_executable_path();
    if (!powershell) {
        fail("windows_powershell_resolve_failed error=" + std::string(core::applications::native_uninstall_failure_name(powershell.error().kind)));
        return {};
    }
    auto identity = controlled::capture_executable_identity(*powershell);
    if (!identity) {
        // The reason is fixed, so the digest is the same whatever kept the identity from being
        // captured.
        fail("windows_powershell_capture_failed reason=" +
             std::string(controlled::controlled_command_error_name(controlled::ControlledCommandError::InvalidExecutable)));
        return {};
    }
    // Declared outside the block because the result is needed after the bridge is gone.
    controlled::ControlledCommandResult run;
    {
        // Turns the polled check into the token the runner takes. It must live as long as the run,
        // and the block ends it right after.
        package_sources::CancellationBridge bridge(cancelled);
        // The whole script is passed as one argument. The limits are 16 MiB of output, 256 KiB of
        // error text and 30 seconds, and they bound how long this step can hold up the capture.
        run = controlled::run(command_id, *identity, {"-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                              controlled::EnvironmentPolicy::Inherit,
                              {.max_stdout_bytes = 16'777'216, .max_stderr_bytes = 262'144, .timeout = std::chrono::seconds(30)},
                              bridge.token());
    }
    if (!run) {
        fail("windows_powershell_failed reason=" + std::string(controlled::controlled_command_error_name(run.error())));
        return {};
    }
    if (run->exit_code != 0) {
        fail("windows_powershell_failed exit_code=Some(" + std::to_string(run->exit_code) + ")");
        return {};
    }
    // Only a view of the bytes held by run, so run must stay alive and unchanged until parsing is
    // done.
    const std::string_view output(reinterpret_cast<const char*>(run->stdout_bytes.data()), run->stdout_bytes.size());
    // Checked before parsing, so that text in another encoding is reported as such and not as a
    // JSON error.
    if (!unicode::is_valid_utf8(output)) {
        fail("windows_powershell_output_invalid error=invalid utf-8 sequence");
        return {};
    }
    auto parsed = parse_packaged_records(output);
    if (!parsed) {
        fail(parsed.error());
        return {};
    }
    apply_packaged_records(records, *parsed);
    return {parsed->size(), true};
}

}  // namespace quillfern::platform::windows::inventory
