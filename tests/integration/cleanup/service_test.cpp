// The clean-up execution driver on a sandbox machine with the embedded catalogue: requests refused
// before anything is touched, dry and real runs with their progress and history record, rule order,
// running applications, cancellation while validating and while cleaning, an unwritable history,
// and the custom and selected-volume scopes.
#include "core/cleanup/service.hpp"

#include "core/applications/capture.hpp"
#include "core/cleanup/plan_hash.hpp"
#include "core/cleanup/scan/driver.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/windows/root_environment.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <tuple>

namespace quillfern::core::cleanup::cleanup_service_test {
namespace {

namespace stdfs = std::filesystem;
namespace qlog = core::log;
namespace storage_paths = shared::storage_paths;
using platform::win32::emulated::FaultRule;
using shared::CoreErrorCode;
using tests::SandboxMachine;

// Paths here are Windows paths as the core code sees them. Calls that go straight to the host file
// system must pass through machine.host_path first, and tree snapshots name entries relative to
// the drive with forward slashes, as in Users/alice/AppData/Local/.
const std::string local = R"(C:\Users\alice\AppData\Local)";
const std::string npm = local + R"(\npm-cache)";
const std::string temp = local + R"(\Temp)";

// The fixture wires one set of execution services to a sandbox drive and a temporary folder for
// stored state. Members are initialised in the order they are declared, so storage must follow
// runtime, and services must follow the coordinator, history, environment and sessions it is built
// from. A test changes behaviour by replacing processes or sink, or by setting a field of
// services, before it calls run.
struct CleanupExecution : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    // Both storage roots are the same temporary folder. The tests that break or lock the history
    // rely on this when they reach for its data and runtime subfolders by path.
    storage_paths::StoragePathsCell storage{*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    history::HistoryStore history{storage};
    platform::windows::ProcessRootEnvironment environment;
    custom_session::SessionStore sessions;
    // Tests reassign this to choose which applications seem to run. The capture callback in
    // services looks it up through the fixture at call time, so a new value takes effect on the
    // next run without rebuilding services.
    std::function<std::expected<applications::ProcessNameIndex, std::string>()> processes = [] {
        return applications::ProcessNameIndex{};
    };
    // Counts requests for a process snapshot, so a test can prove that none was taken.
    int snapshots = 0;
    // The arguments are positional, and the test with a held history repeats them in the same
    // order, so a reordering has to be made in both. The closing null means runs have no scan
    // record to compare sources with; the test that needs one sets services.source_records itself.
    ExecutionServices services{coordinator,
                               history,
                               environment,
                               quillfern::tests::windows_ports().files,
                               *core::filesystem::file_system(),
                               quillfern::tests::windows_ports().scans,
                               sessions,
                               [] { return applications::ApplicationInventory::empty(); },
                               [this] {
                                   // Counted before the call, so a snapshot that fails is counted
                                   // too.
                                   ++snapshots;
                                   return processes();
                               },
                               nullptr};
    // Events pile up over all runs of one test and are not cleared between them, so front()
    // belongs to the first run. A test that replaces sink leaves this list empty.
    std::vector<CleanupExecutionProgressPayload> events;
    ExecutionProgressSink sink = [this](const CleanupExecutionProgressPayload& payload) { events.push_back(payload); };

    // Passes the current services and sink, so replacements made earlier in the test apply. A test
    // that looks at the records of several runs should give them different ids, since records are
    // found by operation id.
    shared::Result<CleanupExecutionResult> run(CleanupRequest request, std::optional<CleanupScanScope> scope = std::nullopt,
                                               std::string id = "run-1") {
        return execute_in_scope(services, std::move(request), scope, id, sink);
    }
    // Three files of 10, 5 and 2 bytes, which is where the expected 17 bytes and 3 items come
    // from. They lie under two top-level entries, _cacache and top.json, the two paths that a real
    // run is expected to remove. Changing a length or a file here changes the totals in many
    // tests.
    void write_npm_cache() {
        machine.write_file(npm + R"(\_cacache\index\a)", "1234567890");
        machine.write_file(npm + R"(\_cacache\content\b)", "12345");
        machine.write_file(npm + R"(\top.json)", "12");
    }
    // A custom rule that takes the .log files below C:\Data\junk, and those files.
    CustomCleanupRule junk_logs_rule() {
        // Two of the three files match *.log. The second lies one folder down, so it is taken only
        // because the rule is recursive, and its folder is left empty afterwards. The .txt file
        // must survive.
        machine.write_file(R"(C:\Data\junk\a.log)", "123");
        machine.write_file(R"(C:\Data\junk\deep\b.log)", "45");
        machine.write_file(R"(C:\Data\junk\keep.txt)", "keep");
        CustomCleanupRule logs;
        logs.schema_version = 1;
        // The id is written without a prefix here, while requests and records name the same rule
        // custom.logs.
        logs.id = "logs";
        logs.name = "Logs";
        logs.roots = {R"(C:\Data\junk)"};
        logs.name_patterns = {"*.log"};
        logs.recursive = true;
        return logs;
    }
    // Moves back the write time of this one path only; parent folders and siblings keep theirs.
    // That lets a test put an old file beside a fresh one under the temporary folder and see that
    // just the old one is taken.
    void age(const std::string& path, std::chrono::hours by) {
        stdfs::last_write_time(machine.host_path(path), stdfs::file_time_type::clock::now() - by);
    }
};

TEST_F(CleanupExecution, RefusedRequestsTouchNothing) {
    write_npm_cache();
    // Taken after the cache is written, so there is something a wrongly accepted request could
    // delete and the comparison at the end would notice.
    const auto before = tests::snapshot_tree(machine.drive_root('C'));
    using Mode = CleanupSourceSelectionMode;
    // An empty rule list without the catalogue still yields a valid scan id. One case uses that id
    // to get past the expiry check and reach the unknown-rule refusal; another adds one to it to
    // name a scan that was not published.
    const auto custom_only = sessions.publish({}, false);  // a scan of no custom rule without the catalogue
    ASSERT_TRUE(custom_only);
    // The message is part of the expectation and also selects which reason is checked in the loop
    // below, so a reworded message has to be changed in both places.
    struct Case {
        const char* label;
        CleanupRequest request;
        std::optional<CleanupScanScope> scope;
        std::string id;
        CoreErrorCode code;
        std::string message;
    };
    const std::string unknown = "the cleanup plan contains an unknown rule";
    const std::string bounded = "deep cleanup operation id must be 1 to 128 printable ASCII characters";
    // Request fields are, in order, the rule ids, the dry-run flag, the project roots and the
    // source selections. Apart from the empty selection, the cases name a rule that exists, so the
    // refusal comes from the one thing the label mentions. The long id has 129 characters, one
    // above the limit of 128, and the non-ASCII one ends in a two-byte UTF-8 letter. All are real
    // runs, not dry ones, so an accepted request would delete files.
    const Case cases[] = {
        {"no rule", {{}, false, {}, {}}, {}, "r", CoreErrorCode::InvalidInput, "at least one cleanup rule must be selected"},
        {"blank id", {{"dev.npm-cache"}, false, {}, {}}, {}, " \t", CoreErrorCode::InvalidInput, "deep cleanup operation id must not be empty"},
        {"long id", {{"dev.npm-cache"}, false, {}, {}}, {}, std::string(129, 'x'), CoreErrorCode::InvalidInput, bounded},
        {"control in id", {{"dev.npm-cache"}, false, {}, {}}, {}, "run\n1", CoreErrorCode::InvalidInput, bounded},
        {"non-ASCII id", {{"dev.npm-cache"}, false, {}, {}}, {}, "run-\xc3\xa9", CoreErrorCode::InvalidInput, bounded},
        {"project roots", {{"dev.npm-cache"}, false, {"C:\\"}, {}}, {}, "r", CoreErrorCode::InvalidInput,
         "cleanup project roots are only accepted for selected volumes"},
        {"duplicate", {{"dev.npm-cache", "dev.npm-cache"}, false, {}, {}}, {}, "r", CoreErrorCode::InvalidInput,
         "the cleanup plan contains duplicate rules"},
        {"unknown", {{"dev.npm-cache", "dev.nothing"}, false, {}, {}}, {}, "r", CoreErrorCode::InvalidInput, unknown},
        {"catalogue rule in a custom-only scope", {{"dev.npm-cache"}, false, {}, {}},
         CleanupScanScope{CustomScope{{}, false, *custom_only}}, "r", CoreErrorCode::InvalidInput, unknown},
        {"expired custom scan", {{"dev.npm-cache"}, false, {}, {}}, CleanupScanScope{CustomScope{{}, false, *custom_only + 1}}, "r",
         CoreErrorCode::InvalidInput, "the custom cleanup result expired; scan again"},
        {"custom without scan id", {{"dev.npm-cache"}, false, {}, {}}, CleanupScanScope{CustomScope{}}, "r",
         CoreErrorCode::InvalidInput, "the custom cleanup result expired; scan again"},
        {"no volume", {{"dev.npm-cache"}, false, {}, {}}, CleanupScanScope{SelectedVolumesScope{{"Z:\\"}}}, "r",
         CoreErrorCode::InvalidInput, "a selected cleanup volume is no longer available"},
        {"selection of another rule", {{"dev.npm-cache"}, false, {}, {{"system.user-temp", Mode::Include, {npm}}}}, {}, "r",
         CoreErrorCode::InvalidInput, "a cleanup source selection references an unselected rule"},
        {"selected source gone", {{"dev.npm-cache"}, false, {}, {{"dev.npm-cache", Mode::Exclude, {npm + R"(\gone)"}}}}, {}, "r",
         CoreErrorCode::OperationFailed, "a selected cleanup source is no longer available"},
    };
    for (const auto& c : cases) {
        auto result = run(c.request, c.scope, c.id);
        // An assertion rather than an expectation, because the lines after it read error(), which
        // must not be done on a result that holds a value.
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error().code, c.code) << c.label;
        EXPECT_EQ(result.error().diagnostic, c.message) << c.label;
        // Refusals that stand however often they are sent say why: a rule the scan does not hold, a
        // custom scan no longer held, no rule or one rule twice.
        if (c.message == unknown)
            EXPECT_EQ(result.error().reason, shared::CoreErrorReason::NotInScan) << c.label;
        if (c.message == "the custom cleanup result expired; scan again")
            EXPECT_EQ(result.error().reason, shared::CoreErrorReason::ScanExpired) << c.label;
        if (c.message == "at least one cleanup rule must be selected")
            EXPECT_EQ(result.error().reason, shared::CoreErrorReason::EmptySelection) << c.label;
        if (c.message == "the cleanup plan contains duplicate rules")
            EXPECT_EQ(result.error().reason, shared::CoreErrorReason::RepeatedSelection) << c.label;
        if (c.message == "a cleanup source selection references an unselected rule")
            EXPECT_EQ(result.error().reason, shared::CoreErrorReason::UnselectedRule) << c.label;
    }
    // Checked once after all cases: none of them may have altered the drive, and none may have
    // left a history record either.
    EXPECT_EQ(tests::snapshot_tree(machine.drive_root('C')), before);
    EXPECT_TRUE(history.list_records()->empty());
}

TEST_F(CleanupExecution, ADryRunMeasuresAndChangesNothing) {
    write_npm_cache();
    const auto before = tests::snapshot_tree(machine.drive_root('C'));

    // Only the dry-run flag separates this request from one that would empty the cache.
    auto result = run({{"dev.npm-cache"}, true, {}, {}});

    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(tests::snapshot_tree(machine.drive_root('C')), before);
    ASSERT_EQ(result->actions.size(), 1u);
    EXPECT_EQ(result->actions[0].status, CleanupActionStatus::Previewed);
    // 10 + 5 + 2 bytes. The plan has a single rule, so the total expected below is the same
    // number.
    EXPECT_EQ(result->actions[0].bytes_expected, 17u);
    EXPECT_EQ(result->expected_bytes, 17u);
    EXPECT_TRUE(result->dry_run);
    // The hash is computed again from the plan id the run returned and the request's own values.
    // The plan id differs from run to run, so a fixed hash could not be compared, and the dry-run
    // flag is part of what is hashed.
    EXPECT_EQ(result->plan_hash, models::execution_plan_hash(result->plan_id, {"dev.npm-cache"}, {}, {}, true));
    EXPECT_TRUE(std::regex_match(result->plan_id, std::regex("plan-[1-9][0-9]*")));
    EXPECT_TRUE(result->history_saved);
    // The stored record must equal the one handed to the caller, field for field.
    EXPECT_EQ(history.list_records()->at(0), result->record);
    EXPECT_TRUE(result->record.dry_run);

    // Stops the test before events[2] is read from a list that is too short.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().stage, CleanupExecutionStage::Validating);
    EXPECT_EQ(events.front().current_rule_id, std::nullopt);
    // The counters are already complete by the third event: all 17 bytes and 3 items are measured
    // while the run is still under way, not only reported at its end.
    EXPECT_EQ(events[2].checked_bytes, 17u);
    EXPECT_EQ(events[2].checked_item_count, 3u);
    EXPECT_EQ(events.back().stage, CleanupExecutionStage::Finalizing);
    EXPECT_EQ(events.back().validated_rule_count, 1u);
    EXPECT_EQ(events.back().completed_rule_count, 1u);
}

TEST_F(CleanupExecution, ARealRunCleansInRegistryOrderAndRecordsTheRun) {
    write_npm_cache();
    machine.write_file(temp + R"(\old\a.tmp)", "old");
    machine.write_file(temp + R"(\new.tmp)", "new");
    // Ten days old, against new.tmp, which has just been written. The temporary-folder rule is
    // therefore expected to take one item of 3 bytes and to leave the other in place.
    age(temp + R"(\old\a.tmp)", std::chrono::hours(24 * 10));
    // Lies beside the cleaned roots and belongs to neither rule, so the tree comparison shows
    // whether a deletion strayed outside them.
    machine.write_file(local + R"(\Neighbour\keep.txt)", "keep");
    const auto before = tests::snapshot_tree(machine.drive_root('C'));

    // Asked for in the reverse of the catalogue's order, so the order of the actions below cannot
    // come from the request.
    auto result = run({{"system.user-temp", "dev.npm-cache"}, false, {}, {}});

    ASSERT_TRUE(result) << result.error().diagnostic;
    ASSERT_EQ(result->actions.size(), 2u);
    EXPECT_EQ(result->actions[0].rule_id, "dev.npm-cache");  // the catalogue's order
    EXPECT_EQ(result->actions[0].status, CleanupActionStatus::Completed);
    EXPECT_EQ(result->actions[0].released_bytes, 17u);
    EXPECT_EQ(result->actions[0].affected_item_count, 3u);
    EXPECT_EQ(result->actions[1].rule_id, "system.user-temp");
    EXPECT_EQ(result->actions[1].affected_item_count, 1u);
    // 17 bytes from the npm cache and 3 from the aged temporary file.
    EXPECT_EQ(result->released_bytes, 20u);
    EXPECT_EQ(result->failed_item_count, 0u);
    // The rule roots stay; a folder the run emptied goes; nothing else changes.
    const std::string base = "Users/alice/AppData/Local/";
    // Compares the whole drive, not just the cleaned folders. The listed paths are the only
    // permitted differences, so new.tmp and the neighbouring folder have to be there still.
    EXPECT_EQ(tests::snapshot_tree(machine.drive_root('C')),
              tests::without(before, {base + "npm-cache/_cacache", base + "npm-cache/top.json", base + "Temp/old"}));

    EXPECT_EQ(events.front().stage, CleanupExecutionStage::Cleaning);  // nothing to measure first
    // The plan announced to the screen is already in execution order, before any rule has run.
    EXPECT_EQ(events.front().planned_rule_ids, (std::vector<std::string>{"dev.npm-cache", "system.user-temp"}));
    EXPECT_EQ(snapshots, 0);  // no selected rule needs applications closed

    ASSERT_TRUE(result->history_saved);
    const auto records = *history.list_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].operation_id, "run-1");
    EXPECT_EQ(records[0].outcome, history::OperationOutcome::Completed);
    // The record keeps the selection in the order it was requested, unlike the actions and the
    // planned rules, which follow the catalogue.
    EXPECT_EQ(records[0].details.get_if<history::DeepCleanupOperationDetails>()->cleanup->selected_rule_ids,
              (std::vector<std::string>{"system.user-temp", "dev.npm-cache"}));
}

