/*
 * Answers two volume queries by running each on the blocking pool, where the platform's filesystem
 * port is asked and its volumes are converted to the records the web UI receives. Neither handler
 * reads arguments or keeps state between calls.
 */
#include "app/commands/disk.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "core/shared/progress_json.hpp"

#include <vector>

namespace quillfern::app::commands::disk {

using core::filesystem::volume_info;
using core::shared::progress::VolumeInfo;

namespace {

const quillfern::core::filesystem::FilesystemPort& filesystem() { return platform_ports().files; }

}  // namespace

void list_disks(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::PlatformResult<std::vector<VolumeInfo>> {
        auto volumes = filesystem().list_local_volumes();
        // A failed listing fails the whole command; an empty listing is a success and answers an
        // empty list.
        if (!volumes) return std::unexpected(std::move(volumes.error()));
        std::vector<VolumeInfo> infos;
        infos.reserve(volumes->size());
        for (const auto& volume : *volumes) infos.push_back(volume_info(volume));
        return infos;
    });
}

void get_system_disk(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::PlatformResult<VolumeInfo> {
        auto volume = filesystem().system_volume();
        if (!volume) return std::unexpected(std::move(volume.error()));
        return volume_info(*volume);
    });
}

}  // namespace quillfern::app::commands::disk
