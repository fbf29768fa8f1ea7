#pragma once
// Which folder and which programs of each registered application are its own, judged once the
// whole inventory is known: what closing the application closes and what tells that it runs.
//
// An install location is shared, not the application's own, when the keeper of protected places
// (windows::directories) answers it is a protected place, lies above one or within the Windows
// folder, or when it holds another application's own folder. A program is dropped from an
// application's programs when it lies under the Windows folder, or when the nearest install folder
// that holds it is another application's (a plug-in whose icon is its host's program); install
// folders that the keeper leaves to no application (Program Files ...) count for nobody. Folders
// are compared by identity, whatever name reached them.
#include "core/applications/inventory.hpp"

#include <vector>

namespace quillfern::platform::windows::inventory {

void settle_own_programs(std::vector<core::applications::InstalledApplication>& applications);

}  // namespace quillfern::platform::windows::inventory
