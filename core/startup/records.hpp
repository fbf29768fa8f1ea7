/*
 * Defines the data that startup scans pass along, and how it is named on the wire. Sources fill
 * PlatformStartupSourceReport; make_session hands the reports to the aggregation and puts the
 * resulting items, groups, coverage and summary into a StartupCatalogSnapshot. Each enumeration
 * has a WireNames specialisation, and each record for the UI has a wire_table overload that pairs
 * a key with a member. A new enumerator or member therefore needs a change in two places: the type
 * itself and its name list or table.
 */
#pragma once
// The startup catalogue's records: what the sources collect (PlatformStartupItem, its target and
// the per-source report) and what the web UI receives (StartupCatalogSnapshot with its items,
// groups, coverage and summary). Enumerations are declared in their wire order, which is also
// the order the group lists are sorted by.
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::startup {

// Enumerators have no explicit values, so their position is their value: RegistryRun is 0 and
// Service is 3. Moving one changes how the kinds compare and puts them out of step with the
// WireNames list.
enum class StartupSourceKind : std::uint8_t {
    RegistryRun, StartupFolder, ScheduledTask, Service, PackagedStartupTask, LaunchAgent, LaunchDaemon, LoginItem,
    BackgroundTask, EmbeddedItem, AdvancedAutoRun,
};
enum class StartupScope : std::uint8_t { CurrentUser, User, AllUsers, Machine, System };
enum class StartupTrigger : std::uint8_t { Boot, UserLogon, Scheduled, Event, KeepAlive, ShellLoad, ApplicationLaunch, Unknown };
enum class StartupTargetKind : std::uint8_t { Executable, Application, Script, Service, Task, Other, Unknown };
// Whether the item is set to start, as opposed to StartupRuntimeState, which tells whether it is
// running now; a disabled service can still be running. Settling an interrupted change maps just
// Enabled and Disabled to a history state; Unknown and NotApplicable leave the item pending.
enum class StartupConfiguredState : std::uint8_t { Enabled, Disabled, Unknown, NotApplicable };
enum class StartupRuntimeState : std::uint8_t { Running, Stopped, Loaded, Unloaded, Unknown };
// ElevationRequired belongs to the single item. Whether this session can meet that need is told
// once for the whole catalogue, in StartupCatalogSnapshot::elevation_available.
enum class StartupControlCapability : std::uint8_t {
    Toggleable, ElevationRequired, RemoveOnly, SystemManaged, PolicyManaged, ViewOnly,
};
enum class StartupTrust : std::uint8_t { System, Verified, Invalid, Unsigned, Unknown };
enum class StartupSummarySource : std::uint8_t {
    ServiceDescription, TaskDescription, PackageManifest, VersionInfo, BundleMetadata, SourceLabel, Unavailable,
};
enum class StartupIdentityConfidence : std::uint8_t { Exact, Strong, Probable, Unresolved };
enum class StartupItemDiagnostic : std::uint8_t {
    AccessDenied, InvalidData, MissingIdentity, MissingTarget, StateUnavailable, UnsupportedFormat,
};
// Anything other than Complete makes scan_catalog count the source as incomplete, and keeps
// read_startup_states from taking a missing item for a removed one.
enum class StartupCoverageStatus : std::uint8_t { Complete, Partial, Unavailable, Failed, Cancelled };
// Optional wherever it is used. The scan log writes it as "Some(AccessDenied)", or as "None" when
// there is no reason.
enum class StartupCoverageReason : std::uint8_t {
    AccessDenied, ApiUnavailable, Cancelled, InvalidData, NotImplemented, StateUnavailable, UnsupportedOperatingSystem,
};
enum class StartupGroupConfiguredState : std::uint8_t { AllEnabled, PartiallyEnabled, AllDisabled, Unknown };
enum class StartupGroupControlState : std::uint8_t { AllToggleable, RequiresElevation, PartiallyManageable, ViewOnly };

// The capitalised names the log records and the item fingerprints use ("Enabled", "AccessDenied").
std::string capitalised(std::string_view wire_name);

}  // namespace quillfern::core::startup

