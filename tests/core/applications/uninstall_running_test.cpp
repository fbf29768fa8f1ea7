// An uninstaller left running by a cancelled batch: while it runs, neither a preparation nor a
// second batch of the same application starts another one (the other applications go on); when it
// ends, its outcome and whether the registration is gone are logged, and the application can be
// prepared and uninstalled again. Also the native layer's failure carried into the result and the
// history record.
#include "core/applications/uninstall/execution.hpp"
#include "core/applications/uninstall/interrupted_batch.hpp"
#include "core/applications/uninstall/preparation.hpp"
#include "core/applications/uninstall/running_uninstallers.hpp"
#include "core/history/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace uninstall_running_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
using quillfern::core::shared::CoreErrorCode;
using quillfern::core::shared::CoreErrorReason;
using quillfern::core::shared::PlatformResult;
using quillfern::core::shared::operation::OperationKind;
namespace storage_paths = quillfern::core::shared::storage_paths;
namespace history = quillfern::core::history;
namespace qlog = quillfern::core::log;
using R = ApplicationUninstallReadiness;
using Status = ApplicationUninstallActionStatus;
using Reason = ApplicationUninstallFailureReason;
using Native = ApplicationUninstallNativeOutcome;
using Outcome = PlatformResult<NativeUninstallOutcome>;

// An uninstaller that runs until released, then answers `outcome`; shared with its wait threads.
struct HeldUninstaller {
    // Guards hold and started, which the thread in run, the canceller and the test all touch.
    std::mutex mutex;
    // Serves two different waits: run waits for hold to be cleared, the canceller for started to
    // rise. That is why it is signalled with notify_all; notify_one could wake the wrong one.
    std::condition_variable changed;
    // Goes from true to false once and is not set back, so a test that needs a held uninstaller
    // again makes a new object.
    bool hold = true;
    std::size_t started = 0;
    // To be set before the uninstaller is released, since run reads it as it returns.
    Outcome outcome = NativeUninstallCompletion{};

    // Counts the start before it blocks, so others can learn that the uninstaller is running while
    // it is still held. The wait gives the mutex up, which lets them read started in the meantime.
    Outcome run() {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        // The condition is checked before sleeping, so an uninstaller released beforehand answers
        // at once. ANativeFailureTravelsIntoTheResultAndTheHistoryRecord depends on this.
        changed.wait(lock, [this] { return !hold; });
        return outcome;
    }
    void release() {
        std::lock_guard lock(mutex);
        // Changed under the mutex, so the change cannot slip in between the waiter's check and its
        // sleep and leave it asleep.
        hold = false;
        changed.notify_all();
    }
};

ApplicationUninstallCandidate entry(std::string id, NativeUninstaller native) {
    ApplicationUninstallCandidate candidate;
    candidate.application_id = std::move(id);
    candidate.name = "App " + candidate.application_id;
    candidate.primary_identifier = candidate.application_id;
    candidate.capability = R::Ready;
    candidate.native_component = std::move(native);
    // Gives each application a path of its own: "a-slow" becomes C:\Apps\a-slow\run.exe.
    candidate.executable_paths = {quillfern::core::filesystem::WindowsPath("C:\\Apps\\" + candidate.application_id + "\\run.exe")};
    return candidate;
}

