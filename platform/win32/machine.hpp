#pragma once
// The machine the Windows layer talks to: one set of facilities per process.
//
// On this machine it is the emulated backend (platform/win32/emulated), loaded on first use from
// the document named by QUILLFERN_EMULATED_MACHINE (or the default machine). Installing a
// machine also installs its file system as the core's (core::filesystem::file_system()).
#include "platform/win32/environment.hpp"
#include "platform/win32/executable_metadata.hpp"
#include "platform/win32/files.hpp"
#include "platform/win32/host_paths.hpp"
#include "platform/win32/installer.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/reparse_data.hpp"
#include "platform/win32/shell.hpp"
#include "platform/win32/system_folders.hpp"
#include "platform/win32/volume_devices.hpp"
#include "platform/win32/volumes.hpp"

#include <cstdint>
#include <memory>

namespace quillfern::platform::win32 {

struct Machine {
    std::shared_ptr<FileSystem> files;
    std::shared_ptr<Volumes> volumes;
    std::shared_ptr<SystemFolders> system_folders;
    std::shared_ptr<Environment> environment;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<HostPaths> host_paths;
    std::shared_ptr<VolumeDevices> volume_devices;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<WindowsInstaller> installer;
    std::shared_ptr<ReparseData> reparse_data;
    std::shared_ptr<ExecutableMetadata> executable_metadata;
};

// The current machine, loading this machine's backend on first use.
std::shared_ptr<const Machine> machine();
// Replaces the current machine (null: the next use loads the backend again).
void install_machine(std::shared_ptr<const Machine> next);
// Changes whenever another machine is installed, so per-process caches of machine facts can
// tell that they belong to a machine that is gone.
std::uint64_t machine_generation();

inline std::shared_ptr<FileSystem> files() { return machine()->files; }
inline std::shared_ptr<Volumes> volumes() { return machine()->volumes; }
inline std::shared_ptr<SystemFolders> system_folders() { return machine()->system_folders; }
inline std::shared_ptr<Environment> environment() { return machine()->environment; }
inline std::shared_ptr<Shell> shell() { return machine()->shell; }
inline std::shared_ptr<HostPaths> host_paths() { return machine()->host_paths; }
inline std::shared_ptr<VolumeDevices> volume_devices() { return machine()->volume_devices; }
inline std::shared_ptr<Registry> registry() { return machine()->registry; }
inline std::shared_ptr<WindowsInstaller> installer() { return machine()->installer; }
inline std::shared_ptr<ReparseData> reparse_data() { return machine()->reparse_data; }
inline std::shared_ptr<ExecutableMetadata> executable_metadata() { return machine()->executable_metadata; }

}  // namespace quillfern::platform::win32
