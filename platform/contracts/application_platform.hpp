#pragma once
// Installed-application inventory, native uninstall and running processes.
#include "platform/contracts/common.hpp"
#include "platform/contracts/pending_types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::contracts {

enum class ApplicationCloseMode : std::uint8_t { Graceful, Forced };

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
    virtual PlatformResult<std::vector<ProcessCloseOutcome>> close_application_processes(
        const std::vector<ProcessCloseTarget>& targets, ApplicationCloseMode mode) const = 0;
};

}  // namespace quillfern::platform::contracts
