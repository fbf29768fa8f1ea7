#pragma once
// The uninstall catalogue scan: the installed-application inventory and a process snapshot turned
// into one candidate per application (the program's own application left out and counted), the
// observations refreshed on the way, sorted by name, with component summaries and progress for the
// catalogue command. The inventory is captured again once when its revision moved during the scan.
#include "core/applications/capture.hpp"
#include "core/applications/uninstall/catalog.hpp"
#include "core/applications/uninstall/observations.hpp"
#include "core/applications/uninstall/related_directories.hpp"
#include "core/shared/error.hpp"
#include "core/shared/port.hpp"
#include "core/shared/progress.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quillfern::core::applications {
class ApplicationPort;
}

namespace quillfern::core::applications::uninstall {

inline constexpr std::string_view service_log_target = "quillfern_core::applications::uninstall::service";
// The reverse-domain identifier of the desktop application.
inline constexpr std::string_view own_application_identifier = "app.quillfern.desktop";
// The current path of the discovery and validation stages.
inline constexpr std::string_view uninstall_registry_path_text = "HKCU / HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct CatalogScanServices {
    const ApplicationPort& applications;
    ObservationServices observations;
    catalog::InventoryCache& inventory_cache;
};

struct CatalogScanRequest {
    std::uint64_t operation_id = 0;
    bool summarize_components = false;
    shared::progress::ProgressSink progress;  // empty: no progress
    shared::CancellationCheck cancelled;
};

// OperationCancelled "operation cancelled" at any check; OperationFailed with the refresh's text
// when the observation refresh fails otherwise. A failed snapshot or revision read never fails the
// scan: the catalogue is then not actionable (and without a snapshot has no candidates).
shared::Result<ApplicationUninstallCatalog> scan_catalog(const CatalogScanServices& services, const CatalogScanRequest& request);

// Exactly 21 bytes and equal to the desktop application's identifier ignoring ASCII case.
bool is_own_application_identifier(std::string_view text);
bool is_own_application(const InstalledApplication& application);

// A view-only entry for each registration the inventory could not read, so that the user sees it
// and why it cannot be uninstalled; one per key of a hive.
void add_unreadable_candidates(std::vector<ApplicationUninstallCandidate>& candidates,
                               std::span<const UnreadableRegistration> registrations);
ApplicationUninstallCandidate build_candidate(filesystem::FileSystem& files, const InstalledApplication& application,
                                              const ProcessNameIndex& snapshot);

// "Alpha"/"alpha" (by application id between them) before "beta": names with ASCII letters lowered,
// byte-wise, then application ids; stable.
void sort_candidates(std::vector<ApplicationUninstallCandidate>& candidates);

}  // namespace quillfern::core::applications::uninstall
