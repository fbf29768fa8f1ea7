/*
 * Drives a `MaintenanceService` against a scripted port and checks its catalogue scans, execution
 * requests, job scheduling, cancellation, progress and results, after a few tests of the plain
 * records. The usual path is a scan that yields a scan id, an execute call carrying that id, then
 * a job that calls the port while job states go out through a sink. `ScriptedMaintenancePort`
 * decides when and how a task ends, and `UpdateLog` keeps what the sink received, so a test can
 * hold a task, look at the state around it and release it. Jobs finish asynchronously, so the
 * tests poll with `wait_until` before they read results. Held tasks have to be released before the
 * service is torn down.
 */
#include "core/maintenance/service.hpp"

#include "core/maintenance/catalog.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace maintenance_service_test {

namespace qlog = quillfern::core::log;
using namespace quillfern::core::maintenance;
using namespace quillfern::core::shared;
using quillfern::core::shared::operation::OperationCoordinator;
using storage_paths::ApplicationStoragePaths;
using storage_paths::StoragePathsCell;

namespace {

// Polls about once a millisecond and gives up after 60 seconds, so a job that never ends fails its
// test instead of hanging it. The result has to be checked, because a timeout is only reported as
// false.
template <typename Predicate>
bool wait_until(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The predicate runs before the deadline is looked at, so a condition that already holds
    // returns true without sleeping, and the predicate is evaluated at least once.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using TaskRun = std::function<PlatformResult<MaintenanceTaskOutcome>(const std::string&, const MaintenanceRunControl&)>;

// Answers inspections from a list and runs tasks by script; a held task waits until released
// (or, when it is cancelable, until its job is cancelled).
class ScriptedMaintenancePort : public SystemMaintenancePort {
public:
    // Starts with one available inspection per catalogue task, in catalogue order. Only the DNS
    // cache and Explorer cache tasks need no elevation, so tests use these two when jobs have to
    // run side by side and the others when jobs have to exclude each other.
    ScriptedMaintenancePort() {
        for (const auto& definition : task_definitions()) {
            const bool elevated = definition.task_id != task_id::dns_cache && definition.task_id != task_id::explorer_cache;
            inspections.push_back({std::string(definition.task_id), elevated, SystemMaintenanceAvailability::Available, {}});
        }
    }

    PlatformResult<bool> elevation_available() const override { return elevation; }

    // Returns the prepared list whatever ids were asked for, which lets a test hand the service an
    // answer that does not match its request. The ids are kept in `requested` so that the request
    // itself can be checked too.
    PlatformResult<std::vector<MaintenanceTaskInspection>> inspect_maintenance_tasks(const std::vector<std::string>& ids,
                                                                                     CancellationCheck) const override {
        requested = ids;
        return inspections;
    }

    // Works in three steps: record the prompt and wait while the task is held, then hand over to a
    // script if there is one, and otherwise report a cancel or a default success. A task with a
    // script skips the cancellation check here, so the script has to look at `control` itself.
    PlatformResult<MaintenanceTaskOutcome> execute_maintenance_task(const std::string& task, const std::string& prompt,
                                                                    const MaintenanceRunControl& control) const override {
        {
            // The lock covers only the bookkeeping and the wait. It is gone before the script
            // runs, so a script may block for long without stopping `hold`, `release` or
            // `is_running`.
            std::unique_lock lock(mutex);
            prompts[task] = prompt;
            running.insert(task);
            changed.notify_all();
            // The condition is looked at again only when something notifies `changed`. A service
            // cancel does not do that, so a test that cancels a held task has to call `poke` or
            // release the task afterwards. `control.cancelled` may be an empty function and is
            // tested before it is called.
            changed.wait(lock, [&] { return !held.count(task) || (control.cancelled && control.cancelled()); });
            running.erase(task);
        }
        // `runs` is read without the mutex, so a script has to be in place before the task it
        // belongs to is executed.
        if (auto scripted = runs.find(task); scripted != runs.end()) return scripted->second(task, control);
        if (control.cancelled && control.cancelled())
            return std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "cancelled"));
        // The default outcome says that the system changed and that the change was verified. The
        // service then asks for a new scan before the same task runs again, which many tests here
        // have to allow for.
        return MaintenanceTaskOutcome{task, true, true, false, false};
    }

    // Has to come before the execute call it is meant to affect, because a task that is already
    // past its wait is not stopped by it.
    void hold(std::string_view task) {
        std::lock_guard lock(mutex);
        held.insert(std::string(task));
    }
    void release(std::string_view task) {
        std::lock_guard lock(mutex);
        held.erase(std::string(task));
        changed.notify_all();
    }
    void release_all() {
        std::lock_guard lock(mutex);
        held.clear();
        changed.notify_all();
    }
    // True from the moment the task has entered the port until it leaves its wait. It is meant for
    // held tasks: one that is not held passes through this state too quickly to be observed
    // reliably.
    bool is_running(std::string_view task) const {
        std::lock_guard lock(mutex);
        return running.count(std::string(task)) > 0;
    }
    // Wakes held tasks so that they look at their cancellation check again.
    void poke() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

    // What the port answers with. Tests change these fields directly before the scan or run that
    // should see them; the private sets below are shared with job threads and are reached only
    // under the mutex.
    std::vector<MaintenanceTaskInspection> inspections;
    PlatformResult<bool> elevation = true;
    std::map<std::string, TaskRun> runs;
    // Mutable because the port's interface is const, yet the tests need to see what was asked of
    // it. `prompts` gets an entry for each task that reaches the port, so a missing entry proves
    // that the task was never run.
    mutable std::vector<std::string> requested;
    mutable std::map<std::string, std::string> prompts;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable std::set<std::string> held;
    mutable std::set<std::string> running;
};

