/*
 * Turns a selection made on a scan into a change plan and keeps that plan in a slot until
 * execution takes it. prepare_change checks the request, compares each selected setting with the
 * scanned state and the recovery records, and either skips it with a reason or adds an entry
 * holding the expected and desired values. The caller gets only the public plan, while the entries
 * with their values stay in the slot. The slot holds one plan at a time, and its methods work
 * under one lock.
 */
#include "core/settings/plan.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/settings/recovery.hpp"
#include "core/settings/settings_json.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/selection.hpp"

#include <array>
#include <limits>
#include <map>

namespace quillfern::core::settings {

namespace {

using shared::CoreErrorCode;

constexpr std::string_view plan_poisoned_text = "system settings plan lock is poisoned";

// Accepts 1 to 128 bytes, both ends included.
bool id_length_fits(std::string_view id) { return !id.empty() && id.size() <= 128; }

constexpr shared::SelectionTexts selection_texts{"system settings selection is invalid",
                                                 "system settings selection contains duplicate identifiers"};

}  // namespace

// The enumerator's number is the index, so the names must stand in the order of the enumerators
// and grow with them; there is no range check.
std::string_view wire_name(SystemSettingSkipReason reason) {
    constexpr std::array<std::string_view, 8> names{"alreadyOptimized", "alreadyDefault",   "catalogExpired",
                                                    "settingChanged",   "settingMissing",   "stateUnavailable",
                                                    "unsupported",      "elevationUnavailable"};
    return names[static_cast<std::size_t>(reason)];
}

// Overwrites a plan that was still waiting, so only the one prepared last can be carried out.
shared::Status SystemSettingsPlanSlot::replace(PendingSystemSettingsPlan plan) {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(plan_poisoned_text));
    **guard = std::move(plan);
    return {};
}

// Reads and empties the slot under the same lock, so two callers cannot both receive the plan.
shared::Result<std::optional<PendingSystemSettingsPlan>> SystemSettingsPlanSlot::take() {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(plan_poisoned_text));
    return std::exchange(**guard, std::nullopt);
}

// A differing id leaves the waiting plan in place: a late request for an older plan does not use
// up the newer one. An empty slot and a wrong id give the same empty answer.
shared::Result<std::optional<PendingSystemSettingsPlan>> SystemSettingsPlanSlot::take_matching(std::string_view plan_id) {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(plan_poisoned_text));
    if (!**guard || (**guard)->plan.plan_id != plan_id) return std::nullopt;
    return std::exchange(**guard, std::nullopt);
}

// The slot is created on first use and never deleted, so it stays usable while other static
// objects are destroyed at exit.
SystemSettingsPlanSlot& process_settings_plan_slot() {
    static auto* slot = new SystemSettingsPlanSlot();
    return *slot;
}

// Yields keys such as "some-id:optimized" in entry order. They feed the plan id, so a change in
// order or wording changes the id.
std::vector<std::string> plan_digest_keys(const std::vector<SystemSettingChangeEntry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) keys.push_back(entry.setting_id + ":" + std::string(wire_name(entry.target)));
    return keys;
}

// Stops at the largest value instead of wrapping. A creation time of max - plan_lifetime_ms gives
// exactly max, and one more still gives max; wrapped, it would be a tiny number and the plan would
// be expired at once.
std::uint64_t plan_expiry(std::uint64_t created_at_ms) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return created_at_ms > max - plan_lifetime_ms ? max : created_at_ms + plan_lifetime_ms;
}

