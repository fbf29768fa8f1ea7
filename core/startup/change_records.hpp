/*
 * Defines plain value records and, for those that cross the wire, the tables that tie each member
 * to its key. A wire_table overload is chosen by the record type in its type_identity argument,
 * and WireNames gives the enums their texts by position. A selection leads to a plan, whose
 * pending targets carry what a PlatformStartupChange needs; the platform's answers then correspond
 * to the item results. The platform-side structs have no table here. A member added to a wire
 * record needs an entry in its table too.
 */
#pragma once
// The records of a startup change: the selection's desired state, the change plan the preparation
// returns, the result the execution returns, and what the platform's apply step takes and answers.
#include "core/shared/error.hpp"
#include "core/shared/operation/record_enums.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"
#include "core/startup/records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern::core::startup {

// The order is tied to the names in WireNames below: a new value needs its name at the same
// position and a larger array. The same holds for the other enums here.
enum class StartupDesiredState : std::uint8_t { Enabled, Disabled, Removed };
// A warning does not hold a change back; the item is planned and carries the warning with it.
enum class StartupChangeWarning : std::uint8_t { AffectsOtherTriggers, ItemCurrentlyRunning };
// Why an item was left out of a plan, while the rest of the selection goes ahead.
// RequiresElevation marks changes beyond the helper's limit of 128; ElevationUnavailable marks
// those for which the session offers no elevation at all.
enum class StartupSkipReason : std::uint8_t {
    AlreadyInDesiredState, CatalogExpired, ItemChanged, ItemMissing, StateUnknown, UnsupportedCapability,
    RequiresElevation, TargetUnavailable, ElevationUnavailable,
};
// Reported per item in the result, unlike the skip reasons, which belong to the plan. ItemChanged
// exists in both enums with the same wire text, but as separate values.
enum class StartupChangeFailureReason : std::uint8_t {
    ItemChanged, PermissionDenied, UserCancelled, Unsupported, VerificationFailed, PlatformFailure,
};

}  // namespace quillfern::core::startup

namespace quillfern::core::shared {
// The name of the desired state also goes, capitalised, into the digest behind the plan id, so
// renaming one changes the ids.
template <> struct WireNames<startup::StartupDesiredState> {
    static constexpr std::array<std::string_view, 3> names{"enabled", "disabled", "removed"};
};
template <> struct WireNames<startup::StartupChangeWarning> {
    static constexpr std::array<std::string_view, 2> names{"affectsOtherTriggers", "itemCurrentlyRunning"};
};
template <> struct WireNames<startup::StartupSkipReason> {
    // Matched by position: AlreadyInDesiredState is 0 and takes the first name,
    // ElevationUnavailable is 8 and takes the ninth. Too many names fail to compile, but too few
    // leave empty texts at the end without an error.
    static constexpr std::array<std::string_view, 9> names{
        "alreadyInDesiredState", "catalogExpired",        "itemChanged",       "itemMissing",
        "stateUnknown",          "unsupportedCapability", "requiresElevation", "targetUnavailable",
        "elevationUnavailable"};
};
template <> struct WireNames<startup::StartupChangeFailureReason> {
    static constexpr std::array<std::string_view, 6> names{"itemChanged", "permissionDenied",   "userCancelled",
                                                           "unsupported", "verificationFailed", "platformFailure"};
};
}  // namespace quillfern::core::shared

