/*
 * Runs startup changes from scan to finished history record against a scripted platform port. A
 * scan fills the session slot, prepare_change turns chosen items into a stored plan, and
 * execute_change uses up that plan, calls the port, completes the history record and scans again.
 * The fixture owns the coordinator, slots, history store and clock, so each test can look at what
 * a step left behind. The order matters: a plan needs a current scan, and a refreshed catalogue
 * makes the older scan id stale. Log text is checked too, through captures opened just before the
 * execution.
 */
#include "core/startup/change_execution.hpp"

#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/startup/aggregation.hpp"
#include "core/startup/service.hpp"
#include "core/startup/startup_port.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace change_execution_test {

namespace {

using namespace quillfern::core::startup;
namespace shared = quillfern::core::shared;
namespace history = quillfern::core::history;
namespace qlog = quillfern::core::log;
using shared::PlatformError;
using shared::PlatformErrorKind;
using shared::operation::HistoryItemStatus;

// The port reports its items under this source id, and id_of hashes nothing on its own but passes
// the same id to aggregation, so both must use this constant.
constexpr std::string_view run = "windows.registry.run";

// Collects the scripted items; applies by the scripted answer and records what it was given.
class ScriptedStartupPort final : public StartupPort {
public:
    std::vector<PlatformStartupItem> items;
    std::function<shared::PlatformResult<std::vector<PlatformStartupChangeResult>>(const std::vector<PlatformStartupChange>&)> answer;
    // Mutable because the port's methods are const. Each call adds an entry, even for an empty
    // batch, so the size tells how often the platform was asked to change something.
    mutable std::vector<std::vector<PlatformStartupChange>> batches;
    mutable std::optional<std::string> prompt;
    // Makes each scan fail while set. Planning scans as well, so a test sets it only after its
    // plan exists.
    bool fail_collection = false;
    shared::PlatformResult<bool> elevation = true;

    // Reads items at the time of the call; editing items between two scans therefore plays the
    // part of a system that has changed.
    shared::PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(shared::CancellationCheck) const override {
        if (fail_collection) return std::unexpected(PlatformError::make(PlatformErrorKind::Io, "collection failed"));
        return std::vector<PlatformStartupSourceReport>{
            {std::string(run), items, 1, true, StartupCoverageStatus::Complete, {}}};
    }
    shared::PlatformResult<bool> elevation_available() const override { return elevation; }
    shared::PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>& changes, const std::optional<std::string>& text) const override {
        batches.push_back(changes);
        prompt = text;
        return answer(changes);
    }
};

// Only the provider id and capability vary. Each item starts Enabled, so a plan to disable it has
// something to do.
PlatformStartupItem record(std::string provider, StartupControlCapability capability = StartupControlCapability::Toggleable) {
    PlatformStartupItem out;
    out.provider_item_id = provider;
    out.display_name = "Name " + provider;
    out.configured_state = StartupConfiguredState::Enabled;
    out.control_capability = capability;
    return out;
}

std::string id_of(std::string_view provider) { return aggregation::item_id(run, provider); }

// Records whose message contains `text`.
std::size_t containing(const qlog::ScopedCapture& capture, std::string_view text) {
    // The comparison yields 0 or 1, so a record counts once however often it contains the text.
    std::size_t count = 0;
    for (const auto& entry : capture->records()) count += entry.message.find(text) != std::string::npos;
    return count;
}

// A successful change: Enabled before, Disabled after, and verified.
PlatformStartupChangeResult changed() {
    return PlatformStartupChangeOutcome{StartupConfiguredState::Enabled, StartupConfiguredState::Disabled, true};
}

// Members are built in declaration order, and that order is needed: the directory comes first,
// then the storage cell that points into it, then the coordinator and history store that take the
// cell.
struct StartupExecutionTest : ::testing::Test {
    quillfern::test::TempDir root;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    history::HistoryStore history{storage};
    StartupSessionSlot sessions;
    StartupPlanSlot plans;
    ScriptedStartupPort port;
    std::uint64_t clock = 1'700'000'000'000;
    // Called on each clock reading before the time is returned, which lets a test act in the
    // middle of an execution.
    std::function<void()> on_clock;