TEST_F(CleanupExecution, ARealRunIsOnRecordBeforeItsFirstRuleRunsADryRunOnlyAtItsEnd) {
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "real run");
        // Written again on each pass, because the real run of the first pass has deleted it.
        write_npm_cache();
        std::optional<std::vector<history::OperationRecord>> at_first_rule;
        // Reads the history from inside the run, at the first cleaning event that names a rule.
        // The guard on at_first_rule keeps that first view; later events would otherwise overwrite
        // it with a later state.
        sink = [&](const CleanupExecutionProgressPayload& payload) {
            if (!at_first_rule && payload.stage == CleanupExecutionStage::Cleaning && payload.current_rule_id)
                at_first_rule = *history.list_records();
        };
        const std::string id = dry_run ? "run-dry" : "run-real";
        auto result = run({{"dev.npm-cache"}, dry_run, {}, {}}, std::nullopt, id);
        ASSERT_TRUE(result) << result.error().diagnostic;
        ASSERT_TRUE(at_first_rule);
        // Searched by id because the history is shared by both passes: during the dry run it
        // already holds the finished record of the real one, so an emptiness check would not do.
        const auto begun = std::ranges::find(*at_first_rule, id, &history::OperationRecord::operation_id);
        if (dry_run) {
            EXPECT_EQ(begun, at_first_rule->end()) << "a dry run changes nothing and is recorded once it ends";
        } else {
            ASSERT_NE(begun, at_first_rule->end());
            EXPECT_EQ(begun->outcome, history::OperationOutcome::Running);
            const auto& asked = begun->details.get_if<history::DeepCleanupOperationDetails>()->cleanup;
            ASSERT_TRUE(asked);
            EXPECT_EQ(asked->selected_rule_ids, (std::vector<std::string>{"dev.npm-cache"}));
            // At this point the record tells what was asked for, not what was done; the actions
            // come with the final record.
            EXPECT_TRUE(asked->actions.empty());
        }
        const auto records = *history.list_records();
        // The newest record comes first. On the second pass there are two records, and the dry
        // run's must be at the front.
        EXPECT_EQ(records.at(0), result->record);
        // The final record takes the place of the running one under the same id; a second entry
        // would show one run twice.
        EXPECT_EQ(std::ranges::count(records, id, &history::OperationRecord::operation_id), 1);
    }
}

