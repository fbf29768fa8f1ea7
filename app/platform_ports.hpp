#pragma once
// The application's composition root: the one place that chooses the adapter of each core port.
// Commands take their ports from here and hand them to the core; nothing else in the application
// names an adapter.
//
//   const auto& ports = app::platform_ports();
//   auto services = core::storage::traversal::process_services(ports.scan_platform(), *core::filesystem::file_system());
#include "core/applications/application_port.hpp"
#include "core/cleanup/disk_cleanup_port.hpp"
#include "core/cleanup/repository_port.hpp"
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/maintenance/maintenance_port.hpp"
#include "core/settings/system_settings_port.hpp"
#include "core/startup/startup_port.hpp"
#include "core/storage/scan_platform.hpp"
#include "core/storage/scan_port.hpp"

namespace quillfern::app {

struct PlatformPorts {
    // Files, volumes and known folders; its guarded folders are the system's known folders and the
    // application's own folders, which no clean-up, scan or deletion takes anything from.
    const core::filesystem::FilesystemPort& files;
    const core::storage::StorageScanPort& scans;
    const core::applications::ApplicationPort& applications;
    const core::cleanup::DiskCleanupPort& disk_cleanup;
    const core::startup::StartupPort& startup;
    const core::settings::SystemSettingsPort& settings;
    const core::maintenance::SystemMaintenancePort& maintenance;
    // The environment the clean-up rules' root templates resolve against.
    const core::cleanup::rules::RootEnvironment& environment;
    // What the projects' repositories track.
    const core::cleanup::RepositoryPort& repositories;

    // The file-system and storage scan ports together, as the storage scans take them.
    core::storage::ScanPlatform scan_platform() const { return {files, scans}; }
};

// The process's ports (the adapters hold no state of their own; built on first use).
const PlatformPorts& platform_ports();

}  // namespace quillfern::app
