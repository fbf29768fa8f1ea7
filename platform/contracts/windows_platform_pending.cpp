// The Windows adapter operations whose Windows functions are not built yet. Each answers
// "<operation> is not available yet" (kind unsupported, nothing changed) until its domain lands;
// the domain then builds the body and removes the name from the list below. The operations of
// WindowsPlatform are answered here; those of the disk clean-up, startup, settings and
// maintenance adapters in their own files (platform/windows/*_adapter.cpp).
#include "platform/contracts/windows_platform.hpp"
#include "platform/windows/unavailable.hpp"

#include <array>

namespace quillfern::platform::contracts {

namespace {

constexpr std::array<std::string_view, 13> pending{
    "collect_installed_applications", "inventory_revision_uncancellable", "inventory_revision",
    "prepare_native_uninstall", "run_native_uninstall",
    "collect_startup_items", "apply_startup_changes",
    "read_system_settings", "apply_system_setting_changes",
    "inspect_maintenance_tasks", "execute_maintenance_task",
    "estimate_disk_cleanup_privileged", "execute_disk_cleanup_privileged",
};

}  // namespace

using windows::unavailable;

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

}  // namespace quillfern::platform::contracts
