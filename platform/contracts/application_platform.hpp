#pragma once
// Installed-application inventory, native uninstall and running processes.
#include "core/applications/process_control.hpp"
#include "platform/contracts/common.hpp"
#include "platform/contracts/pending_types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::contracts {

using core::applications::ApplicationCloseMode;

// The processes of one application to close: by executable names, or by image paths (then a
// process whose image cannot be read is matched by the paths' file names, never closed).
struct ProcessCloseTarget {
    std::vector<std::string> executable_names;
    std::vector<WindowsPath> image_paths;
};

// What closing one target came to: its processes found when closing began, how many of them were
// asked to close (or terminated), and the names of those still running at the end (sorted
// ignoring ASCII case, equal neighbours collapsed).
struct ProcessCloseOutcome {
    std::vector<std::string> remaining_process_names;
    std::uint64_t matched_process_count = 0;
    std::uint64_t requested_process_count = 0;
};

// One running process as the core sees it (process ids stay in the Windows layer).
struct ProcessSnapshotEntry {
    std::string executable_name;
    std::optional<WindowsPath> image_path;
};

class ApplicationPlatform {
public:
    virtual ~ApplicationPlatform() = default;

    virtual PlatformResult<InstalledApplicationInventory> collect_installed_applications(CancellationCheck cancelled) const = 0;
    virtual PlatformResult<std::string> inventory_revision_uncancellable() const = 0;
    virtual PlatformResult<std::string> inventory_revision(CancellationCheck cancelled) const = 0;
    virtual PlatformResult<NativeRegistrationState> prepare_native_uninstall(const NativeUninstallComponent& component) const = 0;
    virtual PlatformResult<NativeUninstallOutcome> run_native_uninstall(const NativeUninstallRequest& request) const = 0;
    virtual PlatformResult<std::vector<ProcessSnapshotEntry>> capture_process_snapshot(CancellationCheck cancelled) const = 0;
    // One result per target, in target order; blocks until the processes are gone or the deadline
    // (5 s graceful, 2 s force) has passed.
    virtual std::vector<PlatformResult<ProcessCloseOutcome>> close_application_processes(
        const std::vector<ProcessCloseTarget>& targets, ApplicationCloseMode mode) const = 0;
};

}  // namespace quillfern::platform::contracts