// Every update delivered to the sinks, per execution.
class UpdateLog {
public:
    // The returned function keeps a pointer to this log, so the log has to outlive every job that
    // was given the sink. Each update is stored as a copy, in delivery order.
    MaintenanceJobSink sink() {
        return [this](const SystemMaintenanceJob& job) {
            std::lock_guard lock(mutex_);
            jobs_[job.execution_id].push_back(job);
        };
    }
    // Returns a copy, so the caller can walk through it while a job thread is still adding
    // updates. An unknown id gives an empty list, the same as a job that has had no update yet.
    std::vector<SystemMaintenanceJob> of(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto found = jobs_.find(id);
        return found == jobs_.end() ? std::vector<SystemMaintenanceJob>{} : found->second;
    }
    std::optional<SystemMaintenanceJob> last(const std::string& id) const {
        auto all = of(id);
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    // Looks only at what the sink received. The service's own snapshot is a separate view, and
    // some tests below poll that one instead.
    bool finished(const std::string& id) const {
        auto job = last(id);
        return job && job->status == SystemMaintenanceJobStatus::Finished;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<SystemMaintenanceJob>> jobs_;
};

// Builds a fresh service, coordinator and port for each test. The service is declared last because
// it holds on to the members above it and its jobs report into `updates`; members are destroyed in
// reverse order.
class MaintenanceServiceTest : public ::testing::Test {
protected:
    quillfern::test::TempDir dir;
    StoragePathsCell storage{*ApplicationStoragePaths::from_roots(dir.path(), dir.path())};
    OperationCoordinator coordinator{storage};
    ScriptedMaintenancePort port;
    UpdateLog updates;
    qlog::ScopedCapture capture;
    std::unique_ptr<MaintenanceService> service = std::make_unique<MaintenanceService>(port, coordinator);

    void TearDown() override {
        // Held tasks are let go before the service is destroyed, since a job that cannot be
        // cancelled would otherwise stay blocked in the port. It also lets a test end with a job
        // still held.
        port.release_all();
        service.reset();
    }

    // Scans and returns the id that execute needs. A failed scan is recorded as a test failure and
    // gives an empty id, which the service refuses as an expired scan, so the test goes on without
    // reading a missing value.
    std::string scan() {
        auto scanned = service->scan_catalog();
        EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().debug());
        return scanned ? scanned->scan_id : std::string();
    }
    // Passes the service's answer on unchanged, refusals included, and routes the job's updates
    // into `updates`. The default prompt meets the service's rules, so only tests about prompts
    // need to give one.
    Result<SystemMaintenanceJob> execute(const std::string& scan_id, std::string_view task, std::string prompt = "Allow the repair") {
        return service->execute({scan_id, std::string(task), std::move(prompt)}, updates.sink());
    }
    // Changes the port's answer, not the service's catalogue, so it has to be called before the
    // scan whose jobs should run without elevation.
    void not_elevated(std::initializer_list<std::string_view> tasks) {
        for (auto& inspection : port.inspections)
            for (auto task : tasks)
                if (inspection.task_id == task) inspection.requires_elevation = false;
    }
};

}  // namespace

TEST(MaintenanceRecords, AQueuedJobAndAnEmptyRuntimeWriteEveryKey) {
    // The four empty braces at the end are the start time, finish time, progress and result. They
    // have to appear in the text as null rather than be left out, so a reader of the JSON finds
    // the same keys in each state of a job.
    SystemMaintenanceJob job{"system-maintenance-3-1", "system-maintenance-2-1700000000000", "windows.maintenance.dns-cache", 1,
                             SystemMaintenanceJobStatus::Queued, true, 1700000000123, {}, {}, {}, {}};
    EXPECT_EQ(to_text(job),
              R"({"executionId":"system-maintenance-3-1","scanId":"system-maintenance-2-1700000000000",)"
              R"("taskId":"windows.maintenance.dns-cache","revision":1,"status":"queued","cancelable":true,)"
              R"("queuedAtMs":1700000000123,"startedAtMs":null,"finishedAtMs":null,"progress":null,"result":null})");
    // Filling in the nested records shows that they follow the same rule: their own empty fields,
    // such as the current step or the failure reason, are written as null too.
    job.progress = SystemMaintenanceProgress{SystemMaintenancePhase::WaitingForAuthorization, {}, {}, {}};
    job.result = SystemMaintenanceResult{"windows.maintenance.dns-cache", SystemMaintenanceResultStatus::Completed,
                                         SystemMaintenanceMutationState::Changed, true, false, {}};
    EXPECT_NE(to_text(job).find(R"("progress":{"phase":"waitingForAuthorization","currentStep":null,"totalSteps":null,"percent":null})"),
              std::string::npos);
    EXPECT_NE(to_text(job).find(R"("mutationState":"changed","verified":true,"requiresRestart":false,"failureReason":null})"),
              std::string::npos);
    EXPECT_EQ(to_text(SystemMaintenanceRuntime{}), R"({"catalog":null,"executions":[]})");
    EXPECT_EQ(log_name(SystemMaintenanceMutationState::MayHaveChanged), "MayHaveChanged");
    EXPECT_EQ(optional_log_name(std::optional(SystemMaintenanceDiagnostic::ToolUnavailable)), "Some(ToolUnavailable)");
}

TEST(MaintenanceRecords, CatalogueLookupIsExact) {
    ASSERT_EQ(task_definitions().size(), 11u);
    std::set<std::uint8_t> keys;
    // Collecting the first key of each definition in a set and still finding 11 entries shows that
    // no two tasks share it. The smallest one is 1, so 0 is not in use as a key.
    for (const auto& definition : task_definitions()) keys.insert(definition.exclusivity_keys[0]);
    EXPECT_EQ(keys.size(), 11u);
    EXPECT_EQ(*keys.begin(), 1);
    EXPECT_EQ(task_definition("windows.maintenance.dns-cache")->estimated_duration_seconds, 5u);
    // The lookup neither folds case nor trims: a capital W or one trailing space is enough to
    // miss.
    EXPECT_FALSE(task_definition("Windows.maintenance.dns-cache"));
    EXPECT_FALSE(task_definition("windows.maintenance.dns-cache "));
}

TEST(MaintenanceRecords, ProgressValidation) {
    struct Case {
        std::optional<std::uint8_t> step, total, percent;
        bool valid;
    };
    // Step and total come together or not at all, the step lies between 1 and the total, and the
    // percentage is at most 100. So step 3 of 3 at 0 percent is valid, while step 0 of 3, step 4
    // of 3, and a total without a step are not.
    for (const auto& c : std::vector<Case>{{{}, {}, {}, true},
                                           {{}, {}, 100, true},
                                           {{}, {}, 101, false},
                                           {0, 3, {}, false},
                                           {4, 3, {}, false},
                                           {3, 3, 0, true},
                                           {{}, 3, {}, false},
                                           {1, {}, {}, false}}) {
        SystemMaintenanceProgress report{SystemMaintenancePhase::Verifying, c.step, c.total, c.percent};
        EXPECT_EQ(progress_is_valid(report), c.valid) << to_text(SystemMaintenanceJob{.progress = report});
    }
}