    StartupExecutionTest() {
        // "b" is the one item that needs elevation, so a plan over all three is split into two
        // direct changes and one elevated change.
        port.items = {record("a"), record("b", StartupControlCapability::ElevationRequired), record("c")};
        // The default answer gives one success per requested change, so results always match the
        // batch in number.
        port.answer = [](const std::vector<PlatformStartupChange>& changes) {
            return std::vector<PlatformStartupChangeResult>(changes.size(), changed());
        };
    }
    std::function<std::uint64_t()> clock_fn() {
        // Captures the fixture and not the time, so later edits to clock or on_clock also reach
        // functions handed out earlier.
        return [this] {
            if (on_clock) on_clock();
            return clock;
        };
    }
    ExecutionServices services() { return {port, coordinator, sessions, plans, history, clock_fn()}; }

    // A scan and a plan disabling the given items.
    StartupChangePlan plan(std::vector<std::string> providers) {
        // Each call scans anew, because the scan id passed to prepare_change must belong to the
        // session now in the slot. A call therefore replaces the session left by an earlier one.
        auto catalog = scan_catalog({port, coordinator, sessions, storage});
        EXPECT_TRUE(catalog);
        std::vector<std::string> ids;
        for (const auto& provider : providers) ids.push_back(id_of(provider));
        auto prepared = prepare_change({port, coordinator, sessions, plans, clock_fn()},
                                       {catalog->scan_id, ids, StartupDesiredState::Disabled});
        EXPECT_TRUE(prepared) << prepared.error().debug();
        return *prepared;
    }
    std::vector<history::OperationRecord> records() {
        auto listed = history.list_records();
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<history::OperationRecord>{};
    }
};

