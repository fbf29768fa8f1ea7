// Executing uninstall batches over a scripted catalogue, registration probe, process snapshot and
// native uninstaller: refusals before any event, the event sequences of a dry and a real run,
// cancellation before the first application and while an uninstaller runs (the wait thread is left
// running), the process recheck, the mapping of every uninstaller outcome, and the history record.
#include "core/applications/uninstall/execution.hpp"
#include "core/applications/uninstall/history.hpp"
#include "core/applications/uninstall/preparation.hpp"
#include "core/history/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace uninstall_execution_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
using quillfern::core::shared::CoreErrorCode;
using quillfern::core::shared::PlatformResult;
using quillfern::core::shared::operation::OperationKind;
using quillfern::core::shared::operation::OperationOutcome;
namespace storage_paths = quillfern::core::shared::storage_paths;
namespace history = quillfern::core::history;
namespace qlog = quillfern::core::log;
using R = ApplicationUninstallReadiness;
using Status = ApplicationUninstallActionStatus;
using Reason = ApplicationUninstallFailureReason;
using Stage = ApplicationUninstallExecutionStage;
using Outcome = PlatformResult<NativeUninstallOutcome>;

// What the scripted uninstaller answers, by registration identity; shared with the wait threads,
// which may outlive a batch.
struct Uninstallers {
    // run() takes this on a wait thread while a test may be reading started or finished from its
    // own thread.
    std::mutex mutex;
    // Signalled both when hold is cleared and when a run finishes, so waiters on either side
    // recheck their own condition.
    std::condition_variable changed;
    // An identity without an entry here gets a default NativeUninstallCompletion, so a test
    // scripts just the answers that differ from plain success.
    std::map<std::string, Outcome> outcomes;
    std::vector<std::string> started;
    std::function<void()> on_start;  // runs on the wait thread before the answer
    bool hold = false;               // the uninstaller keeps running until released
    std::string fails;               // the identity whose run ends without an answer
    // Compared with started.size() to tell whether a run is still under way, so each path out of
    // run() has to raise it, the throwing one included.
    std::size_t finished = 0;

    // Notes the start, runs the hook, then either throws, or waits while hold is set and returns
    // the scripted answer. The answer is picked before the hook runs, so a hook that edits
    // outcomes would not affect the current run.
    Outcome run(const NativeUninstallRequest& request) {
        std::function<void()> hook;
        Outcome outcome = NativeUninstallCompletion{};
        {
            std::lock_guard lock(mutex);
            const std::string identity(native_identity(request));
            started.push_back(identity);
            if (auto found = outcomes.find(identity); found != outcomes.end()) outcome = found->second;
            // The hook is copied out and called after the lock is dropped. One hook polls the
            // history for up to 30 seconds, and holding the lock that long would block every
            // thread that wants to look at started.
            hook = on_start;
        }
        if (hook) hook();
        std::unique_lock lock(mutex);
        if (fails == native_identity(request)) {
            // Counted before the throw; without this, release_uninstallers() would wait forever
            // for a run that has already ended.
            ++finished;
            changed.notify_all();
            throw std::runtime_error("the uninstaller's wait broke down");
        }
        // Waiting releases the mutex, which lets a test inspect started and finished while the
        // uninstaller is held.
        changed.wait(lock, [this] { return !hold; });
        ++finished;
        changed.notify_all();
        return outcome;
    }
};

ApplicationUninstallCandidate entry(std::string id, R capability, NativeUninstaller native) {
    ApplicationUninstallCandidate candidate;
    candidate.application_id = std::move(id);
    candidate.name = "App " + candidate.application_id;
    candidate.primary_identifier = "Identifier " + candidate.application_id;
    candidate.version = "1.0";
    candidate.installer_kind = ApplicationUninstallInstallerKind::WindowsRegistered;
    candidate.capability = capability;
    candidate.native_component = std::move(native);
    // The path contains the application id, so a process snapshot can match one application
    // without matching the other.
    candidate.executable_paths = {quillfern::core::filesystem::WindowsPath("C:\\Apps\\" + candidate.application_id + "\\run.exe")};
    return candidate;
}

