#pragma once
// Volume descriptions: name, mount point, sizes, device class and worker hint of a volume root.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/volume.hpp"
#include "core/filesystem/windows_path.hpp"

#include <expected>
#include <string>
#include <vector>

namespace quillfern::platform::windows::volumes {

using core::filesystem::LocalVolume;
using core::filesystem::StorageDeviceClass;
using core::filesystem::WindowsPath;

// The facts of one volume root, or the text of the free-space query's I/O error. The device
// class is asked once per root and process (failures included) and cached.
std::expected<LocalVolume, std::string> describe_volume(WindowsPath root);
// GetDriveTypeW: 1 to 6; DRIVE_UNKNOWN (0) is reported as the error behind it.
core::filesystem::IoResult<std::uint32_t> drive_type(const WindowsPath& path);
// Every local fixed or removable drive in letter order; drives that cannot be described are
// left out. Fails with "windows_local_volume_unavailable" when none is left.
std::expected<std::vector<LocalVolume>, std::string> list_local_volumes();

}  // namespace quillfern::platform::windows::volumes