TEST_F(MaintenanceServiceTest, ScanSortsTheItemsAndCountsThem) {
    // After the reversal the last catalogue entry, time-sync, stands at index 0. The service has
    // to put the list back in catalogue order, so the same task is expected at index 10 further
    // down.
    std::reverse(port.inspections.begin(), port.inspections.end());
    port.inspections[0].status = SystemMaintenanceAvailability::Unavailable;  // time-sync
    port.inspections[0].diagnostic = SystemMaintenanceDiagnostic::ComponentUnavailable;
    auto scanned = service->scan_catalog();
    ASSERT_TRUE(scanned);
    ASSERT_EQ(port.requested.size(), 11u);
    EXPECT_EQ(port.requested.front(), task_id::system_integrity);
    ASSERT_EQ(scanned->items.size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(scanned->items[i].task_id, task_definitions()[i].task_id);
    // Of the 11 items 10 are available and one is unavailable; the remaining two counts stay at
    // zero.
    EXPECT_EQ(scanned->summary, (SystemMaintenanceSummary{11, 0, 10, 0, 1}));
    EXPECT_EQ(scanned->items[10].category, SystemMaintenanceCategory::Network);
    EXPECT_TRUE(scanned->scan_id.starts_with("system-maintenance-1-"));
    EXPECT_EQ(capture->matching("system_maintenance_task_unavailable ").at(0),
              "system_maintenance_task_unavailable operation_id=1 task_id=windows.maintenance.time-sync "
              "diagnostic=Some(ComponentUnavailable)");
    EXPECT_EQ(capture->matching("system_maintenance_catalog_scanned ").size(), 1u);
    // A successful scan is also kept by the service, and it is this held catalogue that later
    // execute calls are checked against.
    EXPECT_EQ(service->catalog_session()->value(), *scanned);
}

TEST_F(MaintenanceServiceTest, ScanRefusesAnAnswerThatIsNotTheCatalogue) {
    const auto original = port.inspections;
    struct Case {
        std::function<void(std::vector<MaintenanceTaskInspection>&)> change;
        std::string text;
    };
    // The second case has the right length of 11 but repeats the first task. The third has only 10
    // entries and a repeat, and is still reported as a duplicate: a repeated task is noticed
    // before the list is judged incomplete.
    const std::vector<Case> cases{
        {[](auto& list) { list.pop_back(); }, "system maintenance adapter returned an incomplete catalog"},
        {[](auto& list) { list.pop_back(); list.push_back(list[0]); }, "system maintenance adapter returned a duplicate task"},
        {[](auto& list) { list[1] = list[0]; list.pop_back(); }, "system maintenance adapter returned a duplicate task"},
        {[](auto& list) { list[3].task_id = "windows.maintenance.other"; }, "system maintenance adapter returned an unknown task"},
    };
    for (const auto& c : cases) {
        // Each case starts from the untouched list, because the changes are made in place and
        // would otherwise add up.
        port.inspections = original;
        c.change(port.inspections);
        auto scanned = service->scan_catalog();
        ASSERT_FALSE(scanned);
        EXPECT_EQ(scanned.error().code, CoreErrorCode::Platform);
        EXPECT_EQ(scanned.error().diagnostic, c.text);
    }
    // None of the refused answers may leave a catalogue behind, not even a partial one.
    EXPECT_FALSE(service->catalog_session()->has_value());
    EXPECT_EQ(to_text(*service->runtime_snapshot()), R"({"catalog":null,"executions":[]})");
}

TEST_F(MaintenanceServiceTest, ExecutionRequestsAreCheckedAgainstTheHeldCatalogue) {
    EXPECT_EQ(execute("x", task_id::dns_cache).error().diagnostic, "system maintenance catalog has not been scanned");
    const std::string first = scan();
    // The second scan differs from the first in its last task, time-sync. That gives the cases
    // below both an outdated scan id and a task that the current catalogue lists as not
    // executable.
    port.inspections[10].status = SystemMaintenanceAvailability::Unavailable;
    port.inspections[10].diagnostic = SystemMaintenanceDiagnostic::ComponentUnavailable;
    const std::string second = scan();
    ASSERT_NE(first, second);
    const std::string max_prompt(240, 'p');
    struct Case {
        std::string scan_id;
        std::string task;
        std::string prompt;
        std::string text;
        std::optional<CoreErrorReason> reason;
    };
    const std::string invalid = "system maintenance execution request is invalid";
    const auto prompt = CoreErrorReason::InvalidAuthorizationPrompt;
    // The first six requests are malformed in themselves: a prompt that is too long, blank or
    // broken over lines, an empty scan id, an unknown task. They share one diagnostic and differ
    // only in the reason. The last two are well formed and fail against the held catalogue.
    const std::vector<Case> cases{
        {second, std::string(task_id::dns_cache), std::string(241, 'p'), invalid, prompt},
        {second, std::string(task_id::dns_cache), "   ", invalid, prompt},
        {second, std::string(task_id::dns_cache), "line\rbreak", invalid, prompt},
        {second, std::string(task_id::dns_cache), "line\nbreak", invalid, prompt},
        {"", std::string(task_id::dns_cache), "ok", invalid, CoreErrorReason::ScanExpired},
        {second, "windows.maintenance.unknown", "ok", invalid, CoreErrorReason::NotInScan},
        {first, std::string(task_id::dns_cache), "ok", "system maintenance catalog session has expired", CoreErrorReason::ScanExpired},
        {second, std::string(task_id::time_sync), "ok", "system maintenance task is not executable", CoreErrorReason::TaskUnavailable},
    };
    for (const auto& c : cases) {
        auto refused = execute(c.scan_id, c.task, c.prompt);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
        EXPECT_EQ(refused.error().diagnostic, c.text);
        EXPECT_EQ(refused.error().reason, c.reason) << c.scan_id << " " << c.task << " " << c.prompt;
    }
    // A refused request leaves no trace in the registry, so the user interface never sees a job
    // that was not accepted.
    EXPECT_TRUE(service->runtime_snapshot()->executions.empty());

    // 240 characters (here two bytes each) pass, and the prompt goes on untrimmed.
    std::string wide;
    for (int i = 0; i < 240; ++i) wide += "\xC3\xA9";
    // With its spaces this prompt has 243 characters and 483 bytes, and it is accepted. The limit
    // of 240 therefore counts characters, not bytes, and leaves out the surrounding blanks.
    auto accepted = execute(second, task_id::dns_cache, "  " + wide + " ");
    ASSERT_TRUE(accepted) << accepted.error().debug();
    // The first accepted job gets number 1, so the refused requests before it used up no numbers.
    EXPECT_TRUE(accepted->execution_id.ends_with("-1"));
    ASSERT_TRUE(wait_until([&] { return updates.finished(accepted->execution_id); }));
    EXPECT_EQ(port.prompts[std::string(task_id::dns_cache)], "  " + wide + " ");
}

TEST_F(MaintenanceServiceTest, WithoutAnElevationPromptTheTasksThatNeedItAreRefused) {
    struct Case {
        const char* name;
        PlatformResult<bool> elevation;
        bool available;
    };
    // The refusing case has to stay first: the port's prompts are kept from case to case, and the
    // check that time-sync never reached the port would fail once a later case has run it.
    const std::vector<Case> cases{
        {"no prompt can appear", false, false},
        {"a prompt can appear", true, true},
        // A failed query leaves it to the run, which reports what the system says.
        {"the query failed", std::unexpected(PlatformError::make(PlatformErrorKind::Io, "token query failed")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.elevation = c.elevation;
        // The captured log grows over the cases, so the number of earlier entries is subtracted.
        const auto before = capture->matching("system_maintenance_elevation_query_failed").size();
        auto scanned = service->scan_catalog();
        ASSERT_TRUE(scanned) << scanned.error().debug();
        EXPECT_EQ(scanned->elevation_available, c.available);
        // `c.elevation` is tested for holding an answer, not for what the answer is. The plain
        // "false" of the first case therefore expects no log entry, and only the failed query
        // expects one.
        EXPECT_EQ(capture->matching("system_maintenance_elevation_query_failed").size() - before, c.elevation ? 0u : 1u);
        EXPECT_NE(to_text(*scanned).find(c.available ? R"("elevationAvailable":true})" : R"("elevationAvailable":false})"),
                  std::string::npos);
        auto elevated = execute(scanned->scan_id, task_id::time_sync);
        if (c.available) {
            // Each round scans again, so the tasks may run once more even though their last run
            // changed the system.
            ASSERT_TRUE(elevated) << elevated.error().debug();
            ASSERT_TRUE(wait_until([&] { return updates.finished(elevated->execution_id); }));
        } else {
            ASSERT_FALSE(elevated);
            EXPECT_EQ(elevated.error().code, CoreErrorCode::InvalidInput);
            EXPECT_EQ(elevated.error().diagnostic, "system maintenance task needs administrator rights this session cannot get");
            EXPECT_FALSE(port.prompts.contains(std::string(task_id::time_sync)));
        }
        // A task of the application itself runs either way.
        auto own = execute(scanned->scan_id, task_id::dns_cache);
        ASSERT_TRUE(own) << own.error().debug();
        ASSERT_TRUE(wait_until([&] { return updates.finished(own->execution_id); }));
    }
}

TEST_F(MaintenanceServiceTest, AtMostTwoJobsRunAndAQueuedOneStartsWhenOneFinishes) {
    // The store cache task normally needs elevation, which is a reason of its own to wait. Without
    // it, only the limit of two running jobs can keep the third one queued.
    not_elevated({task_id::store_cache});
    const std::string scan_id = scan();
    port.hold(task_id::dns_cache);
    port.hold(task_id::explorer_cache);
    port.hold(task_id::store_cache);
    auto a = execute(scan_id, task_id::dns_cache);
    auto b = execute(scan_id, task_id::explorer_cache);
    auto c = execute(scan_id, task_id::store_cache);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->status, SystemMaintenanceJobStatus::Running);
    // Acceptance is revision 1 and the start is revision 2. The job returned by execute is already
    // running, so a job with a free place is started before execute returns.
    EXPECT_EQ(a->revision, 2u);
    EXPECT_TRUE(a->started_at_ms.has_value());
    EXPECT_EQ(updates.of(a->execution_id).at(0), *a);  // the start was delivered, the acceptance was not
    EXPECT_EQ(b->status, SystemMaintenanceJobStatus::Running);
    EXPECT_EQ(c->status, SystemMaintenanceJobStatus::Queued);
    EXPECT_EQ(c->revision, 1u);
    EXPECT_TRUE(updates.of(c->execution_id).empty());

    // A queued job blocks a second request for its task just as a running one does.
    auto busy = execute(scan_id, task_id::store_cache);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, CoreErrorCode::OperationBusy);
    EXPECT_EQ(busy.error().diagnostic, "the system maintenance task is already queued or running");

    // The DNS task is still held, so ending the Explorer task frees exactly one place, and the
    // queued job has to take it.
    port.release(task_id::explorer_cache);
    ASSERT_TRUE(wait_until([&] { return port.is_running(task_id::store_cache); }));
    // Relies on the start being delivered to the sink before the port is called, because the wait
    // above only watched the port.
    EXPECT_EQ(updates.of(c->execution_id).at(0).status, SystemMaintenanceJobStatus::Running);
    port.release_all();
    for (const auto& job : {*a, *b, *c}) ASSERT_TRUE(wait_until([&] { return updates.finished(job.execution_id); }));

    // Every update of a job has a higher revision than the one before.
    for (const auto& job : {*a, *b, *c}) {
        auto all = updates.of(job.execution_id);
        for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i].revision, all[i - 1].revision);
    }
    auto runtime = service->runtime_snapshot();
    ASSERT_EQ(runtime->executions.size(), 3u);
    // Jobs are listed in the order they were accepted, not in the order they finished.
    EXPECT_EQ(runtime->executions[2].execution_id, c->execution_id);
    ASSERT_TRUE(wait_until([&] { return coordinator.snapshot().running.empty(); }));
    // The three jobs overlapped, so they shared one session, and its end is logged once rather
    // than once per job.
    EXPECT_EQ(capture->matching("system_maintenance_execution_session_finished ").size(), 1u);
}