TEST_F(StartupExecutionTest, APlanRunsOnceRecordsItsHistoryAndRefreshesTheCatalogue) {
    const auto prepared = plan({"a", "b", "c"});
    ASSERT_EQ(prepared.items.size(), 3u);
    const auto old_scan = sessions.read()->value().catalog.scan_id;
    // One answer of each sort, matched to the plan by position. "a" goes from Enabled to Disabled
    // and is Changed; "b" was already Disabled and is Unchanged; "c" is still Enabled and
    // unverified, so it becomes Failed with VerificationFailed.
    port.answer = [](const std::vector<PlatformStartupChange>&) {
        return std::vector<PlatformStartupChangeResult>{
            changed(),
            PlatformStartupChangeOutcome{StartupConfiguredState::Disabled, StartupConfiguredState::Disabled, true},
            PlatformStartupChangeOutcome{StartupConfiguredState::Enabled, StartupConfiguredState::Enabled, false}};
    };
    // The scripted answer does not touch items, so the new state of "a" is set by hand for the
    // scan that follows the change.
    port.items[0].configured_state = StartupConfiguredState::Disabled;
    clock += 10;

    // Opened after the plan, so records from scanning and preparing are not counted.
    qlog::ScopedCapture capture;
    auto result = execute_change(services(), prepared.plan_id, "Allow the change");
    ASSERT_TRUE(result) << result.error().debug();
    ASSERT_EQ(port.batches.size(), 1u);
    ASSERT_EQ(port.batches[0].size(), 3u);
    EXPECT_EQ(port.batches[0][1].provider_item_id, "b");
    EXPECT_EQ(port.batches[0][1].source_id, run);
    EXPECT_EQ(port.batches[0][1].desired_state, StartupDesiredState::Disabled);
    EXPECT_EQ(port.prompt, "Allow the change");

    EXPECT_EQ(result->plan_id, prepared.plan_id);
    EXPECT_EQ(result->changed_count, 1u);
    EXPECT_EQ(result->failed_count, 1u);
    ASSERT_EQ(result->items.size(), 3u);
    EXPECT_EQ(result->items[0], (StartupChangeItemResult{id_of("a"), HistoryItemStatus::Changed, StartupConfiguredState::Disabled, true, std::nullopt}));
    EXPECT_EQ(result->items[1].status, HistoryItemStatus::Unchanged);
    EXPECT_EQ(result->items[2], (StartupChangeItemResult{id_of("c"), HistoryItemStatus::Failed, StartupConfiguredState::Enabled, false,
                                                         StartupChangeFailureReason::VerificationFailed}));
    ASSERT_TRUE(result->catalog);
    EXPECT_EQ(result->catalog->elapsed_ms, 0u);
    EXPECT_NE(result->catalog->scan_id, old_scan);
    // The catalogue handed back and the one kept in the session must be the same, or the caller's
    // next plan would use a stale scan id.
    EXPECT_EQ(sessions.read()->value().catalog, *result->catalog);

    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    const auto& entry = stored[0];
    // "startup-plan-" has 13 characters, so substr(13) leaves the digits that the plan and its
    // history record share.
    EXPECT_EQ(entry.operation_id, "startup-change-" + prepared.plan_id.substr(13));
    EXPECT_EQ(entry.category, shared::operation::OperationCategory::StartupManagement);
    // One failure among three items is enough for the warning outcome; the operation itself still
    // counts as completed.
    EXPECT_EQ(entry.outcome, shared::operation::OperationOutcome::CompletedWithWarnings);
    EXPECT_EQ(entry.selected_item_count, 3u);
    EXPECT_EQ(entry.affected_item_count, 1u);
    EXPECT_EQ(entry.failed_item_count, 1u);
    EXPECT_FALSE(entry.released_bytes);
    const auto* details = entry.details.get_if<history::StartupManagementOperationDetails>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->plan_id, prepared.plan_id);
    ASSERT_EQ(details->items.size(), 3u);
    EXPECT_EQ(details->items[2].failure_reason, "verificationFailed");
    EXPECT_EQ(details->items[0].previous_state, shared::operation::StartupHistoryState::Enabled);
    EXPECT_EQ(details->items[0].desired_state, shared::operation::StartupHistoryState::Disabled);

    EXPECT_EQ(containing(capture, "startup_change_execution_started operation_id="), 1u);
    // "a" and "c" are the two direct targets and "b" is the elevated one, all from a single
    // source.
    EXPECT_EQ(containing(capture, " target_count=3 source_count=1 direct_count=2 elevated_count=1"), 1u);
    EXPECT_EQ(containing(capture, "execution_path=elevated_helper desired_state=Disabled previous_state=Disabled "
                                "configured_state=Disabled outcome=Unchanged verified=true"), 1u);
    EXPECT_EQ(containing(capture, "failure_stage=verification reason=OperationFailed mutation_state=may_have_changed "
                                "diagnostic_digest=none"), 1u);
    // Verified counts "a" and "b": an unchanged item can be verified too, so this differs from the
    // changed count of 1.
    EXPECT_EQ(containing(capture, " changed_count=1 failed_count=1 verified_count=2 catalog_refreshed=true elapsed_ms="), 1u);

    // Once only; the refreshed session made the old scan id stale.
    auto again = execute_change(services(), prepared.plan_id, "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().diagnostic, "startup change plan is unavailable or has been replaced");
    // The plan slot is not what refuses this request: old_scan belongs to the session that the
    // execution replaced.
    auto stale = prepare_change({port, coordinator, sessions, plans, clock_fn()}, {old_scan, {id_of("a")}, StartupDesiredState::Enabled});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().diagnostic, "startup catalog session has expired");
}

TEST_F(StartupExecutionTest, TheRefreshedCatalogueSaysAgainWhetherAdministratorRightsCanBeHad) {
    const auto prepared = plan({"a"});
    EXPECT_TRUE(sessions.read()->value().catalog.elevation_available);
    // The prompt became unavailable after the scan: the refreshed catalogue tells the screen.
    port.elevation = false;
    auto result = execute_change(services(), prepared.plan_id, "Allow the change");
    ASSERT_TRUE(result) << result.error().debug();
    ASSERT_TRUE(result->catalog);
    EXPECT_FALSE(result->catalog->elevation_available);
    EXPECT_FALSE(sessions.read()->value().catalog.elevation_available);
}

