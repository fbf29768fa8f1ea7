#pragma once
// The application port: installed-application inventory, native uninstall and running processes.
#include "core/applications/inventory.hpp"
#include "core/applications/native_uninstall_failure.hpp"
#include "core/applications/process_control.hpp"
#include "core/shared/port.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::applications {

// The native uninstall registration the uninstaller probes and runs (inventory.hpp).
using NativeUninstallComponent = NativeUninstaller;

// What probing a native registration finds: still registered exactly as recorded, gone, or (a
// Windows Installer product only) in a state neither installed nor absent.
enum class NativeRegistration : std::uint8_t { present = 0, absent = 1, indeterminate = 2 };

// A probe's answer: the registration's state, or the failure of the probe itself.
using NativeRegistrationState = std::expected<NativeRegistration, NativeUninstallFailure>;

// What running a native uninstaller is asked to remove: the registration itself.
using NativeUninstallRequest = NativeUninstallComponent;

// A run that ended with the registration gone; restart_required when the uninstaller said so.
struct NativeUninstallCompletion {
    bool restart_required = false;

    bool operator==(const NativeUninstallCompletion&) const = default;
};

// A run's answer: its completion, or the failure that ended it.
using NativeUninstallOutcome = std::expected<NativeUninstallCompletion, NativeUninstallFailure>;

// Told, during a run, the identity of each process of the uninstaller's tree (the one it started
// and every process the wait follows from it): text of the platform's that names that process
// alone (a later process given the same id does not match it). Told once an empty identity
// (`uninstaller_tree_on_record`) when the tree's first instants have been watched through, so that
// every process it started then (the copy of itself a two-stage uninstaller hands over to) has been
// told.
using NativeUninstallerStarted = std::function<void(std::string_view process_identity)>;
inline constexpr std::string_view uninstaller_tree_on_record{};

// Probe and run answer their own failures inside the result; the outer platform error is for an
// operation this build cannot perform at all.
// The processes of one application to close: by executable names, or by image paths (then a
// process whose image cannot be read is matched by the paths' file names, never closed).
struct ProcessCloseTarget {
    std::vector<std::string> executable_names;
    std::vector<filesystem::WindowsPath> image_paths;
    // Names then match only processes whose image lies in `name_folder`, and is none of
    // `others_programs`; without a folder, none.
    bool names_in_folder_only = false;
    std::optional<filesystem::WindowsPath> name_folder;
    std::vector<filesystem::WindowsPath> others_programs;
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
    std::optional<filesystem::WindowsPath> image_path;
};

class ApplicationPort {
public:
    virtual ~ApplicationPort() = default;

    virtual shared::PlatformResult<InstalledApplicationInventory> collect_installed_applications(
        shared::CancellationCheck cancelled) const = 0;
    virtual shared::PlatformResult<std::string> inventory_revision_uncancellable() const = 0;
    virtual shared::PlatformResult<std::string> inventory_revision(shared::CancellationCheck cancelled) const = 0;
    virtual shared::PlatformResult<NativeRegistrationState> prepare_native_uninstall(const NativeUninstallComponent& component) const = 0;
    virtual shared::PlatformResult<NativeUninstallOutcome> run_native_uninstall(const NativeUninstallRequest& request,
                                                                               const NativeUninstallerStarted& started) const = 0;
    // Whether the process a `NativeUninstallerStarted` identity names still runs.
    virtual bool process_identity_running(std::string_view process_identity) const = 0;
    virtual shared::PlatformResult<std::vector<ProcessSnapshotEntry>> capture_process_snapshot(
        shared::CancellationCheck cancelled) const = 0;
    // Whether work with administrator rights can be done in this session: false only where no
    // elevation prompt can appear (the same availability the system settings scan reports).
    virtual shared::PlatformResult<bool> elevation_available() const = 0;
    // One result per target, in target order; blocks until the processes are gone or the deadline
    // (5 s graceful, 2 s force) has passed.
    virtual std::vector<shared::PlatformResult<ProcessCloseOutcome>> close_application_processes(
        const std::vector<ProcessCloseTarget>& targets, ApplicationCloseMode mode) const = 0;
};

}  // namespace quillfern::core::applications
