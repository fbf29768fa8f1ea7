#pragma once
// Which folder and which programs of each registered application are its own, judged once the
// whole inventory is known: what closing the application closes and what tells that it runs.
//
// An install location is shared, not the application's own, when the keeper of protected places
// (windows::directories) answers it is a protected place, lies above one or within the Windows
// folder, or when it holds another application's own folder. A program a registration names as its
// own (its icon or registered program) is that registration's, unless it lies under the Windows
// folder: another registration's install folder or key name never takes it. When several name one
// program, it is the one's whose install folder holds it (the nearest), else the one's without an
// install folder of its own (a plug-in whose icon is its host's program names it too). What another
// registration keeps is recorded beside an application's own folder, so that no name of the
// application's takes it there. Folders are compared by identity, whatever name reached them.
#include "core/applications/inventory.hpp"

#include <vector>

namespace quillfern::platform::windows::inventory {

void settle_own_programs(std::vector<core::applications::InstalledApplication>& applications);

}  // namespace quillfern::platform::windows::inventory
