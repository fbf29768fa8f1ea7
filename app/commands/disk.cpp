#include "app/commands/disk.hpp"

#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::disk {

void list_disks(Invocation& invocation) { unavailable::answer(invocation); }

void get_system_disk(Invocation& invocation) { unavailable::answer(invocation); }

}  // namespace quillfern::app::commands::disk
