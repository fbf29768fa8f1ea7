#pragma once
// The Windows inventory capture: the Uninstall keys view by view, packaged applications, the
// package-source worker on a thread of its own (started first, joined on every path) reconciled
// with the registered applications, the tools on the search path, the system volume's file
// system, two capabilities and the operating-system version, as one sorted inventory record.
#include "core/applications/inventory.hpp"
#include "core/shared/port.hpp"
#include "platform/windows/package_sources/package_sources.hpp"

#include <expected>
#include <functional>
#include <string>

namespace quillfern::platform::windows::inventory {

inline constexpr std::string_view capture_cancelled = "windows_application_inventory_cancelled";
inline constexpr std::string_view registry_unavailable = "windows_application_registry_unavailable";

// The body of the package-source worker; tests replace it.
using PackageSourceWorker = std::function<package_sources::PackageSourceInventory(core::shared::CancellationCheck)>;

// The record, or one of the two failure texts above.
std::expected<core::applications::InstalledApplicationInventory, std::string> capture_inventory(
    const core::shared::CancellationCheck& cancelled, const PackageSourceWorker& worker = package_sources::worker_entry);

// ProductName, DisplayVersion and CurrentBuildNumber of the CurrentVersion key that are present
// and not blank, joined by one blank; "unknown" when none is.
std::string system_version_text();

// Stable sort by name with ASCII letters lower-cased, byte order.
void sort_applications(std::vector<core::applications::InstalledApplication>& applications);

}  // namespace quillfern::platform::windows::inventory
