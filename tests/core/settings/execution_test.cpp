// Carrying out a settings plan against a scripted platform: the recovery document before and
// after the apply, the per-item results, the history record, the plan's single use and expiry,
// and the reconciliation of the recovery document as a state table.
#include "core/settings/execution.hpp"

#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/settings/recovery.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/setting_value_print.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <functional>

namespace quillfern::core::settings::execution_test {
namespace {

namespace qlog = quillfern::core::log;
using V = PlatformSystemSettingValue;
using Target = SystemSettingTargetState;
using shared::PlatformError;
using shared::PlatformErrorKind;
using Reason = SystemSettingFailureReason;
using Status = HistoryItemStatus;

// Holds stored values; an apply writes what the scripted answer says it wrote.
class ScriptedSettingsPort final : public SystemSettingsPort {
public:
    // Keyed by setting id. An id that is not in the map reads as missing, and applying does not
    // update the map by itself, so a test that wants later scans to see a write has to store it in
    // its own script.
    std::map<std::string, V> stored;
    // Must be set before a plan reaches the platform: calling an empty std::function throws
    // std::bad_function_call.
    std::function<shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>>(
        const std::vector<PlatformSystemSettingChangeRequest>&)>
        apply;
    // Mutable because the port's methods are const. One inner vector is added per call, so the
    // outer size counts batches, not settings.
    mutable std::vector<std::vector<PlatformSystemSettingChangeRequest>> applied;
    // Optional hook that runs once the request is noted but before the answer is made, which lets
    // a test look at the disk and the history at the moment just before the change.
    std::function<void()> on_apply;

    shared::PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(
        const std::vector<std::string>& ids, shared::CancellationCheck) const override {
        std::vector<PlatformSystemSettingState> states;
        for (const auto& id : ids) {
            // The lookup is dereferenced unchecked, so the ids have to be in the catalogue. Both
            // values start as missing and are overwritten together below, so raw and effective
            // value agree in this double.
            PlatformSystemSettingState state{V::missing(), V::missing(), id, find_system_setting(id)->requires_elevation, std::nullopt};
            if (auto found = stored.find(id); found != stored.end()) state.raw_value = state.value = found->second;
            states.push_back(std::move(state));
        }
        return states;
    }
    shared::PlatformResult<bool> elevation_available() const override { return true; }
    shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>& requests) const override {
        applied.push_back(requests);
        if (on_apply) on_apply();
        return apply(requests);
    }
};

// The two flags pick the item's fate: changed and verified is a success, false and true means the
// value was already right, true and false means it was written but could not be confirmed.
PlatformSystemSettingChangeOutcome ok(V value, bool changed = true, bool verified = true) {
    return PlatformSystemSettingChangeResult{std::move(value), changed, verified};
}
// mutation_possible says whether the setting may have been written before the failure. It decides
// if the setting counts as uncertain, and with that whether its original stays in the recovery
// document.
PlatformSystemSettingChangeOutcome error(PlatformErrorKind kind, bool mutation_possible) {
    return std::unexpected(PlatformError::make(kind, "the platform said no", mutation_possible));
}

// Four user settings, each recommended while stored as 1 (their optimised value is 0).
constexpr const char* extensions = "windows.explorer.show-file-extensions";
constexpr const char* recent = "windows.explorer.hide-recent-files";
constexpr const char* frequent = "windows.explorer.hide-frequent-folders";
constexpr const char* task_view = "windows.taskbar.hide-task-view";

// Member order matters: the coordinator and the history are built on storage, and storage on root,
// so each must be declared after what it uses. Destruction runs the other way, which keeps the
// temporary folder until its users are gone.
struct SettingsExecutionTest : ::testing::Test {
    quillfern::test::TempDir root;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    history::HistoryStore history{storage};
    SystemSettingsSessionSlot sessions;
    SystemSettingsPlanSlot plans;
    ScriptedSettingsPort port;
    // While empty, execution keeps its own clock; once set, it sees exactly this time. Only
    // execute() looks at it, so scanning and planning in prepare() are unaffected.
    std::optional<std::uint64_t> clock;