// Runs batches of two applications, one with an uninstaller the test holds back and one that
// finishes at once. The preparation and the execution are given the same running list, which is
// how a claim left by one batch is seen by the next call.
class RunningUninstaller : public ::testing::Test {
protected:
    RunningUninstaller() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c");
        EXPECT_TRUE(storage.configure(*paths));
        catalog.catalog_actionable = true;
        catalog.catalog_revision = "rev";
        // The plan is in ascending order of ids, so a-slow is started first and a cancel that
        // arrives while it is held finds b-quick not yet started.
        catalog.candidates = {
            entry("a-slow", RegisteredUninstaller{"Slow", RegisteredCommandKind::Executable, std::string(64, 'c'), 300, false, true}),
            entry("b-quick", RegisteredUninstaller{"Quick", RegisteredCommandKind::Executable, std::string(64, 'd'), 200, false, true}),
        };
        // Answers for the preparation only. The state after an uninstaller has ended comes from
        // registration_after, through a separate probe in services.
        platform.probe = [](const NativeUninstallComponent&) -> PlatformResult<NativeRegistrationState> { return NativeRegistration::present; };
        // No processes at all, so none can match the run.exe paths and make an application look as
        // if it were in use.
        platform.snapshot = []() -> PlatformResult<std::vector<ProcessSnapshotEntry>> { return std::vector<ProcessSnapshotEntry>{}; };
    }
    ~RunningUninstaller() override {
        // Without this a held uninstaller would never return, its claim would never end and the
        // loop below would spin for good. The wait has to finish before the members go, since the
        // claim belongs to the running list.
        slow->release();
        // The detached wait thread ends after its claim and its record.
        while (running.running("a-slow")) std::this_thread::yield();
    }

    // Covers whatever the catalogue holds at the time of the call, so a test that removes a
    // candidate must put it back before it prepares both again.
    std::vector<ApplicationUninstallBatchSelection> selections() const {
        std::vector<ApplicationUninstallBatchSelection> out;
        for (const auto& candidate : catalog.candidates)
            out.push_back({candidate.application_id, {native_component_id(candidate.application_id, native_identity(*candidate.native_component))}});
        return out;
    }

    quillfern::core::shared::Result<ApplicationUninstallPreparation> prepare() {
        return prepare_batch(coordinator, platform, selections(), catalog, &running);
    }

    UninstallExecutionServices services() {
        // The members are filled by position, so their order must follow the struct. The
        // uninstaller takes its own copies of the shared pointers: it can still be running on a
        // detached thread after the batch has returned and after the test has put a new object in
        // slow.
        return {coordinator,
                platform,
                [slow = slow, quick = quick](const NativeUninstallRequest& request) -> Outcome {
                    // "Slow" is the registry key given to a-slow in the constructor; every other
                    // request is only counted and succeeds.
                    if (native_identity(request) == "Slow") return slow->run();
                    ++*quick;
                    return NativeUninstallCompletion{};
                },
                [this](const CatalogScanRequest&) -> quillfern::core::shared::Result<ApplicationUninstallCatalog> { return catalog; },
                store,
                {},
                &running,
                [answer = registration_after](const NativeUninstallComponent&) -> PlatformResult<NativeRegistrationState> { return *answer; }};
    }

    // A fresh plan of both applications, run for real and cancelled once the slow uninstaller has started.
    std::pair<ApplicationUninstallBatchPlan, ApplicationUninstallBatchResult> run_and_cancel() {
        auto prepared = prepare();
        EXPECT_TRUE(prepared) << prepared.error().diagnostic;
        // Needs a slow that has not been started yet: if started were already above 0, the cancel
        // could come before the batch begins. The thread keeps its own pointer to the object and
        // is joined on return from this function.
        std::jthread canceller([this, held = slow] {
            std::unique_lock lock(held->mutex);
            held->changed.wait(lock, [&] { return held->started > 0; });
            // Sent only after the start, because a batch cancelled earlier would leave no
            // uninstaller behind to test.
            coordinator.cancel_kind(OperationKind::Applications);
        });
        // The plan is returned along with the result so that a test can run the very same plan a
        // second time.
        return {prepared->plan, execute(prepared->plan)};
    }

    ApplicationUninstallBatchResult execute(const ApplicationUninstallBatchPlan& plan) {
        auto result = execute_batch(services(), plan, false, "prompt", [](const ApplicationUninstallProgress&) {});
        EXPECT_TRUE(result);
        return *result;
    }

    // Returns a reference into the batch, so the batch must be a named object that outlives it,
    // and the id must be among the results, since the search is dereferenced unchecked.
    static const ApplicationUninstallApplicationResult& of(const ApplicationUninstallBatchResult& batch, std::string_view id) {
        return *std::ranges::find(batch.results, id, &ApplicationUninstallApplicationResult::application_id);
    }

    quillfern::test::TempDir folder;
    // Declared before the coordinator and the history store, which are both built from it.
    storage_paths::StoragePathsCell storage;
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    history::HistoryStore store{storage};
    quillfern::tests::ScriptedApplicationPlatform platform;
    RunningUninstallers running;
    // Shared, so an uninstaller still in use by a wait thread stays alive when the next case
    // replaces the pointer.
    std::shared_ptr<HeldUninstaller> slow = std::make_shared<HeldUninstaller>();
    std::shared_ptr<std::size_t> quick = std::make_shared<std::size_t>(0);
    // Shared with the probe in services and read when that probe is called, so each case sets the
    // value before it runs its batch.
    std::shared_ptr<NativeRegistrationState> registration_after = std::make_shared<NativeRegistrationState>(NativeRegistration::absent);
    ApplicationUninstallCatalog catalog;
};

