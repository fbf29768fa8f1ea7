/*
 * Carries out the application port's calls by handing each one to a free function of the
 * inventory, process-control or native-uninstall code, or to the elevation seam. The adapter keeps
 * no state between calls. Its own work is to bring the results into the port's form: inventory
 * failures arrive as plain text and are wrapped by `operation_result`, the elevation failure is
 * converted from an I/O error, and process records are reduced to the fields the port asks for.
 */
#include "platform/windows/applications_adapter.hpp"

#include "platform/windows/inventory/capture.hpp"
#include "platform/windows/inventory/revision.hpp"
#include "platform/windows/native_uninstall/probe.hpp"
#include "platform/windows/native_uninstall/run.hpp"
#include "platform/windows/native_uninstall/started_process.hpp"
#include "platform/windows/process_control.hpp"
#include "platform/win32/elevation.hpp"

namespace quillfern::platform::windows {

using core::applications::ApplicationCloseMode;
using core::applications::InstalledApplicationInventory;
using core::applications::NativeRegistrationState;
using core::applications::NativeUninstallComponent;
using core::applications::NativeUninstallOutcome;
using core::applications::NativeUninstallRequest;
using core::applications::NativeUninstallerStarted;
using core::applications::ProcessCloseOutcome;
using core::applications::ProcessCloseTarget;
using core::applications::ProcessSnapshotEntry;
using core::shared::CancellationCheck;
using core::shared::PlatformResult;

namespace {

// For the inventory functions, whose failures are plain text: the text moves into an
// `OperationFailed` error, while a success moves its value out untouched.
template <typename T>
PlatformResult<T> operation_result(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::OperationFailed, std::move(result.error())));
    return std::move(*result);
}

}  // namespace

PlatformResult<InstalledApplicationInventory> WindowsApplicationsAdapter::collect_installed_applications(CancellationCheck cancelled) const {
    return operation_result(inventory::capture_inventory(cancelled));
}

// Uses the same revision function as `inventory_revision`, with a callback that answers false each
// time, so the work is never told to stop.
PlatformResult<std::string> WindowsApplicationsAdapter::inventory_revision_uncancellable() const {
    return operation_result(inventory::inventory_revision([] { return false; }));
}

PlatformResult<std::string> WindowsApplicationsAdapter::inventory_revision(CancellationCheck cancelled) const {
    return operation_result(inventory::inventory_revision(cancelled));
}

PlatformResult<NativeRegistrationState> WindowsApplicationsAdapter::prepare_native_uninstall(const NativeUninstallComponent& component) const {
    return native_uninstall::probe_registration(component);
}

PlatformResult<NativeUninstallOutcome> WindowsApplicationsAdapter::run_native_uninstall(const NativeUninstallRequest& request,
                                                                                  const NativeUninstallerStarted& started) const {
    // `run` receives only the request, so `started` reaches it through this observer. It must stay
    // a named local: an unnamed temporary would be destroyed at the end of this statement, before
    // `run` begins.
    const native_uninstall::ScopedStartedObserver observer(started);
    return native_uninstall::run(request);
}

PlatformResult<bool> WindowsApplicationsAdapter::elevation_available() const {
    auto availability = win32::elevation()->elevation_availability();
    if (!availability) return std::unexpected(core::shared::PlatformError::from_io("elevation availability", availability.error()));
    // Any state but `unavailable` counts as available. A query that failed has already returned as
    // an error, so false means a definite answer.
    return *availability != win32::ElevationAvailability::unavailable;
}

bool WindowsApplicationsAdapter::process_identity_running(std::string_view process_identity) const {
    return native_uninstall::process_identity_running(process_identity);
}

PlatformResult<std::vector<ProcessSnapshotEntry>> WindowsApplicationsAdapter::capture_process_snapshot(CancellationCheck cancelled) const {
    auto records = process_control::capture_snapshot(cancelled);
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<ProcessSnapshotEntry> entries;
    entries.reserve(records->size());
    // Moving from the records is fine because the snapshot belongs to this call; the entries keep
    // its order.
    for (auto& record : *records)
        entries.push_back(ProcessSnapshotEntry{std::move(record.executable_name), std::move(record.image_path)});
    return entries;
}

std::vector<PlatformResult<ProcessCloseOutcome>> WindowsApplicationsAdapter::close_application_processes(
    const std::vector<ProcessCloseTarget>& targets, ApplicationCloseMode mode) const {
    // There is no overall failure here: each element carries its own outcome or error, so one
    // failed close can stand beside successful ones.
    return process_control::close_processes(targets, mode);
}

}  // namespace quillfern::platform::windows