TEST_F(MaintenanceServiceTest, TasksOfTheElevatedHelperNeverRunTogether) {
    const std::string scan_id = scan();
    // Only one job is running here, so the limit of two does not explain why the second one waits.
    // Both tasks need elevation, and that alone keeps them apart.
    port.hold(task_id::print_queue);
    auto first = execute(scan_id, task_id::print_queue);
    auto second = execute(scan_id, task_id::audio_service);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, SystemMaintenanceJobStatus::Running);
    // This job is not cancelable even right after its start, so the cancel below is refused and
    // the job has to end through the port.
    EXPECT_FALSE(first->cancelable);
    EXPECT_EQ(second->status, SystemMaintenanceJobStatus::Queued);

    auto refused = service->cancel_execution(first->execution_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().diagnostic, "the running maintenance task cannot be cancelled safely");

    port.release(task_id::print_queue);
    ASSERT_TRUE(wait_until([&] { return updates.finished(second->execution_id); }));
}

// Declining the administrator prompt once ends the helper tasks queued behind it without a prompt
// each; a task that needs no helper still runs.
TEST_F(MaintenanceServiceTest, ADeclinedPromptEndsTheQueuedHelperTasksWithoutAskingAgain) {
    const std::string scan_id = scan();
    // Holding the first task keeps the declined prompt back until the other helper tasks are
    // queued behind it. Without that they might be requested after the decline and would then ask
    // again.
    port.hold(task_id::print_queue);
    port.runs[std::string(task_id::print_queue)] = [](const std::string&, const MaintenanceRunControl&) -> PlatformResult<MaintenanceTaskOutcome> {
        return std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "the elevation prompt was declined"));
    };
    auto declined = execute(scan_id, task_id::print_queue);
    std::vector<Result<SystemMaintenanceJob>> queued;
    for (auto task : {task_id::audio_service, task_id::time_sync, task_id::search_index}) queued.push_back(execute(scan_id, task));
    auto plain = execute(scan_id, task_id::dns_cache);
    ASSERT_TRUE(declined && plain);
    for (const auto& job : queued) ASSERT_TRUE(job && job->status == SystemMaintenanceJobStatus::Queued);
    port.release(task_id::print_queue);
    for (const auto& job : queued) {
        ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
        const auto last = updates.last(job->execution_id);
        // The queued tasks end with the same reason as a cancel by the user, and as unchanged,
        // because nothing was run for them.
        EXPECT_EQ(last->result, (SystemMaintenanceResult{job->task_id, SystemMaintenanceResultStatus::Failed,
                                                         SystemMaintenanceMutationState::NotChanged, false, false,
                                                         SystemMaintenanceFailureReason::UserCancelled}));
        // A missing start time shows that the job went from queued to finished without ever
        // running.
        EXPECT_FALSE(last->started_at_ms) << job->task_id;
    }
    ASSERT_TRUE(wait_until([&] { return updates.finished(plain->execution_id); }));
    EXPECT_EQ(updates.last(plain->execution_id)->result->status, SystemMaintenanceResultStatus::Completed);
    EXPECT_EQ(port.prompts.size(), 2u);  // the declined task and the one without a helper
    // A later request asks again: the user may accept this time.
    auto later = execute(scan_id, task_id::audio_service);
    ASSERT_TRUE(later) << later.error().debug();
    ASSERT_TRUE(wait_until([&] { return updates.finished(later->execution_id); }));
    EXPECT_EQ(updates.last(later->execution_id)->result->status, SystemMaintenanceResultStatus::Completed);
}

