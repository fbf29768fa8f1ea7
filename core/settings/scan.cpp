/*
 * Turns one platform read of the catalogue's settings into a judged session, a snapshot for
 * callers and its JSON text. scan takes the operation guard, lets build_snapshot do the reading,
 * judging and recovery matching, stores the session in the slot and marks the guard completed
 * last. Inside build_snapshot the item states come first, the recovery document is matched against
 * them, and the snapshot's rows and counts are then copied from them. The slot is shared by the
 * process and replaced whole, so a scan that fails earlier leaves the previous session in place.
 */
#include "core/settings/scan.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/settings/recovery.hpp"
#include "core/settings/settings_json.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/elevation.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <chrono>
#include <fmt/format.h>
#include <map>

namespace quillfern::core::settings {

namespace {

using shared::CoreErrorCode;

constexpr std::string_view poisoned_text = "system settings catalog lock is poisoned";

// The prefix is hashed as well as shown, so equal parts under two prefixes give different digests.
// For "system-settings-scan" the text is
// "quillfern.system-settings.stable-id.system-settings-scan.v1"; changing it changes the ids built
// from it.
std::string domain_of(std::string_view prefix) { return fmt::format("quillfern.system-settings.stable-id.{}.v1", prefix); }

}  // namespace

std::string_view wire_name(SystemSettingStatus status) {
    switch (status) {
        case SystemSettingStatus::Recommended: return "recommended";
        case SystemSettingStatus::Optimized: return "optimized";
        case SystemSettingStatus::Unavailable: return "unavailable";
    }
    // Reached only by a value outside the enumerators.
    return "unavailable";
}

// The session is moved in under the lock, so a reader gets the earlier session or the new one, not
// a mix. A poisoned lock returns before the move and leaves the slot as it was.
shared::Status SystemSettingsSessionSlot::replace(SystemSettingsCatalogSession session) {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(poisoned_text));
    **guard = std::move(session);
    return {};
}

shared::Result<std::optional<SystemSettingsCatalogSession>> SystemSettingsSessionSlot::read() {
    auto guard = slot_.lock();
    if (!guard) return shared::fail(CoreErrorCode::OperationFailed, std::string(poisoned_text));
    // A copy made while the lock is held, so a later replace does not disturb the caller. An empty
    // optional means that nothing has been stored yet, which is a success and not an error.
    return **guard;
}

SystemSettingsSessionSlot& process_settings_session_slot() {
    // Allocated on first use and never deleted, so the reference outlives the destruction of
    // static objects at exit. The language runs this initialiser once even when several threads
    // arrive together.
    static auto* slot = new SystemSettingsSessionSlot();
    return *slot;
}

std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
    shared::Blake3Hasher hasher;
    hasher.update(domain_of(prefix));
    for (const auto& part : parts) {
        // The zero byte marks where each part begins: without it {"ab", "c"} and {"a", "bc"} would
        // hash the same bytes. This relies on the parts holding no zero byte themselves.
        hasher.update_u8(0);
        hasher.update(part);
    }
    // 24 hex digits keep 96 bits of the digest. The same prefix and the same parts in the same
    // order give the same id.
    return fmt::format("{}-{}", prefix, shared::hex_lower(hasher.finalize()).substr(0, 24));
}

SystemSettingItemState item_state(const SystemSettingDefinition& definition, const PlatformSystemSettingState* state) {
    SystemSettingItemState item;
    item.setting_id = std::string(definition.id);
    item.default_value = definition.default_target().to_value();
    item.optimized_value = definition.optimized_value.to_value();
    item.selection_kind = definition.selection_kind;
    item.requires_restart = definition.requires_restart;
    item.risk_level = definition.risk_level;
    item.category = definition.category;
    // A null state means the platform returned nothing for this setting. The elevation need then
    // comes from the definition, since there is no reading to take it from.
    if (state == nullptr) {
        item.diagnostic = SystemSettingDiagnostic::StateUnavailable;
        item.requires_elevation = definition.requires_elevation;
    } else {
        item.requires_elevation = state->requires_elevation;
        // A reading that disagrees with the definition about elevation is reported as InvalidData,
        // and this replaces the diagnostic the state itself carried.
        item.diagnostic = state->requires_elevation != definition.requires_elevation
                              ? std::optional(SystemSettingDiagnostic::InvalidData)
                              : state->diagnostic;
        item.raw_value = state->raw_value;
    }
    // A missing raw value is not a failure: the setting counts as holding its unset value, while
    // raw_value still says missing. With an unset value of 1 and an optimised value of 0, a
    // missing raw value gives a current value of 1 and the status Recommended.
    item.current_value = state != nullptr && !state->raw_value.is_missing() ? state->value : definition.unset_value.to_value();
    if (item.diagnostic) {
        item.status = SystemSettingStatus::Unavailable;
    } else {
        item.status = item.current_value == item.optimized_value ? SystemSettingStatus::Optimized : SystemSettingStatus::Recommended;
    }
    // Custom settings can be Recommended without being preselected. build_snapshot may clear this
    // flag later when elevation is not available.
    item.selected_by_default = !item.diagnostic && item.current_value != item.optimized_value &&
                               item.selection_kind == SystemSettingSelectionKind::OneClick;
    return item;
}

