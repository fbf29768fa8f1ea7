#pragma once
// Records of the domains whose platform operations are declared but not built yet. Each is a
// name only; the domain that builds the operation replaces its record here with its own type
// (from its own header) when it lands. The adapter answers those operations with
// "<operation> is not available yet" until then (windows_platform_pending.cpp).
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::platform::contracts {

// Storage scanning, disk analysis and large files.

// Installed applications, native uninstall, processes.
struct InstalledApplicationInventory {};
struct NativeUninstallComponent {};
struct NativeRegistrationState {};
struct NativeUninstallRequest {};
struct NativeUninstallOutcome {};

// Startup items.
struct PlatformStartupSourceReport {};
struct PlatformStartupChange {};
struct PlatformStartupChangeResult {};

// System settings.
struct SystemSettingDescriptor {};
struct PlatformSystemSettingState {};
struct PlatformSystemSettingChangeRequest {};
struct PlatformSystemSettingChangeOutcome {};

// System maintenance.
struct MaintenanceTaskDescription {};
struct MaintenanceTaskAvailability {};
struct MaintenanceExecutionRequest {};
struct MaintenanceProgress {};
struct MaintenanceTaskOutcome {};

// Windows disk clean-up.
struct DiskCleanupKind {};
struct DiskCleanupContext {};
struct DiskCleanupEstimate {};
struct DiskCleanupExecutionRequest {};
struct DiskCleanupExecutionResult {};
struct PrivilegedDiskCleanupEstimate {};

}  // namespace quillfern::platform::contracts