namespace quillfern::core::shared {
// These specialisations live in the shared namespace because that is where the template is
// declared, so the startup namespace is closed here and reopened below. Names stand in enumerator
// order: index 2 is "scheduledTask" for ScheduledTask. The array size is written out, so a surplus
// name fails to compile, but a size raised without a new name leaves an empty string at the end.
template <> struct WireNames<startup::StartupSourceKind> {
    static constexpr std::array<std::string_view, 11> names{
        "registryRun", "startupFolder", "scheduledTask", "service", "packagedStartupTask", "launchAgent",
        "launchDaemon", "loginItem", "backgroundTask", "embeddedItem", "advancedAutoRun"};
};
template <> struct WireNames<startup::StartupScope> {
    static constexpr std::array<std::string_view, 5> names{"currentUser", "user", "allUsers", "machine", "system"};
};
template <> struct WireNames<startup::StartupTrigger> {
    static constexpr std::array<std::string_view, 8> names{"boot",      "userLogon", "scheduled",         "event",
                                                           "keepAlive", "shellLoad", "applicationLaunch", "unknown"};
};
template <> struct WireNames<startup::StartupTargetKind> {
    static constexpr std::array<std::string_view, 7> names{"executable", "application", "script", "service",
                                                           "task",       "other",       "unknown"};
};
// These names are wire values for the UI; the same lower-case forms are what capitalised() starts
// from, so "enabled" gives "Enabled".
template <> struct WireNames<startup::StartupConfiguredState> {
    static constexpr std::array<std::string_view, 4> names{"enabled", "disabled", "unknown", "notApplicable"};
};
template <> struct WireNames<startup::StartupRuntimeState> {
    static constexpr std::array<std::string_view, 5> names{"running", "stopped", "loaded", "unloaded", "unknown"};
};
template <> struct WireNames<startup::StartupControlCapability> {
    static constexpr std::array<std::string_view, 6> names{"toggleable",    "elevationRequired", "removeOnly",
                                                           "systemManaged", "policyManaged",     "viewOnly"};
};
template <> struct WireNames<startup::StartupTrust> {
    static constexpr std::array<std::string_view, 5> names{"system", "verified", "invalid", "unsigned", "unknown"};
};
template <> struct WireNames<startup::StartupSummarySource> {
    static constexpr std::array<std::string_view, 7> names{"serviceDescription", "taskDescription", "packageManifest",
                                                           "versionInfo",        "bundleMetadata",  "sourceLabel",
                                                           "unavailable"};
};
template <> struct WireNames<startup::StartupIdentityConfidence> {
    static constexpr std::array<std::string_view, 4> names{"exact", "strong", "probable", "unresolved"};
};
template <> struct WireNames<startup::StartupItemDiagnostic> {
    static constexpr std::array<std::string_view, 6> names{"accessDenied",   "invalidData",      "missingIdentity",
                                                           "missingTarget",  "stateUnavailable", "unsupportedFormat"};
};
// scan_catalog logs these names through capitalised(), so renaming one changes the log text as
// well as what the UI receives.
template <> struct WireNames<startup::StartupCoverageStatus> {
    static constexpr std::array<std::string_view, 5> names{"complete", "partial", "unavailable", "failed", "cancelled"};
};
template <> struct WireNames<startup::StartupCoverageReason> {
    static constexpr std::array<std::string_view, 7> names{"accessDenied",   "apiUnavailable",   "cancelled",
                                                           "invalidData",    "notImplemented",   "stateUnavailable",
                                                           "unsupportedOperatingSystem"};
};
template <> struct WireNames<startup::StartupGroupConfiguredState> {
    static constexpr std::array<std::string_view, 4> names{"allEnabled", "partiallyEnabled", "allDisabled", "unknown"};
};
template <> struct WireNames<startup::StartupGroupControlState> {
    static constexpr std::array<std::string_view, 4> names{"allToggleable", "requiresElevation", "partiallyManageable",
                                                           "viewOnly"};
};
}  // namespace quillfern::core::shared

