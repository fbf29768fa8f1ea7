/*
 * Judges requests inside the elevated helper and checks the helper's answers afterwards in the
 * application. On the helper's side apply_helper_batch collects the named sources once and passes
 * each request through preflight_helper_change. On the application's side confirm_elevated_answer
 * brings what came back to one result per change, and confirm_elevated_results reads the sources
 * again and corrects the results. Both sides read through collect_changeable_sources and pair
 * results by position alone, so order and length must be kept.
 */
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
using core::shared::PlatformResult;

namespace {

constexpr std::string_view folder_prefix = "windows.startup_folder.";

// Every id accepted here needs a collector in collect_changeable_sources; without one its requests
// would find no item and fail as ItemChanged.
bool allow_listed(std::string_view source) {
    return source == source_id::registry_run || source == source_id::scheduled_tasks ||
           source == source_id::startup_folder_user || source == source_id::startup_folder_common;
}

bool names_folder(std::string_view source) { return source.size() > 22 && source.starts_with(folder_prefix); }

// Afresh, one after the other, the sources among `source_ids` that can change an item (the
// collectors the scan uses).
std::vector<PlatformStartupSourceReport> collect_changeable_sources(const std::vector<std::string_view>& source_ids) {
    // The collection is never cancelled here: a list cut short could make an existing item look
    // gone.
    const core::shared::CancellationCheck never = [] { return false; };
    // Asked once per source and not once per id, so five requests for run keys still call that
    // collector one time.
    const auto any = [&](auto predicate) { return std::ranges::any_of(source_ids, predicate); };
    std::vector<PlatformStartupSourceReport> reports;
    if (any([](std::string_view s) { return s == source_id::registry_run; })) reports.push_back(registry::collect_items(never));
    if (any(names_folder))
        for (auto& report : startup_folder::collect_items(never)) reports.push_back(std::move(report));
    if (any([](std::string_view s) { return s == source_id::scheduled_tasks; })) reports.push_back(tasks::collect_items(never));
    return reports;
}

// Null when no report has this source id. The pointer leads into `reports` and is valid only while
// that vector is left unchanged.
const PlatformStartupSourceReport* report_of(const std::vector<PlatformStartupSourceReport>& reports, std::string_view source) {
    const auto found = std::ranges::find_if(reports, [&](const PlatformStartupSourceReport& r) { return r.source_id == source; });
    return found == reports.end() ? nullptr : &*found;
}

// Takes a null report as holding no item, so the result of report_of can be passed on unchecked.
const PlatformStartupItem* item_of(const PlatformStartupSourceReport* report, std::string_view provider_item_id) {
    if (!report) return nullptr;
    const auto found =
        std::ranges::find_if(report->items, [&](const PlatformStartupItem& item) { return item.provider_item_id == provider_item_id; });
    return found == report->items.end() ? nullptr : &*found;
}

}  // namespace

// Decides on the item found in `reports`. A source outside the list gives Unsupported; an item
// that is gone, no longer qualifies or has another digest gives ItemChanged. Only a request that
// passes these checks reaches supports_configured_state, whose answer becomes the result.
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
    // Two cases belong to the helper: an item whose control needs elevation, and the removal of a
    // machine-wide item that can only be removed. A RemoveOnly item of the current user, or a
    // machine-wide one to be Disabled, is refused below.
    const bool needs_helper =
        found->control_capability == StartupControlCapability::ElevationRequired ||
        (found->scope == StartupScope::Machine && request.desired_state == StartupDesiredState::Removed &&
         found->control_capability == StartupControlCapability::RemoveOnly);
    // A removal is only ever of an orphan, whatever the request says: checked on this process's
    // own collection.
    const bool removal_allowed =
        request.desired_state != StartupDesiredState::Removed || aggregation::is_removable_orphan(*found);
    // The digest is computed from the item just collected; if it differs from the expected one,
    // the request no longer describes the entry that is there now.
    if (!needs_helper || !removal_allowed || startup_helper::artifact_digest(*found) != request.expected_artifact_digest)
        return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup helper target changed after preflight"));
    return supports_configured_state({*found, request.provider_item_id, request.source_id, request.desired_state});
}

// All requests are judged against one collection taken before the first of them, and a refusal
// takes its place in the list without stopping the rest. The views in source_ids point into
// `requests`, which must outlive them.
std::vector<PlatformStartupChangeResult> apply_helper_batch(const std::vector<HelperRequestItem>& requests) {
    std::vector<std::string_view> source_ids;
    for (const auto& request : requests) source_ids.push_back(request.source_id);
    const auto reports = collect_changeable_sources(source_ids);
    std::vector<PlatformStartupChangeResult> results;
    results.reserve(requests.size());
    for (const auto& request : requests) results.push_back(preflight_helper_change(request, reports));
    return results;
}

