#include "platform/windows/applications_adapter.hpp"

#include "platform/windows/process_control.hpp"
#include "platform/windows/unavailable.hpp"

namespace quillfern::platform::windows {

using core::applications::ApplicationCloseMode;
using core::applications::InstalledApplicationInventory;
using core::applications::NativeRegistrationState;
using core::applications::NativeUninstallComponent;
using core::applications::NativeUninstallOutcome;
using core::applications::NativeUninstallRequest;
using core::applications::ProcessCloseOutcome;
using core::applications::ProcessCloseTarget;
using core::applications::ProcessSnapshotEntry;
using core::shared::CancellationCheck;
using core::shared::PlatformResult;

PlatformResult<InstalledApplicationInventory> WindowsApplicationsAdapter::collect_installed_applications(CancellationCheck) const {
    return unavailable("collect_installed_applications");
}

PlatformResult<std::string> WindowsApplicationsAdapter::inventory_revision_uncancellable() const {
    return unavailable("inventory_revision_uncancellable");
}

PlatformResult<std::string> WindowsApplicationsAdapter::inventory_revision(CancellationCheck) const {
    return unavailable("inventory_revision");
}

PlatformResult<NativeRegistrationState> WindowsApplicationsAdapter::prepare_native_uninstall(const NativeUninstallComponent&) const {
    return unavailable("prepare_native_uninstall");
}

PlatformResult<NativeUninstallOutcome> WindowsApplicationsAdapter::run_native_uninstall(const NativeUninstallRequest&) const {
    return unavailable("run_native_uninstall");
}

PlatformResult<std::vector<ProcessSnapshotEntry>> WindowsApplicationsAdapter::capture_process_snapshot(CancellationCheck cancelled) const {
    auto records = process_control::capture_snapshot(cancelled);
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<ProcessSnapshotEntry> entries;
    entries.reserve(records->size());
    for (auto& record : *records)
        entries.push_back(ProcessSnapshotEntry{std::move(record.executable_name), std::move(record.image_path)});
    return entries;
}

std::vector<PlatformResult<ProcessCloseOutcome>> WindowsApplicationsAdapter::close_application_processes(
    const std::vector<ProcessCloseTarget>& targets, ApplicationCloseMode mode) const {
    return process_control::close_processes(targets, mode);
}

}  // namespace quillfern::platform::windows
