/*
 * Runs whole cleanup scans on an emulated Windows machine and checks the candidates, totals,
 * progress events, log lines and the record kept for a later execution. Tests first prepare files,
 * environment variables or fault hooks, then call the fixture's scan(), which passes its shared
 * services to scan_candidates, and finally look up candidates by rule id. Progress arrives through
 * a callback and is gathered under a mutex. The record store and the list of events belong to the
 * fixture, so they carry over from one scan to the next within a test.
 */
#include "core/cleanup/scan/driver.hpp"

#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/custom_session.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/repository_adapter.hpp"
#include "platform/windows/root_environment.hpp"
#include "tests/support/git_repositories.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace quillfern::core::cleanup::scan::driver_test {
namespace {

using platform::win32::emulated::FaultRule;
using filesystem::WindowsPath;
using shared::progress::OperationProgress;

// Must agree with the local application data folder of a sandbox machine built with default
// options, because files are written here and the rules are expected to find them.
constexpr const char* local = R"(C:\Users\alice\AppData\Local)";

// Moves the modification time back, measured from the file clock's present. It works on the host's
// file system, so callers have to translate a sandbox path with host_path first.
void age(const std::filesystem::path& path, std::chrono::hours by) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
}

// Returns a reference into the result, so the result must outlive it; passing a temporary would
// leave it dangling once the statement ends.
const CleanupCandidate& candidate(const CleanupScanResult& result, std::string_view id) {
    auto found = std::ranges::find(result.rules, id, &CleanupCandidate::rule_id);
    // Throwing ends the test with the missing id in the message, and spares each caller a check
    // before it uses the reference.
    if (found == result.rules.end()) throw std::runtime_error("no candidate " + std::string(id));
    return *found;
}

// Members are built in the order written, and later ones take references to earlier ones: the
// coordinator uses the storage, and the services use nearly everything above them. Moving a member
// below its user would hand out a reference to something not yet constructed.
struct DriverTest : ::testing::Test {
    test::TempDir runtime;
    tests::SandboxMachine machine;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    platform::windows::ProcessRootEnvironment environment;
    // Shared ownership keeps the file system alive for as long as the services refer to it.
    std::shared_ptr<filesystem::FileSystem> files = filesystem::file_system();
    const quillfern::tests::WindowsPorts& platform = quillfern::tests::windows_ports();
    // Receives what a scan saw, stored by scope. The services hold its address, so tests can read
    // the record after the scan has returned.
    scanned_sources::Store records;
    ScanServices services{coordinator, platform.files, platform.applications, platform.scans, environment, *files, 4, &records};

    // Guards the events, since progress may be reported from the scan's worker threads. The tests
    // take it too when they read them.
    std::mutex mutex;
    std::vector<OperationProgress> events;

    // The default request is a standard scan of the whole catalogue. Events are appended and not
    // cleared, so after a second scan the list holds both runs.
    shared::Result<CleanupScanResult> scan(ScanRequest request = {}) {
        return scan_candidates(services, request, [this](const OperationProgress& progress) {
            std::lock_guard lock(mutex);
            events.push_back(progress);
        });
    }
};

