#pragma once
// The uninstall catalogue as the web UI receives it: one candidate per installed application with
// what can be done with it, its native installer as its one component, and the catalogue's
// counts. Besides the written fields a candidate keeps, in memory only, its native uninstall
// registration and its recorded executables (for planning, execution and closing). The records
// are written through their tables (record_codec), every key present, absent values as null.
#include "core/applications/inventory.hpp"
#include "core/shared/operation/record_enums.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::applications::uninstall {

inline constexpr std::uint32_t catalog_schema_version = 9;

// What the user can do with an entry; "ready" and "requiresElevation" count as ready.
enum class ApplicationUninstallReadiness : std::uint8_t {
    Ready = 0,
    ApplicationRunning = 1,
    RequiresElevation = 2,
    ProtectedApplication = 3,
    ViewOnly = 4,
};

// The one vocabulary of the history records.
using ApplicationUninstallInstallerKind = shared::operation::ApplicationUninstallInstallerKind;
using ApplicationUninstallComponentKind = shared::operation::ApplicationUninstallComponentKind;
// "macosBundle" or "windowsRegistry": the platform an entry (and a history record) belongs to.
using ApplicationUninstallPlatform = shared::operation::ApplicationSourceKind;

enum class ApplicationUninstallExecutionMode : std::uint8_t { Silent = 0, Interactive = 1, ExternalClient = 2 };
// UnreadableRegistration: listed in the installed programs, but its registration cannot be read.
enum class ApplicationUninstallRecordState : std::uint8_t { Installed = 0, OrphanedRegistration = 1, UnreadableRegistration = 2 };
enum class ApplicationUninstallComponentRisk : std::uint8_t { Required = 0, Rebuildable = 1, UserData = 2 };

struct ApplicationUninstallCandidateComponent {
    std::string component_id;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::NativeInstaller;
    ApplicationUninstallComponentRisk risk = ApplicationUninstallComponentRisk::Required;
    std::optional<std::string> path;
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    bool default_selected = false;
    friend bool operator==(const ApplicationUninstallCandidateComponent&, const ApplicationUninstallCandidateComponent&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallCandidateComponent>) {
    using R = ApplicationUninstallCandidateComponent;
    using shared::field;
    return shared::record("ApplicationUninstallCandidateComponent", field("componentId", &R::component_id),
                          field("kind", &R::kind), field("risk", &R::risk), field("path", &R::path),
                          field("bytes", &R::bytes), field("fileCount", &R::file_count),
                          field("defaultSelected", &R::default_selected));
}

struct ApplicationUninstallCandidate {
    std::string application_id;
    std::string primary_identifier;
    std::vector<ApplicationSourceIdentity> source_identities;
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    std::uint64_t estimated_bytes = 0;
    std::optional<std::uint64_t> last_used_at_ms;
    std::optional<std::uint64_t> installed_at_ms;
    ApplicationUninstallPlatform platform = ApplicationUninstallPlatform::WindowsRegistry;
    std::optional<ApplicationUninstallInstallerKind> installer_kind;
    std::optional<ApplicationUninstallExecutionMode> execution_mode;
    ApplicationUninstallReadiness capability = ApplicationUninstallReadiness::ViewOnly;
    ApplicationUninstallRecordState record_state = ApplicationUninstallRecordState::Installed;
    std::optional<std::string> application_path;
    std::vector<std::string> possible_related_paths;
    std::optional<std::string> icon_path;
    std::vector<std::string> running_processes;
    std::uint64_t total_bytes = 0;
    std::uint64_t default_selected_bytes = 0;
    bool associated_data_complete = false;
    std::vector<ApplicationUninstallCandidateComponent> components;

    // In memory only, never written.
    std::optional<NativeUninstaller> native_component;
    std::vector<WindowsPath> executable_paths;
    // Its own folder (catalog::own_folder): where its processes' images lie when no program is recorded.
    std::optional<WindowsPath> install_folder;
    // Programs in that folder that other registrations keep: never its processes by its names.
    std::vector<WindowsPath> others_programs;