TEST_F(RunningUninstaller, IsNeitherPreparedNorStartedAgainUntilItEndsThenItsEndIsLogged) {
    using F = NativeUninstallFailure;
    struct Case {
        const char* name;
        Outcome outcome;
        NativeRegistrationState registration;
        // The end of the log line, from the outcome on. The code is "none" when there is no native
        // one: a failure with kind registration_changed and code 0 is logged as none, not as 0.
        const char* logged;
    } cases[] = {
        {"removed", NativeUninstallCompletion{}, NativeRegistration::absent, "outcome=completed native_code=none registration=gone"},
        {"failed with its exit code", NativeUninstallOutcome(std::unexpected(F::native(1603))), NativeRegistration::present,
         "outcome=native_failure native_code=1603 registration=present"},
        {"key kept", NativeUninstallOutcome(std::unexpected(F{NativeUninstallFailureKind::registration_changed, 0})),
         NativeRegistration::present, "outcome=registration_changed native_code=none registration=present"},
        {"restart asked", NativeUninstallCompletion{true}, NativeRegistration::absent,
         "outcome=restart_required native_code=none registration=gone"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The one from the previous case has been released and would no longer hold, so every case
        // starts with a new object.
        slow = std::make_shared<HeldUninstaller>();
        slow->outcome = each.outcome;
        *registration_after = each.registration;
        *quick = 0;

        const auto [plan, first] = run_and_cancel();
        EXPECT_EQ(of(first, "a-slow").actions[0].reason, Reason::ExternalUninstallerContinuing);
        EXPECT_EQ(*quick, 0u);  // cancelled before it started
        EXPECT_TRUE(running.running("a-slow"));

        // Preparing it again is refused with the reason, before any operation begins.
        auto again = prepare();
        // The preparation refuses the whole batch although only one of the two applications is
        // blocked; the execution further down refuses just that one.
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, CoreErrorCode::OperationBusy);
        EXPECT_EQ(again.error().reason, CoreErrorReason::UninstallerRunning);
        EXPECT_EQ(again.error().diagnostic, uninstaller_still_running);

        // The same plan run again: the slow application is refused, the other one is uninstalled.
        const auto second = execute(plan);
        // Failed for want of a claim: the first run's uninstaller still holds it, so this batch
        // starts none for a-slow and goes on to b-quick.
        EXPECT_EQ(of(second, "a-slow").actions[0].status, Status::Failed);
        EXPECT_EQ(of(second, "a-slow").actions[0].reason, Reason::ExternalUninstallerContinuing);
        EXPECT_EQ(of(second, "b-quick").actions[0].status, Status::Completed);
        EXPECT_EQ(*quick, 1u);
        {
            // The wait thread uses the same object, so the counter is read under its mutex.
            std::lock_guard lock(slow->mutex);
            EXPECT_EQ(slow->started, 1u) << "no second uninstaller";
        }

        // The uninstaller ends: its end is logged with the registration's state, and it may be
        // prepared and run again.
        qlog::ScopedCapture capture;
        // Released only after the capture is in place, otherwise the log line could be written
        // before anything records it.
        slow->release();
        while (running.running("a-slow")) std::this_thread::yield();
        // Read as soon as the claim is gone, so the line has to be logged before the claim ends.
        // For the exit code case it must read "application_id=a-slow outcome=native_failure
        // native_code=1603 registration=present", and exactly once.
        EXPECT_EQ(capture->matching(std::string("application_uninstall_detached_run_finished application_id=a-slow ") + each.logged).size(), 1u);
        auto after = prepare();
        // Works even in the cases where the registration is gone, because the fixture's catalogue
        // still lists a-slow and its preparation probe still answers present.
        ASSERT_TRUE(after) << after.error().diagnostic;
        EXPECT_EQ(after->preview.failed_item_count, 0u);
    }
}

