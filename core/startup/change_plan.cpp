/*
 * Turns a user's selection of startup items into a pending plan. prepare_change checks the
 * request's form, begins a coordinator operation, copes with one catalogue session and collects
 * the items again, then sorts each distinct id into planned or skipped. An item is planned only if
 * its record in the session still equals the freshly collected one. The finished plan goes into
 * StartupPlanSlot with its targets, while the caller gets a copy without them; a later take with
 * the plan's id hands both out once. Storing a plan drops the one before it.
 */
#include "core/startup/change_plan.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/startup/aggregation.hpp"
#include "core/startup/service.hpp"
#include "core/startup/startup_port.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <set>

namespace quillfern::core::startup {

namespace {

using shared::CoreErrorCode;

// Shared by replace and take, so both report a poisoned lock with the same text.
constexpr std::string_view plan_poisoned_text = "startup change plan lock is poisoned";
// Hashed ahead of the plan's own data, so changing this text changes every plan id.
constexpr std::string_view plan_domain = "quillfern startup change plan v1";
// Stands in when the session's catalogue has no entry for an id and so no display name to show.
constexpr std::string_view unknown_item_name = "Unknown startup item";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Two absent paths are equal and an absent one never equals a present one. After the first test,
// an empty a means b is empty too, so neither is dereferenced without a value.
bool same_path(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || filesystem::same_components(filesystem::WindowsPath(*a), filesystem::WindowsPath(*b));
}

template <typename T>
bool contains(const std::vector<T>& values, T value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

std::uint64_t wall_clock(const ChangeServices& services) {
    return services.now_ms ? services.now_ms() : filesystem::metadata::now_unix_ms();
}

}  // namespace

// Scope matters only for removal: disabling a Toggleable item of all users needs no helper, while
// removing that item does.
bool change_needs_helper(const PlatformStartupItem& item, StartupDesiredState desired) {
    return item.control_capability == StartupControlCapability::ElevationRequired ||
           (desired == StartupDesiredState::Removed &&
            (item.scope == StartupScope::AllUsers || item.scope == StartupScope::Machine));
}

// Overwrites whatever is pending, so an id handed out earlier can no longer be taken. Under a
// poisoned lock nothing is stored.
shared::Status StartupPlanSlot::replace(PendingStartupPlan pending) {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(plan_poisoned_text));
    **guard = std::move(pending);
    return {};
}

shared::Result<PendingStartupPlan> StartupPlanSlot::take(std::string_view plan_id) {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(plan_poisoned_text));
    auto& slot = **guard;
    // An empty slot and a different id give the same error, so a caller cannot tell a used plan
    // from a replaced one.
    if (!slot || slot->plan.plan_id != plan_id)
        return shared::fail(CoreErrorCode::InvalidInput, "startup change plan is unavailable or has been replaced",
                            shared::CoreErrorReason::PlanUnavailable);
    PendingStartupPlan out = std::move(*slot);
    // Moving out of the optional's value leaves the optional engaged, so only this reset makes a
    // second take of the same id fail.
    slot.reset();
    return out;
}

// Reports a poisoned lock as no plan, unlike take, which returns an error for it.
std::optional<std::string> StartupPlanSlot::pending_plan_id() {
    auto guard = slot_.lock();
    if (!guard || !**guard) return std::nullopt;
    return (**guard)->plan.plan_id;
}

// Created on first use and deliberately not deleted, so no destructor runs at process exit while
// another thread may still hold the slot.
StartupPlanSlot& process_plan_slot() {
    static auto* slot = new StartupPlanSlot();
    return *slot;
}

// The comparison is strict: a program that merely started since the scan differs in runtime_state
// and counts as changed. The fields are listed by hand, so a field added to PlatformStartupItem
// goes unnoticed until it is added here as well.
bool same_collected_record(const PlatformStartupItem& a, const PlatformStartupItem& b) {
    return a.provider_item_id == b.provider_item_id && a.source_kind == b.source_kind && a.scope == b.scope &&
           a.triggers == b.triggers && a.display_name == b.display_name &&
           same_path(a.configuration_path, b.configuration_path) && a.target.kind == b.target.kind &&
           a.target.identity_key == b.target.identity_key && same_path(a.target.path, b.target.path) &&
           a.target.executable_name == b.target.executable_name && a.target.arguments == b.target.arguments &&
           a.owner_identity_key == b.owner_identity_key && a.owner_name == b.owner_name &&
           a.publisher == b.publisher && a.summary == b.summary && a.summary_source == b.summary_source &&
           a.version == b.version && same_path(a.icon_path, b.icon_path) &&
           a.identity_confidence == b.identity_confidence && a.configured_state == b.configured_state &&
           a.runtime_state == b.runtime_state && a.control_capability == b.control_capability &&
           a.trust == b.trust && a.modified_at_ms == b.modified_at_ms && a.issues == b.issues;
}

std::uint64_t plan_expiry(std::uint64_t created_at_ms) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // Tested before adding, because unsigned addition would wrap to a time long past. A creation
    // time of 1,000 gives 301,000; one that is 100 below the largest value gives the largest
    // value.
    return created_at_ms > largest - plan_validity_ms ? largest : created_at_ms + plan_validity_ms;
}