TEST_F(MaintenanceServiceTest, CancellingAQueuedJobFinishesItAtOnce) {
    const std::string scan_id = scan();
    port.hold(task_id::print_queue);
    auto running = execute(scan_id, task_id::print_queue);
    auto queued = execute(scan_id, task_id::audio_service);
    ASSERT_TRUE(running && queued);
    // The cancel itself returns the finished job at revision 2, with no wait for the running task
    // ahead of it.
    auto cancelled = service->cancel_execution(queued->execution_id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, SystemMaintenanceJobStatus::Finished);
    EXPECT_EQ(cancelled->revision, 2u);
    EXPECT_FALSE(cancelled->cancelable);
    EXPECT_EQ(cancelled->result, (SystemMaintenanceResult{std::string(task_id::audio_service), SystemMaintenanceResultStatus::Failed,
                                                          SystemMaintenanceMutationState::NotChanged, false, false,
                                                          SystemMaintenanceFailureReason::UserCancelled}));
    // The acceptance was never delivered, so the finish is the only update the sink has seen.
    EXPECT_EQ(updates.of(queued->execution_id).size(), 1u);
    // Cancelling a finished job is no error. It returns the stored job as it is, with the same
    // revision, and delivers nothing again.
    auto again = service->cancel_execution(queued->execution_id);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *cancelled);
    EXPECT_EQ(updates.of(queued->execution_id).size(), 1u);

    // Failed without change: the same task of the same scan may run again.
    auto rerun = execute(scan_id, task_id::audio_service);
    ASSERT_TRUE(rerun) << rerun.error().debug();
    // An identifier made only of blanks is refused as missing, with a different message from a
    // well-formed identifier that names no job.
    EXPECT_EQ(service->cancel_execution(" ").error().diagnostic, "system maintenance execution identifier is required");
    EXPECT_EQ(service->cancel_execution("system-maintenance-0-0").error().diagnostic, "system maintenance job is unknown");
    port.release_all();
    ASSERT_TRUE(wait_until([&] { return updates.finished(rerun->execution_id); }));
}

TEST_F(MaintenanceServiceTest, CancellingARunningJobWaitsForThePlatform) {
    const std::string scan_id = scan();
    port.hold(task_id::dns_cache);
    auto job = execute(scan_id, task_id::dns_cache);
    ASSERT_TRUE(job);
    // The job has to be inside the port before it is cancelled, so that the cancel meets a running
    // task and the job cannot finish before the check.
    ASSERT_TRUE(wait_until([&] { return port.is_running(task_id::dns_cache); }));
    auto cancelling = service->cancel_execution(job->execution_id);
    ASSERT_TRUE(cancelling);
    // The service only marks the job as cancelling. The finish comes once the port returns, and
    // the port is still waiting because nothing has woken it.
    EXPECT_EQ(cancelling->status, SystemMaintenanceJobStatus::Cancelling);
    EXPECT_FALSE(cancelling->cancelable);
    // A cancelling job is no longer cancelable, so a second request is refused instead of being
    // treated as a repeat.
    EXPECT_EQ(service->cancel_execution(job->execution_id).error().diagnostic,
              "the running maintenance task cannot be cancelled safely");
    // Makes the held task look at its cancellation check, find it set and return as cancelled.
    port.poke();
    ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
    auto result = updates.last(job->execution_id)->result;
    EXPECT_EQ(result->failure_reason, SystemMaintenanceFailureReason::UserCancelled);
    EXPECT_EQ(result->mutation_state, SystemMaintenanceMutationState::NotChanged);
    // A cancel gets a log entry of its own and does not count as a failure in the log, although
    // the job's result status is failed.
    EXPECT_EQ(capture->matching("system_maintenance_task_cancelled ").size(), 1u);
    EXPECT_TRUE(capture->matching("system_maintenance_task_failed ").empty());
    // Failed without change: a rerun is accepted.
    EXPECT_TRUE(execute(scan_id, task_id::dns_cache));
}

TEST_F(MaintenanceServiceTest, AJobThatChangedTheSystemNeedsANewScanBeforeItRunsAgain) {
    const std::string scan_id = scan();
    // No script is set, so the port reports a verified change. That makes the held catalogue
    // outdated for this task, and the refusal below does not depend on the job having failed.
    auto job = execute(scan_id, task_id::dns_cache);
    ASSERT_TRUE(job);
    ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
    auto refused = execute(scan_id, task_id::dns_cache);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().diagnostic, "the system maintenance catalog must refresh before rerunning this task");
    EXPECT_TRUE(execute(scan(), task_id::dns_cache));
}

