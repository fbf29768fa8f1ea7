/*
 * Lists the startup tasks that installed app packages declare, by running a PowerShell script and
 * reading its JSON. query_startup_tasks launches the script, parse_records checks the output,
 * items_from_records turns the records into startup items, and report wraps them with a coverage
 * status. Parsing is all or nothing, so one malformed record fails the whole output, while a
 * well-formed record without its identifiers is merely dropped. Whether a task is switched on is
 * not read, which is why a list with items never counts as Complete.
 */
#include "platform/windows/startup/packaged_source.hpp"

#include "core/filesystem/windows_path.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/windows/package_sources/sources.hpp"
#include "platform/windows/powershell.hpp"
#include "platform/windows/startup/source_support.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

namespace quillfern::platform::windows::startup::packaged {

namespace {

using namespace core::startup;
namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
namespace controlled = platform::command::controlled;
using nlohmann::json;

// Writes one object for each windows.startupTask extension. Texts that begin with ms-resource: are
// references, not readable names, so the package's own name or publisher stands in and such a
// description is emptied. Handing the list over with -InputObject keeps it a JSON array even with
// one element or none; a pipe would unroll it and parse_records would refuse the result. The
// property names must agree with record_keys.
constexpr std::string_view script = R"ps([Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$items = @()
$packages = Get-AppxPackage -ErrorAction SilentlyContinue | Where-Object { -not $_.IsFramework -and -not $_.IsResourcePackage -and -not $_.IsPartiallyStaged }
foreach ($package in $packages) {
  $manifest = Get-AppxPackageManifest -Package $package.PackageFullName -ErrorAction SilentlyContinue
  if ($null -eq $manifest) { continue }
  $publisher = [string]$manifest.Package.Properties.PublisherDisplayName
  if ([string]::IsNullOrEmpty($publisher) -or $publisher.StartsWith('ms-resource:')) { $publisher = [string]$package.Publisher }
  $description = [string]$manifest.Package.Properties.Description
  if ($description.StartsWith('ms-resource:')) { $description = '' }
  foreach ($application in @($manifest.Package.Applications.Application)) {
    foreach ($extension in @($application.Extensions.Extension)) {
      if ([string]$extension.Category -ne 'windows.startupTask') { continue }
      $task = $extension.StartupTask
      if ($null -eq $task) { continue }
      $displayName = [string]$task.DisplayName
      if ([string]::IsNullOrEmpty($displayName) -or $displayName.StartsWith('ms-resource:')) { $displayName = [string]$package.Name }
      $items += [pscustomobject]@{
        packageFamilyName = [string]$package.PackageFamilyName
        packageName = [string]$package.Name
        version = [string]$package.Version
        publisher = $publisher
        description = $description
        installLocation = [string]$package.InstallLocation
        applicationId = [string]$application.Id
        taskId = [string]$task.TaskId
        displayName = $displayName
        executable = [string]$extension.Executable
      }
    }
  }
}
ConvertTo-Json -InputObject $items -Compress
)ps";

// Names and order are both binding: objects are read by name, lists by position, and fields_of
// must give the fields in the same order.
constexpr std::array<std::string_view, 10> record_keys{"packageFamilyName", "packageName", "version", "publisher", "description",
                                                       "installLocation", "applicationId", "taskId", "displayName", "executable"};

// All ten fields are strings, so a swapped pair here would compile and quietly put, say, the
// publisher into the description. The pointers lead into `record` and last only as long as it
// does.
std::array<std::string*, 10> fields_of(StartupTaskRecord& record) {
    return {&record.package_family_name, &record.package_name, &record.version, &record.publisher, &record.description,
            &record.install_location, &record.application_id, &record.task_id, &record.display_name, &record.executable};
}

std::optional<StartupTaskRecord> record_of(const json& value) {
    StartupTaskRecord record;
    auto fields = fields_of(record);
    // A bare list of exactly ten strings is accepted as well and read by position: element 0 is
    // the package family name, element 7 the task id.
    if (value.is_array()) {
        if (value.size() != record_keys.size()) return std::nullopt;
        for (std::size_t i = 0; i < record_keys.size(); ++i) {
            if (!value[i].is_string()) return std::nullopt;
            *fields[i] = value[i].get<std::string>();
        }
        return record;
    }
    // Keys beyond the ten are ignored, but one that is absent, null or not a string refuses the
    // record; an empty string passes and is left to collect_items.
    if (!value.is_object()) return std::nullopt;
    for (std::size_t i = 0; i < record_keys.size(); ++i) {
        auto found = value.find(std::string(record_keys[i]));
        if (found == value.end() || !found->is_string()) return std::nullopt;
        *fields[i] = found->get<std::string>();
    }
    return record;
}

PlatformStartupSourceReport report(std::vector<PlatformStartupItem> items, StartupCoverageStatus status,
                                   std::optional<StartupCoverageReason> reason, std::chrono::steady_clock::time_point started) {
    // Not required: the enabled state of these tasks is never known, so a required source would
    // leave the catalogue incomplete for nearly every user.
    return make_report(source_id::packaged_startup_tasks, false, std::move(items), status, reason, started);
}

}  // namespace

