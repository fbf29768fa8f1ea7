/*
 * Flattens a process snapshot into one set of name lookup keys, so processes that share a name
 * share keys; a failed capture passes on just its message.
 */
#include "core/applications/process_snapshot.hpp"

namespace quillfern::core::applications {

std::expected<ProcessNameIndex, std::string> process_snapshot_uncancellable(
    const platform::contracts::ApplicationPlatform& platform) {
    auto entries = platform.capture_process_snapshot([] { return false; });
    if (!entries) return std::unexpected(std::move(entries.error().message));
    ProcessNameIndex index;
    for (const auto& entry : *entries)
        for (auto& key : catalog::name_lookup_keys(entry.executable_name)) index.keys.insert(std::move(key));
    return index;
}

}  // namespace quillfern::core::applications
