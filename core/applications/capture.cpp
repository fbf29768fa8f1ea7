#include "core/applications/capture.hpp"

#include "core/shared/log.hpp"
#include "core/applications/application_port.hpp"

#include <atomic>

namespace quillfern::core::applications {

namespace {
constexpr std::string_view log_target = "quillfern_core::applications::catalog";
}

std::expected<ProcessNameIndex, std::string> process_snapshot_uncancellable(
    const core::applications::ApplicationPort& platform) {
    auto processes = platform.capture_process_snapshot([] { return false; });
    if (!processes) return std::unexpected(std::move(processes.error().message));
    ProcessNameIndex index;
    index.process_count = processes->size();
    for (auto& process : *processes) {
        for (auto& key : catalog::name_lookup_keys(process.executable_name)) index.keys.insert(std::move(key));
        if (process.image_path) index.image_paths.push_back(process.image_path->text());
    }
    return index;
}

namespace catalog {

ApplicationInventory capture_inventory_uncancellable() {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        log::warn(log_target, "application_inventory_unavailable reason=inventoryServiceNotBuilt using=emptyInventory");
    return ApplicationInventory::empty();
}

}  // namespace catalog
}  // namespace quillfern::core::applications