// Project-artifact rules run after the catalogue's rules, each on a rescan made for the run: a
// selection the rescan no longer finds fails its rule before anything is deleted.
TEST_F(CleanupExecution, ProjectArtifactRulesRunOnAFreshRescanAfterTheCatalogueRules) {
    write_npm_cache();
    const std::string code = R"(C:\Users\alice\code)";
    // Each project has a manifest beside its artifact folder: package.json next to node_modules,
    // pyproject.toml next to __pycache__. The manifests must survive the run.
    machine.write_file(code + R"(\web\package.json)", "{}");
    machine.write_file(code + R"(\web\node_modules\pad\index.js)", "1234567890");
    machine.write_file(code + R"(\tool\pyproject.toml)", "[project]");
    machine.write_file(code + R"(\tool\__pycache__\main.pyc)", "12345");
    const auto before = tests::snapshot_tree(machine.drive_root('C'));
    const std::string python = "project.python-build-artifacts", node = "project.node-build-artifacts";

    // The included path was never created. For a catalogue rule a selected source that is gone
    // refuses the entire request; for a project-artifact rule it fails just that rule, and the
    // other two still run.
    auto result = run({{python, node, "dev.npm-cache"},
                       false,
                       {},
                       {{python, CleanupSourceSelectionMode::Include, {code + R"(\tool\gone\__pycache__)"}}}});

    ASSERT_TRUE(result) << result.error().diagnostic;
    // The columns are rule, status, reason, released bytes and failed items. Comparing whole rows
    // checks order and outcome at once, and a mismatch prints all of them.
    std::vector<std::tuple<std::string, CleanupActionStatus, std::optional<CleanupReasonCode>, std::uint64_t, std::uint64_t>> actions;
    for (const auto& a : result->actions) actions.emplace_back(a.rule_id, a.status, a.reason_code, a.released_bytes, a.failed_item_count);
    EXPECT_EQ(actions, (decltype(actions){{"dev.npm-cache", CleanupActionStatus::Completed, std::nullopt, 17, 0},
                                          {python, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 1},
                                          {node, CleanupActionStatus::Completed, std::nullopt, 10, 0}}));
    EXPECT_EQ(events.front().planned_rule_ids, (std::vector<std::string>{"dev.npm-cache", python, node}));
    const std::string base = "Users/alice/";
    // The tool project's __pycache__ is not among the removed paths: its rule failed, so it may
    // not fall back to cleaning everything it could find.
    EXPECT_EQ(tests::snapshot_tree(machine.drive_root('C')),
              tests::without(before, {base + "AppData/Local/npm-cache/_cacache", base + "AppData/Local/npm-cache/top.json",
                                      base + "code/web/node_modules"}));
}

