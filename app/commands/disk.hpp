#pragma once
// Disk commands: the local volumes and the system volume.
#include "app/commands/invocation.hpp"
#include "core/filesystem/volume.hpp"
#include "core/shared/progress.hpp"

namespace quillfern::app::commands::disk {

// What the web UI receives of a volume: its name, mount point and sizes (the worker hint and the
// device class stay behind).
core::shared::progress::VolumeInfo volume_info(const core::filesystem::LocalVolume& volume);

void list_disks(Invocation& invocation);
void get_system_disk(Invocation& invocation);

}  // namespace quillfern::app::commands::disk