TEST_F(StartupExecutionTest, BeforeThePlatformChangesAnythingTheChangeIsOnRecord) {
    const auto prepared = plan({"a", "b"});
    // Filled from inside the port's answer, so it shows the history as it stood when the platform
    // was called.
    std::vector<history::OperationRecord> at_change;
    port.answer = [this, &at_change](const std::vector<PlatformStartupChange>& changes) {
        at_change = records();
        return std::vector<PlatformStartupChangeResult>(changes.size(), changed());
    };
    auto result = execute_change(services(), prepared.plan_id, "");
    ASSERT_TRUE(result) << result.error().debug();

    ASSERT_EQ(at_change.size(), 1u);
    const auto& begun = at_change[0];
    EXPECT_EQ(begun.operation_id, "startup-change-" + prepared.plan_id.substr(13));
    EXPECT_EQ(begun.outcome, shared::operation::OperationOutcome::Running);
    // While the operation is running both times hold the start, since there is no end to record
    // yet.
    EXPECT_EQ(begun.started_at_ms, clock);
    EXPECT_EQ(begun.finished_at_ms, clock);
    EXPECT_EQ(begun.selected_item_count, 2u);
    EXPECT_EQ(begun.affected_item_count, 0u);
    const auto* asked = begun.details.get_if<history::StartupManagementOperationDetails>();
    ASSERT_NE(asked, nullptr);
    ASSERT_EQ(asked->items.size(), 2u);
    for (const auto& item : asked->items) {
        EXPECT_EQ(item.status, HistoryItemStatus::Pending);
        EXPECT_EQ(item.previous_state, shared::operation::StartupHistoryState::Enabled);
        EXPECT_EQ(item.desired_state, shared::operation::StartupHistoryState::Disabled);
        EXPECT_EQ(item.failure_reason, std::nullopt);
    }
    EXPECT_EQ(asked->items[0].display_name, "Name a");

    // Completed in place: one record, the same id, how the change ended.
    const auto stored = records();
    // Still one record: finishing updates the running entry instead of adding a second.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].operation_id, begun.operation_id);
    EXPECT_EQ(stored[0].outcome, shared::operation::OperationOutcome::Completed);
    EXPECT_EQ(stored[0].affected_item_count, 2u);
}

TEST_F(StartupExecutionTest, PlanIdsAreCheckedAndExpiredPlansAreGone) {
    // A valid id is the prefix and 24 hex digits. The rows break one rule each: a digit too few, a
    // digit too many, a 'g' among the digits, a wrong prefix, and no text at all.
    for (std::string id : {std::string("startup-plan-") + std::string(23, 'a'), std::string("startup-plan-") + std::string(25, 'a'),
                           std::string("startup-plan-") + std::string(23, 'a') + "g", std::string("startup-plax-") + std::string(24, 'a'),
                           std::string()}) {
        auto result = execute_change(services(), id, "");
        ASSERT_FALSE(result) << id;
        EXPECT_EQ(result.error().code, shared::CoreErrorCode::InvalidInput);
        EXPECT_EQ(result.error().diagnostic, "startup change plan identifier is invalid");
    }
    const auto prepared = plan({"a"});
    // Upper-case digits pass the format check but do not match the stored plan. The prefix is put
    // back because toupper changed it as well.
    std::string upper = prepared.plan_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(0, 13, "startup-plan-");
    // Digits without letters would be unchanged by toupper, and the call would then name the real
    // plan and use it up.
    if (upper != prepared.plan_id) {
        auto other = execute_change(services(), upper, "");
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().diagnostic, "startup change plan is unavailable or has been replaced");
    }

    // One millisecond past the limit. The message says expired, so the wrong id above left the
    // plan in its slot; the expired attempt removes it, and the next one finds nothing.
    clock = prepared.expires_at_ms + 1;
    auto expired = execute_change(services(), prepared.plan_id, "");
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().diagnostic, "startup change plan has expired");
    auto gone = execute_change(services(), prepared.plan_id, "");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().diagnostic, "startup change plan is unavailable or has been replaced");
    EXPECT_TRUE(port.batches.empty());
}