namespace {

// What this process reads of one change's item once the helper has ended.
struct ReadBack {
    bool readable = false;      // the item was found, or its source was read completely without it
    bool desired = false;       // it shows the desired state
    StartupConfiguredState state = StartupConfiguredState::Unknown;  // NotApplicable when gone
};

// An item that was found counts even in an incomplete report, but absence counts only in a
// complete one. When the item is not listed and the source is Partial, readable and desired stay
// false, although state already says NotApplicable.
ReadBack read_back(const PlatformStartupChange& change, const std::vector<PlatformStartupSourceReport>& reports) {
    const auto* report = report_of(reports, change.source_id);
    const auto* item = item_of(report, change.provider_item_id);
    const bool complete = report && report->status == StartupCoverageStatus::Complete;
    ReadBack read;
    read.readable = item || complete;
    read.state = item ? item->configured_state : StartupConfiguredState::NotApplicable;
    switch (change.desired_state) {
    case StartupDesiredState::Removed: read.desired = !item && complete; break;
    case StartupDesiredState::Enabled: read.desired = item && item->configured_state == StartupConfiguredState::Enabled; break;
    case StartupDesiredState::Disabled: read.desired = item && item->configured_state == StartupConfiguredState::Disabled; break;
    }
    return read;
}

std::string read_state_name(const ReadBack& read) {
    // Must come before the state test, because an unreadable item carries NotApplicable as well
    // and would be logged as Missing.
    if (!read.readable) return "Unreadable";
    if (read.state == StartupConfiguredState::NotApplicable) return "Missing";
    return capitalised(core::shared::wire_name(read.state));
}

// The state the item had when the change was prepared; the helper's own word only when the
// preparation did not know it.
StartupConfiguredState prepared_state(const PlatformStartupChange& change, StartupConfiguredState answered) {
    return change.item.configured_state == StartupConfiguredState::Unknown ? answered : change.item.configured_state;
}

}  // namespace

std::vector<PlatformStartupChangeResult> confirm_elevated_results(const std::vector<PlatformStartupChange>& changes,
                                                                 std::vector<PlatformStartupChangeResult> results) {
    if (results.size() != changes.size()) return results;
    std::vector<std::string_view> source_ids;
    for (const auto& change : changes) source_ids.push_back(change.source_id);
    if (source_ids.empty()) return results;
    const auto reports = collect_changeable_sources(source_ids);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto& result = results[i];
        const auto& change = changes[i];
        const ReadBack read = read_back(change, reports);
        const std::string desired_name = capitalised(core::shared::wire_name(change.desired_state));
        if (result && result->verified) {
            if (read.desired) {
                // What the machine shows, not what the helper said it shows.
                if (change.desired_state != StartupDesiredState::Removed) result->configured_state = read.state;
                result->previous_state = prepared_state(change, result->previous_state);
                continue;
            }
            // Logged before `result` is overwritten, since the message still needs the state the
            // helper reported.
            core::log::warn(change_log_target,
                            "windows_startup_elevated_change_unconfirmed source_id={} desired_state={} reported_state={} read_state={}",
                            change.source_id, desired_name, capitalised(core::shared::wire_name(result->configured_state)),
                            read_state_name(read));
            // The final true marks the error as one where the machine may have changed: the helper
            // claimed a verified change, so a plain failure would say too much.
            result = std::unexpected(PlatformError::make(
                PlatformErrorKind::OperationFailed, "elevated startup change did not match the desired state during parent verification", true));
            continue;
        }
        // The helper claims no success (a failure, or a change it could not read back): what the
        // machine shows decides whether the change was made after all.
        const StartupConfiguredState before = prepared_state(change, result ? result->previous_state : StartupConfiguredState::Unknown);
        // True when the item already stood as wanted before the helper ran, so finding it that way
        // proves nothing: prepared Disabled with Disabled wanted. A removal never counts as such,
        // because the change was prepared for an item that was there.
        const bool was_desired = change.desired_state != StartupDesiredState::Removed &&
                                 before == (change.desired_state == StartupDesiredState::Enabled ? StartupConfiguredState::Enabled
                                                                                                   : StartupConfiguredState::Disabled);
        // With Enabled prepared, Disabled wanted and Disabled read, a reported failure turns into
        // the verified outcome Enabled to Disabled.
        if (read.desired && !was_desired) {
            core::log::warn(change_log_target,
                            "windows_startup_elevated_change_found_made source_id={} desired_state={} reported={} read_state={}",
                            change.source_id, desired_name,
                            result ? std::string("unverified") : std::string(core::shared::platform_error_kind_name(result.error().kind)),
                            read_state_name(read));
            result = PlatformStartupChangeOutcome{before, read.state, true};
            continue;
        }
        if (read.readable && read.state == before) continue;  // unchanged: the helper's answer stands
        if (result) continue;  // an unverified outcome already fails as one that may have changed
        // Left over are items that could not be read or show neither the prepared nor the wanted
        // state, for instance a switched one that is gone. The flag is only raised here, never
        // cleared, and the helper's error is otherwise kept.
        if (!result.error().mutation_possible) {
            core::log::warn(change_log_target,
                            "windows_startup_elevated_change_unconfirmed source_id={} desired_state={} reported_state={} read_state={}",
                            change.source_id, desired_name, core::shared::platform_error_kind_name(result.error().kind), read_state_name(read));
            result.error().mutation_possible = true;
        }
    }
    return results;
}

PlatformResult<std::vector<PlatformStartupChangeResult>> confirm_elevated_answer(const std::vector<PlatformStartupChange>& changes,
                                                                                PlatformResult<std::vector<PlatformStartupChangeResult>> answered) {
    if (!answered) {
        // Refused before the helper ran (the prompt declined, the launch failed): nothing to read back.
        if (!answered.error().mutation_possible) return answered;
        // Each change gets its own copy of the batch error, so three changes give three failures,
        // which the new reading can still turn into successes one by one.
        answered = std::vector<PlatformStartupChangeResult>(changes.size(), std::unexpected(answered.error()));
    } else if (answered->size() != changes.size()) {
        // With a different count no result can be matched to its change, so all of them are
        // dropped, even those the helper called verified.
        answered = std::vector<PlatformStartupChangeResult>(
            changes.size(), std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "startup helper returned an invalid batch result count", true)));
    }
    return confirm_elevated_results(changes, std::move(*answered));
}

}  // namespace quillfern::platform::windows::startup
