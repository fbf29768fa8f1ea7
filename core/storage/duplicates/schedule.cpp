/*
 * Turns the roots of a scan into two worker counts and a text of device classes. The volume
 * inventory is read once, each root is matched to the volume that holds it, and each stage keeps
 * the smallest count that any root allows, since one count covers the whole scan. Rotational
 * volumes get their hint for identity work but a single hashing worker. The available processors
 * cap both counts last, and neither falls below one.
 */
#include "core/storage/duplicates/schedule.hpp"

#include "core/shared/concurrency.hpp"
#include "core/shared/log.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/filesystem/path_identity.hpp"

#include <algorithm>

namespace quillfern::core::storage::duplicates::service {

namespace {

using filesystem::LocalVolume;
using filesystem::StorageDeviceClass;
using filesystem::WindowsPath;

// Caps both stages whatever the volume suggests, and starts the minimums: a solid-state hint of 8
// on 16 processors gives 4 workers.
constexpr std::uint64_t most_parallel = 4;

// The inventory entry with the most mount-point components that holds the root; the later of equals.
const LocalVolume* containing_volume(const core::filesystem::FilesystemPort& files, const std::vector<LocalVolume>& volumes,
                                     const WindowsPath& root) {
    // Points into `volumes`, so the result is valid only while the caller's vector stays
    // unchanged; null when no mount point holds the root.
    const LocalVolume* best = nullptr;
    std::size_t best_components = 0;
    for (const auto& volume : volumes) {
        const WindowsPath mount(volume.mount_point);
        if (!filesystem::path_identity::path_is_within(root, mount)) continue;
        const std::size_t components = mount.components().size();
        if (best == nullptr || components >= best_components) {
            best = &volume;
            best_components = components;
        }
    }
    return best;
}

}  // namespace

DuplicateHashSchedule schedule_hash_workers(const core::filesystem::FilesystemPort& files,
                                            const std::vector<WindowsPath>& roots, unsigned processors) {
    const std::uint64_t available = std::max(processors, 1u);
    std::vector<LocalVolume> volumes;
    if (auto listed = files.list_local_volumes()) {
        volumes = std::move(*listed);
    } else {
        log::warn(service_log_target, "duplicate_volume_inventory_failed error_digest={}", log::error_digest(listed.error().message));
    }
    std::uint64_t scan_hash = most_parallel;
    std::uint64_t scan_identity = most_parallel;
    std::vector<std::string_view> classes;
    for (const auto& root : roots) {
        const LocalVolume* volume = containing_volume(files, volumes, root);
        const StorageDeviceClass device_class = volume ? volume->device_class : StorageDeviceClass::Unknown;
        const std::uint64_t hint = volume ? std::min(volume->worker_hint, most_parallel) : 1;
        std::uint64_t root_hash = 1;
        std::uint64_t root_identity = 1;
        if (device_class == StorageDeviceClass::SolidState) {
            root_hash = hint;
            root_identity = hint;
        } else if (device_class == StorageDeviceClass::Rotational) {
            root_identity = hint;
        }
        // The slowest root decides: solid-state with hint 4 plus rotational with hint 2 gives
        // min(4, 1) = 1 hashing worker and min(4, 2) = 2 identity workers.
        scan_hash = std::min(scan_hash, root_hash);
        scan_identity = std::min(scan_identity, root_identity);
        const std::string_view name = filesystem::storage_device_class_name(device_class);
        if (std::find(classes.begin(), classes.end(), name) == classes.end()) classes.push_back(name);
    }
    // Without roots the loop never lowered the minimums, which would still stand at 4.
    if (classes.empty()) {
        classes.push_back(filesystem::storage_device_class_name(StorageDeviceClass::Unknown));
        scan_hash = 1;
        scan_identity = 1;
    }
    // Sorting makes the text, and with it the equality of two schedules, independent of the order
    // of the roots.
    std::sort(classes.begin(), classes.end());
    DuplicateHashSchedule schedule;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (i > 0) schedule.device_classes += ',';
        schedule.device_classes += classes[i];
    }
    // A volume hint of 0 passes through the minimums above; the floor of 1 lifts it here.
    schedule.hash_workers = std::max<std::uint64_t>(std::min(scan_hash, available), 1);
    schedule.identity_workers = std::max<std::uint64_t>(std::min(scan_identity, available), 1);
    return schedule;
}

DuplicateHashSchedule schedule_hash_workers(const core::filesystem::FilesystemPort& files,
                                            const std::vector<WindowsPath>& roots) {
    return schedule_hash_workers(files, roots, shared::concurrency::available_processors());
}

}  // namespace quillfern::core::storage::duplicates::service
