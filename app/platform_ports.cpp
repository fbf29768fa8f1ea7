/*
 * Builds the Windows adapters once per process and hands them out as core ports. The adapters are
 * function-local statics, made on the first call, with C++ guaranteeing a single construction when
 * threads race for it.
 */
#include "app/platform_ports.hpp"

#include "app/cleaner_tool_runner.hpp"
#include "app/shell/app_dirs.hpp"
#include "platform/windows/applications_adapter.hpp"
#include "platform/windows/disk_cleanup_adapter.hpp"
#include "platform/windows/files_adapter.hpp"
#include "platform/windows/maintenance_adapter.hpp"
#include "platform/windows/repository_adapter.hpp"
#include "platform/windows/root_environment.hpp"
#include "platform/windows/startup_adapter.hpp"
#include "platform/windows/storage_scan_adapter.hpp"
#include "platform/windows/system_settings_adapter.hpp"
#include "platform/windows/tool_runner_adapter.hpp"

namespace quillfern::app {

const PlatformPorts& platform_ports() {
    static const platform::windows::WindowsFilesAdapter files(shell::application_folders);
    static const platform::windows::WindowsStorageScanAdapter scans;
    static const platform::windows::WindowsApplicationsAdapter applications;
    static const platform::windows::WindowsDiskCleanupAdapter disk_cleanup;
    static const platform::windows::WindowsStartupAdapter startup;
    static const platform::windows::WindowsSystemSettingsAdapter settings;
    static const platform::windows::WindowsMaintenanceAdapter maintenance;
    static const platform::windows::ProcessRootEnvironment environment;
    static const platform::windows::WindowsRepositoryAdapter repositories;
    // Holds references, so the adapters must be static too. The initialisers follow the member
    // order of PlatformPorts, files first and repositories ninth; a new port takes the same place
    // in both.
    static const PlatformPorts ports{files, scans, applications, disk_cleanup, startup, settings, maintenance, environment, repositories};
    return ports;
}

// Kept apart from PlatformPorts: asking for the ports does not construct this adapter.
const core::cleanup::cleaners::ToolRunnerPort& cleaner_tool_runner() {
    static const platform::windows::WindowsToolRunnerAdapter tools;
    return tools;
}

}  // namespace quillfern::app