// Bad requests end in an error, while settings that merely cannot or need not change become
// skipped items of a valid plan. The platform is not called; states come from the stored scan.
shared::Result<SystemSettingsChangePlan> prepare_change(const PlanServices& services, const SystemSettingsChangeSelection& selection) {
    // A request no catalogue can answer is refused for good: a scan id no scan has, no setting or
    // one setting twice, or an id no setting has.
    using shared::CoreErrorReason;
    if (!id_length_fits(selection.scan_id))
        return shared::fail(CoreErrorCode::InvalidInput, "system settings scan identifier is invalid", CoreErrorReason::ScanExpired);
    // Up to 256 items are accepted; the bound is checked before the items are walked.
    if (selection.items.size() > 256) return shared::fail(CoreErrorCode::InvalidInput, "system settings selection is invalid");
    for (const auto& item : selection.items)
        if (!id_length_fits(item.setting_id))
            return shared::fail(CoreErrorCode::InvalidInput, "system setting identifier is invalid", CoreErrorReason::NotInScan);
    // Unique ids matter later: history_record finds the entry of a result by its id alone.
    if (auto checked = shared::check_selection(selection.items, selection_texts, &SystemSettingChangeSelectionItem::setting_id); !checked)
        return std::unexpected(std::move(checked.error()));

    auto guard = services.coordinator.begin(shared::operation::OperationKind::SystemSettingsChange);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto session = services.sessions.read();
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) return shared::fail(CoreErrorCode::InvalidInput, "scan system settings before preparing changes", shared::CoreErrorReason::ScanExpired);
    // The selection must come from the scan now in the slot, since the states and raw values below
    // are taken from it.
    if ((*session)->snapshot.scan_id != selection.scan_id)
        return shared::fail(CoreErrorCode::InvalidInput, "system settings catalog session has expired", shared::CoreErrorReason::ScanExpired);
    auto document = recovery::load(services.storage);
    if (!document) return std::unexpected(std::move(document.error()));
    // Both maps hold views and pointers into the document and the session, so these must outlive
    // the maps and stay unmodified while they are in use.
    std::map<std::string_view, const recovery::RecoveryItem*> records;
    if (*document)
        for (const auto& record : (*document)->items) records.emplace(record.setting_id, &record);
    std::map<std::string_view, const SystemSettingItemState*> states;
    for (const auto& item : (*session)->items) states.emplace(item.setting_id, &item);
    PendingSystemSettingsPlan pending;
    // A reference into pending, so it must not be used once pending has been moved into the slot.
    auto& plan = pending.plan;
    plan.created_at_ms = filesystem::metadata::now_unix_ms();
    for (const auto& selected : selection.items) {
        const auto skip = [&](SystemSettingSkipReason reason) { plan.skipped_items.push_back({selected.setting_id, reason}); };
        const auto found = states.find(selected.setting_id);
        // A setting the scan does not hold is no choice the screen offered: the request is refused,
        // as sending it again cannot help.
        if (found == states.end())
            return shared::fail(CoreErrorCode::InvalidInput, "system settings selection names a setting the scan does not hold",
                                shared::CoreErrorReason::NotInScan);
        const auto& item = *found->second;
        // Tested first, because the decisions below rely on a state that could be read.
        if (item.status == SystemSettingStatus::Unavailable) {
            skip(item.diagnostic == SystemSettingDiagnostic::Unsupported ? SystemSettingSkipReason::Unsupported
                                                                         : SystemSettingSkipReason::StateUnavailable);
            continue;
        }
        const bool optimize = selected.target == SystemSettingTargetState::Optimized;
        if (optimize && item.status == SystemSettingStatus::Optimized) {
            skip(SystemSettingSkipReason::AlreadyOptimized);
            continue;
        }
        // A setting that is not optimised but has something to restore goes on, since its
        // remembered value may differ from the default.
        if (!optimize && item.status != SystemSettingStatus::Optimized && !item.restore_available) {
            skip(SystemSettingSkipReason::AlreadyDefault);
            continue;
        }
        // Follows the checks for settings already in place, so these report that reason even where
        // elevation is unavailable.
        if (item.requires_elevation && !(*session)->snapshot.elevation_available) {
            skip(SystemSettingSkipReason::ElevationUnavailable);
            continue;
        }
        PlatformSystemSettingValue desired = item.optimized_value;
        if (!optimize) {
            // A restoration has three ways. A recovery record that matches the scanned state gives
            // back the original value. If the scan offers a restore but no record matches, the
            // setting is skipped as changed, so a value set in the meantime is not overwritten.
            // With nothing to restore, the default is written.
            const auto record = records.find(item.setting_id);
            if (record != records.end() &&
                recovery::matches_state(*record->second, {item.raw_value, item.current_value, item.default_value, item.optimized_value})) {
                desired = record->second->original_value;
            } else if (item.restore_available) {
                skip(SystemSettingSkipReason::SettingChanged);
                continue;
            } else {
                desired = item.default_value;
            }
        }
        // The raw value is what execution expects to find; unlike the current value, it keeps a
        // missing value apart from one that equals the unset value.
        pending.entries.push_back({item.raw_value, std::move(desired), item.setting_id, selected.target, item.requires_restart,
                                   item.requires_elevation});
    }

    // Joins the keys with a bar, as in "a:optimized|b:default"; skipped settings do not take part.
    std::string joined;
    for (const auto& key : plan_digest_keys(pending.entries)) {
        if (!joined.empty()) joined += '|';
        joined += key;
    }
    plan.scan_id = (*session)->snapshot.scan_id;
    plan.catalog_revision = (*session)->snapshot.catalog_revision;
    // Uses the revision and creation time set above as well, so the same selection prepared at
    // another time feeds other input into the id.
    plan.plan_id = stable_id(plan_id_prefix, {plan.catalog_revision, std::to_string(plan.created_at_ms), joined});
    plan.expires_at_ms = plan_expiry(plan.created_at_ms);
    std::size_t enable_count = 0;
    for (const auto& entry : pending.entries) {
        plan.items.push_back({entry.setting_id, entry.target, entry.requires_restart, entry.requires_elevation});
        plan.requires_restart = plan.requires_restart || entry.requires_restart;
        // Counts the optimisations; the log derives the restorations from it, so five entries with
        // three optimisations give two.
        enable_count += entry.target == SystemSettingTargetState::Optimized;
    }
    // A plan with nothing but skipped items is still stored and returned, but needs no
    // confirmation.
    plan.requires_confirmation = !pending.entries.empty();

    // The copy and the count must be taken before pending is moved into the slot.
    SystemSettingsChangePlan result = plan;
    const auto entry_count = pending.entries.size();
    if (auto stored = services.plans.replace(std::move(pending)); !stored) return std::unexpected(std::move(stored.error()));
    log::info(service_log_target,
              "system_settings_change_prepared operation_id={} target_count={} enable_count={} restore_count={} "
              "skipped_count={} restart_required={}",
              guard->id(), entry_count, enable_count, entry_count - enable_count, result.skipped_items.size(),
              result.requires_restart ? "true" : "false");
    guard->mark_completed();
    return result;
}