// Builds a valid two-application plan from a scripted catalogue. Tests then change one input, such
// as the plan, the rescanned catalogue, the process list or an uninstaller's answer, and run the
// batch through execute().
class Execution : public ::testing::Test {
protected:
    Execution() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c");
        EXPECT_TRUE(storage.configure(*paths));
        catalog.catalog_actionable = true;
        catalog.catalog_revision = "rev";
        catalog.candidates = {
            entry("a-reg", R::Ready, RegisteredUninstaller{"KeyA", RegisteredCommandKind::Executable, std::string(64, 'c'), 300, false, true}),
            entry("b-msi", R::RequiresElevation, MsiUninstaller{"{B}", 700, true}),
        };
        // Registrations are reported as present for every component, so the failures in these
        // tests come from the other checks.
        platform.probe = [](const NativeUninstallComponent&) -> PlatformResult<NativeRegistrationState> { return NativeRegistration::present; };
        // Reads processes at call time, so a test can add an entry after the plan was built and
        // have the batch see it.
        platform.snapshot = [this]() -> PlatformResult<std::vector<ProcessSnapshotEntry>> { return processes; };
        std::vector<ApplicationUninstallBatchSelection> selections;
        for (const auto& candidate : catalog.candidates)
            selections.push_back({candidate.application_id, {native_component_id(candidate.application_id, native_identity(*candidate.native_component))}});
        // The plan comes from the real preparation code, so its hashes, batch id and totals agree
        // with each other: 300 + 700 = 1000 expected bytes over two items.
        auto prepared = build_batch_plan(platform, 1, selections, catalog, std::chrono::steady_clock::now());
        EXPECT_TRUE(prepared);
        batch = prepared->plan;
        // Copied once the plan exists. Tests edit rescanned to make the machine differ from what
        // was planned, leaving catalog as the reviewed state.
        rescanned = catalog;
    }

    // The uninstaller callback holds its own shared_ptr to the script instead of the fixture,
    // since a wait thread can still be inside run() after execute_batch has returned. The rescan
    // callback captures the fixture, because it records the requests there.
    UninstallExecutionServices services() {
        return {coordinator,
                platform,
                [state = uninstallers](const NativeUninstallRequest& request) { return state->run(request); },
                [this](const CatalogScanRequest& request) -> quillfern::core::shared::Result<ApplicationUninstallCatalog> {
                    scan_requests.push_back(request);
                    // Runs inside the rescan, after the plan was accepted and before the first
                    // application, which is the window the early cancel test needs.
                    if (on_rescan) on_rescan();
                    return rescanned;
                },
                store,
                now_ms};
    }

    // Runs on the calling thread and returns when the batch does. Events are appended to events,
    // so a test that executes twice must clear the vector if it counts them.
    quillfern::core::shared::Result<ApplicationUninstallBatchResult> execute(bool dry_run) {
        return execute_batch(services(), batch, dry_run, "prompt", [this](const ApplicationUninstallProgress& event) { events.push_back(event); });
    }

    std::vector<history::OperationRecord> records() const { return store.list_records().value(); }

    std::vector<Stage> stages() const {
        std::vector<Stage> out;
        for (const auto& event : events) out.push_back(event.stage);
        return out;
    }

    // Lets held uninstallers end and waits for every started one.
    void release_uninstallers() {
        std::unique_lock lock(uninstallers->mutex);
        uninstallers->hold = false;
        uninstallers->changed.notify_all();
        // Started and finished are equal when no run is under way, including when nothing was
        // started, so calling this again is harmless. The wait gives up the mutex, which the runs
        // need in order to finish.
        uninstallers->changed.wait(lock, [this] { return uninstallers->finished == uninstallers->started.size(); });
    }
    // The body runs before the members are destroyed, so wait threads get past hooks that use the
    // coordinator or the history while those objects still exist.
    ~Execution() override { release_uninstallers(); }

    // The coordinator and the history store are both initialised from storage, so storage must
    // stay declared above them.
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    history::HistoryStore store{storage};
    quillfern::tests::ScriptedApplicationPlatform platform;
    std::shared_ptr<Uninstallers> uninstallers = std::make_shared<Uninstallers>();
    ApplicationUninstallCatalog catalog;
    ApplicationUninstallCatalog rescanned;
    ApplicationUninstallBatchPlan batch;
    std::vector<ProcessSnapshotEntry> processes;
    std::vector<CatalogScanRequest> scan_requests;
    std::function<void()> on_rescan;
    // Left empty unless a test needs a fixed time, for instance to check the end of an operation
    // id.
    std::function<std::uint64_t()> now_ms;
    std::vector<ApplicationUninstallProgress> events;
};

TEST_F(Execution, ARefusedPlanSendsNoEventAndBeginsNothing) {
    // The changes are captureless lambdas, which convert to plain function pointers, so each one
    // can alter nothing but the plan it is given.
    struct Case {
        const char* name;
        void (*change)(ApplicationUninstallBatchPlan&);
    } cases[] = {
        {"total", [](ApplicationUninstallBatchPlan& b) { ++b.expected_bytes; }},
        {"batch id", [](ApplicationUninstallBatchPlan& b) { b.batch_id.back() = b.batch_id.back() == '0' ? '1' : '0'; }},
        {"item bytes", [](ApplicationUninstallBatchPlan& b) { ++b.plans[0].items[0].expected_bytes; }},
        {"plan digest", [](ApplicationUninstallBatchPlan& b) { b.plans[1].plan_hash = std::string(64, '0'); }},
    };
    // Each case starts again from the intact plan, so exactly one inconsistency is tested at a
    // time: for example a total of 1001 against items that add up to 1000.
    const auto original = batch;
    for (const auto& each : cases) {
        batch = original;
        each.change(batch);
        auto result = execute(false);
        ASSERT_FALSE(result) << each.name;
        // A plan that does not hold together was made or changed outside the application: refused
        // for good, prepare again.
        EXPECT_EQ(result.error().code, CoreErrorCode::InvalidInput) << each.name;
        EXPECT_EQ(result.error().reason, quillfern::core::shared::CoreErrorReason::PlanUnavailable) << each.name;
    }
    // Checked after the loop because these lists accumulate, so one check covers all four cases.
    // The empty scan list also shows that a plan is checked against itself before the catalogue is
    // read again.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(scan_requests.empty());
    EXPECT_TRUE(uninstallers->started.empty());
}

