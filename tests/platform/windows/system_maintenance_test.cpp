#include "platform/windows/system_maintenance.hpp"

#include "core/maintenance/catalog.hpp"
#include "platform/windows/maintenance_adapter.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace system_maintenance_test {

using namespace quillfern::core::maintenance;
using namespace quillfern::platform::windows;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::tests::install_stand_in;
using quillfern::tests::SandboxMachine;
using quillfern::tests::set_stand_in_answers;
using quillfern::tests::stand_in_calls;
using nlohmann::json;

namespace {

constexpr std::string_view powershell_exe = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";

// Keeps the catalog's order, which the first test relies on when it compares results with
// definitions index by index.
std::vector<std::string> all_ids() {
    std::vector<std::string> ids;
    for (const auto& definition : task_definitions()) ids.emplace_back(definition.task_id);
    return ids;
}

// Gives each installed service a running reply and ends with one that names no arguments, the
// reply for any other service. For {"bits"} that makes two entries: "query bits" prints RUNNING
// and exits with 0, and the other exits with 1060, as its text says, because the service could not
// be opened.
json sc_answers(const std::vector<std::string>& installed) {
    json answers = json::array();
    for (const auto& service : installed)
        answers.push_back({{"arguments", {"query", service}},
                           {"stdout", "SERVICE_NAME: " + service + "\r\n        STATE              : 4  RUNNING\r\n"},
                           {"exitCode", 0}});
    answers.push_back({{"stdout", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n"}, {"exitCode", 1060}});
    return answers;
}

// Takes the answer by value and adds the arguments. The script is passed as plain text after
// -Command, so an answer belongs to one exact script.
json powershell_answer(std::string_view script, json answer) {
    answer["arguments"] = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
    return answer;
}

class WindowsMaintenanceTest : public ::testing::Test {
public:
    SandboxMachine machine;

    // Also called by tests at the start of a case, so it must be repeatable: it puts back the
    // programs and the default answers. It does not itself reset the SystemRoot variable, fault
    // rules or the call record, so tests that touch those handle them on their own.
    void SetUp() override {
        for (auto tool : {"sc.exe", "ipconfig.exe", "w32tm.exe", "lodctr.exe", "dism.exe", "sfc.exe", "chkdsk.exe", "wsreset.exe",
                          R"(wbem\winmgmt.exe)"})
            install_stand_in(machine, std::string(R"(C:\Windows\System32\)") + tool);
        install_stand_in(machine, powershell_exe);
        machine.write_file(R"(C:\Windows\explorer.exe)", "MZ");
        set_stand_in_answers(machine, "sc.exe", sc_answers({"WSearch", "bits", "cryptsvc", "wuauserv", "Spooler", "Audiosrv", "W32Time"}));
        set_stand_in_answers(machine, "ipconfig.exe", json::array({{{"arguments", {"/flushdns"}}, {"stdout", "Successfully flushed the DNS Resolver Cache.\r\n"}}}));
    }

    void remove(std::string_view windows_path) { std::filesystem::remove(machine.host_path(windows_path)); }

    // Scans all tasks and keys the results by id. A failed scan is recorded as a test failure and
    // yields an empty map, which the caller's size check then catches.
    std::map<std::string, MaintenanceTaskInspection> inspect() {
        auto inspected = system_maintenance::scan_tasks(all_ids(), [] { return false; });
        EXPECT_TRUE(inspected) << (inspected ? "" : inspected.error().message);
        std::map<std::string, MaintenanceTaskInspection> by_id;
        if (inspected)
            for (const auto& inspection : *inspected) by_id[inspection.task_id] = inspection;
        return by_id;
    }

    std::size_t calls_of(std::string_view program) {
        std::size_t count = 0;
        for (const auto& call : stand_in_calls(machine)) count += call["program"] == program;
        return count;
    }
};

// Supplies the three callbacks of a run: whether it is cancelled, where progress goes, and whether
// a stretch that can no longer be cancelled may begin. The last counts its calls and refuses once
// cancel is set. All three capture this, so the Recorder must outlive the run, and a test can flip
// cancel between runs.
struct Recorder {
    std::vector<SystemMaintenancePhase> phases;
    int uncancellable_calls = 0;
    bool cancel = false;
    MaintenanceRunControl control() {
        return {[this] { return cancel; }, [this](const SystemMaintenanceProgress& p) { phases.push_back(p.phase); },
                [this] {
                    ++uncancellable_calls;
                    return !cancel;
                }};
    }
};

}  // namespace

TEST_F(WindowsMaintenanceTest, EveryTaskIsAvailableWhenItsToolsAndServicesAreThere) {
    auto inspected = system_maintenance::scan_tasks(all_ids(), [] { return false; });
    ASSERT_TRUE(inspected) << inspected.error().message;
    ASSERT_EQ(inspected->size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        const auto& inspection = (*inspected)[i];
        EXPECT_EQ(inspection.task_id, task_definitions()[i].task_id);
        EXPECT_EQ(inspection.status, SystemMaintenanceAvailability::Available) << inspection.task_id;
        EXPECT_FALSE(inspection.diagnostic);
        // These two tasks run with the user's own rights; all the others need elevation.
        const bool in_process = inspection.task_id == task_id::dns_cache || inspection.task_id == task_id::explorer_cache;
        EXPECT_EQ(inspection.requires_elevation, !in_process) << inspection.task_id;
    }
    // One query for each service: three for update_components and one each for search_index,
    // print_queue, audio_service and time_sync.
    EXPECT_EQ(calls_of("sc.exe"), 7u);
}

TEST_F(WindowsMaintenanceTest, MissingToolsAndServicesMakeTasksUnavailable) {
    using D = SystemMaintenanceDiagnostic;
    struct Case {
        std::function<void(WindowsMaintenanceTest&)> change;
        // Lists only the tasks a change should break; any task not named must still be available.
        std::map<std::string_view, D> unavailable;
    };
    // The same loss can give different diagnostics. Without sc.exe the tasks with a single service
    // report CheckFailed, but update_components reports ComponentUnavailable. In the third case
    // WSearch and cryptsvc are left out of the answers, which takes down search_index and
    // update_components and nothing else.
    const std::vector<Case> cases{
        {[](auto& t) { t.remove(powershell_exe); },
         {{task_id::system_integrity, D::ToolUnavailable}, {task_id::explorer_cache, D::ToolUnavailable},
          {task_id::update_components, D::ToolUnavailable}, {task_id::performance_counters, D::ToolUnavailable},
          {task_id::system_disk, D::ToolUnavailable}}},
        {[](auto& t) { t.remove(R"(C:\Windows\System32\sc.exe)"); },
         {{task_id::search_index, D::CheckFailed}, {task_id::print_queue, D::CheckFailed}, {task_id::audio_service, D::CheckFailed},
          {task_id::time_sync, D::CheckFailed}, {task_id::update_components, D::ComponentUnavailable}}},
        {[](auto& t) { set_stand_in_answers(t.machine, "sc.exe", sc_answers({"bits", "wuauserv", "Spooler", "Audiosrv", "W32Time"})); },
         {{task_id::search_index, D::ComponentUnavailable}, {task_id::update_components, D::ComponentUnavailable}}},
        {[](auto& t) { t.remove(R"(C:\Windows\System32\ipconfig.exe)"); }, {{task_id::dns_cache, D::ToolUnavailable}}},
        {[](auto& t) { t.remove(R"(C:\Windows\System32\wbem\winmgmt.exe)"); },
         {{task_id::performance_counters, D::ToolUnavailable}}},
    };
    for (const auto& c : cases) {
        // Restores the tool or the answers changed by the case before, so that the changes do not
        // add up.
        SetUp();
        c.change(*this);
        auto by_id = inspect();
        ASSERT_EQ(by_id.size(), 11u);
        for (const auto& [id, inspection] : by_id) {
            auto expected = c.unavailable.find(id);
            if (expected == c.unavailable.end()) {
                EXPECT_EQ(inspection.status, SystemMaintenanceAvailability::Available) << id;
            } else {
                EXPECT_EQ(inspection.status, SystemMaintenanceAvailability::Unavailable) << id;
                EXPECT_EQ(inspection.diagnostic, expected->second) << id;
            }
        }
    }
}

// A machine without a Windows installation lists every task as unavailable for want of its tools
// and starts nothing; a Windows directory that is there but cannot be used fails the inspection.
TEST_F(WindowsMaintenanceTest, AMissingWindowsDirectoryMakesEveryTaskUnavailableAndABadOneFails) {
    using quillfern::platform::win32::emulated::FaultRule;
    struct Case {
        const char* name;
        std::function<void(WindowsMaintenanceTest&)> change;
        std::optional<std::pair<std::string_view, PlatformErrorKind>> failure;  // none: every task unavailable
    };
    const std::vector<Case> cases{
        {"no Windows directory", [](auto& t) { std::filesystem::remove_all(t.machine.host_path(R"(C:\Windows)")); }, std::nullopt},
        {"its parent folder missing too", [](auto& t) { t.machine.set_environment("SystemRoot", R"(C:\Missing\Windows)"); },
         std::nullopt},
        {"a file in its place",
         [](auto& t) {
             // The folder has to go first, because a file cannot be written under the name of an
             // existing directory.
             std::filesystem::remove_all(t.machine.host_path(R"(C:\Windows)"));
             t.machine.write_file(R"(C:\Windows)", "not a folder");
         },
         std::pair{std::string_view("Windows directory is invalid"), PlatformErrorKind::InvalidPath}},
        {"a relative path", [](auto& t) { t.machine.set_environment("SystemRoot", "Windows"); },
         std::pair{std::string_view("Windows directory is invalid"), PlatformErrorKind::InvalidPath}},
        // Last: the fault stays with the machine.
        {"the query fails", [](auto& t) { t.machine.faults().add(FaultRule::fail("windows_directory", std::nullopt, 5)); },
         std::pair{std::string_view("Windows directory is unavailable"), PlatformErrorKind::OperationFailed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto windows_folder = machine.host_path(R"(C:\Windows)");
        // SetUp installs programs below this path, which cannot work while a plain file holds the
        // folder's name.
        if (std::filesystem::is_regular_file(windows_folder)) std::filesystem::remove(windows_folder);  // left by the case before
        // Undoes the cases that point SystemRoot elsewhere, and does so before SetUp so that the
        // case starts from the normal directory.
        machine.set_environment("SystemRoot", R"(C:\Windows)");
        SetUp();
        c.change(*this);
        // Comparing with a count taken beforehand keeps the check below independent of calls
        // already on record.
        const auto calls_before = stand_in_calls(machine).size();
        auto inspected = system_maintenance::scan_tasks(all_ids(), [] { return false; });
        if (c.failure) {
            ASSERT_FALSE(inspected);
            EXPECT_EQ(inspected.error().message, c.failure->first);
            EXPECT_EQ(inspected.error().kind, c.failure->second);
            // Inspection only looks, so even a failed one reports that nothing can have been
            // changed.
            EXPECT_FALSE(inspected.error().mutation_possible);
            continue;
        }
        ASSERT_TRUE(inspected) << inspected.error().message;
        ASSERT_EQ(inspected->size(), 11u);
        for (const auto& inspection : *inspected) {
            EXPECT_EQ(inspection.status, SystemMaintenanceAvailability::Unavailable) << inspection.task_id;
            EXPECT_EQ(inspection.diagnostic, SystemMaintenanceDiagnostic::ToolUnavailable) << inspection.task_id;
            const bool in_process = inspection.task_id == task_id::dns_cache || inspection.task_id == task_id::explorer_cache;
            // Whether a task needs elevation is a property of the task and is filled in even when
            // the task is unavailable.
            EXPECT_EQ(inspection.requires_elevation, !in_process) << inspection.task_id;
        }
        EXPECT_EQ(stand_in_calls(machine).size(), calls_before);  // no sc.exe query
    }
}

TEST_F(WindowsMaintenanceTest, AnAbsentServiceEndsTheUpdateComponentsChecks) {
    // The usual services without cryptsvc, the second of the three that update_components needs.
    set_stand_in_answers(machine, "sc.exe", sc_answers({"WSearch", "bits", "wuauserv", "Spooler", "Audiosrv", "W32Time"}));
    auto inspected = system_maintenance::scan_tasks({std::string(task_id::update_components)}, [] { return false; });
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->at(0).diagnostic, SystemMaintenanceDiagnostic::ComponentUnavailable);
    std::vector<std::string> queried;
    for (const auto& call : stand_in_calls(machine)) queried.push_back(call["arguments"][1]);
    // The query for wuauserv is missing although that service is installed: the first absent
    // service settles the result and ends the checks.
    EXPECT_EQ(queried, (std::vector<std::string>{"bits", "cryptsvc"}));
}

TEST_F(WindowsMaintenanceTest, UnknownIdsAndCancellationFailTheWholeInspection) {
    // An empty list is refused just like an unknown id. In the second list a valid id comes first,
    // to show that it does not get checked before the bad one is noticed.
    for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{std::string(task_id::search_index), "windows.maintenance.x"}}) {
        auto refused = system_maintenance::scan_tasks(ids, [] { return false; });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "system maintenance task identifier is unsupported");
        EXPECT_EQ(refused.error().kind, PlatformErrorKind::Unsupported);
    }
    // The ids are validated as a whole before any program is started; otherwise search_index would
    // have caused a query.
    EXPECT_EQ(calls_of("sc.exe"), 0u);
    auto cancelled = system_maintenance::scan_tasks(all_ids(), [] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "system maintenance scan was cancelled");
    // A cancelled scan is an OperationFailed error, whereas a cancelled run further down is
    // UserCancelled.
    EXPECT_EQ(cancelled.error().kind, PlatformErrorKind::OperationFailed);
}

TEST_F(WindowsMaintenanceTest, TheDnsCacheIsFlushedThroughIpconfig) {
    Recorder recorder;
    auto outcome = system_maintenance::run_task(std::string(task_id::dns_cache), recorder.control());
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The flags are, in order: changed, verified, restart required and work continuing in the
    // background.
    EXPECT_EQ(*outcome, (MaintenanceTaskOutcome{std::string(task_id::dns_cache), true, true, false, false}));
    EXPECT_EQ(recorder.phases, std::vector{SystemMaintenancePhase::RefreshingNetwork});
    auto calls = stand_in_calls(machine);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["arguments"], json({"/flushdns"}));

