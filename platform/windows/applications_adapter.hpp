/*
 * Declares the Windows implementation of the application port, through which the core reads the
 * installed applications, watches and closes processes and runs native uninstallers without
 * depending on Windows code.
 */
#pragma once
// The applications adapter: the installed-application inventory and its revision
// (platform/windows/inventory), running processes and closing them (platform/windows/process_control),
// and native uninstall (platform/windows/native_uninstall).
#include "core/applications/application_port.hpp"

namespace quillfern::platform::windows {

// Has no data members and its overrides are const, so an instance carries nothing from one call to
// the next.
class WindowsApplicationsAdapter final : public core::applications::ApplicationPort {
public:
    core::shared::PlatformResult<core::applications::InstalledApplicationInventory> collect_installed_applications(
        core::shared::CancellationCheck cancelled) const override;
    // Takes no callback, so a caller cannot stop it early; use `inventory_revision` where
    // cancelling matters.
    core::shared::PlatformResult<std::string> inventory_revision_uncancellable() const override;
    core::shared::PlatformResult<std::string> inventory_revision(core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<core::applications::NativeRegistrationState> prepare_native_uninstall(
        const core::applications::NativeUninstallComponent& component) const override;
    // The observer that wraps `started` lasts only as long as this call.
    core::shared::PlatformResult<core::applications::NativeUninstallOutcome> run_native_uninstall(
        const core::applications::NativeUninstallRequest& request,
        const core::applications::NativeUninstallerStarted& started) const override;
    // Returns a bare bool, so a caller cannot tell a failed lookup from an ordinary answer.
    bool process_identity_running(std::string_view process_identity) const override;
    core::shared::PlatformResult<std::vector<core::applications::ProcessSnapshotEntry>> capture_process_snapshot(
        core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<bool> elevation_available() const override;
    std::vector<core::shared::PlatformResult<core::applications::ProcessCloseOutcome>> close_application_processes(
        const std::vector<core::applications::ProcessCloseTarget>& targets,
        core::applications::ApplicationCloseMode mode) const override;
};

}  // namespace quillfern::platform::windows