TEST_F(Execution, ADryRunSendsFourEventsAndRecordsNothing) {
    auto result = execute(true);
    ASSERT_TRUE(result) << result.error().diagnostic;
    // One Validating event covers the batch and has no application, one follows for each of the
    // two applications, and Finalizing closes the run.
    EXPECT_EQ(stages(), (std::vector<Stage>{Stage::Validating, Stage::Validating, Stage::Validating, Stage::Finalizing}));
    EXPECT_EQ(events[0].current_application_id, std::nullopt);
    EXPECT_EQ(events[1].current_application_id, "a-reg");
    EXPECT_EQ(events[2].current_application_id, "b-msi");
    EXPECT_EQ(events[3].current_application_id, std::nullopt);
    EXPECT_EQ(events[3].completed_application_count, 2u);
    ASSERT_EQ(scan_requests.size(), 1u);
    // The rescan leaves out component summaries and passes no progress callback, so scan progress
    // cannot mix with the batch's own events.
    EXPECT_FALSE(scan_requests[0].summarize_components);
    EXPECT_FALSE(scan_requests[0].progress);
    EXPECT_TRUE(result->dry_run);
    EXPECT_EQ(result->previewed_item_count, 2u);
    // The sizes of both planned items, 300 + 700.
    EXPECT_EQ(result->previewed_bytes, 1000u);
    for (const auto& each : result->results) {
        EXPECT_TRUE(each.dry_run);
        EXPECT_FALSE(each.history_saved);
        // Previewed keeps a dry run apart from a real Completed, so its bytes are reported as
        // previewed and not as released.
        EXPECT_EQ(each.actions[0].status, Status::Previewed);
    }
    EXPECT_TRUE(uninstallers->started.empty());
    EXPECT_TRUE(records().empty());
}

TEST_F(Execution, ARealRunSendsSixEventsAndRecordsTheBatchOnce) {
    // A fixed clock makes the time at the end of the operation id predictable.
    now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    // The flag asks for a restart. It is set for the second application alone, to show that the
    // need is kept per application and also raised to the batch.
    uninstallers->outcomes["{B}"] = NativeUninstallCompletion{true};
    auto result = execute(false);
    ASSERT_TRUE(result) << result.error().diagnostic;
    // Between the opening and closing events each application sends two: one when it begins and
    // one when it has a result.
    EXPECT_EQ(stages(), (std::vector<Stage>{Stage::Validating, Stage::Uninstalling, Stage::Uninstalling, Stage::Uninstalling,
                                            Stage::Uninstalling, Stage::Finalizing}));
    // The completed count moves on an application's second event: 0 when a-reg begins, then 1 once
    // it is done.
    EXPECT_EQ(events[1].completed_application_count, 0u);
    EXPECT_EQ(events[2].completed_application_count, 1u);
    EXPECT_EQ(events[4].current_application_id, "b-msi");
    ASSERT_EQ(events[5].completed_applications.size(), 2u);
    EXPECT_EQ(events[5].completed_applications[1],
              (ApplicationUninstallCompletedApplication{"b-msi", ApplicationUninstallCompletedStatus::Completed, 700}));
    // These are the planned sizes, 300 + 700, not a measurement, which is why the result is
    // flagged as an estimate below.
    EXPECT_EQ(events[5].released_bytes, 1000u);
    EXPECT_EQ(events[5].affected_application_count, 2u);
    EXPECT_EQ(uninstallers->started, (std::vector<std::string>{"KeyA", "{B}"}));

    EXPECT_FALSE(result->dry_run);
    EXPECT_EQ(result->affected_item_count, 2u);
    EXPECT_EQ(result->released_bytes, 1000u);
    EXPECT_TRUE(result->released_bytes_is_estimate);
    // One application that needs a restart is enough for the batch, while the first application's
    // own flag stays false.
    EXPECT_TRUE(result->restart_required);
    EXPECT_FALSE(result->results[0].restart_required);
    for (const auto& each : result->results) {
        EXPECT_FALSE(each.dry_run);
        EXPECT_TRUE(each.history_saved);
        EXPECT_EQ(each.actions[0].status, Status::Completed);
        EXPECT_EQ(each.actions[0].released_bytes, each.expected_bytes);
    }

    const auto stored = records();
    // The record is written several times during a run but under one operation id, so a single
    // entry remains.
    ASSERT_EQ(stored.size(), 1u);
    const auto& record = stored[0];
    EXPECT_EQ(record.operation_id.rfind("application-uninstall-", 0), 0u);
    EXPECT_TRUE(record.operation_id.ends_with("-1700000000000"));
    EXPECT_EQ(record.outcome, OperationOutcome::Completed);
    EXPECT_EQ(record.selected_item_count, 2u);
    EXPECT_EQ(record.affected_item_count, 2u);
    // The batch result reports 1000 bytes, but the record leaves the amount unset and sets the
    // estimate flag, so the history does not present the figure as measured.
    EXPECT_EQ(record.released_bytes, std::nullopt);
    EXPECT_TRUE(record.released_bytes_is_estimate);
    const auto* details = record.details.get_if<history::ApplicationUninstallOperationDetails>();
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->restart_required);
    ASSERT_EQ(details->applications.size(), 2u);
    EXPECT_FALSE(details->applications[0].restart_required);
    EXPECT_TRUE(details->applications[1].restart_required);
    EXPECT_EQ(details->applications[0].application_name, "App a-reg");
    EXPECT_EQ(details->applications[0].application_identifier, "Identifier a-reg");
    EXPECT_EQ(details->applications[0].application_version, "1.0");
    // The recorded component ids are those of the plan, which lets a record be tied back to what
    // was selected.
    EXPECT_EQ(details->applications[0].component_ids, (std::vector<std::string>{batch.plans[0].items[0].component_id}));
}