TEST_F(DriverTest, AStandardScanListsEveryCatalogueRuleWithWhatItMeasured) {
    // The sizes differ so that each total identifies its files: the two Chrome files give 4096 +
    // 100 = 4196 bytes, and the old temporary file adds 700.
    machine.write_file(std::string(local) + R"(\Google\Chrome\User Data\Default\Cache\Cache_Data\f_000001)", std::string(4096, 'x'));
    machine.write_file(std::string(local) + R"(\Google\Chrome\User Data\Default\Code Cache\js\index)", std::string(100, 'x'));
    machine.write_file(std::string(local) + R"(\Temp\old.log)", std::string(700, 'x'));
    machine.write_file(std::string(local) + R"(\Temp\fresh.log)", std::string(900, 'x'));
    // Five days puts this file past the rule's limit of three. The other one keeps the present
    // time, so its 900 bytes must not appear in any total.
    age(machine.host_path(std::string(local) + R"(\Temp\old.log)"), std::chrono::hours(24 * 5));

    log::ScopedCapture capture;
    log::set_threshold(log::Level::Debug);
    auto result = scan();
    // Restored before the fatal check, so a failed scan that leaves the test early does not leave
    // the Debug level on for later tests.
    log::set_threshold(log::Level::Info);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->custom_scan_id, std::nullopt);

    const auto& chrome = candidate(*result, "browser.chrome-cache");
    EXPECT_EQ(chrome.status, CleanupCandidateStatus::Found);
    EXPECT_EQ(chrome.bytes, 4196u);
    EXPECT_EQ(chrome.file_count, 2u);
    // A source is the entry directly below a root, not the file that was measured: the file in
    // Cache\Cache_Data is listed as Cache_Data, and the one in Code Cache\js as js.
    ASSERT_EQ(chrome.sources.size(), 2u);
    EXPECT_EQ(chrome.sources[0].path, std::string(local) + R"(\Google\Chrome\User Data\Default\Cache\Cache_Data)");
    EXPECT_EQ(chrome.sources[1].path, std::string(local) + R"(\Google\Chrome\User Data\Default\Code Cache\js)");

    const auto& temp = candidate(*result, "system.user-temp");  // only files older than 3 days
    EXPECT_EQ(temp.bytes, 700u);
    EXPECT_EQ(temp.sources.at(0).path, std::string(local) + R"(\Temp\old.log)");
    // Nothing was written for this rule, and it is reported as clean, not as unavailable or
    // missing.
    EXPECT_EQ(candidate(*result, "dev.npm-cache").status, CleanupCandidateStatus::Clean);

    // The registered cleaners' candidates follow the catalogue rules: the fixed special rules,
    // then one per project-artifact rule, in catalogue order, clean here (no project under the
    // profile).
    const auto registered = cleaners::registered_rules();
    // Guards the iterator arithmetic below, which steps back from the end by the number of
    // registered cleaners, and shows that catalogue rules come before them.
    ASSERT_GT(result->rules.size(), registered.size());
    const auto first_registered = result->rules.end() - static_cast<std::ptrdiff_t>(registered.size());
    EXPECT_TRUE(std::none_of(result->rules.begin(), first_registered, [](const auto& c) { return c.group == CleanupGroup::Project; }));
    // The first 26 registered cleaners, indexes 0 to 25, are the special ones, and the project
    // rules start at 26. Registering another special cleaner moves this boundary.
    for (std::size_t i = 0; i < registered.size(); ++i) {
        const auto& candidate = *(first_registered + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(candidate.rule_id, registered[i].id);
        EXPECT_EQ(candidate.group == CleanupGroup::Project, i >= 26) << candidate.rule_id;
        if (i >= 26) EXPECT_EQ(candidate.status, CleanupCandidateStatus::Clean) << candidate.rule_id;
    }

    // Every candidate counted once, the counters agree with the candidates.
    EXPECT_EQ(result->applicable_rule_count + result->filtered_rule_count, result->rules.size());
    // 4196 from Chrome and 700 from the temporary folder make 4896. Both rules carry the lowest
    // risk, so the total for that risk is the same.
    EXPECT_EQ(result->reclaimable_bytes, 4196u + 700u);
    EXPECT_EQ(result->safe_bytes, 4196u + 700u);
    EXPECT_EQ(result->inventory_application_count, 0u);
    EXPECT_GT(result->inventory_process_count, 0u);  // this test process at least

    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    // The last event must report the work as complete, and with the same number of bytes as the
    // result, so a progress display ends on the final figures.
    EXPECT_EQ(events.back().completed_steps, events.back().total_steps);
    EXPECT_EQ(events.back().found_bytes, 4196u + 700u);
    EXPECT_EQ(capture->matching("cleanup_scan_finished operation_id=").size(), 1u);
    EXPECT_EQ(capture->matching("cleanup_scan_scheduler_configured worker_count=").size(), 1u);
    // Each Chrome cache root is owned whole by its rule: the platform aggregate measured it.
    const auto aggregates = capture->matching("cleanup_directory_aggregate_finished ");
    // Each of the two roots holds one file, so its record has file_count=1 and the size of that
    // file. Counting exact matches shows that each root was aggregated once, not measured twice.
    for (const std::string bytes : {"4096", "100"}) {
        const std::string record = "cleanup_directory_aggregate_finished strategy=win32-relative-directory-query-resident-files-v1 "
                                   "file_count=1 bytes=" + bytes + " skipped_count=0";
        EXPECT_EQ(std::ranges::count(aggregates, record), 1) << record;
    }
    EXPECT_TRUE(capture->matching("cleanup_directory_aggregate_fallback ").empty());
}

