#pragma once
// The volume-device facility of the emulated machine.
//
// A volume opens only on a drive the machine document marks "volumeOpenable" (an administrator's
// process); elsewhere the open answers 5, as for an unelevated process on Windows. On an open
// NTFS volume:
// - FSCTL_QUERY_FILE_LAYOUT answers pages encoded from the drive's real tree as the seam shows it
//   (file_layout_enumeration.hpp);
// - FSCTL_QUERY_USN_JOURNAL and FSCTL_READ_USN_JOURNAL answer from the drive's change journal
//   (change_journal.hpp);
// - OpenFileById finds the references the journal handed out (identity_registry.hpp).
// Other file systems answer 1 (invalid function) to these controls. Every call can be made to
// fail through the fault injector ("open_volume", "device_io_control", "open_file_by_id",
// "volume_name_for_mount_point"; the subject is the device path or drive root).
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/volume_devices.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

class EmulatedVolumeDevices final : public VolumeDevices {
public:
    EmulatedVolumeDevices(std::shared_ptr<MachineState> state, std::shared_ptr<EmulatedFileSystem> files);

    IoResult<VolumeHandle> open_volume(const WindowsPath& device_path) override;
    IoResult<std::size_t> device_io_control(VolumeHandle& volume, std::uint32_t control_code, std::span<const std::byte> input,
                                            std::span<std::byte> output) override;
    IoResult<FileHandle> open_file_by_id(const VolumeHandle& volume, std::uint64_t file_reference,
                                         const OpenRequest& request) override;
    IoResult<std::u16string> volume_name_for_mount_point(const WindowsPath& root) override;

private:
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