TEST_F(Execution, BeforeTheFirstUninstallerStartsTheBatchIsOnRecord) {
    now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    std::vector<history::OperationRecord> at_first_start;
    uninstallers->on_start = [this, &at_first_start] {
        // Keeps the first non-empty reading, so the second uninstaller's start does not overwrite
        // it.
        if (at_first_start.empty()) at_first_start = records();
    };
    ASSERT_TRUE(execute(false));

    ASSERT_EQ(at_first_start.size(), 1u);
    const auto& begun = at_first_start[0];
    EXPECT_TRUE(begun.operation_id.starts_with("application-uninstall-"));
    EXPECT_TRUE(begun.operation_id.ends_with("-1700000000000"));
    // Already stored as Running with nothing affected, so a batch that is cut off here still
    // leaves a trace of what it was asked to do.
    EXPECT_EQ(begun.outcome, OperationOutcome::Running);
    EXPECT_EQ(begun.selected_item_count, 2u);
    EXPECT_EQ(begun.affected_item_count, 0u);
    EXPECT_EQ(begun.expected_bytes, batch.expected_bytes);
    EXPECT_EQ(begun.released_bytes, std::nullopt);
    const auto* asked = begun.details.get_if<history::ApplicationUninstallOperationDetails>();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->batch_id, batch.batch_id);
    ASSERT_EQ(asked->applications.size(), 2u);
    EXPECT_EQ(asked->applications[0].application_name, "App a-reg");
    EXPECT_EQ(asked->applications[1].component_ids, (std::vector<std::string>{batch.plans[1].items[0].component_id}));
    // The applications are listed from the start, but an empty action list means no result is
    // claimed yet.
    EXPECT_TRUE(asked->applications[0].actions.empty());
    EXPECT_TRUE(asked->applications[1].actions.empty());

    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    // The finished state replaces the entry written at the start; a second id would leave a
    // Running record behind for good.
    EXPECT_EQ(stored[0].operation_id, begun.operation_id);
    EXPECT_EQ(stored[0].outcome, OperationOutcome::Completed);
}

