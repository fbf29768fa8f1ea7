#include "platform/windows/startup/helper_batch.hpp"

#include "core/startup/aggregation.hpp"
#include "platform/windows/startup/artifact_digest.hpp"
#include "platform/windows/startup/change_application.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "platform/windows/startup/startup_folder_source.hpp"
#include "platform/windows/startup/tasks_source.hpp"

#include <algorithm>

namespace quillfern::platform::windows::startup {

using namespace core::startup;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

namespace {

constexpr std::string_view folder_prefix = "windows.startup_folder.";

bool allow_listed(std::string_view source) {
    return source == source_id::registry_run || source == source_id::scheduled_tasks ||
           source == source_id::startup_folder_user || source == source_id::startup_folder_common;
}

bool names_folder(std::string_view source) { return source.size() > 22 && source.starts_with(folder_prefix); }

}  // namespace

PlatformStartupChangeResult preflight_helper_change(const HelperRequestItem& request,
                                                    const std::vector<PlatformStartupSourceReport>& reports) {
    if (!allow_listed(request.source_id))
        return std::unexpected(PlatformError::make(PlatformErrorKind::Unsupported, "startup helper source is not allowlisted"));
    const PlatformStartupItem* found = nullptr;
    for (const auto& report : reports) {
        if (report.source_id != request.source_id) continue;
        for (const auto& item : report.items)
            if (item.provider_item_id == request.provider_item_id) {
                found = &item;
                break;
            }
        if (found) break;
    }
    if (!found) return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup helper target no longer exists"));
    const bool needs_helper =
        found->control_capability == StartupControlCapability::ElevationRequired ||
        (found->scope == StartupScope::Machine && request.desired_state == StartupDesiredState::Removed &&
         found->control_capability == StartupControlCapability::RemoveOnly);
    // A removal is only ever of an orphan, whatever the request says: checked on this process's
    // own collection.
    const bool removal_allowed =
        request.desired_state != StartupDesiredState::Removed || aggregation::is_removable_orphan(*found);
    if (!needs_helper || !removal_allowed || startup_helper::artifact_digest(*found) != request.expected_artifact_digest)
        return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup helper target changed after preflight"));
    return supports_configured_state({*found, request.provider_item_id, request.source_id, request.desired_state});
}

std::vector<PlatformStartupChangeResult> apply_helper_batch(const std::vector<HelperRequestItem>& requests) {
    const core::shared::CancellationCheck never = [] { return false; };
    const auto any = [&](auto predicate) { return std::ranges::any_of(requests, [&](const auto& r) { return predicate(r.source_id); }); };
    std::vector<PlatformStartupSourceReport> reports;
    if (any([](std::string_view s) { return s == source_id::registry_run; })) reports.push_back(registry::collect_items(never));
    if (any(names_folder))
        for (auto& report : startup_folder::collect_items(never)) reports.push_back(std::move(report));
    if (any([](std::string_view s) { return s == source_id::scheduled_tasks; })) reports.push_back(tasks::collect_items(never));
    std::vector<PlatformStartupChangeResult> results;
    results.reserve(requests.size());
    for (const auto& request : requests) results.push_back(preflight_helper_change(request, reports));
    return results;
}

}  // namespace quillfern::platform::windows::startup