shared::Result<StartupChangePlan> prepare_change(const ChangeServices& services, const StartupChangeSelection& selection) {
    // A request no catalogue can answer is refused for good: a scan id no scan has, no item, or an
    // id no item has.
    using shared::CoreErrorReason;
    if (selection.scan_id.empty() || selection.scan_id.size() > 128)
        return shared::fail(CoreErrorCode::InvalidInput, "startup scan identifier is invalid", CoreErrorReason::ScanExpired);
    if (selection.item_ids.empty())
        return shared::fail(CoreErrorCode::InvalidInput, "startup change selection size is invalid", CoreErrorReason::EmptySelection);
    // Counts ids before duplicates are dropped, so 257 copies of one id are refused although they
    // name a single item.
    if (selection.item_ids.size() > 256) return shared::fail(CoreErrorCode::InvalidInput, "startup change selection size is invalid");
    // One malformed id refuses the whole request, whereas a well-formed id that matches nothing is
    // only skipped further down.
    for (const auto& id : selection.item_ids)
        if (id.size() != 64 || !std::ranges::all_of(id, is_hex_digit))
            return shared::fail(CoreErrorCode::InvalidInput, "startup item identifier is invalid", CoreErrorReason::NotInScan);

    // Begun after the form checks, so a malformed request never starts an operation. The guard
    // stays in scope until the function returns.
    auto guard = services.coordinator.begin(shared::operation::OperationKind::StartupChange);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const auto started = std::chrono::steady_clock::now();

    auto read = services.sessions.read();
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return shared::fail(CoreErrorCode::InvalidInput, "startup catalog session is unavailable", shared::CoreErrorReason::ScanExpired);
    // Must outlive the loop: the artifacts map below holds views and pointers into this session's
    // catalogue.
    const StartupCatalogSession session = std::move(**read);
    // Item ids are looked up in this session's catalogue, so a selection made from another scan is
    // refused as a whole.
    if (session.catalog.scan_id != selection.scan_id)
        return shared::fail(CoreErrorCode::InvalidInput, "startup catalog session has expired", shared::CoreErrorReason::ScanExpired);

    auto token = std::make_shared<std::stop_token>(guard->cancellation_token());
    // Reads the current state from the platform, since the session may be older than the user's
    // last change. The callback shares ownership of the token, which therefore lives as long as
    // any copy of the callback.
    auto collected = services.platform.collect_startup_items([token] { return token->stop_requested(); });
    if (!collected) return std::unexpected(shared::operation::core_error_from_platform(std::move(collected.error())));
    // Checked even after a successful collection, as the stop request may have come too late to
    // make it fail. Nothing is stored yet, so a plan already pending stays in place.
    if (guard->is_cancelled()) return std::unexpected(shared::operation::operation_cancelled_error());

    const auto fresh = index_items(*collected);
    std::map<std::string_view, const StartupItem*> artifacts;
    for (const auto& artifact : session.catalog.artifacts) artifacts.emplace(artifact.item_id, &artifact);

    const auto desired = selection.desired_state;
    StartupChangePlan plan;
    plan.scan_id = session.catalog.scan_id;
    plan.catalog_revision = session.catalog.catalog_revision;
    plan.desired_state = desired;
    std::vector<StartupChangeTarget> targets;
    std::size_t helper_changes = 0;

    std::set<std::string_view> seen;
    for (const auto& id : selection.item_ids) {
        // A repeated id is dropped silently: it appears neither among the planned items nor among
        // the skipped ones.
        if (!seen.insert(id).second) continue;
        const auto skip = [&](std::string name, StartupSkipReason reason) {
            plan.skipped_items.push_back({id, std::move(name), reason});
        };
        const auto artifact = artifacts.find(id);
        if (artifact == artifacts.end()) {
            skip(std::string(unknown_item_name), StartupSkipReason::ItemMissing);
            continue;
        }
        const StartupItem& listed = *artifact->second;
        const auto scanned = session.item_index.find(id);
        // The catalogue lists the item but the session holds no collected record for it, so there
        // is nothing to compare the fresh one with.
        if (scanned == session.item_index.end()) {
            skip(listed.display_name, StartupSkipReason::CatalogExpired);
            continue;
        }
        const auto now = fresh.find(id);
        // Listed in the scan but gone from the platform since then.
        if (now == fresh.end()) {
            skip(listed.display_name, StartupSkipReason::ItemMissing);
            continue;
        }
        const PlatformStartupItem& record = scanned->second.item;
        // The user chose on the strength of the scanned record, so any difference leaves the item
        // out rather than applying the choice to something else.
        if (!same_collected_record(record, now->second.item)) {
            skip(listed.display_name, StartupSkipReason::ItemChanged);
            continue;
        }
        if (desired == StartupDesiredState::Removed) {
            // Removal has its own condition; the capability, issue and state tests in the other
            // branch do not apply to it.
            if (!aggregation::is_removable_orphan(record)) {
                skip(listed.display_name, StartupSkipReason::UnsupportedCapability);
                continue;
            }
        } else {
            const auto capability = record.control_capability;
            if (capability != StartupControlCapability::Toggleable &&
                capability != StartupControlCapability::ElevationRequired) {
                skip(listed.display_name, StartupSkipReason::UnsupportedCapability);
                continue;
            }
            // Only enabling is refused for bad data or a missing target; such an entry can still
            // be disabled.
            if (desired == StartupDesiredState::Enabled &&
                (contains(record.issues, StartupItemDiagnostic::InvalidData) ||
                 contains(record.issues, StartupItemDiagnostic::MissingTarget))) {
                skip(listed.display_name, StartupSkipReason::TargetUnavailable);
                continue;
            }
            // Must come before the next test, which treats everything other than Enabled as
            // disabled and would report an unknown state as already disabled.
            if (record.configured_state != StartupConfiguredState::Enabled &&
                record.configured_state != StartupConfiguredState::Disabled) {
                skip(listed.display_name, StartupSkipReason::StateUnknown);
                continue;
            }
            // True when both sides say enabled or both say not enabled. Disabled with a request to
            // disable gives false == false, so the item is skipped.
            if ((record.configured_state == StartupConfiguredState::Enabled) ==
                (desired == StartupDesiredState::Enabled)) {
                skip(listed.display_name, StartupSkipReason::AlreadyInDesiredState);
                continue;
            }
        }
        // Without an elevation prompt the helper cannot start: the change is left out with that reason.
        if (change_needs_helper(record, desired) && !session.catalog.elevation_available) {
            skip(listed.display_name, StartupSkipReason::ElevationUnavailable);
            continue;
        }
        // The helper takes a bounded batch: a plan never promises an elevated change it cannot run.
        if (change_needs_helper(record, desired) && ++helper_changes > max_helper_changes) {
            skip(listed.display_name, StartupSkipReason::RequiresElevation);
            continue;
        }

        StartupChangePlanItem planned;
        planned.item_id = id;
        planned.display_name = listed.display_name;
        planned.source_kind = listed.source_kind;
        planned.scope = listed.scope;
        planned.previous_state = listed.configured_state;
        planned.desired_state = desired;
        planned.requires_elevation = record.control_capability == StartupControlCapability::ElevationRequired;
        // Changing a scheduled task affects the whole task, not just its startup part. A task with
        // only a logon trigger gives no warning; one that also has a trigger other than boot or
        // logon does.
        if (record.source_kind == StartupSourceKind::ScheduledTask &&
            std::ranges::any_of(record.triggers, [](StartupTrigger trigger) {
                return trigger != StartupTrigger::Boot && trigger != StartupTrigger::UserLogon;
            }))
            planned.warnings.push_back(StartupChangeWarning::AffectsOtherTriggers);
        if (record.runtime_state == StartupRuntimeState::Running || record.runtime_state == StartupRuntimeState::Loaded)
            planned.warnings.push_back(StartupChangeWarning::ItemCurrentlyRunning);
        plan.items.push_back(std::move(planned));
        // Pushed together with the planned item, which keeps targets in the order of plan.items.
        // The record is the fresh one, and the desired state travels with it.
        targets.push_back({now->second.item, now->second.item.provider_item_id, now->second.source_id, desired, id});
    }

    // Read after the collection, so a slow collection does not shorten the plan's validity.
    plan.created_at_ms = wall_clock(services);
    plan.expires_at_ms = plan_expiry(plan.created_at_ms);
    const std::string desired_name = capitalised(shared::wire_name(desired));
    shared::Blake3Hasher digest;
    // The expiry makes the id differ between plans for the same items prepared at different
    // milliseconds. Skipped items do not enter the digest.
    digest.update(plan_domain).update(plan.catalog_revision).update(desired_name).update_u64_le(plan.expires_at_ms);
    for (const auto& item : plan.items) digest.update(item.item_id);
    // Keeps 24 hex digits, or 96 bits, of the digest, giving an id of 37 characters.
    plan.plan_id = "startup-plan-" + shared::hex_lower(digest.finalize()).substr(0, 24);
    // A plan whose items were all skipped is still stored and returned, with nothing to confirm.
    plan.requires_confirmation = !plan.items.empty();

    // Copied, and the counts taken, before the plan is moved into the slot; the log line and the
    // caller need them afterwards.
    StartupChangePlan result = plan;
    const auto planned_count = plan.items.size();
    const auto skipped_count = plan.skipped_items.size();
    if (auto stored = services.plans.replace({std::move(plan), std::move(targets)}); !stored)
        return std::unexpected(std::move(stored.error()));
    log::info(service_log_target,
              "startup_change_prepared operation_id={} desired_state={} target_count={} skipped_count={} "
              "expires_in_ms={} elapsed_ms={}",
              guard->id(), desired_name, planned_count, skipped_count, plan_validity_ms,
              shared::elapsed_ms(started));
    // Reached only once the plan is stored; every earlier return leaves the guard without this
    // mark.
    guard->mark_completed();
    return result;
}

}  // namespace quillfern::core::startup