    friend bool operator==(const ApplicationUninstallCandidate&, const ApplicationUninstallCandidate&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallCandidate>) {
    using R = ApplicationUninstallCandidate;
    using shared::field;
    return shared::record(
        "ApplicationUninstallCandidate", field("applicationId", &R::application_id),
        field("primaryIdentifier", &R::primary_identifier), field("sourceIdentities", &R::source_identities),
        field("name", &R::name), field("version", &R::version), field("publisher", &R::publisher),
        field("estimatedBytes", &R::estimated_bytes), field("lastUsedAtMs", &R::last_used_at_ms),
        field("installedAtMs", &R::installed_at_ms), field("platform", &R::platform),
        field("installerKind", &R::installer_kind), field("executionMode", &R::execution_mode),
        field("capability", &R::capability), field("recordState", &R::record_state),
        field("applicationPath", &R::application_path), field("possibleRelatedPaths", &R::possible_related_paths),
        field("iconPath", &R::icon_path), field("runningProcesses", &R::running_processes),
        field("totalBytes", &R::total_bytes), field("defaultSelectedBytes", &R::default_selected_bytes),
        field("associatedDataComplete", &R::associated_data_complete), field("components", &R::components));
}

struct ApplicationUninstallCatalog {
    std::uint32_t schema_version = catalog_schema_version;
    std::uint64_t scanned_at_ms = 0;
    bool supported = true;
    bool execution_supported = true;
    bool catalog_actionable = false;
    bool inventory_complete = false;
    std::optional<std::string> catalog_revision;
    std::vector<ApplicationUninstallCandidate> candidates;
    std::uint64_t ready_count = 0;
    std::uint64_t blocked_count = 0;
    std::uint64_t hidden_count = 0;
    std::uint64_t related_directory_count = 0;
    std::uint64_t related_path_scan_elapsed_ms = 0;
    std::uint64_t elapsed_ms = 0;
    // False where no elevation prompt can appear: "requiresElevation" entries cannot be uninstalled here.
    bool elevation_available = true;
    friend bool operator==(const ApplicationUninstallCatalog&, const ApplicationUninstallCatalog&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallCatalog>) {
    using R = ApplicationUninstallCatalog;
    using shared::field;
    return shared::record("ApplicationUninstallCatalog", field("schemaVersion", &R::schema_version),
                          field("scannedAtMs", &R::scanned_at_ms), field("supported", &R::supported),
                          field("executionSupported", &R::execution_supported),
                          field("catalogActionable", &R::catalog_actionable),
                          field("inventoryComplete", &R::inventory_complete),
                          field("catalogRevision", &R::catalog_revision), field("candidates", &R::candidates),
                          field("readyCount", &R::ready_count), field("blockedCount", &R::blocked_count),
                          field("hiddenCount", &R::hidden_count),
                          field("relatedDirectoryCount", &R::related_directory_count),
                          field("relatedPathScanElapsedMs", &R::related_path_scan_elapsed_ms),
                          field("elapsedMs", &R::elapsed_ms), field("elevationAvailable", &R::elevation_available));
}

// "ready" or "requiresElevation".
constexpr bool counts_as_ready(ApplicationUninstallReadiness capability) {
    return capability == ApplicationUninstallReadiness::Ready || capability == ApplicationUninstallReadiness::RequiresElevation;
}
// Sets readyCount and blockedCount from the candidates.
void recount(ApplicationUninstallCatalog& catalog);

// "application-" and the first 24 hexadecimal digits of the digest of the inventory's own id.
std::string application_id(std::string_view inventory_id);
// The text that identifies a registration: product code, package full name, package name, package
// id or Uninstall subkey name.
std::string_view native_identity(const NativeUninstaller& component);
// "component-" and the first 24 hexadecimal digits of the digest of the application id and the
// registration's identity.
std::string native_component_id(std::string_view application_id, std::string_view identity);
// The registration's recorded size.
std::uint64_t native_estimated_bytes(const NativeUninstaller& component);
// The capability of an entry that is not running: "viewOnly" without a registration,
// "requiresElevation" for a machine-wide msi product and a chocolatey package, else "ready".
ApplicationUninstallReadiness idle_capability(const std::optional<NativeUninstaller>& component);

}  // namespace quillfern::core::applications::uninstall

namespace quillfern::core::shared {
template <>
struct WireNames<applications::uninstall::ApplicationUninstallReadiness> {
    static constexpr std::array<std::string_view, 5> names{"ready", "applicationRunning", "requiresElevation",
                                                           "protectedApplication", "viewOnly"};
};
template <>
struct WireNames<applications::uninstall::ApplicationUninstallExecutionMode> {
    static constexpr std::array<std::string_view, 3> names{"silent", "interactive", "externalClient"};
};
template <>
struct WireNames<applications::uninstall::ApplicationUninstallRecordState> {
    static constexpr std::array<std::string_view, 3> names{"installed", "orphanedRegistration", "unreadableRegistration"};
};
template <>
struct WireNames<applications::uninstall::ApplicationUninstallComponentRisk> {
    static constexpr std::array<std::string_view, 3> names{"required", "rebuildable", "userData"};
};
}  // namespace quillfern::core::shared
