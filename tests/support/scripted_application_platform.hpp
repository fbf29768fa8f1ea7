/*
 * Lets a test drive application logic without touching real processes or installations. The test
 * fills in the public callbacks and outcomes, passes the object as the port, then reads the
 * counters and recorded calls. Port methods are const, so whatever they record is mutable. That
 * state has no lock, which means calls and reads are to come from one thread at a time.
 */
#pragma once
// An ApplicationPort whose process closing, inventory collection, inventory revision, native
// registration probe, process snapshot and elevation availability answer from a script and record their calls; every other operation (and an unscripted
// one) fails with "not scripted".
#include "core/applications/application_port.hpp"

#include <functional>
#include <vector>

namespace quillfern::tests {

class ScriptedApplicationPlatform final : public quillfern::core::applications::ApplicationPort {
public:
    using Outcomes = std::vector<core::shared::PlatformResult<quillfern::core::applications::ProcessCloseOutcome>>;
    // Holds its own copy of the targets, so the record stays readable after the caller's vector is
    // gone.
    struct Call {
        std::vector<quillfern::core::applications::ProcessCloseTarget> targets;
        quillfern::core::applications::ApplicationCloseMode mode;
    };

    // Returned by each close call without being consumed, so a second close gets the same list
    // unless the test changes it in between.
    Outcomes outcomes;
    mutable std::vector<Call> calls;
    std::function<core::shared::PlatformResult<quillfern::core::applications::InstalledApplicationInventory>()> collect;
    std::function<core::shared::PlatformResult<std::string>()> revision;
    std::function<core::shared::PlatformResult<std::vector<quillfern::core::applications::ProcessSnapshotEntry>>()> snapshot;
    // The one callback that receives an argument: it can answer differently for each component,
    // while the others have to vary their answers through captured state.
    std::function<core::shared::PlatformResult<quillfern::core::applications::NativeRegistrationState>(
        const quillfern::core::applications::NativeUninstallComponent&)>
        probe;
    std::function<core::shared::PlatformResult<bool>()> elevation;
    mutable std::size_t probe_calls = 0;
    mutable std::size_t collect_calls = 0;
    // Sums both revision methods, so it can't tell which of the two was called.
    mutable std::size_t revision_calls = 0;

    Outcomes close_application_processes(const std::vector<quillfern::core::applications::ProcessCloseTarget>& targets,
                                         quillfern::core::applications::ApplicationCloseMode mode) const override;
    core::shared::PlatformResult<quillfern::core::applications::InstalledApplicationInventory> collect_installed_applications(
        quillfern::core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<std::string> inventory_revision_uncancellable() const override;
    core::shared::PlatformResult<std::string> inventory_revision(quillfern::core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<quillfern::core::applications::NativeRegistrationState> prepare_native_uninstall(
        const quillfern::core::applications::NativeUninstallComponent& component) const override;
    core::shared::PlatformResult<quillfern::core::applications::NativeUninstallOutcome> run_native_uninstall(
        const quillfern::core::applications::NativeUninstallRequest& request,
        const quillfern::core::applications::NativeUninstallerStarted& started) const override;
    // Reports false for every identity, so code that waits for a process to go away sees it gone
    // at the first check.
    bool process_identity_running(std::string_view process_identity) const override;
    core::shared::PlatformResult<std::vector<quillfern::core::applications::ProcessSnapshotEntry>> capture_process_snapshot(
        quillfern::core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<bool> elevation_available() const override;
};

}  // namespace quillfern::tests
