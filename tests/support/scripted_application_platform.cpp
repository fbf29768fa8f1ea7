/*
 * Answers application port calls from the callbacks and outcome list that a test sets on the
 * object. An operation with a callback runs it if set; otherwise the call ends in the shared
 * Unsupported error, so a forgotten script shows up as a failure and not as an invented answer.
 * Cancellation checks are accepted but not consulted, so a script that needs a cancelled result
 * has to return it itself.
 */
#include "tests/support/scripted_application_platform.hpp"

namespace quillfern::tests {

using core::shared::PlatformResult;

namespace {

std::unexpected<core::shared::PlatformError> not_scripted() {
    return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::Unsupported, "not scripted"));
}

}  // namespace

ScriptedApplicationPlatform::Outcomes ScriptedApplicationPlatform::close_application_processes(
    const std::vector<quillfern::core::applications::ProcessCloseTarget>& targets, quillfern::core::applications::ApplicationCloseMode mode) const {
    calls.push_back({targets, mode});
    // The list goes back whole, whatever the targets: two targets with one scripted outcome still
    // yield one outcome, so a test sizes it to the request.
    return outcomes;
}

PlatformResult<quillfern::core::applications::InstalledApplicationInventory> ScriptedApplicationPlatform::collect_installed_applications(
    quillfern::core::shared::CancellationCheck) const {
    // Counted before the script is looked up, so a call that fails as unscripted still counts.
    ++collect_calls;
    if (collect) return collect();
    return not_scripted();
}

PlatformResult<std::string> ScriptedApplicationPlatform::inventory_revision_uncancellable() const {
    ++revision_calls;
    if (revision) return revision();
    return not_scripted();
}

PlatformResult<std::string> ScriptedApplicationPlatform::inventory_revision(quillfern::core::shared::CancellationCheck) const {
    // Shares counter and callback with the uncancellable variant: one call to each leaves the
    // count at 2.
    ++revision_calls;
    if (revision) return revision();
    return not_scripted();
}

PlatformResult<quillfern::core::applications::NativeRegistrationState> ScriptedApplicationPlatform::prepare_native_uninstall(
    const quillfern::core::applications::NativeUninstallComponent& component) const {
    ++probe_calls;
    if (probe) return probe(component);
    return not_scripted();
}

PlatformResult<quillfern::core::applications::NativeUninstallOutcome> ScriptedApplicationPlatform::run_native_uninstall(
    const quillfern::core::applications::NativeUninstallRequest&, const quillfern::core::applications::NativeUninstallerStarted&) const {
    // Fails without invoking the started callback, so a caller sees no uninstaller start.
    return not_scripted();
}

bool ScriptedApplicationPlatform::process_identity_running(std::string_view) const { return false; }

PlatformResult<std::vector<quillfern::core::applications::ProcessSnapshotEntry>> ScriptedApplicationPlatform::capture_process_snapshot(
    quillfern::core::shared::CancellationCheck) const {
    if (snapshot) return snapshot();
    return not_scripted();
}

PlatformResult<bool> ScriptedApplicationPlatform::elevation_available() const {
    if (elevation) return elevation();
    return not_scripted();
}

}  // namespace quillfern::tests