TEST_F(CleanupExecution, ARuleWhoseApplicationRunsIsBlocked) {
    machine.write_file(R"(C:\Users\alice\.nuget\packages\pkg\a.nupkg)", "12345");
    processes = [] { return applications::ProcessNameIndex{{"dotnet"}}; };

    // A running application does not make the run an error. The result is a success that carries a
    // blocked action with the names of the processes in the way.
    auto blocked = run({{"dev.nuget-cache"}, false, {}, {}});
    ASSERT_TRUE(blocked) << blocked.error().diagnostic;
    EXPECT_EQ(blocked->actions[0].status, CleanupActionStatus::Blocked);
    EXPECT_EQ(blocked->actions[0].running_processes, std::vector<std::string>{"dotnet"});
    EXPECT_TRUE(machine.exists(R"(C:\Users\alice\.nuget\packages\pkg\a.nupkg)"));

    processes = [] { return applications::ProcessNameIndex{}; };
    // The same request goes through once the process is gone, so the block is decided anew from a
    // snapshot in each run and is not remembered.
    auto cleaned = run({{"dev.nuget-cache"}, false, {}, {}}, std::nullopt, "run-2");
    ASSERT_TRUE(cleaned) << cleaned.error().diagnostic;
    EXPECT_EQ(cleaned->actions[0].status, CleanupActionStatus::Completed);
    EXPECT_EQ(cleaned->actions[0].affected_item_count, 1u);
    EXPECT_FALSE(machine.exists(R"(C:\Users\alice\.nuget\packages)"));  // a whole-root rule
    EXPECT_TRUE(machine.exists(R"(C:\Users\alice\.nuget)"));

    // A real process of that name, seen through the platform's process snapshot.
    const stdfs::path stand_in = runtime.path() / "msbuild";
    // A copy of sleep under another file name makes a harmless process that the system lists as
    // msbuild, so the test needs no build tool installed.
    stdfs::copy_file("/bin/sleep", stand_in);
    // The earlier run removed the packages folder, so a file is needed again to show that the
    // blocked rule leaves it alone.
    machine.write_file(R"(C:\Users\alice\.nuget\packages\pkg\b.nupkg)", "1");
    {
        // Thirty seconds of sleep keep the process alive well past the run that has to see it.
        test::ChildProcess running_build(stand_in.string(), {"30"});
        processes = [] { return applications::process_snapshot_uncancellable(quillfern::tests::windows_ports().applications); };
        auto seen = run({{"dev.nuget-cache"}, false, {}, {}}, std::nullopt, "run-stand-in");
        ASSERT_TRUE(seen) << seen.error().diagnostic;
        EXPECT_EQ(seen->actions[0].status, CleanupActionStatus::Blocked);
        EXPECT_EQ(seen->actions[0].running_processes, std::vector<std::string>{"msbuild"});
        EXPECT_TRUE(machine.exists(R"(C:\Users\alice\.nuget\packages\pkg\b.nupkg)"));
    }

    // When nobody can tell which applications run, a rule that depends on the answer must not go
    // ahead: the whole run is refused with an error instead of assuming that none are running.
    processes = [] { return std::unexpected(std::string("no snapshot")); };
    auto failed = run({{"dev.nuget-cache"}, false, {}, {}}, std::nullopt, "run-3");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().diagnostic, "failed to verify running applications: no snapshot");
    write_npm_cache();
    // The snapshot callback still fails here. The run succeeds all the same, since its only rule
    // does not ask for applications to be closed.
    EXPECT_TRUE(run({{"dev.npm-cache"}, false, {}, {}}, std::nullopt, "run-4"));  // needs no snapshot
}