    SettingsExecutionTest() {
        port.stored = {{extensions, V::integer(1)}, {recent, V::integer(1)}, {frequent, V::integer(1)}, {task_view, V::integer(1)}};
    }
    std::filesystem::path recovery_path() const { return (*storage.get()).get().data() / std::string(recovery::document_file); }
    // Goes through the real scan and planning, since a plan must name the scan it was made from.
    // The fresh scan reads port.stored, so values have to be in place before the call. The plan is
    // left pending in the plans slot, where execute() finds it by id; the returned copy is for
    // comparison.
    SystemSettingsChangePlan prepare(std::vector<SystemSettingChangeSelectionItem> items) {
        auto snapshot = scan({port, coordinator, sessions, storage});
        EXPECT_TRUE(snapshot);
        auto plan = prepare_change({coordinator, sessions, plans, storage}, {snapshot->scan_id, std::move(items)});
        // The streamed error is evaluated only when the expectation fails, so error() is not
        // called on a plan that exists.
        EXPECT_TRUE(plan) << plan.error().debug();
        return *plan;
    }
    shared::Result<SystemSettingsChangeResult> execute(std::string_view plan_id) {
        ExecutionServices services{port, coordinator, sessions, plans, storage, history, {}};
        if (clock) services.now_ms = [this] { return *clock; };
        return execute_change(services, plan_id);
    }
    // Reports a failed listing as a test failure and then returns an empty list, so callers that
    // index the result should check its size first.
    std::vector<history::OperationRecord> records() {
        auto listed = history.list_records();
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<history::OperationRecord>{};
    }
};

TEST_F(SettingsExecutionTest, AppliesInPlanOrderRecordsOriginalsFirstAndAppendsOneHistoryRecord) {
    // task_view leads on purpose: its id sorts after the other three, so plan order and id order
    // differ and the assertions below can tell them apart.
    const auto plan = prepare({{task_view, Target::Optimized}, {extensions, Target::Optimized}, {recent, Target::Optimized},
                               {frequent, Target::Optimized}});
    ASSERT_EQ(plan.items.size(), 4U);
    std::optional<recovery::RecoveryDocument> before_apply;
    // The recovery document is loaded from disk while the platform call is still pending. A failed
    // ASSERT in a lambda leaves only the lambda, so the test checks before_apply again after the
    // run.
    port.on_apply = [&] {
        auto loaded = recovery::load(storage);
        ASSERT_TRUE(loaded);
        before_apply = *loaded;
    };
    port.apply = [&](const auto& requests) {
        // Outcomes carry no setting id; the answer at each position belongs to the request at that
        // position. The four results below therefore depend on the requests arriving in plan
        // order.
        EXPECT_EQ(requests[0].setting_id, task_view);
        port.stored[task_view] = V::integer(0);
        // Stored as written although its outcome is unverified: the platform did change it and
        // merely could not confirm it.
        port.stored[frequent] = V::integer(0);
        return std::vector{ok(V::integer(0)),                                     // changed
                           ok(V::integer(1), false, true),                         // unchanged
                           error(PlatformErrorKind::AccessDenied, false),          // refused before writing
                           ok(V::integer(0), true, false)};                        // written, not confirmed
    };
    qlog::ScopedCapture capture;
    const auto result = execute(plan.plan_id);
    ASSERT_TRUE(result) << result.error().debug();

    // The originals of all four were on disk before anything was applied.
    ASSERT_TRUE(before_apply);
    EXPECT_EQ(before_apply->items.size(), 4U);
    EXPECT_EQ(before_apply->recovery_id, plan.plan_id);

    // Only task_view counts as changed. The refused recent and the unconfirmed frequent make two
    // failures, and the unchanged extensions is in neither number, so the two counts need not add
    // up to the four items.
    EXPECT_EQ(result->changed_count, 1U);
    EXPECT_EQ(result->failed_count, 2U);
    EXPECT_EQ(result->items, (std::vector<SystemSettingChangeItemResult>{
                                 {task_view, true, Status::Changed, std::nullopt},
                                 {extensions, true, Status::Unchanged, std::nullopt},
                                 {recent, false, Status::Failed, Reason::PermissionDenied},
                                 {frequent, false, Status::Failed, Reason::VerificationFailed},
                             }));
    // Kept: the changed one and the uncertain one; the unchanged and the refused one are dropped.
    auto kept = recovery::load(storage);
    // Two checks in one: the load succeeded, and there was a document to load. A missing document
    // is an empty optional, not an error.
    ASSERT_TRUE(kept && *kept);
    std::vector<std::string> ids;
    for (const auto& item : (*kept)->items) ids.push_back(item.setting_id);
    // frequent comes before task_view although it was last in the plan, so the document does not
    // follow plan order.
    EXPECT_EQ(ids, (std::vector<std::string>{frequent, task_view}));
    ASSERT_TRUE(result->catalog);
    EXPECT_TRUE(result->recovery_available);
    // Execution leaves a new scan in the session slot, the same one it returns as the catalogue. A
    // caller can plan its next change from the returned scan id.
    EXPECT_EQ(sessions.read()->value().snapshot.scan_id, result->catalog->scan_id);

    // Only the refused item is logged under this event. The unconfirmed one has an event of its
    // own, because its setting may have been altered.
    EXPECT_EQ(capture->matching("system_setting_change_failed ").size(), 1U);
    EXPECT_NE(capture->matching("system_setting_change_failed ")[0].find(" mutation_state=NotAttempted error_digest="), std::string::npos);
    ASSERT_EQ(capture->matching("system_setting_change_verification_failed ").size(), 1U);
    EXPECT_TRUE(capture->matching("system_setting_change_verification_failed ")[0].ends_with(" mutation_state=may_have_changed"));
    ASSERT_EQ(capture->matching("system_settings_change_finished ").size(), 1U);
    // One uncertain item out of two failures: the refusal stated that nothing was written, so only
    // frequent counts.
    EXPECT_NE(capture->matching("system_settings_change_finished ")[0].find("uncertain_mutation_count=1 recovery_available=true"),
              std::string::npos);

    const auto stored = records();
    ASSERT_EQ(stored.size(), 1U);
    const auto& record = stored[0];
    EXPECT_EQ(record.schema_version, 2U);
    EXPECT_TRUE(record.operation_id.starts_with("system-settings-change-"));
    EXPECT_EQ(record.category, shared::operation::OperationCategory::SystemOptimization);
    // Some items failed but the run went through, so the outcome is a completion with warnings.
    // The affected count below follows changed_count and leaves out the unconfirmed item, even
    // though its value was written.
    EXPECT_EQ(record.outcome, shared::operation::OperationOutcome::CompletedWithWarnings);
    EXPECT_EQ(record.selected_item_count, 4U);
    EXPECT_EQ(record.affected_item_count, 1U);
    EXPECT_EQ(record.failed_item_count, 2U);
    const auto* details = record.details.get_if<history::SystemOptimizationOperationDetails>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->plan_id, plan.plan_id);
    EXPECT_FALSE(details->restoration);
    ASSERT_EQ(details->items.size(), 4U);
    // History items keep plan order too: 1 is extensions, 2 is recent and 3 is frequent.
    EXPECT_EQ(details->items[1].status, Status::Unchanged);
    EXPECT_EQ(details->items[2].failure_reason, Reason::PermissionDenied);
    EXPECT_EQ(details->items[3].desired_optimized, true);

