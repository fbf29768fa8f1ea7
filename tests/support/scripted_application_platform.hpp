#pragma once
// An ApplicationPlatform whose process closing answers from a script and records its calls; every
// other operation fails with "not scripted".
#include "platform/contracts/application_platform.hpp"

#include <vector>

namespace quillfern::tests {

class ScriptedApplicationPlatform final : public platform::contracts::ApplicationPlatform {
public:
    using Outcomes = std::vector<core::shared::PlatformResult<platform::contracts::ProcessCloseOutcome>>;
    struct Call {
        std::vector<platform::contracts::ProcessCloseTarget> targets;
        platform::contracts::ApplicationCloseMode mode;
    };

    Outcomes outcomes;
    mutable std::vector<Call> calls;

    Outcomes close_application_processes(const std::vector<platform::contracts::ProcessCloseTarget>& targets,
                                         platform::contracts::ApplicationCloseMode mode) const override;
    core::shared::PlatformResult<platform::contracts::InstalledApplicationInventory> collect_installed_applications(
        platform::contracts::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<std::string> inventory_revision_uncancellable() const override;
    core::shared::PlatformResult<std::string> inventory_revision(platform::contracts::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<platform::contracts::NativeRegistrationState> prepare_native_uninstall(
        const platform::contracts::NativeUninstallComponent& component) const override;
    core::shared::PlatformResult<platform::contracts::NativeUninstallOutcome> run_native_uninstall(
        const platform::contracts::NativeUninstallRequest& request) const override;
    core::shared::PlatformResult<std::vector<platform::contracts::ProcessSnapshotEntry>> capture_process_snapshot(
        platform::contracts::CancellationCheck cancelled) const override;
};

}  // namespace quillfern::tests
