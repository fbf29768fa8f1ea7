#include "platform/windows/startup/helper_batch.hpp"

#include "core/shared/log.hpp"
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

// Afresh, one after the other, the sources among `source_ids` that can change an item (the
// collectors the scan uses).
std::vector<PlatformStartupSourceReport> collect_changeable_sources(const std::vector<std::string_view>& source_ids) {
    const core::shared::CancellationCheck never = [] { return false; };
    const auto any = [&](auto predicate) { return std::ranges::any_of(source_ids, predicate); };
    std::vector<PlatformStartupSourceReport> reports;
    if (any([](std::string_view s) { return s == source_id::registry_run; })) reports.push_back(registry::collect_items(never));
    if (any(names_folder))
        for (auto& report : startup_folder::collect_items(never)) reports.push_back(std::move(report));
    if (any([](std::string_view s) { return s == source_id::scheduled_tasks; })) reports.push_back(tasks::collect_items(never));
    return reports;
}

const PlatformStartupSourceReport* report_of(const std::vector<PlatformStartupSourceReport>& reports, std::string_view source) {
    const auto found = std::ranges::find_if(reports, [&](const PlatformStartupSourceReport& r) { return r.source_id == source; });
    return found == reports.end() ? nullptr : &*found;
}

const PlatformStartupItem* item_of(const PlatformStartupSourceReport* report, std::string_view provider_item_id) {
    if (!report) return nullptr;
    const auto found =
        std::ranges::find_if(report->items, [&](const PlatformStartupItem& item) { return item.provider_item_id == provider_item_id; });
    return found == report->items.end() ? nullptr : &*found;
}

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
    std::vector<std::string_view> source_ids;
    for (const auto& request : requests) source_ids.push_back(request.source_id);
    const auto reports = collect_changeable_sources(source_ids);
    std::vector<PlatformStartupChangeResult> results;
    results.reserve(requests.size());
    for (const auto& request : requests) results.push_back(preflight_helper_change(request, reports));
    return results;
}

std::vector<PlatformStartupChangeResult> confirm_elevated_results(const std::vector<PlatformStartupChange>& changes,
                                                                 std::vector<PlatformStartupChangeResult> results) {
    if (results.size() != changes.size()) return results;
    std::vector<std::string_view> source_ids;
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (results[i] && results[i]->verified) source_ids.push_back(changes[i].source_id);
    if (source_ids.empty()) return results;
    const auto reports = collect_changeable_sources(source_ids);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto& result = results[i];
        if (!result || !result->verified) continue;
        const auto& change = changes[i];
        const auto* report = report_of(reports, change.source_id);
        const auto* item = item_of(report, change.provider_item_id);
        bool shown = false;
        switch (change.desired_state) {
        case StartupDesiredState::Removed: shown = !item && report && report->status == StartupCoverageStatus::Complete; break;
        case StartupDesiredState::Enabled: shown = item && item->configured_state == StartupConfiguredState::Enabled; break;
        case StartupDesiredState::Disabled: shown = item && item->configured_state == StartupConfiguredState::Disabled; break;
        }
        if (shown) continue;
        core::log::warn(change_log_target,
                        "windows_startup_elevated_change_unconfirmed source_id={} desired_state={} reported_state={} read_state={}",
                        change.source_id, capitalised(core::shared::wire_name(change.desired_state)),
                        capitalised(core::shared::wire_name(result->configured_state)),
                        item ? capitalised(core::shared::wire_name(item->configured_state)) : std::string("Missing"));
        result = std::unexpected(PlatformError::make(
            PlatformErrorKind::OperationFailed, "elevated startup change did not match the desired state during parent verification", true));
    }
    return results;
}

}  // namespace quillfern::platform::windows::startup
