// The WindowsPlatform operations whose Windows functions are not built yet. Each answers
// "<operation> is not available yet" (kind unsupported, nothing changed) until its domain lands;
// the domain then moves the body next to the others in windows_platform.cpp and removes the
// name from the list below.
#include "platform/contracts/windows_platform.hpp"

#include <array>

namespace quillfern::platform::contracts {

namespace {

constexpr std::array<std::string_view, 16> pending{
    "collect_installed_applications", "inventory_revision_uncancellable", "inventory_revision",
    "prepare_native_uninstall", "run_native_uninstall",
    "collect_startup_items", "apply_startup_changes",
    "read_system_settings", "apply_system_setting_changes",
    "inspect_maintenance_tasks", "execute_maintenance_task",
    "scan_disk_cleanup_handlers_full", "scan_disk_cleanup_handlers", "execute_disk_cleanup",
    "estimate_disk_cleanup_privileged", "execute_disk_cleanup_privileged",
};

std::string not_available(std::string_view operation) { return std::string(operation) + " is not available yet"; }

std::unexpected<PlatformError> unavailable(std::string_view operation) {
    return std::unexpected(PlatformError::make(core::shared::PlatformErrorKind::Unsupported, not_available(operation)));
}

}  // namespace

std::span<const std::string_view> pending_windows_platform_operations() { return pending; }

PlatformResult<InstalledApplicationInventory> WindowsPlatform::collect_installed_applications(CancellationCheck) const {
    return unavailable("collect_installed_applications");
}

PlatformResult<std::string> WindowsPlatform::inventory_revision_uncancellable() const {
    return unavailable("inventory_revision_uncancellable");
}

PlatformResult<std::string> WindowsPlatform::inventory_revision(CancellationCheck) const { return unavailable("inventory_revision"); }

PlatformResult<NativeRegistrationState> WindowsPlatform::prepare_native_uninstall(const NativeUninstallComponent&) const {
    return unavailable("prepare_native_uninstall");
}

PlatformResult<NativeUninstallOutcome> WindowsPlatform::run_native_uninstall(const NativeUninstallRequest&) const {
    return unavailable("run_native_uninstall");
}


PlatformResult<std::vector<PlatformStartupSourceReport>> WindowsPlatform::collect_startup_items(CancellationCheck) const {
    return unavailable("collect_startup_items");
}

PlatformResult<std::vector<PlatformStartupChangeResult>> WindowsPlatform::apply_startup_changes(const std::vector<PlatformStartupChange>&,
                                                                                                const std::optional<std::string>&) const {
    return unavailable("apply_startup_changes");
}

PlatformResult<std::vector<PlatformSystemSettingState>> WindowsPlatform::read_system_settings(const std::vector<SystemSettingDescriptor>&,
                                                                                              CancellationCheck) const {
    return unavailable("read_system_settings");
}

PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> WindowsPlatform::apply_system_setting_changes(
    const std::vector<PlatformSystemSettingChangeRequest>&) const {
    return unavailable("apply_system_setting_changes");
}

PlatformResult<std::vector<MaintenanceTaskAvailability>> WindowsPlatform::inspect_maintenance_tasks(
    const std::vector<MaintenanceTaskDescription>&, CancellationCheck) const {
    return unavailable("inspect_maintenance_tasks");
}

PlatformResult<MaintenanceTaskOutcome> WindowsPlatform::execute_maintenance_task(const MaintenanceTaskDescription&,
                                                                                 const MaintenanceExecutionRequest&,
                                                                                 ProgressSink<MaintenanceProgress>,
                                                                                 CancellationCheck) const {
    return unavailable("execute_maintenance_task");
}

PlatformResult<std::vector<DiskCleanupEstimate>> WindowsPlatform::scan_disk_cleanup_handlers_full(const std::vector<DiskCleanupKind>&,
                                                                                                  const DiskCleanupContext&) const {
    return unavailable("scan_disk_cleanup_handlers_full");
}

PlatformResult<std::vector<DiskCleanupEstimate>> WindowsPlatform::scan_disk_cleanup_handlers(const std::vector<DiskCleanupKind>&,
                                                                                             const DiskCleanupContext&) const {
    return unavailable("scan_disk_cleanup_handlers");
}

PlatformResult<DiskCleanupExecutionResult> WindowsPlatform::execute_disk_cleanup(const DiskCleanupKind&,
                                                                                 const DiskCleanupExecutionRequest&) const {
    return unavailable("execute_disk_cleanup");
}

PlatformResult<PrivilegedDiskCleanupEstimate> WindowsPlatform::estimate_disk_cleanup_privileged() const {
    return unavailable("estimate_disk_cleanup_privileged");
}

PlatformResult<DiskCleanupExecutionResult> WindowsPlatform::execute_disk_cleanup_privileged(const DiskCleanupExecutionRequest&) const {
    return unavailable("execute_disk_cleanup_privileged");
}

}  // namespace quillfern::platform::contracts