// An empty scope is a valid request: it gives an empty result without a session or a process
// snapshot, though the disk is still described.
TEST_F(DriverTest, ACustomScopeWithoutRulesOrStandardRulesScansNothing) {
    ScanRequest request;
    request.include_standard_rules = false;
    auto result = scan(request);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_TRUE(result->rules.empty());
    EXPECT_TRUE(result->application_icons.empty());
    EXPECT_EQ(result->custom_scan_id, std::nullopt);
    EXPECT_EQ(result->inventory_process_count, 0u);
    EXPECT_EQ(result->applicable_rule_count, 0u);
    EXPECT_FALSE(result->disk.mount_point.empty());
}

TEST_F(DriverTest, ACustomRuleOverAFolderIsScannedAndItsSessionPublished) {
    // The three files test the pattern: a.log and b.LOG match "*.log" without regard to case, for
    // 300 + 50 = 350 bytes, while keep.txt must stay out with its 999.
    machine.write_file(R"(C:\Work\a.log)", std::string(300, 'x'));
    machine.write_file(R"(C:\Work\deep\b.LOG)", std::string(50, 'x'));
    machine.write_file(R"(C:\Work\keep.txt)", std::string(999, 'x'));
    CustomCleanupRule rule;
    rule.schema_version = 1;
    rule.id = "logs";
    rule.name = "Logs";
    rule.roots = {R"(C:\Work)"};
    rule.name_patterns = {"*.log"};
    rule.modified_time = AnyModifiedTime{};
    // Needed to reach b.LOG, which lies one folder down.
    rule.recursive = true;
    ScanRequest request;
    request.custom_rules = {rule};
    request.include_standard_rules = false;

    auto first = scan(request);
    ASSERT_TRUE(first) << first.error().debug();
    ASSERT_EQ(first->rules.size(), 1u);
    const auto& logs = first->rules[0];
    // The candidate's id is the rule's own id with "custom." in front, which sets it apart from
    // catalogue ids.
    EXPECT_EQ(logs.rule_id, "custom.logs");
    EXPECT_EQ(logs.group, CleanupGroup::Custom);
    EXPECT_EQ(logs.status, CleanupCandidateStatus::Found);
    EXPECT_EQ(logs.bytes, 350u);
    EXPECT_EQ(logs.file_count, 2u);
    ASSERT_EQ(logs.sources.size(), 2u);
    EXPECT_EQ(logs.sources[0].path, R"(C:\Work\a.log)");
    // The match below "deep" is listed under that folder, the direct child of the root, and not
    // under the file's own path.
    EXPECT_EQ(logs.sources[1].path, R"(C:\Work\deep)");
    ASSERT_TRUE(first->custom_scan_id);
    EXPECT_EQ(first->inventory_process_count, 0u);  // no snapshot without standard rules
    {
        std::lock_guard lock(mutex);
        // One custom rule without standard ones makes one step.
        EXPECT_EQ(events.back().total_steps, 1u);
    }
    // Each scan publishes a session of its own under a higher id. The earlier one must still
    // resolve with the same rules, so a newer scan does not take it away.
    auto second = scan(request);
    ASSERT_TRUE(second);
    EXPECT_GT(*second->custom_scan_id, *first->custom_scan_id);
    EXPECT_TRUE(custom_session::resolve(*first->custom_scan_id, request.custom_rules, false));
}