// Writes the keys in a fixed order and leaves both arrays in place when they are empty. The values
// to be written do not appear, because the plan's items carry only the id, the target and the two
// flags.
std::string plan_json(const SystemSettingsChangePlan& plan) {
    std::string out;
    json::Writer writer(out, false);
    writer.begin_object();
    writer.key("schemaVersion");
    writer.unsigned_integer(plan.schema_version);
    writer.key("planId");
    writer.string(plan.plan_id);
    writer.key("scanId");
    writer.string(plan.scan_id);
    writer.key("catalogRevision");
    writer.string(plan.catalog_revision);
    writer.key("createdAtMs");
    writer.unsigned_integer(plan.created_at_ms);
    writer.key("expiresAtMs");
    writer.unsigned_integer(plan.expires_at_ms);
    writer.key("items");
    writer.begin_array();
    for (const auto& item : plan.items) {
        writer.begin_object();
        writer.key("settingId");
        writer.string(item.setting_id);
        writer.key("target");
        writer.string(wire_name(item.target));
        writer.key("requiresRestart");
        writer.boolean(item.requires_restart);
        writer.key("requiresElevation");
        writer.boolean(item.requires_elevation);
        writer.end_object();
    }
    writer.end_array();
    writer.key("skippedItems");
    writer.begin_array();
    for (const auto& item : plan.skipped_items) {
        writer.begin_object();
        writer.key("settingId");
        writer.string(item.setting_id);
        writer.key("reason");
        writer.string(wire_name(item.reason));
        writer.end_object();
    }
    writer.end_array();
    writer.key("requiresConfirmation");
    writer.boolean(plan.requires_confirmation);
    writer.key("requiresRestart");
    writer.boolean(plan.requires_restart);
    writer.end_object();
    return out;
}

}  // namespace quillfern::core::settings