shared::Result<SystemSettingsCatalogSession> build_snapshot(const ScanServices& services, shared::operation::OperationGuard& guard) {
    // The steady clock is used for the duration because changes to the system time do not affect
    // it; scanned_at_ms is the wall time.
    const auto started = std::chrono::steady_clock::now();
    const auto catalogue = system_setting_catalogue();
    // The callback shares ownership of the token, so the token lives as long as the adapter keeps
    // the callback or a copy of it.
    auto token = std::make_shared<std::stop_token>(guard.cancellation_token());
    auto states = services.platform.read_system_settings(system_setting_ids(), [token] { return token->stop_requested(); });
    if (!states) return std::unexpected(shared::operation::core_error_from_platform(std::move(states.error())));
    // A cancel can arrive during the read although states came back, so it is checked again before
    // anything is built from them.
    if (guard.is_cancelled()) return std::unexpected(shared::operation::operation_cancelled_error());

    // The map points into states, which must stay unchanged until the items are built.
    std::map<std::string, const PlatformSystemSettingState*> by_id;
    for (const auto& state : *states) {
        // An unknown or repeated id fails the whole scan. A setting left out of the answer does
        // not: it becomes an Unavailable item below.
        if (find_system_setting(state.setting_id) == nullptr)
            return shared::fail(CoreErrorCode::Platform, "system settings adapter returned an unknown setting");
        if (!by_id.emplace(state.setting_id, &state).second)
            return shared::fail(CoreErrorCode::Platform, "system settings adapter returned a duplicate setting");
    }

    const bool elevation_available = shared::elevation_available_or_assumed(
        services.platform.elevation_available(), service_log_target, "system_settings_elevation_query_failed");

    SystemSettingsCatalogSession session;
    session.items.reserve(catalogue.size());
    // Walking the catalogue instead of the answer gives one item for each definition, in catalogue
    // order, whatever order the adapter used.
    for (const auto& definition : catalogue) {
        const auto found = by_id.find(std::string(definition.id));
        auto item = item_state(definition, found == by_id.end() ? nullptr : found->second);
        // The item keeps its place and status; it is just not preselected.
        if (item.requires_elevation && !elevation_available) item.selected_by_default = false;
        session.items.push_back(std::move(item));
    }

    // A load error ends the scan, while an absent document leaves restore_available false on each
    // item.
    auto document = recovery::load(services.storage);
    if (!document) return std::unexpected(std::move(document.error()));
    if (*document) {
        std::map<std::string_view, const recovery::RecoveryItem*> records;
        for (const auto& record : (*document)->items) records.emplace(record.setting_id, &record);
        for (auto& item : session.items) {
            // The current value of such an item may be the unset value filled in by item_state, so
            // a match would rest on something that was not read.
            if (item.status == SystemSettingStatus::Unavailable) continue;
            const auto record = records.find(item.setting_id);
            if (record == records.end()) continue;
            item.restore_available = recovery::matches_state(
                *record->second, {item.raw_value, item.current_value, item.default_value, item.optimized_value});
        }
    }

    auto& snapshot = session.snapshot;
    snapshot.elevation_available = elevation_available;
    // Counted after the load, because the load can itself move an unusable document aside and that
    // one belongs in the count.
    snapshot.recovery_kept_aside_count = recovery::kept_aside_count(services.storage);
    snapshot.scanned_at_ms = filesystem::metadata::now_unix_ms();
    std::vector<SettingStateEntry> entries;
    entries.reserve(session.items.size());
    for (const auto& item : session.items) entries.push_back({item.setting_id, item.raw_value, item.diagnostic});
    // The revision covers ids, raw values and diagnostics but not the time, so scans at 1000 and
    // 2000 ms of unchanged settings share a revision and still get different scan ids.
    snapshot.catalog_revision = shared::hex_lower(shared::blake3(serialize_setting_states(entries)));
    snapshot.scan_id = stable_id(scan_id_prefix, {snapshot.catalog_revision, std::to_string(snapshot.scanned_at_ms)});
    for (const auto& item : session.items) {
        // Filled by position: the order must follow the struct's fields, and two swapped booleans
        // would still compile.
        snapshot.items.push_back({item.setting_id, item.category, item.selection_kind, item.risk_level, item.status,
                                  item.selected_by_default, item.restore_available, item.requires_restart,
                                  item.requires_elevation, item.diagnostic});
        auto& summary = snapshot.summary;
        ++summary.item_count;
        // Each comparison adds 0 or 1. The three status counts add up to item_count;
        // selected_count overlaps the recommended ones.
        summary.recommended_count += item.status == SystemSettingStatus::Recommended;
        summary.optimized_count += item.status == SystemSettingStatus::Optimized;
        summary.unavailable_count += item.status == SystemSettingStatus::Unavailable;
        summary.selected_count += item.selected_by_default;
        snapshot.recovery_available = snapshot.recovery_available || item.restore_available;
    }
    snapshot.elapsed_ms = shared::elapsed_ms(started);
    return session;
}