TEST_F(DriverTest, ACancelDuringMeasurementEndsTheScanAsCancelled) {
    machine.write_file(std::string(local) + R"(\Google\Chrome\User Data\Default\Cache\a)", "x");
    // The hook cancels from inside the first folder listing, so the scan is certainly under way
    // when the request arrives. Limiting it to one run is essential: the second scan at the end of
    // the test would otherwise be cancelled as well.
    machine.faults().add(FaultRule::run("list_directory_batch", std::nullopt, [this] {
                             coordinator.cancel_kind(shared::operation::OperationKind::CleanupScan);
                         }).only(1));
    auto result = scan();
    ASSERT_FALSE(result);
    // Cancellation has a code of its own, so callers can tell it from a real failure.
    EXPECT_EQ(result.error().code, shared::CoreErrorCode::OperationCancelled);
    EXPECT_EQ(result.error().diagnostic, "operation cancelled");
    // The operation is over: the next scan runs.
    EXPECT_TRUE(scan());
}

// One rule whose root cannot be resolved here is listed unavailable, with its reason logged,
// while every other rule scans.
TEST_F(DriverTest, ARuleWhoseRootCannotBeResolvedIsListedUnavailable) {
    // Chrome's cache is found through the local application data variable, which stays set, so
    // this rule has to work without the home folder.
    machine.write_file(std::string(local) + R"(\Google\Chrome\User Data\Default\Cache\f)", std::string(64, 'x'));
    machine.set_environment("USERPROFILE", std::nullopt);
    log::ScopedCapture capture;

    auto result = scan();
    ASSERT_TRUE(result) << result.error().debug();
    const auto& xet = candidate(*result, "ai.huggingface-xet-cache");
    // The rule is neither dropped nor turned into an error for the scan: it stays in the list,
    // cannot be selected and has no sources.
    EXPECT_EQ(xet.status, CleanupCandidateStatus::NotApplicable);
    EXPECT_FALSE(xet.available);
    EXPECT_FALSE(xet.selectable);
    EXPECT_TRUE(xet.sources.empty());
    EXPECT_EQ(candidate(*result, "browser.chrome-cache").status, CleanupCandidateStatus::Found);
    EXPECT_EQ(capture->matching("cleanup_rule_unavailable rule_id=ai.huggingface-xet-cache reason=Declarative rule "
                                "ai.huggingface-xet-cache: failed to resolve the current user's home directory")
                  .size(),
              1u);
    // Unavailable rules are counted too; left out of both counters, they would make the sum
    // smaller than the list.
    EXPECT_EQ(result->applicable_rule_count + result->filtered_rule_count, result->rules.size());
}