std::string_view startup_task_script() { return script; }

std::expected<std::vector<StartupTaskRecord>, std::string> parse_records(std::string_view output) {
    // Keys given twice make the output invalid; the parser would keep the last silently.
    bool repeated_key = false;
    // One set for each object still open, the innermost last, so a key is compared only within its
    // own object. Two records that both hold taskId are fine; one record holding it twice is not.
    std::vector<std::set<std::string>> open_objects;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) repeated_key = true;
            break;
        default: break;
        }
        return true;
    };
    // The last argument turns exceptions off, so a syntax error shows up as a discarded document,
    // which is tested before its contents are used.
    json document = json::parse(output.begin(), output.end(), watch, false);
    if (document.is_discarded()) return std::unexpected(std::string("startup task output is not JSON"));
    if (repeated_key) return std::unexpected(std::string("startup task output repeats a key"));
    if (!document.is_array()) return std::unexpected(std::string("startup task output is not a list"));
    std::vector<StartupTaskRecord> records;
    for (const auto& value : document) {
        auto record = record_of(value);
        if (!record) return std::unexpected(std::string("startup task output holds an invalid record"));
        records.push_back(std::move(*record));
    }
    return records;
}

// Gives nothing without a package family name and a task id, since the item's id is built from
// them. Other blank fields are tolerated.
std::optional<PlatformStartupItem> collect_items(StartupTaskRecord record) {
    if (is_blank(record.package_family_name) || is_blank(record.task_id)) return std::nullopt;
    std::optional<std::string> program;
    if (!is_blank(record.executable)) {
        // Leading separators are stripped so the executable counts as relative to the package
        // folder: \app\run.exe under C:\Pkg becomes C:\Pkg\app\run.exe.
        std::string_view relative = record.executable;
        while (!relative.empty() && (relative.front() == '\\' || relative.front() == '/')) relative.remove_prefix(1);
        program = fs::WindowsPath(record.install_location).join(fs::WindowsPath(std::string(relative))).text();
    }
    PlatformStartupItem item;
    const std::string family = unicode::ascii_lower(record.package_family_name);
    // Lower case keeps the id the same however the parts are spelled: family Demo_1a, application
    // App and task Start give packaged-task:demo_1a:app:start.
    item.provider_item_id = "packaged-task:" + family + ":" + unicode::ascii_lower(record.application_id + ":" + record.task_id);
    item.source_kind = StartupSourceKind::PackagedStartupTask;
    item.scope = StartupScope::CurrentUser;
    item.triggers = {StartupTrigger::UserLogon};
    item.display_name = is_blank(record.display_name) ? record.package_name : record.display_name;
    item.target.kind = StartupTargetKind::Application;
    // Built from the family alone, so the tasks of one package share this key and the owner key
    // copied from it below.
    item.target.identity_key = "package:" + family;
    item.target.path = program;
    if (program)
        if (auto name = file_name_of(*program); name && !unicode::has_unpaired_surrogate(*name)) item.target.executable_name = name;
    item.owner_identity_key = item.target.identity_key;
    item.owner_name = item.display_name;
    if (!is_blank(record.publisher)) item.publisher = record.publisher;
    if (!is_blank(record.description)) item.summary = record.description;
    item.summary_source = StartupSummarySource::PackageManifest;
    if (!is_blank(record.version)) item.version = record.version;
    item.identity_confidence = StartupIdentityConfidence::Exact;
    item.configured_state = StartupConfiguredState::Unknown;
    item.runtime_state = StartupRuntimeState::Unknown;
    // Neither this value nor this source passes preflight_helper_change, so these items cannot be
    // switched through the elevated helper.
    item.control_capability = StartupControlCapability::SystemManaged;
    item.trust = StartupTrust::Unknown;
    item.issues.push_back(StartupItemDiagnostic::StateUnavailable);
    // Without an executable there is no file to look at, so the item gets neither an icon nor a
    // MissingTarget issue.
    if (program) {
        auto facts = target_file_facts(*program);
        if (facts.metadata_readable) item.icon_path = program;
        else item.issues.push_back(StartupItemDiagnostic::MissingTarget);
        item.modified_at_ms = facts.modified_at_ms;
    }
    return item;
}

