/*
 * Drives the preparation of startup changes against a scripted platform port and checks the plan
 * that comes out. A scan first stores a catalogue in the session slot. Each preparation then
 * collects from the port again, compares the fresh records with that session, and leaves its plan
 * in the plan slot. The fixture shares the port, both slots, the coordinator and a settable clock,
 * so a test steers a result by changing them between the scan and the preparation. The last test
 * needs none of this and checks how a plan is written as JSON.
 */
#include "core/startup/change_plan.hpp"

#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/startup/aggregation.hpp"
#include "core/startup/service.hpp"
#include "core/startup/startup_port.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace change_plan_test {

namespace {

using namespace quillfern::core::startup;
namespace shared = quillfern::core::shared;
namespace qlog = quillfern::core::log;

// Goes into both the scripted report and the item ids built by id_of. The two must agree, or a
// selected id would match nothing in the scanned catalogue.
constexpr std::string_view run = "windows.registry.run";

// Hands back whatever the test last stored in its public fields, for scans and preparations alike.
// It keeps no history, so a difference between the scan and the fresh collection exists once a
// test edits `reports` in between.
class ScriptedStartupPort final : public StartupPort {
public:
    std::vector<PlatformStartupSourceReport> reports;
    // Runs inside a collection, before the reports are returned, which lets a test act in the
    // middle of an operation. An empty function is skipped.
    std::function<void()> during;
    // The default lets elevated items be planned. Tests of the elevation rule overwrite it before
    // they scan.
    shared::PlatformResult<bool> elevation = true;

    shared::PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(
        shared::CancellationCheck) const override {
        if (during) during();
        return reports;
    }
    shared::PlatformResult<bool> elevation_available() const override { return elevation; }
    // An empty result is enough here, because these tests stop at the prepared plan and apply
    // nothing.
    shared::PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>&, const std::optional<std::string>&) const override {
        return std::vector<PlatformStartupChangeResult>{};
    }
};

// Builds a record whose display name and target path follow from the provider id, so expected
// names can be written by hand: "task" gives "Name task". The modification time is fixed at 1000,
// so two records from the same arguments compare as unchanged.
PlatformStartupItem record(std::string provider, StartupConfiguredState state,
                           StartupControlCapability capability = StartupControlCapability::Toggleable) {
    PlatformStartupItem out;
    out.provider_item_id = provider;
    out.display_name = "Name " + provider;
    out.configuration_path = R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)";
    out.target.path = R"(C:\Apps\)" + provider + ".exe";
    out.configured_state = state;
    out.control_capability = capability;
    out.modified_at_ms = 1000;
    return out;
}

// Computes an item's id the way the catalogue does, so a test can select an item without reading
// the catalogue back.
std::string id_of(std::string_view provider) { return aggregation::item_id(run, provider); }

// Members are initialised in the order they are declared: `storage` takes its roots from `root`,
// and `coordinator` is built from `storage`. Moving one of them above what it depends on would use
// an object not yet constructed.
struct StartupPlanTest : ::testing::Test {
    quillfern::test::TempDir root;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    StartupSessionSlot sessions;
    StartupPlanSlot plans;
    ScriptedStartupPort port;
    // In milliseconds. Tests move it to control a plan's creation and expiry times.
    std::uint64_t clock = 1'700'000'000'000;

    // The lambda captures the fixture and reads `clock` when it is called, so a clock changed
    // between two preparations is seen by the next one.
    ChangeServices services() { return {port, coordinator, sessions, plans, [this] { return clock; }}; }

    // Scans `items` into the session and returns its scan id.
    std::string scan(std::vector<PlatformStartupItem> items) {
        // Replaces the earlier reports as a whole. The port goes on returning this report
        // afterwards, so a preparation finds every record unchanged unless the test edits
        // `port.reports` first.
        port.reports = {{std::string(run), std::move(items), 1, true, StartupCoverageStatus::Complete, {}}};
        auto catalog = scan_catalog({port, coordinator, sessions, storage});
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. On
        // failure the empty id returned below is one that prepare rejects as invalid.
        EXPECT_TRUE(catalog) << catalog.error().debug();
        return catalog ? catalog->scan_id : "";
    }
    shared::Result<StartupChangePlan> prepare(std::string scan_id, std::vector<std::string> ids, StartupDesiredState desired) {
        return prepare_change(services(), {std::move(scan_id), std::move(ids), desired});
    }
};