// "history.lock" held through an open file description of its own, as another program holds it.
class HistoryHeldElsewhere {
public:
    // Takes the lock without blocking; if it cannot be had, held() is false and the test stops
    // instead of hanging.
    explicit HistoryHeldElsewhere(const std::filesystem::path& file) {
        // The lock file's directory may not exist yet at this point, and open with O_CREAT creates
        // the file but not its parents.
        std::filesystem::create_directories(file.parent_path());
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Zero initialisation matters: a start and length of 0 cover the whole file, and
        // F_OFD_SETLK requires l_pid to be 0.
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // An open file description lock conflicts with one taken through another descriptor in the
        // same process. A classic F_SETLK lock belongs to the process, so it would not get in the
        // way of another such lock taken by this same test program.
        held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    ~HistoryHeldElsewhere() { release(); }
    // A copy would close the same descriptor a second time, and by then the number could belong to
    // another file.
    HistoryHeldElsewhere(const HistoryHeldElsewhere&) = delete;
    HistoryHeldElsewhere& operator=(const HistoryHeldElsewhere&) = delete;
    // Tells whether the lock was obtained at construction; release() does not change it.
    bool held() const { return held_; }
    void release() {
        // Closing the one descriptor of this description drops the lock. Setting it to -1 makes
        // later calls do nothing, which the test relies on when it releases twice before the
        // destructor runs.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

// A batch begun while another program holds the history starts no uninstaller until its
// application is on record as started: it waits (the progress says so) and, once the history
// frees, the first uninstaller starts with its application marked started there. Cancelled while
// it waits, no uninstaller starts at all.
TEST_F(Execution, AnUninstallerStartsOnlyOnceItsStartIsOnRecord) {
    // Both rounds use the same fixture, so what the first one recorded is cleared before the
    // second.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while waiting" : "the history frees");
        events.clear();
        {
            std::lock_guard lock(uninstallers->mutex);
            // Reset together with finished, because release_uninstallers() waits for the two to be
            // equal.
            uninstallers->started.clear();
            uninstallers->finished = 0;
        }
        const history::HistoryStore quick(storage, std::chrono::milliseconds(50));
        std::vector<history::OperationRecord> at_first_start;
        uninstallers->on_start = [&] {
            // A failed read counts as an empty list, so the size check further down reports it
            // instead of an exception on the wait thread.
            if (at_first_start.empty()) at_first_start = quick.list_records().value_or(std::vector<history::OperationRecord>{});
        };
        // Events are delivered while the test's own thread polls for them, so seen needs its own
        // lock.
        std::mutex events_mutex;
        std::vector<ApplicationUninstallProgress> seen;
        // Taken before the batch begins, so the batch meets a held history from its first write.
        HistoryHeldElsewhere outside(storage.get()->get().runtime() / "history.lock");
        ASSERT_TRUE(outside.held());
        const UninstallExecutionServices quick_services{
            coordinator, platform, [state = uninstallers](const NativeUninstallRequest& request) { return state->run(request); },
            [this](const CatalogScanRequest&) -> quillfern::core::shared::Result<ApplicationUninstallCatalog> { return rescanned; }, quick,
            now_ms};
        // Written by the batch thread and read after the join, which orders the two accesses, so
        // it needs no lock.
        std::optional<quillfern::core::shared::Result<ApplicationUninstallBatchResult>> result;
        // execute_batch does not return while it waits for the history, so it runs on a thread of
        // its own and leaves this one free to release or cancel.
        std::thread batch_thread([&] {
            result = execute_batch(quick_services, batch, false, "prompt", [&](const ApplicationUninstallProgress& event) {
                std::lock_guard lock(events_mutex);
                seen.push_back(event);
            });
        });
        const auto waiting = [&] {
            std::lock_guard lock(events_mutex);
            return std::ranges::any_of(seen, [](const auto& event) { return event.waiting_for_history; });
        };
        // Polls up to 3000 times with 10 ms between, about 30 seconds, so a batch that never
        // reports waiting fails the test instead of hanging it.
        for (int i = 0; i < 3000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(waiting());
        // Some time passes with the history held: still nothing started.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(uninstallers->mutex);
            EXPECT_TRUE(uninstallers->started.empty());
        }
        // When cancelled, the history stays held until after the join, so the batch has to end
        // without ever getting the lock. In the other round the release is what lets it go on.
        if (cancel) coordinator.cancel_kind(OperationKind::Applications);
        else outside.release();
        batch_thread.join();
        outside.release();
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(*result) << (*result).error().diagnostic;
        std::lock_guard lock(uninstallers->mutex);
        if (cancel) {
            EXPECT_TRUE(uninstallers->started.empty());
            for (const auto& one : (*result)->results)
                for (const auto& action : one.actions) EXPECT_EQ(action.status, Status::Cancelled);
            continue;
        }
        // Once the history is free the whole batch runs, not just the application that was
        // waiting.
        EXPECT_EQ(uninstallers->started.size(), 2u);
        ASSERT_EQ(at_first_start.size(), 1u);
        const auto* details = at_first_start[0].details.get_if<history::ApplicationUninstallOperationDetails>();
        ASSERT_NE(details, nullptr);
        // Read from inside the first uninstaller's start, so the mark must have been stored before
        // the launch.
        EXPECT_FALSE(details->applications[0].started_actions.empty());
        std::lock_guard events_lock(events_mutex);
        // The flag has to be cleared again; otherwise the progress display would still say it is
        // waiting after the batch is done.
        EXPECT_EQ(seen.back().waiting_for_history, false);
        const auto first_waiting = std::ranges::find_if(seen, [](const auto& event) { return event.waiting_for_history; });
        // The wait is reported against the application about to start, not against the batch as a
        // whole.
        EXPECT_EQ(first_waiting->current_application_id, batch.plans[0].application_id);
    }
}

// What the history holds when each uninstaller starts: the application marked started with the
// actions it completes, those before it with their results, those after it asked for only. A batch
// killed while an uninstaller runs (or before its result reached the history) leaves the started
// one for the next start to settle from the machine.
TEST_F(Execution, EachApplicationIsOnRecordAsStartedBeforeItsUninstallerRuns) {
    std::vector<history::OperationRecord> at_start;
    // Takes one reading per uninstaller in start order, so the index into at_start is also the
    // index of the application that was starting.
    uninstallers->on_start = [this, &at_start] { at_start.push_back(records().at(0)); };
    ASSERT_TRUE(execute(false));

    ASSERT_EQ(at_start.size(), 2u);
    for (std::size_t started = 0; started < at_start.size(); ++started) {
        SCOPED_TRACE(started);
        EXPECT_EQ(at_start[started].outcome, OperationOutcome::Running);
        const auto& applications = at_start[started].details.get_if<history::ApplicationUninstallOperationDetails>()->applications;
        for (std::size_t i = 0; i < applications.size(); ++i) {
            const auto& application = applications[i];
            // At the first start neither application has a result. At the second, application 0
            // has one action and application 1 has none.
            EXPECT_EQ(application.actions.size(), i < started ? 1u : 0u) << i;
            // A result replaces the mark, so at each start a single application carries one.
            if (i != started) {
                EXPECT_TRUE(application.started_actions.empty()) << i;
                continue;
            }
            ASSERT_EQ(application.started_actions.size(), 1u);
            const auto& action = application.started_actions[0];
            EXPECT_EQ(action.component_id, batch.plans[i].items[0].component_id);
            // The mark already holds the action as it will read if the uninstaller succeeds,
            // status and expected bytes included, while the record's own outcome is still Running.
            EXPECT_EQ(action.status, Status::Completed);
            EXPECT_EQ(action.expected_bytes, batch.plans[i].items[0].expected_bytes);
        }
    }
    // The finished record keeps no mark.
    for (const auto& application : records()[0].details.get_if<history::ApplicationUninstallOperationDetails>()->applications)
        EXPECT_TRUE(application.started_actions.empty());
}

TEST_F(Execution, EachFinishedApplicationIsOnRecordBeforeTheNextUninstallerEnds) {
    // What the history holds while the second uninstaller runs, once the first application's result
    // has reached it (the record is written behind the batch; a batch killed now is on record so).
    std::optional<history::OperationRecord> while_second_runs;
    uninstallers->on_start = [this, &while_second_runs] {
        // The hook runs at both starts; returning at the first lets that application finish, which
        // is what the second start then looks for.
        if (uninstallers->started.size() != 2) return;
        // A time limit keeps a missing write from blocking the batch forever. The optional then
        // stays empty and the assertion after the run names the cause.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto stored = records();
            const auto* details = stored.empty() ? nullptr : stored[0].details.get_if<history::ApplicationUninstallOperationDetails>();
            if (details != nullptr && !details->applications[0].actions.empty()) {
                while_second_runs = stored[0];
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    ASSERT_TRUE(execute(false));

    ASSERT_TRUE(while_second_runs.has_value()) << "the first application's result never reached the history";
    EXPECT_EQ(while_second_runs->outcome, OperationOutcome::Running);
    EXPECT_EQ(while_second_runs->selected_item_count, 2u);
    // One of the two selected items is done, so the counts of a record still Running follow the
    // results as they arrive.
    EXPECT_EQ(while_second_runs->affected_item_count, 1u);
    EXPECT_EQ(while_second_runs->released_bytes, std::nullopt);
    const auto* details = while_second_runs->details.get_if<history::ApplicationUninstallOperationDetails>();
    ASSERT_EQ(details->applications[0].actions.size(), 1u);
    EXPECT_EQ(details->applications[0].actions[0].status, Status::Completed);
    // The second is still only asked for: no result of it is claimed before it has one.
    EXPECT_TRUE(details->applications[1].actions.empty());
    EXPECT_EQ(records()[0].outcome, OperationOutcome::Completed);
}

TEST_F(Execution, ACancelBeforeTheFirstApplicationCancelsEveryActionAndIsRecorded) {
    // The second application left the catalogue: its preflight failed, yet it is cancelled too.
    rescanned.candidates.pop_back();
    // Cancels from within the rescan, when the batch is already running but no application has
    // been reached.
    on_rescan = [this] { coordinator.cancel_kind(OperationKind::Applications); };
    qlog::ScopedCapture capture;
    auto result = execute(false);
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->failed_application_count, 0u);
    for (const auto& each : result->results)
        for (const auto& action : each.actions) {
            EXPECT_EQ(action.status, Status::Cancelled);
            EXPECT_EQ(action.reason, std::nullopt);
        }
    // The same number of events as a full run: each application still gets its pair, so a listener
    // sees every one of them end.
    EXPECT_EQ(events.size(), 6u);
    EXPECT_TRUE(uninstallers->started.empty());
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].outcome, OperationOutcome::Cancelled);
    EXPECT_EQ(stored[0].affected_item_count, 0u);
    EXPECT_EQ(stored[0].failed_item_count, 0u);
    // Nothing was uninstalled, so the amount is known to be exactly 0 and is stored, unlike the
    // unset value of a batch that completed something.
    EXPECT_EQ(stored[0].released_bytes, std::optional<std::uint64_t>(0));
    EXPECT_TRUE(result->results[1].history_saved);
    EXPECT_EQ(capture->matching("application_uninstall_batch_finished").size(), 1u);
}

TEST_F(Execution, ACancelWhileAnUninstallerRunsAnswersAtOnceAndLeavesItRunning) {
    // Keeps the uninstaller from answering, so the batch can return solely because of the cancel.
    uninstallers->hold = true;
    auto* coordinator_in_use = &coordinator;
    // The cancel comes from the wait thread itself, which guarantees that the uninstaller has
    // started by then.
    uninstallers->on_start = [coordinator_in_use] { coordinator_in_use->cancel_kind(OperationKind::Applications); };
    qlog::ScopedCapture capture;
    auto result = execute(false);
    ASSERT_TRUE(result) << result.error().diagnostic;
    {
        std::lock_guard lock(uninstallers->mutex);
        EXPECT_EQ(uninstallers->started, (std::vector<std::string>{"KeyA"}));  // no second uninstaller
        EXPECT_EQ(uninstallers->finished, 0u);                                   // the first still runs
    }
    EXPECT_EQ(result->results[0].actions[0].status, Status::Cancelled);
    // The reason separates an application whose uninstaller is still at work from the second one,
    // which was never started and has no reason.
    EXPECT_EQ(result->results[0].actions[0].reason, Reason::ExternalUninstallerContinuing);
    EXPECT_EQ(result->results[1].actions[0].status, Status::Cancelled);
    EXPECT_EQ(result->results[1].actions[0].reason, std::nullopt);
    // The first uninstaller may yet succeed, but its size is not counted because no answer was
    // received.
    EXPECT_EQ(result->released_bytes, 0u);
    EXPECT_EQ(capture->matching("application_uninstall_wait_detached reason=user_cancelled").size(), 1u);
    EXPECT_EQ(records().at(0).outcome, OperationOutcome::Cancelled);
    // Its late answer goes nowhere; the batch's result stands.
    release_uninstallers();
}

TEST_F(Execution, AnApplicationStartedAfterPreparationIsNotUninstalled) {
    // The process name and path differ from the recorded C:\Apps\a-reg\run.exe in letter case
    // alone, so the match has to ignore case.
    processes = {{"RUN.EXE", quillfern::core::filesystem::WindowsPath(R"(c:\apps\a-reg\run.exe)")}};
    auto result = execute(false);
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->results[0].actions[0].status, Status::Failed);
    EXPECT_EQ(result->results[0].actions[0].reason, Reason::ApplicationRunning);
    EXPECT_FALSE(result->results[0].dry_run);
    EXPECT_EQ(result->results[1].actions[0].status, Status::Completed);
    EXPECT_EQ(uninstallers->started, (std::vector<std::string>{"{B}"}));
    // One application failed and one completed, which makes the batch a completion with warnings
    // and not a failure.
    EXPECT_EQ(records().at(0).outcome, OperationOutcome::CompletedWithWarnings);

