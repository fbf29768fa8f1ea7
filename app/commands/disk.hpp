#pragma once
// Disk commands: the local volumes and the system volume.
#include "app/commands/invocation.hpp"
#include "core/filesystem/volume.hpp"
#include "core/shared/progress.hpp"

namespace quillfern::app::commands::disk {

void list_disks(Invocation& invocation);
void get_system_disk(Invocation& invocation);

}  // namespace quillfern::app::commands::disk
