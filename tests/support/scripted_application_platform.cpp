#include "tests/support/scripted_application_platform.hpp"

namespace quillfern::tests {

namespace contracts = platform::contracts;
using core::shared::PlatformResult;

namespace {

std::unexpected<core::shared::PlatformError> not_scripted() {
    return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::Unsupported, "not scripted"));
}

}  // namespace

ScriptedApplicationPlatform::Outcomes ScriptedApplicationPlatform::close_application_processes(
    const std::vector<contracts::ProcessCloseTarget>& targets, contracts::ApplicationCloseMode mode) const {
    calls.push_back({targets, mode});
    return outcomes;
}

PlatformResult<contracts::InstalledApplicationInventory> ScriptedApplicationPlatform::collect_installed_applications(
    contracts::CancellationCheck) const {
    return not_scripted();
}

PlatformResult<std::string> ScriptedApplicationPlatform::inventory_revision_uncancellable() const { return not_scripted(); }

PlatformResult<std::string> ScriptedApplicationPlatform::inventory_revision(contracts::CancellationCheck) const { return not_scripted(); }

PlatformResult<contracts::NativeRegistrationState> ScriptedApplicationPlatform::prepare_native_uninstall(
    const contracts::NativeUninstallComponent&) const {
    return not_scripted();
}

PlatformResult<contracts::NativeUninstallOutcome> ScriptedApplicationPlatform::run_native_uninstall(
    const contracts::NativeUninstallRequest&) const {
    return not_scripted();
}

PlatformResult<std::vector<contracts::ProcessSnapshotEntry>> ScriptedApplicationPlatform::capture_process_snapshot(
    contracts::CancellationCheck) const {
    return not_scripted();
}

}  // namespace quillfern::tests
