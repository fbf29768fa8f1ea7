#pragma once
// The Windows adapters of the file-system, storage scan and application ports, for tests that
// run the core against the sandbox machine (the application wires the same adapters in
// app/platform_ports.cpp).
//
//   ScanPlatform platform{windows_ports().files, scripted_scans};
#include "core/storage/scan_platform.hpp"
#include "platform/windows/applications_adapter.hpp"
#include "platform/windows/files_adapter.hpp"
#include "platform/windows/storage_scan_adapter.hpp"

namespace quillfern::tests {

struct WindowsPorts {
    platform::windows::WindowsFilesAdapter files;
    platform::windows::WindowsStorageScanAdapter scans;
    platform::windows::WindowsApplicationsAdapter applications;

    core::storage::ScanPlatform scan_platform() const { return {files, scans}; }
};

// One instance for the test binary (the adapters hold no state).
const WindowsPorts& windows_ports();

}  // namespace quillfern::tests