std::vector<PlatformStartupItem> items_from_records(std::vector<StartupTaskRecord> records) {
    std::vector<PlatformStartupItem> items;
    for (auto& record : records)
        if (auto item = collect_items(std::move(record))) items.push_back(std::move(*item));
    return items;
}

PlatformStartupSourceReport query_startup_tasks(const core::shared::CancellationCheck& cancelled, const QueryLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    // Cancelled before the launch is a status of its own; a cancellation during the run is
    // reported below as Unavailable with the reason Cancelled.
    if (cancelled && cancelled()) return report({}, StartupCoverageStatus::Cancelled, StartupCoverageReason::Cancelled, started);
    auto powershell = powershell_executable_path();
    if (!powershell) return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable, started);
    auto identity = controlled::capture_executable_identity(*powershell);
    if (!identity) return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable, started);
    controlled::ControlledCommandResult run;
    {
        // The bridge has to live for the whole run, because its token is handed to the command;
        // the block ends it right afterwards.
        package_sources::CancellationBridge bridge(cancelled);
        run = controlled::run(command_id, *identity, {"-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                              controlled::EnvironmentPolicy::Inherit,
                              {.max_stdout_bytes = limits.max_stdout_bytes, .max_stderr_bytes = limits.max_stderr_bytes,
                               .timeout = limits.timeout},
                              bridge.token());
    }
    if (!run) {
        const bool now_cancelled = cancelled && cancelled();
        return report({}, StartupCoverageStatus::Unavailable,
                      now_cancelled ? StartupCoverageReason::Cancelled : StartupCoverageReason::ApiUnavailable, started);
    }
    if (run->exit_code != 0) return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable, started);
    // A view into the bytes of `run`, which must stay alive until parse_records has copied the
    // strings out.
    const std::string_view output(reinterpret_cast<const char*>(run->stdout_bytes.data()), run->stdout_bytes.size());
    // Bytes that are not UTF-8 give Unavailable, whereas valid text of the wrong shape gives
    // Failed below; the reason is InvalidData in both cases.
    if (!unicode::is_valid_utf8(output)) return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::InvalidData, started);
    auto records = parse_records(output);
    if (!records) return report({}, StartupCoverageStatus::Failed, StartupCoverageReason::InvalidData, started);
    auto items = items_from_records(std::move(*records));
    // With no items there is no unknown state to report, so the answer is Complete; a single item
    // is enough to make it Partial.
    if (items.empty()) return report({}, StartupCoverageStatus::Complete, std::nullopt, started);
    return report(std::move(items), StartupCoverageStatus::Partial, StartupCoverageReason::StateUnavailable, started);
}

}  // namespace quillfern::platform::windows::startup::packaged