// Every refusal of a run says why, in a reason the screen explains: a task still running or queued,
// one that already ran since the scan, one unavailable or not needed, one that needs rights the
// session cannot get.
TEST_F(MaintenanceServiceTest, EveryRefusalOfARunSaysWhy) {
    std::string healthy;
    // Prepares one task for each kind of refusal. The first task not otherwise used is marked
    // healthy, to show that a task with nothing to repair is refused like an unavailable one.
    for (auto& inspection : port.inspections) {
        if (inspection.task_id == task_id::time_sync) inspection.status = SystemMaintenanceAvailability::Unavailable;
        const bool used = inspection.task_id == task_id::time_sync || inspection.task_id == task_id::dns_cache ||
                          inspection.task_id == task_id::explorer_cache || inspection.task_id == task_id::print_queue;
        if (!used && healthy.empty()) {
            inspection.status = SystemMaintenanceAvailability::Healthy;
            healthy = inspection.task_id;
        }
    }
    // Without elevation the DNS and Explorer tasks can still run, and these are the two that the
    // setup needs to execute.
    port.elevation = false;
    const std::string scan_id = scan();
    auto ran = execute(scan_id, task_id::explorer_cache);
    ASSERT_TRUE(ran) << ran.error().debug();
    ASSERT_TRUE(wait_until([&] { return updates.finished(ran->execution_id); }));
    port.hold(task_id::dns_cache);
    ASSERT_TRUE(execute(scan_id, task_id::dns_cache));
    // Time-sync and the healthy task need elevation as well, and the session has none, yet the
    // reason given is that they are unavailable. Availability is therefore judged before
    // elevation, and only the print queue task, which is available, gets the elevation reason.
    const struct {
        std::string task;
        CoreErrorCode code;
        CoreErrorReason reason;
    } cases[] = {
        {std::string(task_id::dns_cache), CoreErrorCode::OperationBusy, CoreErrorReason::SameTaskRunning},
        {std::string(task_id::explorer_cache), CoreErrorCode::InvalidInput, CoreErrorReason::CheckAgainFirst},
        {std::string(task_id::time_sync), CoreErrorCode::InvalidInput, CoreErrorReason::TaskUnavailable},
        {healthy, CoreErrorCode::InvalidInput, CoreErrorReason::TaskUnavailable},
        {std::string(task_id::print_queue), CoreErrorCode::InvalidInput, CoreErrorReason::ElevationUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        auto refused = execute(scan_id, c.task);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_EQ(refused.error().reason, c.reason);
    }
    // Asked again, the same operation kind while one runs says so too.
    auto second = coordinator.begin(quillfern::core::shared::operation::OperationKind::SystemMaintenanceExecution);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, CoreErrorCode::OperationBusy);
    EXPECT_EQ(second.error().reason, CoreErrorReason::SameTaskRunning);
    port.release_all();
}

// Closing the application stops every operation: a running step sees it as its own cancel, so its
// tool is ended and the job finishes, instead of the close waiting for the step to end by itself.
TEST_F(MaintenanceServiceTest, AStopOfEveryOperationEndsARunningStep) {
    const std::string scan_id = scan();
    port.hold(task_id::dns_cache);
    auto job = execute(scan_id, task_id::dns_cache);
    ASSERT_TRUE(job);
    ASSERT_TRUE(wait_until([&] { return port.is_running(task_id::dns_cache); }));
    // The stop goes to the coordinator and not to the service's cancel, so this shows that the
    // run's own cancellation check follows the coordinator too.
    coordinator.cancel_all();
    port.poke();
    ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
    EXPECT_EQ(updates.last(job->execution_id)->result->failure_reason, SystemMaintenanceFailureReason::UserCancelled);
    EXPECT_TRUE(wait_until([&] { return coordinator.snapshot().running.empty(); }));
}

// Once the registry shows every job finished, the session's operation is gone from the
// coordinator: a run asked for at that moment opens a new session instead of meeting the old one
// as a busy operation.
TEST_F(MaintenanceServiceTest, AnEndedSessionHoldsNoOperationOnceItsJobsShowFinished) {
    const std::string scan_id = scan();
    // A declined prompt fails without change, so the same scan id serves all 200 rounds. The many
    // rounds give a badly timed overlap between the end of one session and the next request a
    // chance to show.
    port.runs[std::string(task_id::print_queue)] = [](const std::string&, const MaintenanceRunControl&) -> PlatformResult<MaintenanceTaskOutcome> {
        return std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "the elevation prompt was declined"));
    };
    for (int round = 0; round < 200; ++round) {
        auto declined = execute(scan_id, task_id::print_queue);
        ASSERT_TRUE(declined) << round << " " << declined.error().debug();
        // As soon as the registry shows the job finished, no operation of its session is left.
        for (;;) {
            auto runtime = service->runtime_snapshot();
            ASSERT_TRUE(runtime);
            const auto mine = std::ranges::find_if(runtime->executions, [&](const auto& job) { return job.execution_id == declined->execution_id; });
            if (mine != runtime->executions.end() && mine->status == SystemMaintenanceJobStatus::Finished) break;
        }
        ASSERT_TRUE(coordinator.snapshot().running.empty()) << round;
        // The loop above watched the registry, so the delivery to the sink is awaited separately
        // before the next round begins.
        ASSERT_TRUE(wait_until([&] { return updates.finished(declined->execution_id); }));
    }
}