    // With no arguments named, this answer serves the flush as well and makes it exit with 1.
    set_stand_in_answers(machine, "ipconfig.exe", json::array({{{"exitCode", 1}}}));
    auto failed = system_maintenance::run_task(std::string(task_id::dns_cache), recorder.control());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "system maintenance command failed");
    // The command ran before it failed, so a change cannot be ruled out.
    EXPECT_TRUE(failed.error().mutation_possible);

    // The failing answer is still in place, so getting UserCancelled shows that the cancellation
    // wins over the command's exit code.
    recorder.cancel = true;
    auto cancelled = system_maintenance::run_task(std::string(task_id::dns_cache), recorder.control());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, PlatformErrorKind::UserCancelled);

    remove(R"(C:\Windows\System32\ipconfig.exe)");
    // Cleared again, or the run would end as cancelled and not reach the missing program.
    recorder.cancel = false;
    auto missing = system_maintenance::run_task(std::string(task_id::dns_cache), recorder.control());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "system maintenance command could not complete");
    EXPECT_EQ(missing.error().kind, PlatformErrorKind::Unsupported);
    // Here the command never started, so unlike the exit code 1 above it leaves no possible
    // change.
    EXPECT_FALSE(missing.error().mutation_possible);
}

TEST_F(WindowsMaintenanceTest, TheExplorerCacheResetRunsTheScriptsVerbatimAndChecksExplorer) {
    for (const auto& state : {"running", "stopped"}) {
        SetUp();
        // The record outlives SetUp, so it is deleted to make the count of two calls below hold
        // for each state.
        std::filesystem::remove(quillfern::tests::stand_in_call_record(machine));
        // Both answers are tied to the exact script text, so a run that sent anything else would
        // not get them.
        set_stand_in_answers(machine, "powershell.exe",
                             json::array({powershell_answer(system_maintenance::explorer_reset_script, {{"exitCode", 0}}),
                                          powershell_answer(system_maintenance::explorer_query_script,
                                                            {{"stdout", std::string(state) + "\r\n"}})}));
        Recorder recorder;
        auto outcome = system_maintenance::run_task(std::string(task_id::explorer_cache), recorder.control());
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_TRUE(outcome->changed);
        // The reset counts as a change either way; what the query prints decides only whether it
        // is verified. The line ending after the word does not matter.
        EXPECT_EQ(outcome->verified, std::string(state) == "running");
        // Permission to begin the uncancellable stretch is asked for once, for the reset and the
        // query together.
        EXPECT_EQ(recorder.uncancellable_calls, 1);
        EXPECT_EQ(recorder.phases, (std::vector{SystemMaintenancePhase::RefreshingShellCaches, SystemMaintenancePhase::Verifying}));
        auto calls = stand_in_calls(machine);
        ASSERT_EQ(calls.size(), 2u);
        // The answer index shows the order: the reset script first, then the query.
        EXPECT_EQ(calls[0]["answer"], 0);
        EXPECT_EQ(calls[1]["answer"], 1);
    }
}