// A Linux home as the default machine lays it out: the local application data in .local/share
// and the roaming one in .config, both of which the root policy protects. The rules there are not
// offered (the execution would refuse them), those elsewhere in the home are.
TEST_F(DriverTest, RootsTheExecutionWouldRefuseAreNotOffered) {
    const std::string home = machine.profile().text();
    // Has to be set before the scan, since the roots are resolved from the environment during it.
    machine.set_environment("LOCALAPPDATA", home + R"(\.local\share)");
    machine.set_environment("APPDATA", home + R"(\.config)");
    // The npm file exists, so its 40 bytes are missing below because the root was withheld and not
    // because the folder was empty. The sizes differ so that the total of 30 can come only from
    // the other rule.
    machine.write_file(home + R"(\.local\share\npm-cache\_cacache\index\a)", std::string(40, 'x'));
    machine.write_file(home + R"(\.cache\huggingface\xet\chunk_cache\c)", std::string(30, 'x'));
    log::ScopedCapture capture;

    auto result = scan();
    ASSERT_TRUE(result) << result.error().debug();
    const auto& npm = candidate(*result, "dev.npm-cache");
    EXPECT_EQ(npm.status, CleanupCandidateStatus::NotApplicable);
    EXPECT_FALSE(npm.selectable);
    EXPECT_EQ(npm.bytes, 0u);
    const auto& xet = candidate(*result, "ai.huggingface-xet-cache");
    EXPECT_EQ(xet.status, CleanupCandidateStatus::Found);
    EXPECT_EQ(xet.bytes, 30u);
    EXPECT_EQ(result->reclaimable_bytes, 30u);
    // The log gives the folder's last name followed by "#" and more, not the full path, so only
    // the beginning of the line is matched here and the reason is checked at its end.
    const auto withheld = capture->matching("cleanup_rule_root_withheld rule_id=dev.npm-cache path=npm-cache#");
    ASSERT_EQ(withheld.size(), 1u);
    EXPECT_TRUE(withheld[0].ends_with(" reason=automatic cleanup cannot own protected user content")) << withheld[0];

    // What the scan saw is kept for the execution of the standard scope.
    auto record = records.find(scanned_sources::standard_scope_key());
    // Two conditions in one: the lookup must succeed, and the record it yields must not be null.
    ASSERT_TRUE(record && *record);
    const auto* seen = (*record)->find("ai.huggingface-xet-cache");
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(scanned_sources::root_was_present(*seen, WindowsPath(home + R"(\.cache\huggingface\xet)")));
    // Reads the folder's identity now and compares it with the one recorded by the scan. The
    // execution can tell in this way whether a folder is still the one the user was shown.
    auto chunk = identity_of(*files, WindowsPath(home + R"(\.cache\huggingface\xet\chunk_cache)"));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(scanned_sources::check_folder(*seen, WindowsPath(home + R"(\.cache\huggingface\xet\chunk_cache)"), *chunk),
              scanned_sources::Verdict::Unchanged);
    // The withheld rule is present in the record but without roots, which is not the same as a
    // rule the scan did not know.
    ASSERT_NE((*record)->find("dev.npm-cache"), nullptr);
    EXPECT_TRUE((*record)->find("dev.npm-cache")->roots.empty());
}