    const std::string json = change_result_json(*result);
    // Compared as a prefix, as the catalogue at the end carries a scan id and the whole settings
    // list. What is pinned is the key order, the camelCase status and reason names, and an
    // explicit null where there is no failure.
    EXPECT_TRUE(json.starts_with(R"({"planId":")" + plan.plan_id +
                                 R"(","changedCount":1,"failedCount":2,"requiresRestart":true,"recoveryAvailable":true,"items":[)"
                                 R"({"settingId":"windows.taskbar.hide-task-view","status":"changed","verified":true,"failureReason":null},)"))
        << json.substr(0, 400);
    EXPECT_NE(json.find(R"({"settingId":"windows.explorer.hide-frequent-folders","status":"failed","verified":false,"failureReason":"verificationFailed"}],"catalog":{)"),
              std::string::npos);
}

TEST_F(SettingsExecutionTest, BeforeThePlatformChangesAnythingTheChangeIsOnRecord) {
    const auto plan = prepare({{extensions, Target::Optimized}, {recent, Target::Optimized}});
    std::vector<history::OperationRecord> at_apply;
    // Lists the history from inside the platform call, when the record has been begun but cannot
    // have a result yet.
    port.on_apply = [&] { at_apply = records(); };
    port.apply = [](const auto& requests) { return std::vector<PlatformSystemSettingChangeOutcome>(requests.size(), ok(V::integer(0))); };
    // A fixed clock makes the record's start time an exact comparison.
    clock = 1'700'000'000'000;
    const auto result = execute(plan.plan_id);
    ASSERT_TRUE(result) << result.error().debug();

    ASSERT_EQ(at_apply.size(), 1u);
    const auto& begun = at_apply[0];
    EXPECT_TRUE(begun.operation_id.starts_with("system-settings-change-"));
    // If the process ended here, this is what would remain: a running record whose items are
    // pending, with the requested direction already noted. The next start needs that to settle
    // them.
    EXPECT_EQ(begun.outcome, shared::operation::OperationOutcome::Running);
    EXPECT_EQ(begun.started_at_ms, *clock);
    EXPECT_EQ(begun.selected_item_count, 2u);
    const auto* asked = begun.details.get_if<history::SystemOptimizationOperationDetails>();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->plan_id, plan.plan_id);
    EXPECT_EQ(asked->items, (std::vector<history::SystemOptimizationHistoryItem>{{extensions, Status::Pending, std::nullopt, true},
                                                                                 {recent, Status::Pending, std::nullopt, true}}));

    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    // The same operation id in a list that still holds one record shows that finishing replaces
    // the begun record instead of adding a second.
    EXPECT_EQ(stored[0].operation_id, begun.operation_id);
    EXPECT_EQ(stored[0].outcome, shared::operation::OperationOutcome::Completed);
    EXPECT_EQ(stored[0].affected_item_count, 2u);
}