TEST_F(WindowsMaintenanceTest, AResetCancelledBeforeItBeginsLeavesExplorerAlone) {
    Recorder recorder;
    recorder.cancel = true;
    auto cancelled = system_maintenance::run_task(std::string(task_id::explorer_cache), recorder.control());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, PlatformErrorKind::UserCancelled);
    EXPECT_FALSE(cancelled.error().mutation_possible);
    // The refusal comes before the reset script is started, so Explorer has not been stopped and
    // needs no restart.
    EXPECT_EQ(calls_of("powershell.exe"), 0u);
}

TEST_F(WindowsMaintenanceTest, AResetEndedByTheTimeOutStartsExplorerAgain) {
    // The reset takes 30 seconds against the 2 second limit set below, so it is cut off. The query
    // replies without delay and still completes.
    set_stand_in_answers(machine, "powershell.exe",
                         json::array({powershell_answer(system_maintenance::explorer_reset_script, {{"delayMs", 30000}}),
                                      powershell_answer(system_maintenance::explorer_query_script, {{"stdout", "stopped\r\n"}})}));
    Recorder recorder;
    system_maintenance::CommandSettings quick;
    quick.timeout = std::chrono::milliseconds(2000);
    auto failed = system_maintenance::run_task(std::string(task_id::explorer_cache), recorder.control(), quick);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "system maintenance command could not complete");
    EXPECT_EQ(failed.error().kind, PlatformErrorKind::OperationFailed);
    // The script was interrupted partway, so Explorer may already have been stopped.
    EXPECT_TRUE(failed.error().mutation_possible);
    // The query said "stopped", so the run itself opens Explorer through the shell, exactly once.
    auto requests = machine.document()["shell"]["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["operation"], "shell_execute");
    EXPECT_EQ(requests[0]["verb"], "open");
    EXPECT_EQ(requests[0]["path"], R"(C:\Windows\explorer.exe)");

    // Explorer already back: nothing is started twice.
    set_stand_in_answers(machine, "powershell.exe",
                         json::array({powershell_answer(system_maintenance::explorer_reset_script, {{"delayMs", 30000}}),
                                      powershell_answer(system_maintenance::explorer_query_script, {{"stdout", "running\r\n"}})}));
    ASSERT_FALSE(system_maintenance::run_task(std::string(task_id::explorer_cache), recorder.control(), quick));
    // The one request is left over from the first half; this run failed in the same way but added
    // none, because the query said "running".
    EXPECT_EQ(machine.document()["shell"]["requests"].size(), 1u);
}