// The letters in the case names give the order of the rules, and several items satisfy more than
// one. "remove-only" is already enabled, yet enabling it reports the unsupported capability and
// not the state it is already in, so the capability rule has to come first. Reordering the rules
// changes the reasons a user sees.
TEST_F(StartupPlanTest, EachSelectedItemIsPlannedOrSkippedByTheFirstRuleThatApplies) {
    using S = StartupConfiguredState;
    using C = StartupControlCapability;
    // Disabled and without its target, this one record serves two cases: it may be removed, but it
    // may not be enabled.
    auto orphan = record("orphan", S::Disabled);
    orphan.issues = {StartupItemDiagnostic::MissingTarget};
    auto task = record("task", S::Enabled, C::ElevationRequired);
    task.source_kind = StartupSourceKind::ScheduledTask;
    task.triggers = {StartupTrigger::Boot, StartupTrigger::Event};
    task.runtime_state = StartupRuntimeState::Running;
    std::vector<PlatformStartupItem> scanned{
        record("on", S::Enabled),   record("off", S::Disabled),          record("gone", S::Enabled),
        record("edited", S::Enabled), record("view", S::Enabled, C::ViewOnly), record("unknown", S::Unknown),
        record("remove-only", S::Enabled, C::RemoveOnly), record("expired", S::Enabled), orphan, task};

    struct Case {
        const char* name;
        StartupDesiredState desired;
        std::string id;
        // Doubles as the expected outcome: a value means one skipped item with that reason, none
        // means one planned item.
        std::optional<StartupSkipReason> skipped;  // none: planned
        // Left empty, the name isn't compared. It is filled in where the id is not in the
        // catalogue and a placeholder name has to stand in.
        std::string display_name = "";
    };
    using D = StartupDesiredState;
    using R = StartupSkipReason;
    // 64 characters that are all valid lower-case hex digits, so the id passes the format check
    // and fails later, at the catalogue lookup.
    const std::string unknown_id(64, 'a');
    const std::vector<Case> cases{
        {"a: not in the catalogue", D::Disabled, unknown_id, R::ItemMissing, "Unknown startup item"},
        {"a: upper-case digits match nothing", D::Disabled, [&] {
             auto id = id_of("on");
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF, which a plain char may hold.
             for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return id;
         }(), R::ItemMissing, "Unknown startup item"},
        {"b: not in the session's index", D::Disabled, id_of("expired"), R::CatalogExpired},
        {"c: gone since the scan", D::Disabled, id_of("gone"), R::ItemMissing},
        {"d: edited since the scan", D::Disabled, id_of("edited"), R::ItemChanged},
        {"e: removing an item whose target exists", D::Removed, id_of("on"), R::UnsupportedCapability},
        {"f: removing an orphan", D::Removed, id_of("orphan"), std::nullopt},
        {"g: view only", D::Disabled, id_of("view"), R::UnsupportedCapability},
        {"g: remove only", D::Enabled, id_of("remove-only"), R::UnsupportedCapability},
        {"h: enabling a missing target", D::Enabled, id_of("orphan"), R::TargetUnavailable},
        {"i: unknown state", D::Disabled, id_of("unknown"), R::StateUnknown},
        {"j: already disabled", D::Disabled, id_of("off"), R::AlreadyInDesiredState},
        {"k: disabling", D::Disabled, id_of("on"), std::nullopt},
        {"k: enabling", D::Enabled, id_of("off"), std::nullopt},
        {"k: elevated", D::Disabled, id_of("task"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scans anew for each case, because the steps below damage the session and the scripted
        // report. Without it the next case would start from the leftovers.
        const auto scan_id = scan(scanned);
        // The fresh collection: "gone" went away, "edited" got a new modification time.
        auto session = *sessions.read();
        // Takes the item out of the index but leaves it in the catalogue. That difference
        // separates CatalogExpired from the ItemMissing of an id the catalogue never had.
        session->item_index.erase(id_of("expired"));
        // The erase was made on a local copy, so the session has to be put back before prepare can
        // see it.
        ASSERT_TRUE(sessions.replace(std::move(*session)));
        std::vector<PlatformStartupItem> fresh;
        for (auto item : scanned) {
            if (item.provider_item_id == "gone") continue;
            // 2000 against the scanned 1000 is the sole difference, which shows that a new
            // modification time is enough for ItemChanged.
            if (item.provider_item_id == "edited") item.modified_at_ms = 2000;
            fresh.push_back(item);
        }
        // Has to come after the scan: the session holds the old records, and prepare's own
        // collection now gets these.
        port.reports[0].items = fresh;

        auto plan = prepare(scan_id, {c.id}, c.desired);
        // A skipped item isn't an error. The preparation succeeds and gives the reason inside the
        // plan.
        ASSERT_TRUE(plan) << plan.error().debug();
        EXPECT_EQ(plan->desired_state, c.desired);
        if (c.skipped) {
            EXPECT_TRUE(plan->items.empty());
            ASSERT_EQ(plan->skipped_items.size(), 1u);
            EXPECT_EQ(plan->skipped_items[0].reason, *c.skipped);
            EXPECT_EQ(plan->skipped_items[0].item_id, c.id);
            if (!c.display_name.empty()) EXPECT_EQ(plan->skipped_items[0].display_name, c.display_name);
            EXPECT_FALSE(plan->requires_confirmation);
        } else {
            EXPECT_TRUE(plan->skipped_items.empty());
            ASSERT_EQ(plan->items.size(), 1u);
            EXPECT_TRUE(plan->requires_confirmation);
            EXPECT_EQ(plan->items[0].item_id, c.id);
        }
        // Every preparation replaces the pending plan, also one that changes nothing.
        EXPECT_EQ(plans.pending_plan_id(), plan->plan_id);
    }
}

// Follows two items through a preparation, first in the returned plan and then in the pending
// entry kept for applying it. The "task" record has every trait that adds a warning or elevation
// here, and "a" has none, so the second item shows the plain values.
TEST_F(StartupPlanTest, APlannedItemCarriesItsCatalogueFactsWarningsAndElevation) {
    auto task = record("task", StartupConfiguredState::Enabled, StartupControlCapability::ElevationRequired);
    task.source_kind = StartupSourceKind::ScheduledTask;
    task.scope = StartupScope::Machine;
    task.triggers = {StartupTrigger::Boot, StartupTrigger::Event};
    task.runtime_state = StartupRuntimeState::Running;
    const auto scan_id = scan({task, record("a", StartupConfiguredState::Enabled)});
    // Repeated ids count once, at their first position.
    auto plan = prepare(scan_id, {id_of("task"), id_of("a"), id_of("task"), id_of("task")}, StartupDesiredState::Disabled);
    ASSERT_TRUE(plan) << plan.error().debug();
    ASSERT_EQ(plan->items.size(), 2u);
    const auto& item = plan->items[0];
    EXPECT_EQ(item.item_id, id_of("task"));
    EXPECT_EQ(item.display_name, "Name task");
    EXPECT_EQ(item.source_kind, StartupSourceKind::ScheduledTask);
    EXPECT_EQ(item.scope, StartupScope::Machine);
    EXPECT_EQ(item.previous_state, StartupConfiguredState::Enabled);
    EXPECT_TRUE(item.requires_elevation);
    // The order counts, as the vectors are compared element by element. Disabling the task also
    // stops its other triggers, here Boot and Event, and its runtime state is Running.
    EXPECT_EQ(item.warnings,
              (std::vector{StartupChangeWarning::AffectsOtherTriggers, StartupChangeWarning::ItemCurrentlyRunning}));
    EXPECT_FALSE(plan->items[1].requires_elevation);
    EXPECT_TRUE(plan->items[1].warnings.empty());

    EXPECT_EQ(plan->schema_version, 2u);
    EXPECT_EQ(plan->scan_id, scan_id);
    EXPECT_EQ(plan->created_at_ms, clock);
    // 300'000 ms is five minutes, so a clock of 1'700'000'000'000 gives an expiry of
    // 1'700'000'300'000.
    EXPECT_EQ(plan->expires_at_ms, clock + 300'000);
    // The prefix "startup-plan-" has 13 characters, which leaves 24 for the part that tells plans
    // apart.
    ASSERT_EQ(plan->plan_id.size(), 37u);
    EXPECT_TRUE(plan->plan_id.starts_with("startup-plan-"));

    // The slot keeps the fresh records to apply, in plan order.
    auto pending = plans.take(plan->plan_id);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->targets.size(), 2u);
    EXPECT_EQ(pending->targets[0].item_id, id_of("task"));
    EXPECT_EQ(pending->targets[0].source_id, run);
    EXPECT_EQ(pending->targets[0].provider_item_id, "task");
    // Compares the whole record, so a field lost on the way into the slot would show here.
    EXPECT_EQ(pending->targets[0].record, task);
    EXPECT_EQ(pending->targets[0].desired_state, StartupDesiredState::Disabled);
    EXPECT_EQ(pending->plan, *plan);
    // Taken once only.
    auto again = plans.take(plan->plan_id);
    // The first take emptied the slot, so the same id can't lead to the change being applied
    // twice.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().diagnostic, "startup change plan is unavailable or has been replaced");
}

// An id is derived and not random: the same selection at the same instant gives the same id, and
// one millisecond more gives another.
TEST_F(StartupPlanTest, PlanIdsDependOnTheExpiryAndTheExpirySaturates) {
    const auto scan_id = scan({record("a", StartupConfiguredState::Enabled)});
    auto first = prepare(scan_id, {id_of("a")}, StartupDesiredState::Disabled);
    auto same_instant = prepare(scan_id, {id_of("a")}, StartupDesiredState::Disabled);
    ++clock;
    auto later = prepare(scan_id, {id_of("a")}, StartupDesiredState::Disabled);
    ASSERT_TRUE(first && same_instant && later);
    EXPECT_EQ(first->plan_id, same_instant->plan_id);
    EXPECT_NE(first->plan_id, later->plan_id);

    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    // Adding 300'000 to this clock would go one past the largest value and wrap to 0, a plan
    // expired at birth. The expiry stops at the maximum instead.
    clock = largest - 299'999;
    auto saturated = prepare(scan_id, {id_of("a")}, StartupDesiredState::Disabled);
    ASSERT_TRUE(saturated);
    EXPECT_EQ(saturated->expires_at_ms, largest);
    // The exact fit: the sum is the largest value itself, reached without any clamping.
    EXPECT_EQ(plan_expiry(largest - 300'000), largest);
    EXPECT_EQ(plan_expiry(0), 300'000u);
}

// Checks the limits from both sides: 128 bytes of scan id pass and 129 fail, 256 ids pass and 257
// fail, and an item id must have exactly 64 characters.
TEST_F(StartupPlanTest, ASelectionIsCheckedBeforeAnyOperationAndAgainstTheSession) {
    const std::string good_id = id_of("a");
    struct Case {
        std::string scan_id;
        std::vector<std::string> ids;
        shared::CoreErrorCode code;
        std::string message;
        std::optional<shared::CoreErrorReason> reason;
    };
    using enum shared::CoreErrorCode;
    using enum shared::CoreErrorReason;
    // No scan has run yet when these are tried. The last case passes every check of form and so is
    // the first to reach the empty session. The 257 ids are all equal, which shows that the size
    // is checked before repeated ids are merged.
    const std::vector<Case> cases{
        {"", {good_id}, InvalidInput, "startup scan identifier is invalid", ScanExpired},
        {std::string(129, 's'), {good_id}, InvalidInput, "startup scan identifier is invalid", ScanExpired},
        {"s", {}, InvalidInput, "startup change selection size is invalid", EmptySelection},
        {"s", std::vector<std::string>(257, good_id), InvalidInput, "startup change selection size is invalid", std::nullopt},
        {"s", {""}, InvalidInput, "startup item identifier is invalid", NotInScan},
        {"s", {std::string(63, 'a')}, InvalidInput, "startup item identifier is invalid", NotInScan},
        {"s", {std::string(65, 'a')}, InvalidInput, "startup item identifier is invalid", NotInScan},
        {"s", {std::string(63, 'a') + "g"}, InvalidInput, "startup item identifier is invalid", NotInScan},
        {"s", {good_id}, InvalidInput, "startup catalog session is unavailable", ScanExpired},
    };
    for (const auto& c : cases) {
        auto plan = prepare(c.scan_id, c.ids, StartupDesiredState::Disabled);
        ASSERT_FALSE(plan) << c.message;
        EXPECT_EQ(plan.error().code, c.code);
        EXPECT_EQ(plan.error().diagnostic, c.message);
        EXPECT_EQ(plan.error().reason, c.reason) << c.message;
    }

    const auto old_scan = scan({record("a", StartupConfiguredState::Enabled)});
    // 256 copies of one id are accepted, although they come down to a single planned item.
    ASSERT_TRUE(prepare(old_scan, std::vector<std::string>(256, good_id), StartupDesiredState::Disabled));
    auto long_scan_id = prepare(std::string(128, 's'), {good_id}, StartupDesiredState::Disabled);
    ASSERT_FALSE(long_scan_id);  // 128 bytes pass the check; the session is another
    EXPECT_EQ(long_scan_id.error().diagnostic, "startup catalog session has expired");
    // Remembered so that the end of the test can show the stale request left this plan in place.
    const auto pending = plans.pending_plan_id();
    ASSERT_TRUE(pending);
    // A newer scan (another catalogue revision, so another id) makes the old scan id stale.
    ASSERT_NE(scan({record("b", StartupConfiguredState::Enabled)}), old_scan);
    auto stale = prepare(old_scan, {good_id}, StartupDesiredState::Disabled);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, shared::CoreErrorCode::InvalidInput);
    EXPECT_EQ(stale.error().diagnostic, "startup catalog session has expired");
    // A failed preparation keeps the pending plan.
    EXPECT_EQ(plans.pending_plan_id(), pending);
}

// Goes through the ways a preparation can fail after its input was accepted, with one successful
// run in between for its log record.
TEST_F(StartupPlanTest, CancellationPoisonedSlotsAndTheLogRecord) {
    const auto scan_id = scan({record("a", StartupConfiguredState::Enabled)});
    // Cancels from inside the collection, when the operation is sure to be running. The scan above
    // has already finished, so the preparation is the one that is hit.
    port.during = [&] { coordinator.cancel_kind(shared::operation::OperationKind::StartupChange); };
    auto cancelled = prepare(scan_id, {id_of("a")}, StartupDesiredState::Disabled);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, shared::CoreErrorCode::OperationCancelled);
    EXPECT_EQ(cancelled.error().diagnostic, "operation cancelled");
    // No plan was prepared before, so an empty slot proves that a cancelled preparation stores
    // nothing.
    EXPECT_FALSE(plans.pending_plan_id());
    // Without this reset the preparations below would cancel themselves too.
    port.during = nullptr;

    {
        qlog::ScopedCapture capture;
        // The second id is well formed but unknown, so it is skipped. That gives the target count
        // of 1 and the skipped count of 1 in the record.
        auto plan = prepare(scan_id, {id_of("a"), std::string(64, 'b')}, StartupDesiredState::Disabled);
        ASSERT_TRUE(plan);
        const auto records = capture->matching("startup_change_prepared operation_id=");
        ASSERT_EQ(records.size(), 1u);
        // Matches the fixed middle part, since the operation id before it and the elapsed time
        // after it differ between runs.
        EXPECT_NE(records[0].find(" desired_state=Disabled target_count=1 skipped_count=1 expires_in_ms=300000 elapsed_ms="),
                  std::string::npos)
            << records[0];
    }

    plans.poison();
    auto poisoned = prepare(scan_id, {id_of("a")}, StartupDesiredState::Disabled);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().code, shared::CoreErrorCode::OperationFailed);
    EXPECT_EQ(poisoned.error().diagnostic, "startup change plan lock is poisoned");
    // The plan slot is still poisoned at this point. Getting the session's message now shows that
    // the session is read before the plan is stored.
    sessions.poison();
    poisoned = prepare(scan_id, {id_of("a")}, StartupDesiredState::Disabled);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().diagnostic, "startup catalog session lock is poisoned");
}

// One change takes at most 128 elevated items. Of the 130 selected, machine-0 to machine-127 are
// planned, and machine-128 and machine-129 are skipped.
TEST_F(StartupPlanTest, ElevatedItemsBeyondTheHelpersBatchAreSkipped) {
    std::vector<PlatformStartupItem> items;
    std::vector<std::string> ids;
    for (int i = 0; i < 130; ++i) {
        auto provider = "machine-" + std::to_string(i);
        items.push_back(record(provider, StartupConfiguredState::Enabled, StartupControlCapability::ElevationRequired));
        ids.push_back(id_of(provider));
    }
    // Selected after the limit has been passed, and still planned: items that need no elevation
    // don't count towards it.
    items.push_back(record("user", StartupConfiguredState::Enabled));
    ids.push_back(id_of("user"));
    const auto scan_id = scan(items);
    auto plan = prepare(scan_id, ids, StartupDesiredState::Disabled);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->items.size(), 129u);  // 128 elevated and the user's own
    ASSERT_EQ(plan->skipped_items.size(), 2u);
    for (const auto& skipped : plan->skipped_items) EXPECT_EQ(skipped.reason, StartupSkipReason::RequiresElevation);
    EXPECT_EQ(plan->skipped_items[0].item_id, id_of("machine-128"));
}