// The repositories in a catalogue root are found in the listings the scan's measurement reads: the
// search lists no folder of the root again, so the scan lists each folder as often as it does
// without it. A clone as fetched keeps the root; one with an edit withholds it, as the execution
// would withhold it.
TEST_F(DriverTest, TheRepositoriesInACatalogueRootAreFoundInTheListingsTheScanReads) {
    const std::string npm = std::string(local) + R"(\npm-cache)";
    machine.write_file(npm + R"(\_cacache\index-v5\00\a)", std::string(40, 'x'));
    machine.write_file(npm + R"(\_cacache\content-v2\sha512\b)", std::string(60, 'x'));
    const auto remote = machine.host_path(R"(C:\remote\dep.git)");
    tests::make_remote(remote);
    // The clone lies inside the rule's root, so deleting the cache would delete the repository
    // with it.
    const auto clone = machine.host_path(npm + R"(\_git\dep)");
    tests::clone(remote, clone);
    const platform::windows::WindowsRepositoryAdapter repositories;

    // Every listing of every folder of the root, by folder, operation and scan.
    int pass = 0;
    // Separate from the fixture's mutex, which the progress callback takes. Listing hooks may run
    // on several threads at once and all write to the same map.
    std::mutex counting;
    std::map<std::tuple<int, std::string, std::string>, int> listings;
    // The root is added by hand, because the iterator below yields only what lies beneath it.
    std::vector<std::string> folders{npm};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine.host_path(npm))) {
        if (!entry.is_directory()) continue;
        // The relative path comes with forward slashes and is turned into the sandbox's form,
        // since the hooks are registered by Windows path.
        std::string below = std::filesystem::relative(entry.path(), machine.host_path(npm)).generic_string();
        std::ranges::replace(below, '/', '\\');
        folders.push_back(npm + "\\" + below);
    }
    // Folder and operation are captured by copy, as the loop variables are gone when a hook runs.
    // The pass number is captured by reference, so each listing is booked to the scan that is
    // running at that moment.
    for (const auto& folder : folders)
        for (const std::string operation : {"list_directory", "list_directory_batch"})
            machine.faults().add(FaultRule::run(operation, folder, [&, folder, operation] {
                std::lock_guard lock(counting);
                ++listings[{pass, folder, operation}];
            }));
    // A null port turns the repository search off. The counter goes up before each scan: 1 is the
    // scan without the search, 2 the one with it and 3 the one after the edit.
    auto scan_with = [&](const RepositoryPort* port) {
        services.cleaner_ports.repositories = port;
        ++pass;
        return scan();
    };

    // The order is fixed, because the comparisons below use the numbers 1 and 2 as keys.
    const auto without = scan_with(nullptr);
    const auto with = scan_with(&repositories);
    ASSERT_TRUE(without && with);
    // A folder that was not listed is created in the map with 0, so it compares equal only if both
    // scans left it out. The extra parentheses keep the macro from splitting its arguments at the
    // commas of the key.
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        EXPECT_EQ((listings[{2, folder, "list_directory"}]), (listings[{1, folder, "list_directory"}]));
        EXPECT_EQ((listings[{2, folder, "list_directory_batch"}]), (listings[{1, folder, "list_directory_batch"}]));
    }
    // Without this, the equalities above would also hold if no hook had fired at all.
    EXPECT_GT((listings[{2, npm + R"(\_git\dep)", "list_directory_batch"}]), 0);
    const auto& kept = candidate(*with, "dev.npm-cache");
    // An unedited clone changes nothing: the bytes and the number of sources match those of the
    // scan that did not look for repositories.
    EXPECT_EQ(kept.withheld, std::nullopt);
    EXPECT_EQ(kept.bytes, candidate(*without, "dev.npm-cache").bytes);
    EXPECT_EQ(kept.sources.size(), candidate(*without, "dev.npm-cache").sources.size());

    // The temporary stream closes at the end of the statement, so the edit is on disk before the
    // next scan begins.
    std::ofstream(clone / "lib.txt") << "edited";
    const auto edited = scan_with(&repositories);
    ASSERT_TRUE(edited) << edited.error().debug();
    const auto& withheld = candidate(*edited, "dev.npm-cache");
    ASSERT_TRUE(withheld.withheld);
    EXPECT_EQ(withheld.withheld->reason, shared::operation::CleanupWithheldReason::RepositoryWork);
    // The finding names the clone's own folder and not the cache root, so the user can see which
    // repository holds the work.
    EXPECT_EQ(withheld.withheld->repository, npm + R"(\_git\dep)");
    // The edit is uncommitted, and nothing else was done to the clone, so changes are the one kind
    // of work reported.
    EXPECT_EQ(withheld.withheld->work, std::vector{shared::operation::RepositoryWorkKind::Changes});
    // One edited clone withholds the whole root: the cache files beside it, 40 and 60 bytes, are
    // not offered either.
    EXPECT_EQ(withheld.bytes, 0u);
    EXPECT_TRUE(withheld.sources.empty());
    EXPECT_FALSE(withheld.selectable);
    // The store now holds the record of the latest scan. The rule is listed without roots, so an
    // execution based on it has no folder of this rule to work on.
    auto record = records.find(scanned_sources::standard_scope_key());
    ASSERT_TRUE(record && *record);
    ASSERT_NE((*record)->find("dev.npm-cache"), nullptr);
    EXPECT_TRUE((*record)->find("dev.npm-cache")->roots.empty());
}

}  // namespace
}  // namespace quillfern::core::cleanup::scan::driver_test
