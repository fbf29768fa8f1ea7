#pragma once
// What the storage scans ask of the Windows layer: path rules, on-disk sizes and protected names
// (FilesystemPlatform), the change journal and the fast whole-volume analysis
// (StorageScanPlatform). The application passes WindowsPlatform for both; tests script the second.
#include "platform/contracts/filesystem_platform.hpp"
#include "platform/contracts/storage_scan_platform.hpp"

namespace quillfern::core::storage {

struct ScanPlatform {
    const platform::contracts::FilesystemPlatform& files;
    const platform::contracts::StorageScanPlatform& scans;
};

using CancellationCheck = std::function<bool()>;

}  // namespace quillfern::core::storage