TEST_F(CleanupExecution, ACancelWhileCleaningStillRecordsTheRun) {
    write_npm_cache();
    machine.write_file(temp + R"(\a.tmp)", "old");
    // Aged so that the file would be eligible for cleaning. Its survival then proves that the
    // cancel stopped the second rule, not that the file was too new.
    age(temp + R"(\a.tmp)", std::chrono::hours(24 * 10));
    // The cancel is sent from within the run, when the emulated create_file reaches the cache
    // folder. It therefore lands in the middle of the first rule every time, with no second thread
    // or timing involved.
    machine.faults().add(FaultRule::run("create_file", npm + R"(\_cacache)", [this] {
                             coordinator.cancel_kind(shared::operation::OperationKind::Cleanup);
                         }).only(1));

    auto result = run({{"dev.npm-cache", "system.user-temp"}, false, {}, {}});

    ASSERT_TRUE(result) << result.error().diagnostic;
    ASSERT_EQ(result->actions.size(), 2u);
    // The rule under way when the cancel arrives ends as partial, and the one not yet started as
    // blocked with one failed item. Both carry the cancelled reason, so they can be told from
    // rules stopped by skipped items or running applications.
    EXPECT_EQ(result->actions[0].status, CleanupActionStatus::Partial);
    EXPECT_EQ(result->actions[0].reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(result->actions[1].status, CleanupActionStatus::Blocked);
    EXPECT_EQ(result->actions[1].reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(result->actions[1].failed_item_count, 1u);
    EXPECT_TRUE(machine.exists(temp + R"(\a.tmp)"));
    EXPECT_EQ(result->record.outcome, history::OperationOutcome::Cancelled);
    EXPECT_TRUE(result->history_saved);
    EXPECT_EQ(history.list_records()->size(), 1u);
    EXPECT_EQ(events.back().stage, CleanupExecutionStage::Finalizing);
}

TEST_F(CleanupExecution, ACancelWhileValidatingFailsWithoutARecord) {
    write_npm_cache();
    // This hooks the cache root during a dry run, whose first stage is validating; a real run
    // reports cleaning as its first stage and would not fit here.
    machine.faults().add(FaultRule::run("create_file", npm, [this] {
                             coordinator.cancel_kind(shared::operation::OperationKind::Cleanup);
                         }).only(1));
    auto result = run({{"dev.npm-cache"}, true, {}, {}});
    // Unlike a cancel while cleaning, this one yields an error and no result: nothing was changed,
    // so there is nothing to record.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, CoreErrorCode::OperationCancelled);
    EXPECT_TRUE(history.list_records()->empty());
    EXPECT_TRUE(machine.exists(npm + R"(\top.json)"));
}

TEST_F(CleanupExecution, AnUnwritableHistoryOnlyClearsHistorySaved) {
    write_npm_cache();
    // A plain file now stands where the data folder was, so nothing can be created below that
    // path. This does not depend on permissions, which a test run as root would ignore.
    stdfs::remove_all(runtime.path() / "data");
    std::ofstream(runtime.path() / "data") << "not a folder";
    qlog::ScopedCapture capture;

    auto result = run({{"dev.npm-cache"}, false, {}, {}}, std::nullopt, "run-unsaved");

    ASSERT_TRUE(result) << result.error().diagnostic;
    // The cleaning is done and cannot be taken back, so a lost record must not turn it into an
    // error. The caller learns of it from this flag and still gets the full record in the result.
    EXPECT_FALSE(result->history_saved);
    EXPECT_EQ(result->record.operation_id, "run-unsaved");
    EXPECT_EQ(result->actions[0].affected_item_count, 3u);
    auto warnings = capture->matching("cleanup_history_save_failed");
    ASSERT_EQ(warnings.size(), 1u);
    // The log line carries a digest of 64 hexadecimal digits in place of the error text. The
    // numeric operation_id is a separate value from the run's own id.
    EXPECT_TRUE(std::regex_match(warnings[0], std::regex(R"(cleanup_history_save_failed operation_id=\d+ run_id=run-unsaved error_digest=[0-9a-f]{64})")))
        << warnings[0];
    EXPECT_EQ(capture->matching("cleanup_finished").size(), 1u);
}

TEST_F(CleanupExecution, AHistoryLockHeldElsewhereOnlyClearsHistorySaved) {
    write_npm_cache();
    // Another process keeps the history's lock file locked past the store's (here short) wait.
    stdfs::create_directories(runtime.path() / "runtime");
    // The lock belongs to this open file, so closing the descriptor after the run releases it. The
    // read of the history further down depends on that.
    const int held = ::open((runtime.path() / "runtime" / "history.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // Zeroed fields matter here: start and length of 0 cover the whole file, and
    // open-file-description locks require l_pid to be 0.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open-file-description lock conflicts with one taken through another descriptor even
    // inside the same process. An ordinary fcntl lock belongs to the process and would not hold
    // back a store living in this one.
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    const history::HistoryStore waits_briefly{storage, std::chrono::milliseconds(100)};
    // The same services as the fixture's, apart from the store with the short wait. The run helper
    // always uses the fixture's services, so execute_in_scope is called directly below.
    const ExecutionServices with_held_history{coordinator,        waits_briefly,     environment,
                                              services.platform,  services.files,    services.scans,    sessions,
                                              services.capture_inventory, services.capture_processes};
    qlog::ScopedCapture capture;

    auto result = execute_in_scope(with_held_history, {{"dev.npm-cache"}, false, {}, {}}, std::nullopt, "run-held", sink);
    ::close(held);

    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_FALSE(result->history_saved);
    EXPECT_EQ(result->record.operation_id, "run-held");
    EXPECT_EQ(result->actions[0].affected_item_count, 3u);
    EXPECT_EQ(capture->matching("cleanup_history_save_failed").size(), 1u);
    // Nothing was stored half-way: the finished record, kept while the history was held, is stored
    // whole once it frees.
    const auto stored = history.list_records().value();
    // Read through the fixture's own store, a different object over the same storage. The flag in
    // the result stays false even so: it tells what was known when the run returned.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], result->record);
}

TEST_F(CleanupExecution, CustomAndSelectedVolumeScopes) {
    const CustomCleanupRule logs = junk_logs_rule();
    const auto scan_id = sessions.publish({logs}, false);
    ASSERT_TRUE(scan_id);

    CustomCleanupRule changed = logs;
    // Differs from the scanned rule by one trailing space in the name. Even that is refused,
    // because the rules sent with the request have to equal those the scan was published with.
    changed.name = "Logs ";
    auto refused = run({{"custom.logs"}, false, {}, {}}, CleanupScanScope{CustomScope{{changed}, false, *scan_id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "the custom cleanup rules no longer match the scan result");

    // The refusal above did not use up the scan: the same scan id is accepted with the unchanged
    // rule.
    auto result = run({{"custom.logs"}, false, {}, {}}, CleanupScanScope{CustomScope{{logs}, false, *scan_id}});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->actions[0].status, CleanupActionStatus::Completed);
    // a.log and deep\b.log. The folder deep goes with them because it is left empty, while
    // keep.txt holds the root's remaining content.
    EXPECT_EQ(result->actions[0].affected_item_count, 2u);
    EXPECT_FALSE(machine.exists(R"(C:\Data\junk\deep)"));
    EXPECT_TRUE(machine.exists(R"(C:\Data\junk\keep.txt)"));

    // The selected volumes become the project roots, whatever the request carried.
    write_npm_cache();
    auto volumes = run({{"dev.npm-cache"}, true, {R"(D:\elsewhere)"}, {}}, CleanupScanScope{SelectedVolumesScope{{"c:/"}}}, "run-2");
    ASSERT_TRUE(volumes) << volumes.error().diagnostic;
    EXPECT_EQ(volumes->plan_hash, models::execution_plan_hash(volumes->plan_id, {"dev.npm-cache"}, {"C:\\"}, {}, true));
}

// The user's own rules are named in the run's record as they were named when it ran, from its
// beginning (while running) to its end; catalogue rules are named by the screens themselves.
TEST_F(CleanupExecution, TheRecordKeepsTheNamesOfCustomRules) {
    CustomCleanupRule logs = junk_logs_rule();
    // Renamed before the rule is published, since the scope sent with the run must match the
    // published rules exactly, surrounding spaces included. Only the name kept in the record is
    // trimmed.
    logs.name = "  Old setup leftovers ";
    write_npm_cache();
    // Published with the catalogue included, which is what lets one run hold both a custom rule
    // and dev.npm-cache.
    const auto scan_id = sessions.publish({logs}, true);
    ASSERT_TRUE(scan_id);
    std::optional<history::OperationRecord> begun;
    // Keeps the record as it stood when the first rule was announced; at(0) is enough because this
    // is the only run so far.
    sink = [&](const CleanupExecutionProgressPayload& payload) {
        if (!begun && payload.stage == CleanupExecutionStage::Cleaning && payload.current_rule_id)
            begun = history.list_records()->at(0);
    };
    auto result = run({{"custom.logs", "dev.npm-cache"}, false, {}, {}}, CleanupScanScope{CustomScope{{logs}, true, *scan_id}});
    ASSERT_TRUE(result) << result.error().diagnostic;
    const std::vector<history::CleanupRuleName> names{{"custom.logs", "Old setup leftovers"}};
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->outcome, history::OperationOutcome::Running);
    // The name is there while the run is still going, so an interrupted run could be shown with it
    // too.
    EXPECT_EQ(begun->details.get_if<history::DeepCleanupOperationDetails>()->cleanup->rule_names, names);
    const auto records = *history.list_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, history::OperationOutcome::Completed);
    EXPECT_EQ(records[0].details.get_if<history::DeepCleanupOperationDetails>()->cleanup->rule_names, names);

    // A run of catalogue rules only names none.
    write_npm_cache();
    auto catalogue = run({{"dev.npm-cache"}, false, {}, {}}, std::nullopt, "run-2");
    ASSERT_TRUE(catalogue) << catalogue.error().diagnostic;
    EXPECT_TRUE(catalogue->record.details.get_if<history::DeepCleanupOperationDetails>()->cleanup->rule_names.empty());
}

// A scan and the execution of its result through the same record: sources replaced after the
// scan and a root the root checks refuse now are left alone and counted, the rest of the run goes
// on; a rule unavailable here fails on its own.
TEST_F(CleanupExecution, TheExecutionHoldsToWhatTheScanSaw) {
    write_npm_cache();
    machine.write_file(temp + R"(\old.tmp)", "old");
    age(temp + R"(\old.tmp)", std::chrono::hours(24 * 10));
    // The two files belong to one rule but to separate roots of it, with 5 and 6 bytes. Later one
    // root stays valid and the other is refused, so a partly cleaned rule can be observed.
    machine.write_file(local + R"(\Google\Chrome\User Data\Default\Cache\Cache_Data\f_1)", "cache");
    machine.write_file(local + R"(\Google\Chrome\User Data\ShaderCache\s)", "shader");
    scanned_sources::Store records;
    // The scan and the execution must share this store: the scan publishes what it saw there and
    // the execution looks it up. The fixture starts with none, so without this line the run would
    // have no record to check against.
    services.source_records = &records;
    auto files = filesystem::file_system();
    const scan::ScanServices scanning{coordinator, quillfern::tests::windows_ports().files, quillfern::tests::windows_ports().applications,
                                      quillfern::tests::windows_ports().scans, environment, *files, 2, &records};
    auto scanned = scan::scan_candidates(scanning, {}, [](const shared::progress::OperationProgress&) {});
    ASSERT_TRUE(scanned) << scanned.error().debug();

    // After the scan: the npm cache's folder is another one holding the user's thesis, the
    // temporary folder a link to a folder of old files, Chrome's shader cache a link to another
    // folder, and Chrome's cache folder the same one with a file more (a cache's contents change).
    stdfs::remove_all(machine.host_path(npm + R"(\_cacache)"));
    // The path is the same as at the scan, but the folder was removed and created again, so it is
    // a different entry on disk. A check by path alone would let the thesis be deleted.
    machine.write_file(npm + R"(\_cacache\My Thesis.docx)", "thesis");
    machine.write_file(R"(C:\Elsewhere\old.tmp)", "keep me");
    // As old as the file the scan found, so its age would not protect it if the run followed the
    // link.
    age(R"(C:\Elsewhere\old.tmp)", std::chrono::hours(24 * 10));
    // Moved aside so that the name is free for the link; the original folder keeps its identity
    // under the new name.
    stdfs::rename(machine.host_path(temp), machine.host_path(local + R"(\Temp-old)"));
    machine.make_symlink(temp, machine.host_path(R"(C:\Elsewhere)").string());
    machine.write_file(local + R"(\Google\Chrome\User Data\Default\Cache\Cache_Data\f_2)", "more");
    machine.write_file(R"(C:\Elsewhere2\shader.bin)", "keep me too");
    stdfs::rename(machine.host_path(local + R"(\Google\Chrome\User Data\ShaderCache)"), machine.host_path(local + R"(\ShaderCache-old)"));
    machine.make_symlink(local + R"(\Google\Chrome\User Data\ShaderCache)", machine.host_path(R"(C:\Elsewhere2)").string());
    qlog::ScopedCapture capture;

    auto result = run({{"dev.npm-cache", "system.user-temp", "browser.chrome-cache"}, false, {}, {}},
                      CleanupScanScope{StandardScope{}});
    ASSERT_TRUE(result) << result.error().diagnostic;
    std::vector<std::tuple<std::string, CleanupActionStatus, std::optional<CleanupReasonCode>, std::uint64_t, std::uint64_t>> actions;
    for (const auto& a : result->actions) actions.emplace_back(a.rule_id, a.status, a.reason_code, a.released_bytes, a.failed_item_count);
    // Chrome releases 9 bytes, 5 from f_1 and 4 from the file added since, and counts the refused
    // shader root as one failure. npm releases the 2 bytes of top.json and counts the replaced
    // folder. The temporary-folder rule has nothing left once its root is refused, so it fails
    // rather than ending as partial.
    EXPECT_EQ(actions, (decltype(actions){
                           {"browser.chrome-cache", CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 9, 1},
                           {"dev.npm-cache", CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 2, 1},
                           {"system.user-temp", CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 1},
                       }));
    EXPECT_EQ(machine.read_file(npm + R"(\_cacache\My Thesis.docx)"), "thesis");
    EXPECT_EQ(machine.read_file(R"(C:\Elsewhere\old.tmp)"), "keep me");
    EXPECT_EQ(machine.read_file(R"(C:\Elsewhere2\shader.bin)"), "keep me too");
    // A changed folder is logged by its name within the root and not by its full path, while
    // refused roots are logged as a count for the rule.
    EXPECT_EQ(capture->matching("cleanup_source_changed_since_scan rule_id=dev.npm-cache path=_cacache#").size(), 1u);
    EXPECT_EQ(capture->matching("cleanup_source_changed_since_scan rule_id=browser.chrome-cache refused_root_count=1").size(), 1u);

    // The npm cache's folder variable no longer resolves: its rule is unavailable now.
    machine.set_environment("LOCALAPPDATA", std::nullopt);
    // The run itself still succeeds. The unresolved root shows up as a failed action, so it would
    // not stop other rules of the same request.
    auto unavailable = run({{"dev.npm-cache"}, false, {}, {}}, CleanupScanScope{StandardScope{}}, "run-2");
    ASSERT_TRUE(unavailable) << unavailable.error().diagnostic;
    EXPECT_EQ(unavailable->actions[0].status, CleanupActionStatus::Failed);
    EXPECT_EQ(unavailable->actions[0].reason_code, CleanupReasonCode::PreflightFailed);
    EXPECT_EQ(machine.read_file(npm + R"(\_cacache\My Thesis.docx)"), "thesis");
}

}  // namespace
}  // namespace quillfern::core::cleanup::cleanup_service_test