TEST_F(SettingsExecutionTest, APlanRunsOnceAndNotAfterItExpires) {
    port.apply = [](const auto& requests) { return std::vector<PlatformSystemSettingChangeOutcome>(requests.size(), ok(V::integer(0))); };
    auto plan = prepare({{extensions, Target::Optimized}});
    // Another id leaves the pending plan where it is.
    EXPECT_EQ(execute("system-settings-plan-other").error().diagnostic, "system settings change plan is unavailable");
    // Empty and 129-character ids are turned down as malformed, with a different message from an
    // unknown id. Like the unknown one, they leave the pending plan alone, which the successful
    // run below proves.
    EXPECT_EQ(execute("").error().diagnostic, "system settings plan identifier is invalid");
    EXPECT_EQ(execute(std::string(129, 'p')).error().diagnostic, "system settings plan identifier is invalid");
    clock = plan.expires_at_ms;  // at the expiry it still runs
    ASSERT_TRUE(execute(plan.plan_id));
    const auto second = execute(plan.plan_id);
    ASSERT_FALSE(second);
    // A used plan is answered just as an unknown id is: the first run emptied the slot.
    EXPECT_EQ(second.error().code, shared::CoreErrorCode::InvalidInput);
    EXPECT_EQ(second.error().diagnostic, "system settings change plan is unavailable");

    clock.reset();
    plan = prepare({{recent, Target::Optimized}});
    // One millisecond past the expiry is already too late, while the exact expiry above was still
    // accepted.
    clock = plan.expires_at_ms + 1;
    EXPECT_EQ(execute(plan.plan_id).error().diagnostic, "system settings change plan has expired");
    // Back on the normal clock, so expiry cannot be what stops this attempt; the message shows
    // that the expired try took the plan out of the slot.
    clock.reset();
    EXPECT_EQ(execute(plan.plan_id).error().diagnostic, "system settings change plan is unavailable");  // consumed anyway
    // Only the run at the exact expiry reached the platform. The refused attempts applied nothing
    // and left no history record.
    EXPECT_EQ(port.applied.size(), 1U);
    EXPECT_EQ(records().size(), 1U);
}