TEST_F(WindowsMaintenanceTest, HelperTasksAreCheckedHereAfterTheirPrivilegedStep) {
    // The commands that verify time_sync and performance_counters. The service checks use the
    // sc.exe answers from SetUp.
    set_stand_in_answers(machine, "w32tm.exe", json::array({{{"arguments", {"/query", "/status"}}, {"exitCode", 0}}}));
    set_stand_in_answers(machine, "lodctr.exe", json::array({{{"arguments", {"/q:PerfOS"}}, {"exitCode", 0}}}));
    struct Case {
        std::string_view task;
        // What the privileged step returns, as opposed to the restart flag expected in the
        // outcome.
        bool step_restart;
        MaintenanceTaskOutcome outcome;
        std::vector<std::string> checks;  // programs run after the step
    };
    auto outcome = [](std::string_view task, bool changed, bool verified, bool restart, bool background) {
        return MaintenanceTaskOutcome{std::string(task), changed, verified, restart, background};
    };
    // A restart wanted by the step reaches the outcome for system_integrity but not for time_sync.
    // The disk scan is the one task that reports no change, and search_index and update_components
    // are marked as continuing in the background. Tasks with an empty list are taken as verified
    // once the step succeeds, while update_components makes three queries, one per service.
    const std::vector<Case> cases = {
        {task_id::time_sync, true, outcome(task_id::time_sync, true, true, false, false), {"w32tm.exe"}},
        {task_id::print_queue, false, outcome(task_id::print_queue, true, true, false, false), {"sc.exe"}},
        {task_id::system_disk, false, outcome(task_id::system_disk, false, true, false, false), {}},
        {task_id::store_cache, false, outcome(task_id::store_cache, true, true, false, false), {}},
        {task_id::search_index, false, outcome(task_id::search_index, true, true, false, true), {"sc.exe"}},
        {task_id::audio_service, false, outcome(task_id::audio_service, true, true, false, false), {"sc.exe"}},
        {task_id::system_integrity, true, outcome(task_id::system_integrity, true, true, true, false), {}},
        {task_id::update_components, false, outcome(task_id::update_components, true, true, false, true), {"sc.exe", "sc.exe", "sc.exe"}},
        {task_id::performance_counters, false, outcome(task_id::performance_counters, true, true, false, false), {"lodctr.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        // Each case compares the whole list of programs, so calls from the case before must be
        // gone.
        std::filesystem::remove(quillfern::tests::stand_in_call_record(machine));
        std::vector<std::string> stepped;
        system_maintenance::CommandSettings settings;
        // Takes the place of the elevated helper, so nothing is launched or asked of the user. It
        // reports one phase, as a step may, and its value says whether a restart is needed.
        settings.helper_step = [&](std::string_view task, const auto& progress) -> quillfern::core::shared::PlatformResult<bool> {
            stepped.emplace_back(task);
            progress(SystemMaintenanceProgress{SystemMaintenancePhase::WaitingForAuthorization, {}, {}, {}});
            return c.step_restart;
        };
        Recorder recorder;
        auto run = system_maintenance::run_task(std::string(c.task), recorder.control(), settings);
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(*run, c.outcome);
        EXPECT_EQ(stepped, std::vector<std::string>{std::string(c.task)});
        std::vector<std::string> programs;
        for (const auto& call : stand_in_calls(machine)) programs.push_back(call["program"]);
        EXPECT_EQ(programs, c.checks);
        // The step's own report comes first, so run_task announces nothing before it.
        EXPECT_EQ(recorder.phases.front(), SystemMaintenancePhase::WaitingForAuthorization);
        // Verifying is reported for this task even though no program is run to check it.
        if (c.task == task_id::system_integrity) {
            EXPECT_EQ(recorder.phases.back(), SystemMaintenancePhase::Verifying);
        }
    }
}

TEST_F(WindowsMaintenanceTest, AFailingCheckAfterTheStepCarriesTheMutationFlagAndAFailedStepRunsNoCheck) {
    set_stand_in_answers(machine, "w32tm.exe", json::array({{{"exitCode", 1}}}));
    // Spooler exists but is stopped, and any other service is absent. Neither answer says RUNNING.
    set_stand_in_answers(machine, "sc.exe", json::array({{{"arguments", {"query", "Spooler"}}, {"stdout", "STATE : 1  STOPPED"}},
                                                          {{"exitCode", 1060}}}));
    system_maintenance::CommandSettings settings;
    settings.helper_step = [](std::string_view, const auto&) -> quillfern::core::shared::PlatformResult<bool> { return false; };
    Recorder recorder;
    auto failed = system_maintenance::run_task(std::string(task_id::time_sync), recorder.control(), settings);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "system maintenance command failed");
    // The check only reads the time service's status, but the step before it had already
    // succeeded, so the error must say that the machine may have changed.
    EXPECT_TRUE(failed.error().mutation_possible);
    auto stopped = system_maintenance::run_task(std::string(task_id::print_queue), recorder.control(), settings);
    ASSERT_TRUE(stopped);
    // A stopped service is not an error: the task is done, only unverified. The absent service
    // below is treated in the same way.
    EXPECT_FALSE(stopped->verified);
    auto absent = system_maintenance::run_task(std::string(task_id::update_components), recorder.control(), settings);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->verified);

    // Dropped so that the empty record at the end speaks for the declined step alone.
    std::filesystem::remove(quillfern::tests::stand_in_call_record(machine));
    settings.helper_step = [](std::string_view, const auto&) -> quillfern::core::shared::PlatformResult<bool> {
        return std::unexpected(quillfern::core::shared::PlatformError::make(PlatformErrorKind::UserCancelled,
                                                                             "system maintenance helper elevation request failed"));
    };
    auto declined = system_maintenance::run_task(std::string(task_id::time_sync), recorder.control(), settings);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind, PlatformErrorKind::UserCancelled);
    // The step's error is passed on as it is, without the flag that a failed check gets, because
    // the work never began.
    EXPECT_FALSE(declined.error().mutation_possible);
    EXPECT_TRUE(stand_in_calls(machine).empty());
}

TEST_F(WindowsMaintenanceTest, AHelperTaskWithoutAReachableExecutableFailsBeforeThePrompt) {
    // This test program lies outside the sandbox's drives, so the helper cannot be started from it.
    const WindowsMaintenanceAdapter adapter;
    Recorder recorder;
    // Goes through the adapter, which takes no replacement for the helper step, so the real search
    // for the executable is made.
    auto failed = adapter.execute_maintenance_task(std::string(task_id::time_sync), "prompt", recorder.control());
    ASSERT_FALSE(failed);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(failed.error().message.rfind("resolve system maintenance helper executable: ", 0), 0u) << failed.error().message;
    EXPECT_FALSE(failed.error().mutation_possible);
    // No shell section means that no launch was requested, so no elevation prompt could have
    // appeared.
    EXPECT_FALSE(machine.document().contains("shell"));
    auto unknown = adapter.execute_maintenance_task("windows.maintenance.other", "prompt", recorder.control());
    // The id is checked before the helper is looked for; otherwise this would be the same resolve
    // error as above.
    EXPECT_EQ(unknown.error().message, "system maintenance task identifier is unsupported");
    EXPECT_TRUE(stand_in_calls(machine).empty());
}

}  // namespace system_maintenance_test
