#pragma once
// Capturing what the clean-up scan reads of the machine's applications: the running processes
// (through the platform) and the installed-application inventory.
#include "core/applications/catalog.hpp"

#include <expected>
#include <string>

namespace quillfern::core::applications {
class ApplicationPort;
}

namespace quillfern::core::applications {

// The running processes as lookup keys, with their count and known image paths; captured with a
// cancellation check that never answers true. The platform's failure text on failure.
std::expected<ProcessNameIndex, std::string> process_snapshot_uncancellable(
    const core::applications::ApplicationPort& platform);

namespace catalog {

// The installed-application inventory. The inventory service is not built yet: this answers the
// empty inventory, whose incomplete flags make every application probe undetermined rather than
// false, and logs "application_inventory_unavailable" once per process so the gap shows at run time.
ApplicationInventory capture_inventory_uncancellable();

}  // namespace catalog
}  // namespace quillfern::core::applications
