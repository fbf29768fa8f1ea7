#pragma once
// The volume-device facility of the seam: a volume opened as a device (CreateFileW on \\.\C:),
// the file-system controls asked of it (DeviceIoControl: the file-layout stream and the change
// journal, in the byte layouts of volume_records.hpp), files opened by their file reference
// (OpenFileById) and the volume's GUID path (GetVolumeNameForVolumeMountPointW).
//
// Opening a volume needs the rights of an administrator: an unelevated process gets 5.
#include "platform/win32/files.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quillfern::platform::win32 {

// What a backend keeps for an open volume (the enumeration position of a layout query lives here).
class VolumeDeviceState {
public:
    virtual ~VolumeDeviceState() = default;
    WindowsPath device_path;
};

// An open volume device; closed when destroyed.
class VolumeHandle {
public:
    VolumeHandle() = default;
    explicit VolumeHandle(std::unique_ptr<VolumeDeviceState> state) : state_(std::move(state)) {}
    bool valid() const { return state_ != nullptr; }
    VolumeDeviceState* state() const { return state_.get(); }
    void close() { state_.reset(); }

private:
    std::unique_ptr<VolumeDeviceState> state_;
};

// GetVolumeNameForVolumeMountPointW's buffer size in UTF-16 units.
inline constexpr std::size_t volume_name_capacity = 261;

class VolumeDevices {
public:
    virtual ~VolumeDevices() = default;

    // CreateFileW(device path such as \\.\C:, GENERIC_READ, share read/write/delete, OPEN_EXISTING).
    virtual IoResult<VolumeHandle> open_volume(const WindowsPath& device_path) = 0;
    // DeviceIoControl: the number of bytes written to `output`. FSCTL_QUERY_FILE_LAYOUT ends with
    // 38 (ERROR_HANDLE_EOF); a journal that is not active answers 1179.
    virtual IoResult<std::size_t> device_io_control(VolumeHandle& volume, std::uint32_t control_code,
                                                    std::span<const std::byte> input, std::span<std::byte> output) = 0;
    // OpenFileById with a FILE_ID_DESCRIPTOR of type FileIdType; 2 when no such file exists.
    virtual IoResult<FileHandle> open_file_by_id(const VolumeHandle& volume, std::uint64_t file_reference,
                                                 const OpenRequest& request) = 0;
    // GetVolumeNameForVolumeMountPointW(root such as C:\): the buffer of volume_name_capacity
    // units as the call leaves it (zero-filled, the name NUL-terminated when it fits).
    virtual IoResult<std::u16string> volume_name_for_mount_point(const WindowsPath& root) = 0;
};

namespace volume_error {
inline constexpr std::uint32_t journal_not_active = 1179;     // ERROR_JOURNAL_NOT_ACTIVE
inline constexpr std::uint32_t journal_entry_deleted = 1181;  // ERROR_JOURNAL_ENTRY_DELETED
}  // namespace volume_error

}  // namespace quillfern::platform::win32
