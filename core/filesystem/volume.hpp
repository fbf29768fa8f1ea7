#pragma once
// The facts about one volume that disk listings, scan sizing and worker pools need.
#include "core/shared/progress.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfern::core::filesystem {

enum class StorageDeviceClass : std::uint8_t {
    SolidState = 0,  // a fixed drive without seek penalty
    Rotational = 1,  // a fixed drive with seek penalty
    Removable = 2,
    Network = 3,
    Unknown = 4,
};

// "solid_state", "rotational", "removable", "network", "unknown".
constexpr std::string_view storage_device_class_name(StorageDeviceClass value) {
    switch (value) {
        case StorageDeviceClass::SolidState: return "solid_state";
        case StorageDeviceClass::Rotational: return "rotational";
        case StorageDeviceClass::Removable: return "removable";
        case StorageDeviceClass::Network: return "network";
        case StorageDeviceClass::Unknown: return "unknown";
    }
    return "unknown";
}

struct LocalVolume {
    std::string name;         // as shown to the user
    std::string mount_point;  // the root in display form, such as C:\ (a WindowsPath's text)
    std::uint64_t worker_hint = 1;
    StorageDeviceClass device_class = StorageDeviceClass::Unknown;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::uint64_t used_bytes = 0;
};

// What the web UI receives of a volume: its name, mount point and sizes (the worker hint and the
// device class stay behind).
inline shared::progress::VolumeInfo volume_info(const LocalVolume& volume) {
    return shared::progress::VolumeInfo{volume.name, volume.mount_point, volume.total_bytes, volume.available_bytes,
                                        volume.used_bytes};
}

}  // namespace quillfern::core::filesystem