TEST_F(StartupPlanTest, WithoutAnElevationPromptTheChangesThroughTheHelperAreSkippedWithThatReason) {
    using S = StartupConfiguredState;
    using C = StartupControlCapability;
    // Has the same capability, state and issue as the user orphan below and differs in scope. For
    // a removal it is therefore the machine scope that calls for elevation.
    auto machine_orphan = record("machine-orphan", S::Disabled, C::RemoveOnly);
    machine_orphan.scope = StartupScope::Machine;
    machine_orphan.issues = {StartupItemDiagnostic::MissingTarget};
    auto user_orphan = record("user-orphan", S::Disabled, C::RemoveOnly);
    user_orphan.issues = {StartupItemDiagnostic::MissingTarget};
    const std::vector<PlatformStartupItem> items{record("machine", S::Enabled, C::ElevationRequired), record("user", S::Enabled),
                                                 record("machine-off", S::Disabled, C::ElevationRequired), machine_orphan,
                                                 user_orphan};
    struct Case {
        const char* name;
        shared::PlatformResult<bool> elevation;
        // Ids in the order they were selected, for one request to disable and one to remove.
        std::vector<std::string> planned_disabled, skipped_disabled, planned_removed, skipped_removed;
    };
    const shared::PlatformResult<bool> failed_query =
        std::unexpected(shared::PlatformError::make(shared::PlatformErrorKind::Io, "token query failed"));
    const std::vector<Case> cases{
        {"no prompt can appear", false, {id_of("user")}, {id_of("machine")}, {id_of("user-orphan")}, {id_of("machine-orphan")}},
        {"a prompt can appear", true, {id_of("machine"), id_of("user")}, {}, {id_of("machine-orphan"), id_of("user-orphan")}, {}},
        // A failed query leaves it to the change, which reports what the system says.
        {"the query failed", failed_query, {id_of("machine"), id_of("user")}, {}, {id_of("machine-orphan"), id_of("user-orphan")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlog::ScopedCapture capture;
        // Must be set before the scan, which queries the port and keeps the answer in the
        // catalogue.
        port.elevation = c.elevation;
        const auto scan_id = scan(items);
        // A failed query counts as available, so its items are planned just as if a prompt could
        // appear.
        EXPECT_EQ(sessions.read()->value().catalog.elevation_available, c.elevation.value_or(true));
        // `c.elevation` converts to whether the query succeeded, not to its answer. A successful
        // answer of false therefore expects no log record, and the failed query expects one.
        EXPECT_EQ(capture->matching("startup_elevation_query_failed").size(), c.elevation ? 0u : 1u);
        const auto ids_of = [](const auto& list) {
            std::vector<std::string> ids;
            for (const auto& entry : list) ids.push_back(entry.item_id);
            return ids;
        };
        auto disabled = prepare(scan_id, {id_of("machine"), id_of("user"), id_of("machine-off")}, StartupDesiredState::Disabled);
        ASSERT_TRUE(disabled) << disabled.error().debug();
        EXPECT_EQ(ids_of(disabled->items), c.planned_disabled);
        // An item already in the desired state says so, whatever the elevation.
        std::vector<std::string> skipped = c.skipped_disabled;
        // Goes last because it was selected last: skipped items keep the order of the selection.
        skipped.push_back(id_of("machine-off"));
        EXPECT_EQ(ids_of(disabled->skipped_items), skipped);
        for (const auto& entry : disabled->skipped_items)
            EXPECT_EQ(entry.reason, entry.item_id == id_of("machine-off") ? StartupSkipReason::AlreadyInDesiredState
                                                                           : StartupSkipReason::ElevationUnavailable);
        auto removed = prepare(scan_id, {id_of("machine-orphan"), id_of("user-orphan")}, StartupDesiredState::Removed);
        ASSERT_TRUE(removed) << removed.error().debug();
        EXPECT_EQ(ids_of(removed->items), c.planned_removed);
        EXPECT_EQ(ids_of(removed->skipped_items), c.skipped_removed);
        for (const auto& entry : removed->skipped_items) EXPECT_EQ(entry.reason, StartupSkipReason::ElevationUnavailable);
    }
    StartupSkippedItem skipped{"i", "N", StartupSkipReason::ElevationUnavailable};
    EXPECT_EQ(shared::record_codec::write(skipped).dump(), R"({"itemId":"i","displayName":"N","reason":"elevationUnavailable"})");
}

// Compares the full text, so a renamed, moved or added key fails here. Fields left unset show
// their defaults, such as version 2 and the plan's own "enabled", even though its item says
// "disabled". requiresConfirmation stays false despite the planned item, so the writer copies the
// fields and derives nothing.
TEST(StartupPlanRecords, ThePlanIsWrittenInItsKeyOrder) {
    StartupChangePlan plan;
    plan.plan_id = "startup-plan-0123456789abcdef01234567";
    plan.items.push_back({"i", "N", StartupSourceKind::RegistryRun, StartupScope::CurrentUser,
                          StartupConfiguredState::Enabled, StartupDesiredState::Disabled,
                          {StartupChangeWarning::ItemCurrentlyRunning}, false});
    plan.skipped_items.push_back({"j", "Unknown startup item", StartupSkipReason::ItemMissing});
    EXPECT_EQ(shared::record_codec::write(plan).dump(),
              R"({"schemaVersion":2,"planId":"startup-plan-0123456789abcdef01234567","scanId":"","catalogRevision":"",)"
              R"("createdAtMs":0,"expiresAtMs":0,"desiredState":"enabled","items":[{"itemId":"i","displayName":"N",)"
              R"("sourceKind":"registryRun","scope":"currentUser","previousState":"enabled","desiredState":"disabled",)"
              R"("warnings":["itemCurrentlyRunning"],"requiresElevation":false}],"skippedItems":[{"itemId":"j",)"
              R"("displayName":"Unknown startup item","reason":"itemMissing"}],"requiresConfirmation":false})");
}

}  // namespace

}  // namespace change_plan_test