namespace quillfern::core::startup {

// ---- what the sources collect ----

// What an item starts. `identity_key` names the launched target ("path:" + comparison key,
// "service:", "task:", "package:" ...); empty when the source could not resolve one.
struct PlatformStartupTarget {
    StartupTargetKind kind = StartupTargetKind::Unknown;
    // StartupTarget has no such member, so the key is not part of the target the UI receives.
    std::string identity_key;
    std::optional<std::string> path;  // may carry the extended-length prefix
    std::optional<std::string> executable_name;
    // A vector rather than one command line, so an argument containing spaces stays a single
    // element.
    std::vector<std::string> arguments;
    // Compares every member, and the arguments in order, so the same arguments in another order
    // make a different target.
    friend bool operator==(const PlatformStartupTarget&, const PlatformStartupTarget&) = default;
};

// One startup item as a source found it.
struct PlatformStartupItem {
    // Two sources may use the same id. aggregation::item_id therefore takes the report's source_id
    // along with it, and the result is the key for both the session index and the settling of
    // interrupted changes.
    std::string provider_item_id;  // the source's own id, unique within the source
    StartupSourceKind source_kind = StartupSourceKind::RegistryRun;
    StartupScope scope = StartupScope::CurrentUser;
    std::vector<StartupTrigger> triggers;
    std::string display_name;
    PlatformStartupTarget target;
    std::optional<std::string> configuration_path;
    // Has no counterpart in StartupItem; of the owner, just owner_name has a place in the UI
    // record.
    std::optional<std::string> owner_identity_key;
    std::optional<std::string> owner_name;
    std::optional<std::string> publisher;
    std::optional<std::string> summary;
    StartupSummarySource summary_source = StartupSummarySource::Unavailable;
    std::optional<std::string> version;
    std::optional<std::string> icon_path;
    // The defaults from here to trust claim nothing: unresolved, unknown and view-only. A source
    // has to set a value before an item can appear enabled, changeable or verified.
    StartupIdentityConfidence identity_confidence = StartupIdentityConfidence::Unresolved;
    StartupConfiguredState configured_state = StartupConfiguredState::Unknown;
    StartupRuntimeState runtime_state = StartupRuntimeState::Unknown;
    StartupControlCapability control_capability = StartupControlCapability::ViewOnly;
    StartupTrust trust = StartupTrust::Unknown;
    // Empty means the time is not known, which keeps it apart from a real value of 0.
    std::optional<std::uint64_t> modified_at_ms;
    std::vector<StartupItemDiagnostic> issues;
    friend bool operator==(const PlatformStartupItem&, const PlatformStartupItem&) = default;
};

// The result of one source.
struct PlatformStartupSourceReport {
    // Goes into the item ids, together with each provider_item_id. A source that reported under
    // another name would give its items new ids, and pending history items stored under the old
    // ones would no longer be found.
    std::string source_id;
    std::vector<PlatformStartupItem> items;  // in the source's order
    std::uint64_t elapsed_ms = 0;
    bool required = false;
    // Starts as Complete, so a source that could not read everything must say so itself. If it
    // left the default, its unread items would look absent, and an interrupted change that meant
    // to remove one of them could be settled as done.
    StartupCoverageStatus status = StartupCoverageStatus::Complete;
    std::optional<StartupCoverageReason> reason;
};

namespace source_id {
// Some of these ids are prefixes of others: "windows.startup" begins "windows.startup_folder",
// which in turn begins "windows.startup_folder.user". Compare whole strings, since a prefix test
// would mix them up.
inline constexpr std::string_view whole_collection = "windows.startup";
inline constexpr std::string_view registry_run = "windows.registry.run";
inline constexpr std::string_view startup_folder = "windows.startup_folder";
inline constexpr std::string_view startup_folder_user = "windows.startup_folder.user";
inline constexpr std::string_view startup_folder_common = "windows.startup_folder.common";
inline constexpr std::string_view services = "windows.services";
inline constexpr std::string_view scheduled_tasks = "windows.scheduled_tasks";
inline constexpr std::string_view packaged_startup_tasks = "windows.packaged_startup_tasks";
inline constexpr std::string_view advanced_autoruns = "windows.advanced_autoruns";
}  // namespace source_id

// ---- what the web UI receives ----

struct StartupTarget {
    // The UI's form of PlatformStartupTarget, with the same members apart from identity_key.
    StartupTargetKind kind = StartupTargetKind::Unknown;
    std::optional<std::string> path;
    std::optional<std::string> executable_name;
    std::vector<std::string> arguments;
    friend bool operator==(const StartupTarget&, const StartupTarget&) = default;
};
// The parameter carries no data; its type selects the overload. Because StartupTarget is a
// template argument of std::type_identity, argument-dependent lookup finds this function from
// other namespaces, so it must stay in the namespace of its record. The tables below work the same
// way.
constexpr auto wire_table(std::type_identity<StartupTarget>) {
    using R = StartupTarget;
    using shared::field;
    // The strings are the keys on the wire and the pointers name the members. Renaming a member
    // leaves the wire format alone; changing a string changes it for the UI.
    return shared::record("StartupTarget", field("kind", &R::kind), field("path", &R::path),
                          field("executableName", &R::executable_name), field("arguments", &R::arguments));
}

// What became of one PlatformStartupItem after aggregation. It adds the catalogue-wide item_id and
// the source_id, which a source's own item lacks because the report around it holds the latter.
struct StartupItem {
    std::string item_id;
    std::string source_id;
    StartupSourceKind source_kind = StartupSourceKind::RegistryRun;
    StartupScope scope = StartupScope::CurrentUser;
    std::vector<StartupTrigger> triggers;
    std::string display_name;
    std::optional<std::string> configuration_path;
    StartupTarget target;
    std::optional<std::string> owner_name;
    std::optional<std::string> publisher;
    std::optional<std::string> summary;
    StartupSummarySource summary_source = StartupSummarySource::Unavailable;
    std::optional<std::string> version;
    std::optional<std::string> icon_path;
    StartupIdentityConfidence identity_confidence = StartupIdentityConfidence::Unresolved;
    StartupConfiguredState configured_state = StartupConfiguredState::Unknown;
    StartupRuntimeState runtime_state = StartupRuntimeState::Unknown;
    StartupControlCapability control_capability = StartupControlCapability::ViewOnly;
    StartupTrust trust = StartupTrust::Unknown;
    std::optional<std::uint64_t> modified_at_ms;
    // Holds the same type of values as PlatformStartupItem::issues, under the name used on the
    // wire.
    std::vector<StartupItemDiagnostic> diagnostics;
    bool removable_orphan = false;
    // In memory only.
    std::string group_key;
    // Like group_key, this has no entry in the wire table below, so the UI does not receive it.
    std::string fingerprint;
    // Covers group_key and fingerprint too, so two items can look the same on the wire and still
    // compare unequal.
    friend bool operator==(const StartupItem&, const StartupItem&) = default;
};
constexpr auto wire_table(std::type_identity<StartupItem>) {
    using R = StartupItem;
    using shared::field;
    // Every member needs its own entry here. Leaving one out still compiles, and the value is then
    // just missing from what the UI receives, as is intended for the two in-memory members.
    return shared::record(
        "StartupItem", field("itemId", &R::item_id), field("sourceId", &R::source_id),
        field("sourceKind", &R::source_kind), field("scope", &R::scope), field("triggers", &R::triggers),
        field("displayName", &R::display_name), field("configurationPath", &R::configuration_path),
        field("target", &R::target), field("ownerName", &R::owner_name), field("publisher", &R::publisher),
        field("summary", &R::summary), field("summarySource", &R::summary_source), field("version", &R::version),
        field("iconPath", &R::icon_path), field("identityConfidence", &R::identity_confidence),
        field("configuredState", &R::configured_state), field("runtimeState", &R::runtime_state),
        field("controlCapability", &R::control_capability), field("trust", &R::trust),
        field("modifiedAtMs", &R::modified_at_ms), field("diagnostics", &R::diagnostics),
        field("removableOrphan", &R::removable_orphan));
}

// One entry of the grouped view. It refers to its items by id instead of holding copies, so it has
// to be read together with the artifacts of the same snapshot.
struct StartupGroup {
    std::string group_id;
    std::string name;
    std::optional<std::string> publisher;
    std::optional<std::string> summary;
    StartupSummarySource summary_source = StartupSummarySource::Unavailable;
    std::optional<std::string> version;
    std::optional<std::string> icon_path;
    StartupIdentityConfidence identity_confidence = StartupIdentityConfidence::Unresolved;
    std::vector<std::string> item_ids;
    // The three enumeration lists in this record hold values, not counts. In wire order
    // RegistryRun (0) comes before Service (3).
    std::vector<StartupSourceKind> source_kinds;
    std::vector<StartupTrigger> triggers;
    std::vector<StartupScope> scopes;
    // Until aggregation sets them, the state is Unknown and the control ViewOnly, so a group that
    // was not filled in offers no change.
    StartupGroupConfiguredState configured_state = StartupGroupConfiguredState::Unknown;
    StartupGroupControlState control_state = StartupGroupControlState::ViewOnly;
    bool system_item = false;
    friend bool operator==(const StartupGroup&, const StartupGroup&) = default;
};
constexpr auto wire_table(std::type_identity<StartupGroup>) {
    using R = StartupGroup;
    using shared::field;
    return shared::record(
        "StartupGroup", field("groupId", &R::group_id), field("name", &R::name), field("publisher", &R::publisher),
        field("summary", &R::summary), field("summarySource", &R::summary_source), field("version", &R::version),
        field("iconPath", &R::icon_path), field("identityConfidence", &R::identity_confidence),
        field("itemIds", &R::item_ids), field("sourceKinds", &R::source_kinds), field("triggers", &R::triggers),
        field("scopes", &R::scopes), field("configuredState", &R::configured_state),
        field("controlState", &R::control_state), field("systemItem", &R::system_item));
}

// What the UI learns about one source: the report's id, flags and times, with a count in place of
// the items. This lets the UI show that a source failed even when it contributed no items.
struct StartupSourceCoverage {
    std::string source_id;
    bool required = false;
    StartupCoverageStatus status = StartupCoverageStatus::Complete;
    std::optional<StartupCoverageReason> reason;
    std::uint64_t item_count = 0;
    // Time for this source alone; the snapshot has its own elapsed_ms for the whole collection.
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const StartupSourceCoverage&, const StartupSourceCoverage&) = default;
};
constexpr auto wire_table(std::type_identity<StartupSourceCoverage>) {
    using R = StartupSourceCoverage;
    using shared::field;
    return shared::record("StartupSourceCoverage", field("sourceId", &R::source_id), field("required", &R::required),
                          field("status", &R::status), field("reason", &R::reason),
                          field("itemCount", &R::item_count), field("elapsedMs", &R::elapsed_ms));
}