namespace quillfern::core::startup {

// ---- the selection ----

// Strict: exactly these keys, each once (or a 3-element array).
struct StartupChangeSelection {
    // Must be 1 to 128 bytes long and equal the scan id of the current catalogue session.
    std::string scan_id;
    // Between 1 and 256 ids of 64 hex digits each. Order matters: it sets the order of the plan
    // and, when there are too many helper changes, which ones are kept.
    std::vector<std::string> item_ids;
    StartupDesiredState desired_state = StartupDesiredState::Enabled;
};
constexpr auto wire_table(std::type_identity<StartupChangeSelection>) {
    using R = StartupChangeSelection;
    using shared::field;
    // The only table here that refuses unknown keys, as this record comes in as a request.
    return shared::record("StartupChangeSelection", field("scanId", &R::scan_id), field("itemIds", &R::item_ids),
                          field("desiredState", &R::desired_state))
        .refusing_unknown();
}

// ---- the plan ----

struct StartupChangePlanItem {
    std::string item_id;
    // Copied from the catalogue entry, so the plan shows the name the user saw in the list.
    std::string display_name;
    StartupSourceKind source_kind = StartupSourceKind::RegistryRun;
    StartupScope scope = StartupScope::CurrentUser;
    // The state listed in the catalogue when the plan was made, not one read while applying it.
    StartupConfiguredState previous_state = StartupConfiguredState::Unknown;
    StartupDesiredState desired_state = StartupDesiredState::Enabled;
    // Empty when there is nothing to warn about; both warnings can be present on one item.
    std::vector<StartupChangeWarning> warnings;
    bool requires_elevation = false;
    friend bool operator==(const StartupChangePlanItem&, const StartupChangePlanItem&) = default;
};
constexpr auto wire_table(std::type_identity<StartupChangePlanItem>) {
    using R = StartupChangePlanItem;
    using shared::field;
    return shared::record("StartupChangePlanItem", field("itemId", &R::item_id), field("displayName", &R::display_name),
                          field("sourceKind", &R::source_kind), field("scope", &R::scope),
                          field("previousState", &R::previous_state), field("desiredState", &R::desired_state),
                          field("warnings", &R::warnings), field("requiresElevation", &R::requires_elevation));
}

// Gives one id of the selection that was not planned. Its display name is a general text when the
// catalogue does not know the id.
struct StartupSkippedItem {
    std::string item_id;
    std::string display_name;
    StartupSkipReason reason = StartupSkipReason::ItemMissing;
    friend bool operator==(const StartupSkippedItem&, const StartupSkippedItem&) = default;
};
constexpr auto wire_table(std::type_identity<StartupSkippedItem>) {
    using R = StartupSkippedItem;
    using shared::field;
    return shared::record("StartupSkippedItem", field("itemId", &R::item_id), field("displayName", &R::display_name),
                          field("reason", &R::reason));
}

// Sent with each plan through the default of schema_version, so a reader can tell which layout it
// has.
inline constexpr std::uint32_t change_plan_schema_version = 2;

struct StartupChangePlan {
    std::uint32_t schema_version = change_plan_schema_version;
    // The caller gives this back to take the pending plan from its slot; it must match byte for
    // byte.
    std::string plan_id;
    std::string scan_id;
    // Enters the digest, so plans made from different catalogue revisions get different ids.
    std::string catalog_revision;
    std::uint64_t created_at_ms = 0;
    // Normally 300,000 ms after created_at_ms. It is part of the digest, so it must be final
    // before plan_id is computed.
    std::uint64_t expires_at_ms = 0;
    // One state for the whole plan, repeated in each item; a plan never mixes enabling with
    // disabling.
    StartupDesiredState desired_state = StartupDesiredState::Enabled;
    std::vector<StartupChangePlanItem> items;
    // Together with items this accounts for each distinct id of the selection exactly once.
    std::vector<StartupSkippedItem> skipped_items;
    // True exactly when prepare_change planned at least one item.
    bool requires_confirmation = false;
    friend bool operator==(const StartupChangePlan&, const StartupChangePlan&) = default;
};
constexpr auto wire_table(std::type_identity<StartupChangePlan>) {
    using R = StartupChangePlan;
    using shared::field;
    return shared::record("StartupChangePlan", field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
                          field("scanId", &R::scan_id), field("catalogRevision", &R::catalog_revision),
                          field("createdAtMs", &R::created_at_ms), field("expiresAtMs", &R::expires_at_ms),
                          field("desiredState", &R::desired_state), field("items", &R::items),
                          field("skippedItems", &R::skipped_items),
                          field("requiresConfirmation", &R::requires_confirmation));
}

// ---- the result ----

struct StartupChangeItemResult {
    std::string item_id;
    // The defaults describe an item nothing was done to: unchanged, state unknown and not
    // verified.
    shared::operation::HistoryItemStatus status = shared::operation::HistoryItemStatus::Unchanged;
    StartupConfiguredState configured_state = StartupConfiguredState::Unknown;
    bool verified = false;
    // Empty when there is no failure to explain.
    std::optional<StartupChangeFailureReason> failure_reason;
    friend bool operator==(const StartupChangeItemResult&, const StartupChangeItemResult&) = default;
};
constexpr auto wire_table(std::type_identity<StartupChangeItemResult>) {
    using R = StartupChangeItemResult;
    using shared::field;
    return shared::record("StartupChangeItemResult", field("itemId", &R::item_id), field("status", &R::status),
                          field("configuredState", &R::configured_state), field("verified", &R::verified),
                          field("failureReason", &R::failure_reason));
}

// Both history members default to values that mean the record was written, so only the failing
// case has to set them.
struct StartupChangeResult {
    std::string plan_id;
    std::uint64_t changed_count = 0;
    std::uint64_t failed_count = 0;
    std::vector<StartupChangeItemResult> items;
    // Optional, so a result can report what happened to the items even without a catalogue to
    // show.
    std::optional<StartupCatalogSnapshot> catalog;
    // The change's record could not be written to the operation history: the screen says so.
    // Written only when true.
    bool history_missing = false;
    // Why it is missing (history::missing_record_cause); written only with `history_missing`.
    std::string history_missing_cause;
    friend bool operator==(const StartupChangeResult&, const StartupChangeResult&) = default;
};
constexpr auto wire_table(std::type_identity<StartupChangeResult>) {
    using R = StartupChangeResult;
    using shared::field;
    return shared::record("StartupChangeResult", field("planId", &R::plan_id), field("changedCount", &R::changed_count),
                          field("failedCount", &R::failed_count), field("items", &R::items),
                          field("catalog", &R::catalog), field("historyMissing", &R::history_missing).defaulted(),
                          field("historyMissingCause", &R::history_missing_cause).defaulted());
}
// Names the keys left out while they hold their defaults, false and the empty string. The texts
// must equal the keys in the table above, where both fields are marked defaulted() to match.
constexpr auto wire_omitted_defaults(std::type_identity<StartupChangeResult>) {
    return std::array<std::string_view, 2>{"historyMissing", "historyMissingCause"};
}

// ---- what the platform's apply step takes and answers ----

// One change of a batch: the item as collected during preparation, where it came from and what
// it is to become.
struct PlatformStartupChange {
    // Holds the full record rather than just an id, so the apply step can compare it with what it
    // finds.
    PlatformStartupItem item;
    // With source_id this says where the item came from; preparation takes both from the fresh
    // collection.
    std::string provider_item_id;
    std::string source_id;
    StartupDesiredState desired_state = StartupDesiredState::Enabled;
    friend bool operator==(const PlatformStartupChange&, const PlatformStartupChange&) = default;
};

// A change that was made: the state before and after, and whether the new state was read back.
struct PlatformStartupChangeOutcome {
    // The state found when applying, which is separate from the previous_state listed in the plan.
    StartupConfiguredState previous_state = StartupConfiguredState::Unknown;
    StartupConfiguredState configured_state = StartupConfiguredState::Unknown;
    // False until the new state has been read back, so a change that was made but not confirmed
    // stays distinguishable.
    bool verified = false;
    friend bool operator==(const PlatformStartupChangeOutcome&, const PlatformStartupChangeOutcome&) = default;
};

using PlatformStartupChangeResult = shared::PlatformResult<PlatformStartupChangeOutcome>;

// Whether a change goes through the elevated helper: its item needs elevation, or it removes an
// item of all users or of the machine.
bool change_needs_helper(const PlatformStartupItem& item, StartupDesiredState desired);

}  // namespace quillfern::core::startup
