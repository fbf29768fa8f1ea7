#pragma once
// Whether the host device under a file system turns (the seek penalty an emulated volume reports
// when the machine document does not say). A partition answers for its disk; a device-mapper
// device (LVM, dm-crypt) for the devices beneath it (`slaves/`, rotational when any of them is);
// a file system without a block device of its own (btrfs subvolumes, overlay: major 0) for the
// source device of its mount (for overlay, the device of its upper folder).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillfern::platform::win32::emulated {

struct HostDeviceFiles {
    std::filesystem::path sys_block = "/sys/dev/block";       // <major>:<minor> links
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// True rotational, false solid state, none when the host does not tell.
std::optional<bool> host_device_rotational(std::uint64_t dev, const HostDeviceFiles& files = {});

}  // namespace quillfern::platform::win32::emulated