TEST_F(RunningUninstaller, ANativeFailureTravelsIntoTheResultAndTheHistoryRecord) {
    using F = NativeUninstallFailure;
    using K = NativeUninstallFailureKind;
    struct Case {
        const char* name;
        // Can fail on two levels: the uninstaller's own failure inside the value, or a
        // PlatformError in place of the value. The last case is of the second kind and must still
        // arrive as Unsupported.
        Outcome outcome;
        Reason reason;
        std::optional<Native> native;
        // Filled only for a failure that has a code: 1603 for the exit code case, nothing for the
        // others.
        std::optional<std::uint32_t> code;
    } cases[] = {
        {"exit code", NativeUninstallOutcome(std::unexpected(F::native(1603))), Reason::NativeInstallerFailed, Native::NativeFailure, 1603u},
        {"key kept", NativeUninstallOutcome(std::unexpected(F{K::registration_changed, 0})), Reason::ComponentChanged,
         Native::RegistrationChanged, std::nullopt},
        {"unsupported", NativeUninstallOutcome(std::unexpected(F::unsupported())), Reason::NativeInstallerFailed, Native::Unsupported,
         std::nullopt},
        {"not built here",
         std::unexpected(quillfern::core::shared::PlatformError::make(quillfern::core::shared::PlatformErrorKind::Unsupported, "x")),
         Reason::NativeInstallerFailed, Native::Unsupported, std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        slow->outcome = each.outcome;
        // Released before the batch runs, so the uninstaller answers at once and nothing is
        // cancelled. The object can be used for all cases, since none of them needs it to be held.
        slow->release();
        auto prepared = prepare();
        ASSERT_TRUE(prepared);
        const auto result = execute(prepared->plan);
        const auto& failed = of(result, "a-slow").actions.at(0);
        EXPECT_EQ(failed.status, Status::Failed);
        EXPECT_EQ(failed.reason, each.reason);
        EXPECT_EQ(failed.native_outcome, each.native);
        EXPECT_EQ(failed.native_code, each.code);
        // A component that was uninstalled carries no native outcome; the field is for failures.
        EXPECT_EQ(of(result, "b-quick").actions.at(0).native_outcome, std::nullopt);

        // Each case adds a record to the same store, so this relies on the newest one coming
        // first.
        const auto stored = store.list_records().value().at(0);
        const auto* details = stored.details.get_if<history::ApplicationUninstallOperationDetails>();
        ASSERT_NE(details, nullptr);
        const auto& recorded =
            std::ranges::find(details->applications, "a-slow", &history::ApplicationUninstallApplicationDetails::application_id)->actions.at(0);
        // Read back from the store and compared with the values the result had, so a field lost on
        // the way into the record shows here.
        EXPECT_EQ(recorded.native_outcome, each.native);
        EXPECT_EQ(recorded.native_code, each.code);
    }
}

// The end of an uninstaller that a cancelled batch left running is told, and settles that
// application's record from the machine: gone from the inventory, it was uninstalled; still listed,
// it stays cancelled. While it runs, nothing is settled.
TEST_F(RunningUninstaller, ItsEndSettlesTheCancelledBatchRecordFromTheMachine) {
    using Outcome = quillfern::core::shared::operation::OperationOutcome;
    const struct {
        const char* name;
        bool removed;
        Status status;
        // The number of affected items in the record once it is settled; before that it is 0 in
        // both cases.
        std::uint64_t affected;
    } cases[] = {{"removed", true, Status::Completed, 1}, {"kept", false, Status::Cancelled, 0}};
    // Atomic and shared, because the callback that raises it runs on another thread than the test
    // that waits for it.
    const auto ended = std::make_shared<std::atomic<int>>(0);
    // The liveness check says no to every process, so a-slow counts as running through the claim
    // its wait thread holds, not through a process listed in the file.
    running.keep_in(folder.path() / "running-uninstallers.json", [](std::string_view) { return false; }, [ended] { ++*ended; });
    // Returns the catalogue as it is at the moment of the call, so a candidate removed by the test
    // is missing from the next scan.
    const CatalogRescan rescan = [this](const CatalogScanRequest&) -> quillfern::core::shared::Result<ApplicationUninstallCatalog> { return catalog; };
    const auto slow_details = [&] {
        const auto record = store.list_records().value().at(0);
        const auto* details = record.details.get_if<history::ApplicationUninstallOperationDetails>();
        // Both parts are copies: the record is local to the lambda, and a reference into its
        // details would not survive the return.
        return std::pair{record, *std::ranges::find(details->applications, "a-slow", &history::ApplicationUninstallApplicationDetails::application_id)};
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        slow = std::make_shared<HeldUninstaller>();
        *ended = 0;
        catalog.inventory_complete = true;
        run_and_cancel();
        auto [cancelled, left] = slow_details();
        // Outcome is the outcome of the whole operation in this test; the local alias hides the
        // file's alias of the same name for an uninstaller's answer.
        EXPECT_EQ(cancelled.outcome, Outcome::Cancelled);
        EXPECT_EQ(cancelled.affected_item_count, 0u);
        EXPECT_EQ(left.actions.at(0).status, Status::Cancelled);
        // The record holds two states for this application: Cancelled, which stands for now, and a
        // Completed one set aside under started_actions. The settling puts the second in place of
        // the first if the application is gone, and drops it if not.
        ASSERT_EQ(left.started_actions.size(), 1u);
        EXPECT_EQ(left.started_actions[0].status, Status::Completed);
        auto settled = settle_interrupted_batches(store, coordinator, rescan, &running);
        ASSERT_TRUE(settled);
        // The return value is the number settled. A record settled now would be decided by a
        // catalogue that still lists a-slow, before its uninstaller has finished.
        EXPECT_EQ(*settled, 0u) << "settled while its uninstaller runs";

        const auto listed = catalog.candidates;
        // Plays the part of a successful removal. It has to happen before the settling below,
        // which judges by the rescan.
        if (each.removed) std::erase_if(catalog.candidates, [](const auto& candidate) { return candidate.application_id == "a-slow"; });
        slow->release();
        while (*ended == 0) std::this_thread::yield();
        settled = settle_interrupted_batches(store, coordinator, rescan, &running);
        ASSERT_TRUE(settled);
        EXPECT_EQ(*settled, 1u);
        auto [record, application] = slow_details();
        // The existing record is updated in place; no second one is added for the same batch.
        EXPECT_EQ(record.operation_id, cancelled.operation_id);
        EXPECT_EQ(record.affected_item_count, each.affected);
        EXPECT_EQ(record.outcome, Outcome::Cancelled);  // the other application's cancel stands
        EXPECT_EQ(application.actions.at(0).status, each.status);
        // Cleared whether the application was removed or kept, which leaves the next pass nothing
        // to settle.
        EXPECT_TRUE(application.started_actions.empty());
        // Settled once.
        settled = settle_interrupted_batches(store, coordinator, rescan, &running);
        ASSERT_TRUE(settled);
        EXPECT_EQ(*settled, 0u);
        // Puts a-slow back, since the next case prepares and runs both applications again.
        catalog.candidates = listed;
    }
}

// An uninstaller an earlier run started and left running is looked at until it ends; its end is told.
TEST(RunningUninstallers, TheEndOfAnEarlierRunsUninstallerIsTold) {
    quillfern::test::TempDir folder;
    const auto file = folder.path() / "running-uninstallers.json";
    // Written before keep_in, which reads the list. The temporary stream closes at the end of the
    // statement, so the content is on disk by then.
    std::ofstream(file) << R"({"uninstallers":[{"applicationId":"app","process":"1:1"},{"applicationId":"gone","process":"2:2"}]})";
    const auto alive = std::make_shared<std::atomic<bool>>(true);
    const auto ended = std::make_shared<std::atomic<int>>(0);
    RunningUninstallers running;
    // Process 1:1 lives for as long as the flag is set; 2:2 counts as ended from the start, so
    // "gone" is not blocked.
    running.keep_in(file, [alive](std::string_view process) { return process == "1:1" && *alive; }, [ended] { ++*ended; });
    EXPECT_TRUE(running.running("app"));
    EXPECT_FALSE(running.running("gone"));
    // Two intervals leave time for a look at the process while it still lives. The count staying
    // at 0 also shows that dropping "gone" on loading is not reported as an end.
    std::this_thread::sleep_for(earlier_uninstaller_poll_interval * 2);
    EXPECT_EQ(*ended, 0) << "told while it runs";
    *alive = false;
    while (*ended == 0) std::this_thread::yield();
    EXPECT_FALSE(running.running("app"));
}

TEST(RunningUninstallers, AClaimListsItsApplicationOnceAndOnlyWhileItLives) {
    RunningUninstallers running;
    // Declared after the list, so it is destroyed first and a claim does not outlive the list it
    // belongs to.
    std::optional<RunningUninstallers::Claim> moved;
    {
        auto first = running.claim("app");
        ASSERT_TRUE(first);
        EXPECT_FALSE(running.claim("app"));
        EXPECT_TRUE(running.claim("other"));  // released at once: the temporary ends
        EXPECT_FALSE(running.running("other"));
        // Moves the claim, not the optional: first still holds a moved-from claim, which is
        // destroyed at the end of the block while the application must stay listed.
        moved = std::move(*first);
        EXPECT_TRUE(running.running("app"));  // the moved-from claim releases nothing
    }
    EXPECT_TRUE(running.running("app"));
    // Destroying the claim is what takes the application off the list; there is no separate call
    // for it here.
    moved.reset();
    EXPECT_FALSE(running.running("app"));
    EXPECT_TRUE(running.claim("app"));
}

}  // namespace

}  // namespace uninstall_running_test