shared::Result<SystemSettingsSnapshot> scan(const ScanServices& services) {
    auto guard = services.coordinator.begin(shared::operation::OperationKind::SystemSettingsScan);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto session = build_snapshot(services, *guard);
    if (!session) return std::unexpected(std::move(session.error()));
    // Copied before the session is moved into the slot, since the caller and the log line below
    // still need it.
    SystemSettingsSnapshot result = session->snapshot;
    if (auto stored = services.sessions.replace(std::move(*session)); !stored) return std::unexpected(std::move(stored.error()));
    std::uint64_t restorable = 0;
    for (const auto& item : result.items) restorable += item.restore_available;
    log::info(service_log_target,
              "system_settings_catalog_scanned operation_id={} platform=Windows item_count={} recommended_count={} "
              "selected_count={} restorable_count={} unavailable_count={} elapsed_ms={}",
              guard->id(), result.summary.item_count, result.summary.recommended_count, result.summary.selected_count,
              restorable, result.summary.unavailable_count, result.elapsed_ms);
    if (result.recovery_kept_aside_count > 0)
        log::warn(service_log_target, "system_settings_recovery_kept_aside_present operation_id={} kept_aside_count={}", guard->id(),
                  result.recovery_kept_aside_count);
    // Marked once the session is stored; the error returns above leave the guard unmarked.
    guard->mark_completed();
    return result;
}

// Each key call must be followed by exactly one value, so a new field needs both calls together.
// Raw and current values stay in the session and are not sent.
std::string snapshot_json(const SystemSettingsSnapshot& snapshot) {
    std::string out;
    json::Writer writer(out, false);
    writer.begin_object();
    writer.key("schemaVersion");
    writer.unsigned_integer(snapshot.schema_version);
    writer.key("scanId");
    writer.string(snapshot.scan_id);
    writer.key("catalogRevision");
    writer.string(snapshot.catalog_revision);
    writer.key("platform");
    writer.string(snapshot.platform);
    writer.key("scannedAtMs");
    writer.unsigned_integer(snapshot.scanned_at_ms);
    writer.key("items");
    writer.begin_array();
    for (const auto& item : snapshot.items) {
        writer.begin_object();
        writer.key("settingId");
        writer.string(item.setting_id);
        writer.key("category");
        writer.string(wire_name(item.category));
        writer.key("selectionKind");
        writer.string(wire_name(item.selection_kind));
        writer.key("riskLevel");
        writer.string(wire_name(item.risk_level));
        writer.key("status");
        writer.string(wire_name(item.status));
        writer.key("selectedByDefault");
        writer.boolean(item.selected_by_default);
        writer.key("restoreAvailable");
        writer.boolean(item.restore_available);
        writer.key("requiresRestart");
        writer.boolean(item.requires_restart);
        writer.key("requiresElevation");
        writer.boolean(item.requires_elevation);
        // Written for each item, with null when there is no diagnostic, so the key itself is not a
        // sign of trouble.
        writer.key("diagnostic");
        if (item.diagnostic) {
            writer.string(wire_name(*item.diagnostic));
        } else {
            writer.null();
        }
        writer.end_object();
    }
    writer.end_array();
    writer.key("summary");
    writer.begin_object();
    writer.key("itemCount");
    writer.unsigned_integer(snapshot.summary.item_count);
    writer.key("recommendedCount");
    writer.unsigned_integer(snapshot.summary.recommended_count);
    writer.key("optimizedCount");
    writer.unsigned_integer(snapshot.summary.optimized_count);
    writer.key("selectedCount");
    writer.unsigned_integer(snapshot.summary.selected_count);
    writer.key("unavailableCount");
    writer.unsigned_integer(snapshot.summary.unavailable_count);
    writer.end_object();
    writer.key("elapsedMs");
    writer.unsigned_integer(snapshot.elapsed_ms);
    writer.key("recoveryAvailable");
    writer.boolean(snapshot.recovery_available);
    if (snapshot.recovery_kept_aside_count > 0) {
        writer.key("recoveryKeptAsideCount");
        writer.unsigned_integer(snapshot.recovery_kept_aside_count);
    }
    writer.key("elevationAvailable");
    writer.boolean(snapshot.elevation_available);
    writer.end_object();
    return out;
}

}  // namespace quillfern::core::settings
