#pragma once
// What the storage scans ask of the Windows layer: path rules, on-disk sizes and protected names
// (FilesystemPort), the change journal and the fast whole-volume analysis
// (StorageScanPort). The application passes its Windows adapters; tests script either.
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/scan_port.hpp"

namespace quillfern::core::storage {

struct ScanPlatform {
    const core::filesystem::FilesystemPort& files;
    const core::storage::StorageScanPort& scans;
};

using CancellationCheck = std::function<bool()>;

}  // namespace quillfern::core::storage
