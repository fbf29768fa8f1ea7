#include "platform/windows/pending_operations.hpp"

#include <array>

namespace quillfern::platform::windows {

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

std::span<const std::string_view> pending_operations() { return pending; }

}  // namespace quillfern::platform::windows
