#pragma once
// The volume facility of the seam: drive letters, drive types, volume information, free space,
// the storage device's seek penalty and the shell's display name of a drive.
#include "platform/win32/files.hpp"

#include <cstdint>
#include <string>

namespace quillfern::platform::win32 {

namespace drive_type {
inline constexpr std::uint32_t unknown = 0;      // DRIVE_UNKNOWN
inline constexpr std::uint32_t no_root_dir = 1;  // DRIVE_NO_ROOT_DIR
inline constexpr std::uint32_t removable = 2;
inline constexpr std::uint32_t fixed = 3;
inline constexpr std::uint32_t remote = 4;
inline constexpr std::uint32_t cdrom = 5;
inline constexpr std::uint32_t ramdisk = 6;
}  // namespace drive_type

// GetVolumeInformationW.
struct VolumeInformation {
    std::string label;
    std::uint32_t serial = 0;
    std::uint32_t maximum_component_length = 255;
    std::uint32_t file_system_flags = 0;
    std::string file_system_name;
};

// GetDiskFreeSpaceExW.
struct DiskFreeSpace {
    std::uint64_t free_bytes_available_to_caller = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_free_bytes = 0;
};

// DEVICE_SEEK_PENALTY_DESCRIPTOR as IOCTL_STORAGE_QUERY_PROPERTY returns it.
struct SeekPenaltyDescriptor {
    std::uint32_t version = 12;
    std::uint32_t size = 12;
    bool incurs_seek_penalty = false;
    std::uint32_t bytes_returned = 12;
};

class Volumes {
public:
    virtual ~Volumes() = default;

    // GetLogicalDrives: bit 0 = A:, bit 2 = C: ...; 0 with an error when it fails.
    virtual IoResult<std::uint32_t> logical_drives() = 0;
    // GetDriveTypeW of a root such as C:\ (1 = no such root); an error stands for DRIVE_UNKNOWN.
    virtual IoResult<std::uint32_t> drive_type(const WindowsPath& root) = 0;
    virtual IoResult<VolumeInformation> volume_information(const WindowsPath& root) = 0;
    // Any folder of the volume.
    virtual IoResult<DiskFreeSpace> disk_free_space(const WindowsPath& path) = 0;
    // CreateFileW on the volume device (\\.\C:) and IOCTL_STORAGE_QUERY_PROPERTY with
    // StorageDeviceSeekPenaltyProperty; fails when the device cannot be opened or asked.
    virtual IoResult<SeekPenaltyDescriptor> query_seek_penalty(const WindowsPath& volume_device) = 0;
    // SHGetFileInfoW with SHGFI_DISPLAYNAME.
    virtual IoResult<std::string> shell_display_name(const WindowsPath& root) = 0;
};

}  // namespace quillfern::platform::win32