    // Without a snapshot nothing is launched either.
    platform.snapshot = []() -> PlatformResult<std::vector<ProcessSnapshotEntry>> {
        return std::unexpected(quillfern::core::shared::PlatformError::make(quillfern::core::shared::PlatformErrorKind::Io, "no snapshot"));
    };
    auto blind = execute(false);
    ASSERT_TRUE(blind);
    // An unknown process state is treated as a reason not to launch, with its own reason so that
    // it is not mistaken for a running application.
    EXPECT_EQ(blind->results[0].actions[0].reason, Reason::ProcessStateUnavailable);
    // Still the one start from the first run; the second run added none.
    EXPECT_EQ(uninstallers->started.size(), 1u);
}

TEST_F(Execution, EveryUninstallerOutcomeMapsToItsResultAndTheBatchGoesOn) {
    using F = NativeUninstallFailure;
    using K = NativeUninstallFailureKind;
    struct Case {
        const char* name;
        // There are two layers: the outer result fails when the platform call itself could not be
        // made, the inner one when the uninstaller ran into a failure. The last case uses the
        // outer layer, the others the inner.
        Outcome outcome;
        Status status;
        std::optional<Reason> reason;
        const char* log;
    } cases[] = {
        {"declined prompt", NativeUninstallOutcome(std::unexpected(F::cancelled_by_user())), Status::Cancelled, std::nullopt,
         "application_uninstall_native_execution_result_cancelled reason=elevation_prompt"},
        {"registration changed", NativeUninstallOutcome(std::unexpected(F{K::registration_changed, 0})), Status::Failed,
         Reason::ComponentChanged, "application_uninstall_native_execution_failed platform_error=registration_changed native_code=none"},
        {"native failure", NativeUninstallOutcome(std::unexpected(F::native(1603))), Status::Failed, Reason::NativeInstallerFailed,
         "application_uninstall_native_execution_failed platform_error=native_failure native_code=1603"},
        {"unsupported", NativeUninstallOutcome(std::unexpected(F::unsupported())), Status::Failed, Reason::NativeInstallerFailed,
         "application_uninstall_native_execution_result_failed reason=native_installer_failed"},
        {"not available in this build",
         std::unexpected(quillfern::core::shared::PlatformError::make(quillfern::core::shared::PlatformErrorKind::Unsupported, "x")),
         Status::Failed, Reason::NativeInstallerFailed, "application_uninstall_native_execution_failed platform_error=unsupported"},
    };
    for (const auto& each : cases) {
        // Replaces the first application's answer alone; the second has no entry and completes in
        // each round.
        uninstallers->outcomes["KeyA"] = each.outcome;
        // A new capture for each case, so the count of 1 below is not disturbed by lines logged in
        // earlier rounds.
        qlog::ScopedCapture capture;
        auto result = execute(false);
        ASSERT_TRUE(result) << each.name;
        const auto& first = result->results[0];
        EXPECT_EQ(first.actions[0].status, each.status) << each.name;
        EXPECT_EQ(first.actions[0].reason, each.reason) << each.name;
        // A failed or cancelled uninstall must not claim the 300 planned bytes.
        EXPECT_EQ(first.released_bytes, 0u) << each.name;
        EXPECT_EQ(first.affected_item_count, 0u) << each.name;
        EXPECT_EQ(result->results[1].actions[0].status, Status::Completed) << each.name;
        EXPECT_EQ(capture->matching(each.log).size(), 1u) << each.name;
    }
    // The uninstaller was asked for every case and the batch went on to the second application each time.
    EXPECT_EQ(uninstallers->started.size(), 2 * std::size(cases));
    const auto stored = records();
    ASSERT_EQ(stored.size(), std::size(cases));
    // Records are listed newest first, so the first case is at the back. One cancelled action
    // makes the batch Cancelled even though the other application completed.
    EXPECT_EQ(stored.back().outcome, OperationOutcome::Cancelled);                // declined prompt
    EXPECT_EQ(stored.front().outcome, OperationOutcome::CompletedWithWarnings);  // one failed, one completed
    EXPECT_EQ(stored.front().affected_item_count, 1u);
    EXPECT_EQ(stored.front().failed_item_count, 1u);
}