// Totals for the catalogue, taken over from the aggregate as they are. scan_catalog logs the item
// and group counts from here instead of counting again, so log and UI show the same numbers.
struct StartupCatalogSummary {
    std::uint64_t item_count = 0;
    std::uint64_t group_count = 0;
    std::uint64_t enabled_count = 0;
    std::uint64_t disabled_count = 0;
    std::uint64_t unknown_state_count = 0;
    std::uint64_t elevation_required_count = 0;
    std::uint64_t system_item_count = 0;
    friend bool operator==(const StartupCatalogSummary&, const StartupCatalogSummary&) = default;
};
constexpr auto wire_table(std::type_identity<StartupCatalogSummary>) {
    using R = StartupCatalogSummary;
    using shared::field;
    return shared::record("StartupCatalogSummary", field("itemCount", &R::item_count),
                          field("groupCount", &R::group_count), field("enabledCount", &R::enabled_count),
                          field("disabledCount", &R::disabled_count),
                          field("unknownStateCount", &R::unknown_state_count),
                          field("elevationRequiredCount", &R::elevation_required_count),
                          field("systemItemCount", &R::system_item_count));
}

// Sent to the UI as schemaVersion, both as the snapshot's default and as the value make_session
// sets.
inline constexpr std::uint32_t catalog_schema_version = 2;