TEST_F(SettingsExecutionTest, WholeBatchAnswersFailEveryItem) {
    // Each case is one answer for a batch of two settings. uncertain is the number of those
    // settings that may have been altered, and log is the event that reports the broken batch.
    struct Case {
        const char* name;
        shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> answer;
        Reason reason;
        std::size_t uncertain;
        shared::operation::OperationOutcome outcome;
        const char* log;
    };
    // Declining the prompt means nothing was written: no uncertain settings and a cancelled
    // outcome. A helper that died with a possible mutation leaves both in doubt. One outcome for
    // two requests cannot be matched to a setting, so even the reported success is discarded and
    // both count as failed and uncertain.
    const std::vector<Case> cases{
        {"prompt declined", std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "declined")), Reason::UserCancelled, 0,
         shared::operation::OperationOutcome::Cancelled, "system_settings_change_batch_failed "},
        {"helper died", std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "died", true)), Reason::PlatformFailure, 2,
         shared::operation::OperationOutcome::CompletedWithWarnings, "system_settings_change_batch_failed "},
        {"one outcome for two", std::vector{ok(V::integer(0))}, Reason::PlatformFailure, 2,
         shared::operation::OperationOutcome::CompletedWithWarnings, "system_settings_change_batch_count_invalid "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.apply = [&](const auto&) { return c.answer; };
        // A plan is good for one run, so each case makes its own. The scripted answers do not
        // touch port.stored, so both settings still read 1 and can be planned again.
        const auto plan = prepare({{extensions, Target::Optimized}, {recent, Target::Optimized}});
        qlog::ScopedCapture capture;
        const auto result = execute(plan.plan_id);
        // A failed batch is still a result with an entry per setting, not an error from execute().
        ASSERT_TRUE(result) << result.error().debug();
        ASSERT_EQ(result->items.size(), 2U);
        for (const auto& item : result->items) EXPECT_EQ(item, (SystemSettingChangeItemResult{item.setting_id, false, Status::Failed, c.reason}));
        EXPECT_EQ(capture->matching(c.log).size(), 1U);
        EXPECT_NE(capture->matching("system_settings_change_finished ")[0].find(fmt::format("uncertain_mutation_count={} ", c.uncertain)),
                  std::string::npos);
        // The history grows from case to case, and index 0 is the newest record.
        EXPECT_EQ(records()[0].outcome, c.outcome);
        // Uncertain settings keep their recovery items; settings nothing touched lose them.
        EXPECT_EQ(std::filesystem::exists(recovery_path()), c.uncertain > 0);
        // The next case must begin without a recovery document; otherwise items left by this one
        // would be kept as earlier originals.
        std::filesystem::remove(recovery_path());
    }
}

// A folder where the recovery document should be is no document: it is kept aside, as a damaged
// one is, and the change goes ahead with a new document.
TEST_F(SettingsExecutionTest, AFolderInTheRecoveryDocumentsPlaceIsKeptAside) {
    port.apply = [](const auto& requests) { return std::vector<PlatformSystemSettingChangeOutcome>(requests.size(), ok(V::integer(0))); };
    const auto plan = prepare({{extensions, Target::Optimized}});
    // Created after planning and before execution, so that it is execution that finds the folder.
    // The inner folder shows later that the whole content was moved.
    std::filesystem::create_directories(recovery_path() / "inside");  // a folder where the file should be
    const auto result = execute(plan.plan_id);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_FALSE(port.applied.empty());
    EXPECT_TRUE(std::filesystem::is_directory(recovery_path().parent_path() / "system-settings-recovery.invalid.json" / "inside"));
}

TEST_F(SettingsExecutionTest, RestoringPutsTheRecordedOriginalBack) {
    // 7 is neither the optimised 0 nor the usual 1, so seeing it return proves it came from the
    // recovery document and not from the catalogue's default.
    port.stored[extensions] = V::integer(7);  // an unusual original
    port.apply = [&](const auto& requests) {
        std::vector<PlatformSystemSettingChangeOutcome> outcomes;
        for (const auto& r : requests) {
            // Unlike most scripts here, this one stores what was asked, because the second scan
            // must find the setting optimised before it can be restored.
            port.stored[r.setting_id] = r.desired_value;
            outcomes.push_back(ok(r.desired_value));
        }
        return outcomes;
    };
    auto plan = prepare({{extensions, Target::Optimized}});
    ASSERT_TRUE(execute(plan.plan_id));
    // The same call with Default as target: where the recovery document remembers an original,
    // that value becomes the desired one.
    plan = prepare({{extensions, Target::Default}});
    const auto result = execute(plan.plan_id);
    ASSERT_TRUE(result);
    EXPECT_EQ(port.applied.back()[0].desired_value, V::integer(7));
    EXPECT_EQ(port.stored[extensions], V::integer(7));
    // With its only item restored, the document is deleted rather than left behind empty.
    EXPECT_FALSE(result->recovery_available);
    EXPECT_FALSE(std::filesystem::exists(recovery_path()));
    // Two records exist by now; index 0 is the newer one, the restoration.
    const auto* details = records()[0].details.get_if<history::SystemOptimizationOperationDetails>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->items[0].desired_optimized, false);
}

// ---- reconciliation -------------------------------------------------------------------------------