// An elevated launch that never started the uninstaller says why (the prompt declined, or no
// administrator rights to be had), never with an exit code.
TEST_F(Execution, AnElevationThatIsDeclinedOrUnavailableIsNamedNotGivenACode) {
    using F = NativeUninstallFailure;
    using NativeOutcome = quillfern::core::shared::operation::ApplicationUninstallNativeOutcome;
    struct Case {
        const char* name;
        F failure;
        Status status;
        NativeOutcome outcome;
    } cases[] = {
        {"declined prompt", F::cancelled_by_user(), Status::Cancelled, NativeOutcome::UserCancelled},
        {"no prompt can appear", F::elevation_required(5), Status::Failed, NativeOutcome::RequiresElevation},
    };
    for (const auto& each : cases) {
        uninstallers->outcomes["KeyA"] = NativeUninstallOutcome(std::unexpected(each.failure));
        auto result = execute(false);
        ASSERT_TRUE(result) << each.name;
        const auto& action = result->results[0].actions[0];
        EXPECT_EQ(action.status, each.status) << each.name;
        EXPECT_EQ(action.native_outcome, each.outcome) << each.name;
        // The second failure is built with the number 5, yet the result carries no code: the
        // uninstaller did not run, so showing one would pass for its exit code.
        EXPECT_EQ(action.native_code, std::nullopt) << each.name;
    }
}

TEST_F(Execution, AWaitThreadThatEndsWithoutAnAnswerFailsOnlyItsApplication) {
    // Makes run() throw on the wait thread after the start is noted, so the batch has to notice
    // that no answer will come.
    uninstallers->fails = "KeyA";
    qlog::ScopedCapture capture;
    auto result = execute(false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->results[0].actions[0].status, Status::Failed);
    // Reported with the same reason as other installer failures, and the exception does not reach
    // the batch or stop the second application.
    EXPECT_EQ(result->results[0].actions[0].reason, Reason::NativeInstallerFailed);
    EXPECT_EQ(result->results[1].actions[0].status, Status::Completed);
    EXPECT_EQ(capture->matching("application_uninstall_native_execution_result_failed reason=native_installer_failed").size(), 1u);
}