TEST_F(StartupExecutionTest, BatchFailuresBecomePerItemOutcomes) {
    struct Case {
        const char* name;
        std::function<shared::PlatformResult<std::vector<PlatformStartupChangeResult>>(const std::vector<PlatformStartupChange>&)> answer;
        StartupChangeFailureReason reason;
        std::string log;
    };
    const std::vector<Case> cases{
        {"whole batch denied",
         [](const auto&) -> shared::PlatformResult<std::vector<PlatformStartupChangeResult>> {
             // The whole call fails here, with no results per item. The flag set to true goes with
             // MayHaveChanged in the expected log text.
             return std::unexpected(PlatformError::make(PlatformErrorKind::AccessDenied, "denied", true));
         },
         StartupChangeFailureReason::PermissionDenied, "reason=AccessDenied mutation_state=MayHaveChanged diagnostic_digest="},
        {"two results for three",
         [](const auto&) { return std::vector<PlatformStartupChangeResult>{changed(), changed()}; },
         StartupChangeFailureReason::PlatformFailure, "startup_change_batch_failed operation_id="},
        {"declined prompt",
         [](const auto& changes) {
             // Here the call succeeds and each item carries its own error, so the failure is
             // logged per item and as not attempted.
             return std::vector<PlatformStartupChangeResult>(
                 changes.size(), std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "declined")));
         },
         StartupChangeFailureReason::UserCancelled, "reason=UserCancelled mutation_state=not_attempted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An execution uses up its plan, so each case prepares its own. The items in the port stay
        // Enabled throughout, and the new plan again holds all three.
        const auto prepared = plan({"a", "b", "c"});
        port.answer = c.answer;
        qlog::ScopedCapture capture;
        auto result = execute_change(services(), prepared.plan_id, "");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->failed_count, 3u);
        for (const auto& item : result->items) {
            EXPECT_EQ(item.failure_reason, c.reason);
            // No usable result came back, so the state known when the plan was made is reported.
            EXPECT_EQ(item.configured_state, StartupConfiguredState::Enabled);  // as prepared
        }
        EXPECT_GT(containing(capture, c.log), 0u);
        EXPECT_EQ(records().front().outcome, shared::operation::OperationOutcome::CompletedWithWarnings);
    }
}

TEST_F(StartupExecutionTest, CancellationBeforeTheBatchAndEmptyPlans) {
    // A plan with nothing to change still reaches the platform with an empty batch, writes no
    // history and refreshes the catalogue.
    port.items[0].configured_state = StartupConfiguredState::Disabled;
    // "a" is already Disabled, so asking to disable it leaves the plan without items.
    const auto empty = plan({"a"});
    ASSERT_TRUE(empty.items.empty());
    auto nothing = execute_change(services(), empty.plan_id, "");
    ASSERT_TRUE(nothing);
    ASSERT_EQ(port.batches.size(), 1u);
    EXPECT_TRUE(port.batches[0].empty());
    EXPECT_TRUE(nothing->items.empty());
    EXPECT_TRUE(nothing->catalog);
    EXPECT_TRUE(records().empty());

    port.items[0].configured_state = StartupConfiguredState::Enabled;
    const auto prepared = plan({"a", "b"});
    // Cancels the operation when the execution reads the clock, which has to happen after it has
    // started and before the batch is sent. The hook is set after plan(), because preparing reads
    // the same clock.
    on_clock = [&] { coordinator.cancel_kind(shared::operation::OperationKind::StartupChange); };
    qlog::ScopedCapture capture;
    auto cancelled = execute_change(services(), prepared.plan_id, "");
    // Cleared so that the clock readings of the next plan and execution do not cancel anything.
    on_clock = nullptr;
    ASSERT_TRUE(cancelled);
    // The one batch is the empty one from the first part of the test.
    EXPECT_EQ(port.batches.size(), 1u);  // apply was not called again
    ASSERT_EQ(cancelled->items.size(), 2u);
    for (const auto& item : cancelled->items) {
        EXPECT_EQ(item.status, HistoryItemStatus::Failed);
        EXPECT_EQ(item.failure_reason, StartupChangeFailureReason::UserCancelled);
    }
    EXPECT_TRUE(cancelled->catalog);
    // One record for each of the two planned items, although the port was never called for them.
    EXPECT_EQ(containing(capture, "failure_stage=before_native_change reason=UserCancelled mutation_state=not_attempted "
                                "diagnostic_digest=none"), 2u);
    // The empty plan wrote nothing, so this is the record of the cancelled run. It ends with
    // warnings, like a run with failed items.
    EXPECT_EQ(records().front().outcome, shared::operation::OperationOutcome::CompletedWithWarnings);

    // A failed refresh keeps the previous session and the result carries no catalogue.
    const auto last = plan({"a"});
    // Read after plan(), whose own scan has just replaced the session; this is the id that must
    // survive the failed refresh.
    const auto scan_id = sessions.read()->value().catalog.scan_id;
    port.fail_collection = true;
    auto unrefreshed = execute_change(services(), last.plan_id, "");
    // The items were already changed by then, so a failed refresh must not turn the result into an
    // error.
    ASSERT_TRUE(unrefreshed);
    EXPECT_FALSE(unrefreshed->catalog);
    EXPECT_EQ(sessions.read()->value().catalog.scan_id, scan_id);
}

}  // namespace

}  // namespace change_execution_test