TEST_F(MaintenanceServiceTest, OutcomesAndFailuresBecomeResults) {
    using M = SystemMaintenanceMutationState;
    using S = SystemMaintenanceResultStatus;
    using F = SystemMaintenanceFailureReason;
    struct Case {
        TaskRun run;
        S status;
        M mutation;
        std::optional<F> reason;
        std::string_view log;
    };
    // The flag says whether the platform may already have changed something when it failed: true
    // gives a result of may-have-changed, false gives not-changed. The text stands for details
    // that must not reach the log.
    auto fails = [](PlatformErrorKind kind, bool mutation) -> TaskRun {
        return [=](const std::string&, const MaintenanceRunControl&) -> PlatformResult<MaintenanceTaskOutcome> {
            return std::unexpected(PlatformError::make(kind, "secret text C:\\Users\\alice", mutation));
        };
    };
    // Fills in the task id that was really asked for, unless `other_task` is set. In that case the
    // answer names time-sync for a DNS job, and the service must not take it as a success.
    auto outcome = [](MaintenanceTaskOutcome o, bool other_task = false) -> TaskRun {
        return [=](const std::string& task, const MaintenanceRunControl&) -> PlatformResult<MaintenanceTaskOutcome> {
            auto out = o;
            out.task_id = other_task ? "windows.maintenance.time-sync" : task;
            return out;
        };
    };
    // The first flag of an outcome decides between changed and not changed, and the second says
    // whether it was verified. So true with false ends as failed with the change kept, while false
    // with true is a completed run that changed nothing. An answer for another task or an
    // exception leaves the state unknown and is reported as may-have-changed.
    const std::vector<Case> cases{
        {fails(PlatformErrorKind::AccessDenied, true), S::Failed, M::MayHaveChanged, F::PermissionDenied, "system_maintenance_task_failed "},
        {fails(PlatformErrorKind::Io, false), S::Failed, M::NotChanged, F::PlatformFailure, "system_maintenance_task_failed "},
        {fails(PlatformErrorKind::Unsupported, false), S::Failed, M::NotChanged, F::Unsupported, "system_maintenance_task_failed "},
        {fails(PlatformErrorKind::UserCancelled, false), S::Failed, M::NotChanged, F::UserCancelled, "system_maintenance_task_cancelled "},
        {outcome({"", true, true, false, true}), S::Started, M::Changed, {}, "system_maintenance_task_native_finished "},
        {outcome({"", false, true, false, false}), S::Completed, M::NotChanged, {}, "system_maintenance_task_native_finished "},
        {outcome({"", true, false, false, false}), S::Failed, M::Changed, F::VerificationFailed, "system_maintenance_task_failed "},
        {outcome({"", true, true, false, false}, true), S::Failed, M::MayHaveChanged, F::PlatformFailure, "system_maintenance_task_failed "},
        {[](const std::string&, const MaintenanceRunControl&) -> PlatformResult<MaintenanceTaskOutcome> {
             throw std::runtime_error("boom");
         },
         S::Failed, M::MayHaveChanged, F::PlatformFailure, "system_maintenance_worker_panicked "},
    };
    for (const auto& c : cases) {
        // Clearing the capture makes the count of one entry, and the search for leaked text, apply
        // to this case alone.
        capture.sink().clear();
        port.runs[std::string(task_id::dns_cache)] = c.run;
        // Each case scans anew because several of the cases before it report a change, after which
        // the old scan id would be refused.
        auto job = execute(scan(), task_id::dns_cache);
        ASSERT_TRUE(job);
        ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
        const auto finished = *updates.last(job->execution_id);
        EXPECT_EQ(finished.result->status, c.status) << c.log;
        EXPECT_EQ(finished.result->mutation_state, c.mutation) << c.log;
        EXPECT_EQ(finished.result->failure_reason, c.reason) << c.log;
        EXPECT_EQ(finished.result->task_id, task_id::dns_cache);
        EXPECT_FALSE(finished.progress.has_value());
        EXPECT_EQ(capture->matching(c.log).size(), 1u) << c.log;
        for (const auto& record : capture->records()) {
            if (!record.message.starts_with(c.log)) continue;
            const auto level = c.log == "system_maintenance_task_failed "     ? qlog::Level::Warn
                               : c.log == "system_maintenance_worker_panicked " ? qlog::Level::Error
                                                                                : qlog::Level::Info;
            EXPECT_EQ(record.level, level) << record.message;
            EXPECT_EQ(record.target, log_target);
            // The conditions leave the plain I/O failure and the unsupported case. There the
            // failure entry has to carry a digest of the platform's text, so equal errors can be
            // recognised without writing the text itself.
            if (c.log == "system_maintenance_task_failed " && c.reason != F::VerificationFailed && c.mutation != M::MayHaveChanged)
                EXPECT_NE(record.message.find(" error_digest=" + qlog::error_digest("secret text C:\\Users\\alice")), std::string::npos)
                    << record.message;
        }
        // Goes over all captured lines and not just the expected entry, since the text could also
        // slip out through a different message.
        for (const auto& line : capture->messages()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(MaintenanceServiceTest, ProgressIsStoredOnceAndLoggedByPhaseAndTens) {
    port.runs[std::string(task_id::dns_cache)] = [](const std::string& task, const MaintenanceRunControl& control)
        -> PlatformResult<MaintenanceTaskOutcome> {
        auto at = [&](SystemMaintenancePhase phase, std::optional<std::uint8_t> percent) {
            control.progress(SystemMaintenanceProgress{phase, {}, {}, percent});
        };
        // Of these eight reports five are stored: 5, 8, 12 and 19 percent, and the change to
        // verifying. The repeated one is dropped silently, and the two invalid ones are each
        // logged as a failed update without ending the job.
        at(SystemMaintenancePhase::RefreshingNetwork, 5);
        at(SystemMaintenancePhase::RefreshingNetwork, 5);  // the same again: dropped
        at(SystemMaintenancePhase::RefreshingNetwork, 8);
        at(SystemMaintenancePhase::RefreshingNetwork, 12);
        at(SystemMaintenancePhase::RefreshingNetwork, 19);
        at(SystemMaintenancePhase::RefreshingNetwork, 101);  // refused
        control.progress(SystemMaintenanceProgress{SystemMaintenancePhase::Verifying, 4, 3, {}});  // refused
        at(SystemMaintenancePhase::Verifying, {});
        return MaintenanceTaskOutcome{task, true, true, false, false};
    };
    auto job = execute(scan(), task_id::dns_cache);
    ASSERT_TRUE(job);
    ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
    auto all = updates.of(job->execution_id);
    // start, 5, 8, 12, 19, verifying, finish
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[1].progress->percent, 5);
    EXPECT_EQ(all[4].progress->percent, 19);
    // Acceptance is 1, the start 2, the five stored reports 3 to 7 and the finish 8. Dropped and
    // refused reports therefore use up no revision.
    EXPECT_EQ(all[6].revision, 8u);
    auto logged = capture->matching("system_maintenance_task_progress ");
    // An entry is written when the phase changes or the percentage reaches another ten: 5 is
    // logged, 8 is in the same ten, 12 is logged, 19 is not, and verifying is logged as a new
    // phase.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[0].find("revision=3 phase=RefreshingNetwork current_step=none total_steps=none percent=5"), std::string::npos);
    EXPECT_NE(logged[1].find("percent=12"), std::string::npos);
    EXPECT_NE(logged[2].find("phase=Verifying"), std::string::npos);
    EXPECT_EQ(capture->matching("system_maintenance_progress_update_failed ").size(), 2u);
}

TEST_F(MaintenanceServiceTest, AStepThatMustNotBeInterruptedEndsCancellability) {
    std::promise<void> gate;
    // A shared future is needed because the script is stored in a `std::function`, which requires
    // a callable that can be copied. If a check ends the test early, the destroyed promise also
    // ends the script's wait.
    std::shared_future<void> opened = gate.get_future().share();
    port.runs[std::string(task_id::explorer_cache)] = [opened](const std::string& task, const MaintenanceRunControl& control)
        -> PlatformResult<MaintenanceTaskOutcome> {
        // A false answer means that a cancel came first, and the script must then stop before the
        // step instead of carrying it out.
        if (!control.enter_uncancellable()) return std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "x"));
        opened.wait();
        return MaintenanceTaskOutcome{task, true, true, false, false};
    };
    auto job = execute(scan(), task_id::explorer_cache);
    ASSERT_TRUE(job);
    // This is the job as it was when execute returned; the script's later step does not alter the
    // copy.
    EXPECT_TRUE(job->cancelable);
    // The first update is the start and the second is the loss of cancellability, which is
    // delivered as an update of its own with revision 3 while the status stays running.
    ASSERT_TRUE(wait_until([&] { return updates.of(job->execution_id).size() >= 2; }));
    const auto uncancellable = updates.of(job->execution_id)[1];
    EXPECT_FALSE(uncancellable.cancelable);
    EXPECT_EQ(uncancellable.status, SystemMaintenanceJobStatus::Running);
    EXPECT_EQ(uncancellable.revision, 3u);
    auto refused = service->cancel_execution(job->execution_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "the running maintenance task cannot be cancelled safely");
    // Opened only after the cancel was refused, so the refusal is certain to have met the job
    // inside its uninterruptible step.
    gate.set_value();
    ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
    EXPECT_EQ(updates.last(job->execution_id)->result->status, SystemMaintenanceResultStatus::Completed);
}