TEST_F(Execution, ChangedRegistrationsFailBeforeAnythingRuns) {
    // Its registration's size moved since the plan: the preview fails, the real run fails the same way.
    std::get<RegisteredUninstaller>(*rescanned.candidates[0].native_component).estimated_bytes = 301;
    // The registration is still there but can no longer be uninstalled, which gives a different
    // reason from the changed size of the first application.
    rescanned.candidates[1].capability = R::ViewOnly;
    auto result = execute(false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->results[0].actions[0].reason, Reason::ComponentChanged);
    EXPECT_EQ(result->results[1].actions[0].reason, Reason::UnsupportedExecutor);
    EXPECT_EQ(result->results[1].application_name, "App b-msi");
    EXPECT_TRUE(uninstallers->started.empty());

    // From here on the catalogue itself is unusable, so the batch returns an error instead of a
    // result with one failure per application.
    rescanned.catalog_actionable = false;
    events.clear();
    auto refused = execute(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "application uninstall catalog is not actionable");
    // The opening event goes out before the rescan, so a refusal at this stage leaves exactly one.
    // The vector was cleared above so that the earlier run does not count.
    EXPECT_EQ(events.size(), 1u);
    // Made actionable again so that the missing revision is the check that refuses.
    rescanned.catalog_actionable = true;
    rescanned.catalog_revision.reset();
    EXPECT_EQ(execute(false).error().diagnostic, "application uninstall catalog revision is unavailable");
}

TEST_F(Execution, AnApplicationGoneBeforeTheBatchIsRecordedAsFailedBesideTheOthers) {
    rescanned.candidates.erase(rescanned.candidates.begin());
    qlog::ScopedCapture capture;
    auto result = execute(false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->results[0].actions[0].reason, Reason::ApplicationUnavailable);
    // The name is taken from the rescanned catalogue, so there is none for an application that has
    // left it; the history falls back on the id.
    EXPECT_EQ(result->results[0].application_name, std::nullopt);
    EXPECT_TRUE(result->results[0].history_saved);
    // The gap in identity is logged, yet the application is still recorded, so the history
    // accounts for both selected applications.
    EXPECT_EQ(capture->matching("application_uninstall_history_identity_missing operation_id=").size(), 1u);
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].outcome, OperationOutcome::CompletedWithWarnings);
    const auto& apps = stored[0].details.get_if<history::ApplicationUninstallOperationDetails>()->applications;
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].application_id, "a-reg");
    EXPECT_EQ(apps[0].actions.at(0).status, Status::Failed);
    EXPECT_EQ(apps[0].actions.at(0).reason, Reason::ApplicationUnavailable);
    EXPECT_EQ(apps[1].actions.at(0).status, Status::Completed);
}

TEST_F(Execution, TwoBatchesInOneMillisecondGetDistinctRecords) {
    // The plan and the time are the same for both runs, so neither can tell the records apart.
    // With equal ids the second batch would replace the first one's record.
    now_ms = [] { return std::uint64_t{42}; };
    ASSERT_TRUE(execute(false));
    ASSERT_TRUE(execute(false));
    const auto stored = records();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0].operation_id, stored[1].operation_id);
}

}  // namespace

namespace {

TEST(UninstallProgressTracker, CountsStopAtTheTotalAndSumsAtTheLargestValue) {
    std::vector<ApplicationUninstallProgress> sent;
    // The total is 1 although two results follow, which forces the completed count to be capped.
    ApplicationUninstallProgressTracker tracker([&sent](const ApplicationUninstallProgress& event) { sent.push_back(event); }, 1);
    ApplicationUninstallApplicationResult huge;
    huge.application_id = "a";
    huge.released_bytes = UINT64_MAX;
    huge.affected_item_count = 1;
    huge.actions.push_back({"component-a", ApplicationUninstallComponentKind::NativeInstaller, Status::Completed, std::nullopt, 1, 1});
    // Copied with the same byte count, so the sum would wrap around to UINT64_MAX - 1 if it were
    // not held at the largest value.
    auto failed = huge;
    failed.application_id = "b";
    failed.failed_item_count = 1;
    failed.actions[0].status = Status::Failed;
    tracker.record_completed(huge);
    tracker.record_completed(failed);
    tracker.emit(Stage::Finalizing, std::nullopt);
    // Recording a result sends nothing by itself; the single event comes from emit().
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].completed_application_count, 1u);
    EXPECT_EQ(sent[0].total_application_count, 1u);
    EXPECT_EQ(sent[0].released_bytes, UINT64_MAX);
    EXPECT_EQ(sent[0].failed_application_count, 1u);
    // The cap applies to the count and not to the list, which keeps both applications.
    ASSERT_EQ(sent[0].completed_applications.size(), 2u);
    EXPECT_EQ(sent[0].completed_applications[1].status, ApplicationUninstallCompletedStatus::Failed);
    const auto json = quillfern::core::shared::record_codec::write(sent[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // Comparing a vector checks the order as well as the names: the keys come in the order shown
    // and not alphabetically.
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "currentApplicationId", "completedApplications", "completedApplicationCount",
                                              "totalApplicationCount", "affectedApplicationCount", "failedApplicationCount",
                                              "releasedBytes", "elapsedMs", "waitingForHistory"}));
    EXPECT_EQ(json["stage"], "finalizing");
    // A missing application is written as null, so the key is present in every such record and a
    // reader need not handle its absence.
    EXPECT_TRUE(json["currentApplicationId"].is_null());
}

}  // namespace

}  // namespace uninstall_execution_test