// The whole result of one scan, built by make_session. One copy is kept in the session slot and
// another is returned to the caller, so changing the returned one does not affect the stored
// session.
struct StartupCatalogSnapshot {
    std::uint32_t schema_version = catalog_schema_version;
    // Built from the scan time and the first 16 characters of the revision: time 1000 and revision
    // "abcdef0123456789ff" give "startup-1000-abcdef0123456789".
    std::string scan_id;
    std::string catalog_revision;
    // Wall-clock Unix time in milliseconds, taken after the collection has finished. elapsed_ms
    // comes from the steady clock, so the two should not be combined to find an exact start time.
    std::uint64_t scanned_at_ms = 0;
    // True by default, so code that builds a snapshot by hand must set it; make_session overwrites
    // it with the aggregate's answer.
    bool complete = true;
    // The startup items, under the name the wire uses for them.
    std::vector<StartupItem> artifacts;
    std::vector<StartupGroup> groups;
    std::vector<StartupSourceCoverage> coverage;
    StartupCatalogSummary summary;
    std::uint64_t elapsed_ms = 0;
    // Whether the items that need administrator rights can be changed in this session.
    bool elevation_available = true;
    // Includes the scan id and both times, so scans of an unchanged machine normally compare
    // unequal.
    friend bool operator==(const StartupCatalogSnapshot&, const StartupCatalogSnapshot&) = default;
};
constexpr auto wire_table(std::type_identity<StartupCatalogSnapshot>) {
    using R = StartupCatalogSnapshot;
    using shared::field;
    return shared::record("StartupCatalogSnapshot", field("schemaVersion", &R::schema_version),
                          field("scanId", &R::scan_id), field("catalogRevision", &R::catalog_revision),
                          field("scannedAtMs", &R::scanned_at_ms), field("complete", &R::complete),
                          field("artifacts", &R::artifacts), field("groups", &R::groups),
                          field("coverage", &R::coverage), field("summary", &R::summary),
                          field("elapsedMs", &R::elapsed_ms), field("elevationAvailable", &R::elevation_available));
}

}  // namespace quillfern::core::startup