TEST_F(MaintenanceServiceTest, ACancelBeforeTheUninterruptibleStepKeepsItFromStarting) {
    std::atomic<bool> entered{false};
    // The hold blocks the task before its script begins, which leaves time to cancel before
    // `enter_uncancellable` is called.
    port.hold(task_id::explorer_cache);
    port.runs[std::string(task_id::explorer_cache)] = [&](const std::string& task, const MaintenanceRunControl& control)
        -> PlatformResult<MaintenanceTaskOutcome> {
        // The script goes on and reports success whatever the answer is, so the test looks only at
        // the answer. Waiting for the finished job makes sure that the call really took place
        // before `entered` is read.
        entered = control.enter_uncancellable();
        return MaintenanceTaskOutcome{task, true, true, false, false};
    };
    auto job = execute(scan(), task_id::explorer_cache);
    ASSERT_TRUE(job);
    ASSERT_TRUE(wait_until([&] { return port.is_running(task_id::explorer_cache); }));
    ASSERT_TRUE(service->cancel_execution(job->execution_id));
    port.release(task_id::explorer_cache);
    ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
    EXPECT_FALSE(entered.load());
}

TEST_F(MaintenanceServiceTest, ASinkThatThrowsLeavesTheJobIntact) {
    std::atomic<int> calls{0};
    // This sink replaces the log's own, so `updates` stays empty here and the finish has to be
    // read from the service's snapshot.
    auto job = service->execute({scan(), std::string(task_id::dns_cache), "ok"}, [&](const SystemMaintenanceJob&) {
        ++calls;
        throw std::runtime_error("sink failed");
    });
    ASSERT_TRUE(job);
    ASSERT_TRUE(wait_until([&] { return service->runtime_snapshot()->executions.at(0).status == SystemMaintenanceJobStatus::Finished; }));
    // The snapshot can show the job as finished before the last sink call is over. Joining the
    // threads first makes the counts below final.
    service->wait_for_job_threads();
    EXPECT_EQ(calls.load(), 2);  // the start and the finish
    EXPECT_EQ(capture->matching("system_maintenance_job_update_sink_panicked ").size(), 2u);
    // An exception in the sink is logged and goes no further, so the job keeps the result that the
    // port gave it.
    EXPECT_EQ(service->runtime_snapshot()->executions.at(0).result->status, SystemMaintenanceResultStatus::Completed);
}

TEST_F(MaintenanceServiceTest, OnlyTheNewest64FinishedJobsAreKept) {
    // Failing without a change lets the same task run 65 times on one scan.
    port.runs[std::string(task_id::dns_cache)] = [](const std::string&, const MaintenanceRunControl&)
        -> PlatformResult<MaintenanceTaskOutcome> {
        return std::unexpected(PlatformError::make(PlatformErrorKind::Io, "failed before changing"));
    };
    const std::string scan_id = scan();
    std::string first_id;
    for (int i = 0; i < 65; ++i) {
        auto job = execute(scan_id, task_id::dns_cache);
        ASSERT_TRUE(job) << i;
        if (i == 0) first_id = job->execution_id;
        ASSERT_TRUE(wait_until([&] { return updates.finished(job->execution_id); }));
    }
    port.hold(task_id::explorer_cache);
    auto unfinished = execute(scan_id, task_id::explorer_cache);
    ASSERT_TRUE(unfinished);
    auto runtime = service->runtime_snapshot();
    // Of the 65 finished jobs the oldest is dropped, leaving numbers 2 to 65, and the unfinished
    // job with number 66 comes on top. It does not count towards the 64, so the list has 65
    // entries.
    ASSERT_EQ(runtime->executions.size(), 65u);
    EXPECT_NE(runtime->executions.front().execution_id, first_id);
    EXPECT_TRUE(runtime->executions.front().execution_id.ends_with("-2"));
    EXPECT_EQ(runtime->executions.back().execution_id, unfinished->execution_id);
    EXPECT_TRUE(unfinished->execution_id.ends_with("-66"));
    port.release_all();
    ASSERT_TRUE(wait_until([&] { return updates.finished(unfinished->execution_id); }));
}

TEST_F(MaintenanceServiceTest, ARunningJobHoldsTheExecutionSessionAndAScanWaitsForIt) {
    const std::string scan_id = scan();
    port.hold(task_id::dns_cache);
    auto job = execute(scan_id, task_id::dns_cache);
    ASSERT_TRUE(job);
    auto snapshot = coordinator.snapshot();
    // The coordinator sees the whole session as one operation, and it stays registered as long as
    // the job runs.
    ASSERT_EQ(snapshot.running.size(), 1u);
    EXPECT_EQ(snapshot.running[0].kind, quillfern::core::shared::operation::OperationKind::SystemMaintenanceExecution);
    // The scan needs a thread of its own because it blocks until the execution session is over,
    // and this test is what ends that session.
    std::thread scanner([&] { EXPECT_TRUE(service->scan_catalog()); });
    ASSERT_TRUE(wait_until([&] { return coordinator.snapshot().queued.size() == 1; }));
    // Cancels and snapshots do not wait for anything meanwhile.
    EXPECT_TRUE(service->runtime_snapshot());
    EXPECT_FALSE(service->cancel_execution("nothing"));
    // Has to come before the join: the scan waits for the held job, so joining first would never
    // return.
    port.release_all();
    scanner.join();
    // The waiting scan was carried out afterwards and not dropped, which shows in the new scan id.
    EXPECT_NE(service->catalog_session()->value().scan_id, scan_id);
}

}  // namespace maintenance_service_test