// One entry per row; the previous document holds P = {original 9, optimised 5} when `previous`.
TEST_F(SettingsExecutionTest, ReconcileStateTable) {
    // None means no outcome was reported for the entry. Unverified is built below as status
    // Changed with verified false, and is handled differently from a verified change.
    enum class R { None, Changed, Unchanged, Failed, Unverified };
    // Merged takes the original from P if there is one, otherwise from the entry, and the
    // optimised value from the entry. Previous is P untouched. Removed means that no document is
    // left.
    enum class Expect { Merged, Previous, Removed };
    struct Row {
        Target target;
        bool previous;
        R result;
        bool uncertain;
        Expect expect;
    };
    // When optimising, a verified change or any uncertainty keeps the merged item. An unchanged
    // setting keeps it only if an original was known before. A certain failure or a missing result
    // falls back to the previous state. When restoring, a verified result removes the item;
    // anything else keeps P, whether marked uncertain or not, since the original is still needed.
    const std::vector<Row> rows{
        {Target::Optimized, false, R::Changed, false, Expect::Merged},
        {Target::Optimized, false, R::Unchanged, false, Expect::Removed},
        {Target::Optimized, true, R::Unchanged, false, Expect::Merged},
        {Target::Optimized, true, R::Changed, false, Expect::Merged},
        {Target::Optimized, false, R::Failed, false, Expect::Removed},
        {Target::Optimized, true, R::Failed, false, Expect::Previous},
        {Target::Optimized, false, R::Failed, true, Expect::Merged},
        {Target::Optimized, true, R::Unverified, true, Expect::Merged},
        {Target::Optimized, false, R::None, true, Expect::Merged},
        {Target::Optimized, false, R::None, false, Expect::Removed},
        {Target::Optimized, true, R::None, false, Expect::Previous},
        {Target::Default, true, R::Changed, false, Expect::Removed},
        {Target::Default, true, R::Unchanged, false, Expect::Removed},
        {Target::Default, true, R::Failed, true, Expect::Previous},
        {Target::Default, true, R::Unverified, false, Expect::Previous},
    };
    const std::string id = extensions;
    // 9 and 5 differ from the entry's 1 and 0, so every number in the final item shows where it
    // came from.
    const recovery::RecoveryItem p{id, V::integer(9), V::integer(5)};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(::testing::Message() << "row " << i);
        std::filesystem::remove(recovery_path());
        std::optional<recovery::RecoveryDocument> previous;
        if (row.previous) {
            // The earlier document is both passed in memory and written to disk, so the rows that
            // expect removal have a real file to lose.
            previous = recovery::RecoveryDocument{2, "old", 1, {p}};
            ASSERT_TRUE(recovery::write(storage, "old", {p}, 1));
        }
        // The entry goes from 1 to 0 in every row, restorations included; only the target tells
        // the two directions apart.
        const std::vector<SystemSettingChangeEntry> entries{{V::integer(1), V::integer(0), id, row.target, false, false}};
        auto merged = recovery::merge_plan_entries(previous, entries);
        std::vector<SystemSettingChangeItemOutcome> results;
        switch (row.result) {
            case R::None: break;
            case R::Changed: results.push_back({id, true, SystemSettingChangeItemStatus::Changed}); break;
            case R::Unchanged: results.push_back({id, true, SystemSettingChangeItemStatus::Unchanged}); break;
            case R::Failed: results.push_back({id, false, SystemSettingChangeItemStatus::Failed}); break;
            case R::Unverified: results.push_back({id, false, SystemSettingChangeItemStatus::Changed}); break;
        }
        std::set<std::string> uncertain;
        if (row.uncertain) uncertain.insert(id);
        const bool available = recovery::reconcile(storage, previous, "plan", merged, entries, results, uncertain, 2);
        auto document = recovery::load(storage);
        ASSERT_TRUE(document);
        // The returned flag must agree with the disk: true exactly when a document remains.
        EXPECT_EQ(available, row.expect != Expect::Removed);
        if (row.expect == Expect::Removed) {
            EXPECT_FALSE(*document);
            continue;
        }
        ASSERT_TRUE(*document);
        ASSERT_EQ((*document)->items.size(), 1U);
        const auto& item = (*document)->items[0];
        if (row.expect == Expect::Previous) {
            EXPECT_EQ(item, p);
        } else {
            // With P present the item becomes original 9, optimised 0. Taking the entry's 1 as
            // original would lose the value from before the first optimisation, and keeping 5
            // would remember an outdated optimised value.
            EXPECT_EQ(item, (recovery::RecoveryItem{id, row.previous ? V::integer(9) : V::integer(1), V::integer(0)}));
        }
    }
}

}  // namespace
}  // namespace quillfern::core::settings::execution_test
