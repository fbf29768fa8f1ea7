// The cloud-sync cache cleaner on a sandbox drive: which account folders "info.json" names, what a
// preview lists and keeps, and when an execution deletes.
#include "core/cleanup/cleaners/dropbox_cache.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/repository_adapter.hpp"
#include "tests/support/git_repositories.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dropbox_cache_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using namespace quillfern::core::cleanup::cleaners::dropbox_cache;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::log::ScopedCapture;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace operation = quillfern::core::shared::operation;
namespace catalog = quillfern::core::applications::catalog;

namespace {

// The two places where the tests put "info.json". Accounts may be split between them, and either
// file may be absent.
const std::string local_info = R"(C:\Users\alice\AppData\Local\Dropbox\info.json)";
const std::string roaming_info = R"(C:\Users\alice\AppData\Roaming\Dropbox\info.json)";
const std::string personal = R"(C:\Users\alice\Dropbox)";
const std::string business = R"(C:\Users\alice\Dropbox (Work))";

// Builds one account's JSON object. Backslashes are doubled because JSON uses them as escapes, so
// C:\Users is written as C:\\Users; forward slashes pass unchanged. The "host" member is an extra
// that discovery has to put up with.
std::string account_json(const std::string& path) {
    std::string escaped;
    for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "{\"path\": \"" + escaped + "\", \"host\": 1}";
}

// A preview stores a snapshot of what it found and a later execution checks the drive against it,
// so most tests call scan(), change something, then call execute(). The public fields steer the
// process list that the cleaner is given, and on_snapshot lets a test act in the middle of a run.
struct DropboxCache : ::testing::Test {
    quillfern::test::TempDir runtime;  // before the sandbox, which points the temporary folder into itself
    quillfern::core::shared::storage_paths::StoragePathsCell storage{
        *quillfern::core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    operation::OperationCoordinator coordinator{storage};
    SandboxMachine machine;
    quillfern::core::filesystem::FileSystem& files = *quillfern::core::filesystem::file_system();
    std::vector<std::string> running;  // image names of the "running" processes
    bool snapshot_fails = false;
    // Counted only while on_snapshot is set. A hook installed after scan() therefore sees the
    // first snapshot of the following execution as number 1.
    int snapshots = 0;
    std::function<void(int)> on_snapshot;  // told the number of each snapshot taken

    // The stored preview snapshot lives outside the fixture, so it is cleared at both ends;
    // otherwise an execution could pick up what an earlier test had scanned.
    DropboxCache() { store_preview_snapshot(std::nullopt); }
    ~DropboxCache() override { store_preview_snapshot(std::nullopt); }

    // Makes a new set of services for each call, but the callback captures the fixture and reads
    // its fields when it runs. Changes to `running` or `snapshot_fails` thus take effect at the
    // next snapshot, and the returned object must not outlive the fixture.
    DropboxCacheServices services() {
        return DropboxCacheServices{files, quillfern::tests::windows_ports().files,
                                    [this]() -> std::expected<quillfern::core::applications::ProcessNameIndex, std::string> {
                                        // The hook runs before the failure flag and the name list
                                        // are read, so what it changes already counts for this
                                        // same snapshot.
                                        if (on_snapshot) on_snapshot(++snapshots);
                                        if (snapshot_fails) return std::unexpected(std::string("no snapshot"));
                                        quillfern::core::applications::ProcessNameIndex index;
                                        for (const auto& name : running) catalog::add_process(index, name, std::nullopt);
                                        return index;
                                    }};
    }

    // Gives three entries that count: "a.bin" with 300 bytes, "old" with 200 in two files and
    // "b.bin" with 50, together 550 bytes in four files. The empty file and the empty folder exist
    // to be dropped.
    void two_accounts() {
        machine.write_file(local_info, "{\"personal\": " + account_json(personal) + ", \"business\": " + account_json(business) + "}");
        machine.write_file(personal + "\\.dropbox.cache\\a.bin", std::string(300, 'a'));
        machine.write_file(personal + "\\.dropbox.cache\\old\\x", std::string(100, 'x'));
        machine.write_file(personal + "\\.dropbox.cache\\old\\y", std::string(100, 'y'));
        machine.write_file(business + "\\.dropbox.cache\\b.bin", std::string(50, 'b'));
        machine.write_file(business + "\\.dropbox.cache\\empty.bin", "");
        machine.make_directory(business + "\\.dropbox.cache\\empty dir");
    }

    std::expected<std::vector<DropboxCacheCandidate>, DropboxDiscoveryError> discovered() { return discover(services(), {}); }
    CleanupCandidate scan() { return preview(services(), {}); }
    // Begins an operation of its own for each call and ends it on return, so a cancellation sent
    // during one run does not carry over to the next. The check is EXPECT_TRUE because
    // GoogleTest's fatal assertions cannot be used in a function that returns a value.
    CleanupActionResult execute(const ResolvedSourceSelection* selection = nullptr, bool dry_run = false) {
        auto guard = coordinator.begin(operation::OperationKind::Cleanup);
        EXPECT_TRUE(guard);
        return clean(services(), selection, dry_run, *guard);
    }
};

// The discovery's error; Cancelled (never produced here) when it succeeded.
template <typename Found>
DropboxDiscoveryError error_of(const Found& found) {
    return found ? DropboxDiscoveryError::Cancelled : found.error();
}

// Keeps the discovery's order, so comparing the result with a list also checks that the largest
// entry comes first.
std::vector<std::string> display_paths(const std::vector<DropboxCacheCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& candidate : candidates) out.push_back(quillfern::core::filesystem::path_identity::display_path(candidate.path));
    return out;
}

}  // namespace

// Account discovery: each case writes the two "info.json" files (empty text: absent) and expects
// the cache entries found, or the discovery error.
TEST_F(DropboxCache, AccountDiscovery) {
    // Both caches are on the drive in every case, so the outcome depends on the "info.json" files
    // alone. "p.bin" is the larger at 20 bytes against 10, which puts the personal entry first in
    // `both`.
    machine.write_file(personal + "\\.dropbox.cache\\p.bin", std::string(20, 'p'));
    machine.write_file(business + "\\.dropbox.cache\\b.bin", std::string(10, 'b'));
    using Found = std::expected<std::vector<std::string>, DropboxDiscoveryError>;
    const Found incomplete = std::unexpected(DropboxDiscoveryError::Incomplete);
    const std::vector<std::string> both{personal + "\\.dropbox.cache\\p.bin", business + "\\.dropbox.cache\\b.bin"};
    const std::string personal_only = "{\"personal\": " + account_json(personal) + "}";
    struct Case {
        const char* name;
        std::string local, roaming;
        Found expected;
    };
    // One bad account or file makes the whole discovery incomplete, even beside a valid one; only
    // two absent files count as not found. The second spelling of the personal folder differs in
    // letter case and slashes yet yields its entry once. The oversized case is still valid JSON,
    // since trailing spaces are allowed, so only its length, 1,048,576 spaces plus the text, can
    // refuse it. The byte 0xFF never occurs in UTF-8.
    const std::vector<Case> cases{
        {"none", "", "", std::unexpected(DropboxDiscoveryError::NotFound)},
        {"personal", personal_only, "", std::vector<std::string>{personal + "\\.dropbox.cache\\p.bin"}},
        {"split over both files", personal_only, "{\"business\": " + account_json(business) + "}", both},
        {"same folder spelled twice", "{\"personal\": " + account_json(personal) + ", \"business\": " + account_json("c:/users/ALICE/dropbox") + "}",
         "", std::vector<std::string>{personal + "\\.dropbox.cache\\p.bin"}},
        {"no account member", "{\"other\": 1}", "", incomplete},
        {"relative path", "{\"personal\": {\"path\": \"Dropbox\"}}", "", incomplete},
        {"empty path", "{\"personal\": {\"path\": \"\"}}", "", incomplete},
        {"number path", "{\"personal\": {\"path\": 5}}", "", incomplete},
        {"empty object", "{\"personal\": {}}", "", incomplete},
        {"duplicate key", "{\"personal\": " + account_json(personal) + ", \"personal\": " + account_json(personal) + "}", "", incomplete},
        {"not json", "{personal", "", incomplete},
        {"not an object", "[]", "", incomplete},
        {"not UTF-8", "{\"personal\": {\"path\": \"C:\\\\Users\\\\alice\\\\Drop\xff\"}}", "", incomplete},
        {"over 1 MiB", personal_only + std::string(1'048'576, ' '), "", incomplete},
        {"valid beside a broken one", personal_only, "{", incomplete},
    };
    for (const auto& test : cases) {
        // Both folders go before each case so that no file is left from the one before. remove_all
        // does not fail when the path is absent, as it is on the first pass.
        std::filesystem::remove_all(machine.host_path(R"(C:\Users\alice\AppData\Local\Dropbox)"));
        std::filesystem::remove_all(machine.host_path(R"(C:\Users\alice\AppData\Roaming\Dropbox)"));
        if (!test.local.empty()) machine.write_file(local_info, test.local);
        if (!test.roaming.empty()) machine.write_file(roaming_info, test.roaming);
        const auto found = discovered();
        // A discovery that wrongly succeeds turns into Cancelled in error_of(), which no case
        // expects, so it fails the comparison. In the other branch a discovery error is wrapped
        // instead of dereferencing a result that is not there.
        if (!test.expected)
            EXPECT_EQ(error_of(found), test.expected.error()) << test.name;
        else
            EXPECT_EQ(found ? Found(display_paths(*found)) : Found(std::unexpected(found.error())), test.expected) << test.name;
    }
}

// Entries are measured whole, empty ones dropped, largest first; a cache that is a link, or a
// link inside one, makes the discovery incomplete; a link to nothing is no cache.
TEST_F(DropboxCache, CacheEntriesAndTheirShape) {
    two_accounts();
    auto found = discovered();
    ASSERT_TRUE(found);
    EXPECT_EQ(display_paths(*found), (std::vector<std::string>{personal + "\\.dropbox.cache\\a.bin", personal + "\\.dropbox.cache\\old",
                                                               business + "\\.dropbox.cache\\b.bin"}));
    // The folder "old" is one entry, measured with its contents: "x" and "y" at 100 bytes each.
    EXPECT_EQ((*found)[1].file_count, 2u);
    EXPECT_EQ((*found)[1].bytes, 200u);
    EXPECT_TRUE((*found)[0].modified_at_ms.has_value());

    machine.make_symlink(business + "\\.dropbox.cache\\link", machine.host_path(personal + "\\.dropbox.cache\\old").string());
    EXPECT_EQ(error_of(discovered()), DropboxDiscoveryError::Incomplete);
    // Removes the link, not the folder it points to, so the next check starts from the
    // two_accounts() layout again.
    std::filesystem::remove(machine.host_path(business + "\\.dropbox.cache\\link"));

    // A folder inside an entry that cannot be listed is not measured as empty or smaller; it makes
    // the whole discovery incomplete.
    machine.faults().add(FaultRule::fail("list_directory", personal + "\\.dropbox.cache\\old", 5));
    EXPECT_EQ(error_of(discovered()), DropboxDiscoveryError::Incomplete);
    machine.faults().clear();

    // The real folder has to go before a link can take its name. From here on the business account
    // has no entries of its own.
    std::filesystem::remove_all(machine.host_path(business + "\\.dropbox.cache"));
    machine.make_symlink(business + "\\.dropbox.cache", machine.host_path(personal + "\\.dropbox.cache").string());
    EXPECT_EQ(error_of(discovered()), DropboxDiscoveryError::Incomplete);
    std::filesystem::remove(machine.host_path(business + "\\.dropbox.cache"));

    machine.make_symlink(business + "\\.dropbox.cache", machine.host_path(business + "\\nowhere").string());
    ASSERT_TRUE(discovered());
    // The two entries are the personal "a.bin" and "old". The dangling link adds none, and unlike
    // the links above it does not spoil the discovery.
    EXPECT_EQ(discovered()->size(), 2u);
}

// Goes through the preview's statuses in turn, with nothing to clean, entries found, the client
// running and no process list, and calls execute() in the first and last state to see whether a
// snapshot was stored.
TEST_F(DropboxCache, PreviewListsAndKeepsTheSnapshot) {
    ScopedCapture capture;
    auto candidate = scan();
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::NotApplicable);
    EXPECT_FALSE(candidate.available);
    EXPECT_EQ(execute().reason_code, CleanupReasonCode::PreflightFailed);  // nothing stored
    EXPECT_EQ(capture->matching("dropbox_cache_preflight_failed"),
              std::vector<std::string>{"dropbox_cache_preflight_failed reason=missingPreview"});

    two_accounts();
    candidate = scan();
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Found);
    // 300 + 200 + 50 bytes. The four files form three sources, because "old" holds two of them.
    EXPECT_EQ(candidate.bytes, 550u);
    EXPECT_EQ(candidate.file_count, 4u);
    EXPECT_EQ(candidate.source_count, 3u);
    EXPECT_TRUE(candidate.selectable);
    // Set although no process is running at this point; a running client shows in the status
    // instead.
    EXPECT_TRUE(candidate.requires_app_close);
    EXPECT_TRUE(candidate.recommended_selected);
    EXPECT_EQ(candidate.sources.at(1).path, personal + "\\.dropbox.cache\\old");

    // One name is a full path with an upper-case ending, the other has no ending at all. Both are
    // recognised and reported in one fixed spelling.
    running = {"C:\\Program Files\\Dropbox\\dropbox.EXE", "dropboxupdate"};
    candidate = scan();
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::RequiresClose);
    EXPECT_EQ(candidate.running_processes, (std::vector<std::string>{"Dropbox.exe", "DropboxUpdate.exe"}));

    // The caches are unchanged, but without a process list the preview cannot tell whether the
    // client is running, so the status drops to limited. `running` is still filled, yet the
    // callback returns its error before reading it.
    snapshot_fails = true;
    candidate = scan();
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Limited);
    EXPECT_EQ(execute().reason_code, CleanupReasonCode::PreflightFailed);  // the failed scan cleared the snapshot
}

// The limit of 256 applies to the listed sources only. The execution works from the stored
// snapshot, which holds all 300 entries, so none stays behind for being unlisted.
TEST_F(DropboxCache, ThreeHundredEntries) {
    machine.write_file(local_info, "{\"personal\": " + account_json(personal) + "}");
    for (int i = 0; i < 300; ++i) machine.write_file(personal + "\\.dropbox.cache\\e" + std::to_string(i), std::string(1 + i % 7, 'e'));
    const auto candidate = scan();
    EXPECT_EQ(candidate.source_count, 300u);
    EXPECT_EQ(candidate.sources.size(), 256u);
    EXPECT_TRUE(candidate.sources_truncated);
    const auto done = execute();
    EXPECT_EQ(done.status, CleanupActionStatus::Completed);
    EXPECT_EQ(done.affected_item_count, 300u);
    // Also shows that the cache folder itself is still there, since is_empty reports an error for
    // a path that does not exist.
    EXPECT_TRUE(std::filesystem::is_empty(machine.host_path(personal + "\\.dropbox.cache")));
}

// Execution: refused while the client runs, when anything changed since the scan or when the
// selection names something else; a dry run changes nothing; a real run deletes the chosen entries
// only, keeps the cache folder and clears the snapshot.
TEST_F(DropboxCache, ExecutionGuards) {
    two_accounts();
    // Stores the snapshot that the runs below share. The blocked run, the refused ones and the dry
    // run must all leave it in place, or the real run at the end would have nothing to work from.
    scan();

    running = {"Dropbox.exe"};
    auto done = execute();
    EXPECT_EQ(done.status, CleanupActionStatus::Blocked);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::RunningProcesses);
    EXPECT_EQ(done.running_processes, std::vector<std::string>{"Dropbox.exe"});
    EXPECT_EQ(done.failed_item_count, 1u);
    // The blocked run still reports what it would have released, and counts itself as one failed
    // item.
    EXPECT_EQ(done.bytes_expected, 550u);
    running.clear();

    // A key under the account folder but outside its cache, so it matches no scanned entry. The
    // run is refused as a whole instead of completing with nothing to do.
    ResolvedSourceSelection elsewhere{{quillfern::core::filesystem::path_identity::comparison_key(WindowsPath(personal + "\\other"))},
                                      CleanupSourceSelectionMode::Include};
    EXPECT_EQ(execute(&elsewhere).reason_code, CleanupReasonCode::PreflightFailed);

    done = execute(nullptr, true);
    EXPECT_EQ(done.status, CleanupActionStatus::Previewed);
    EXPECT_EQ(done.bytes_expected, 550u);
    EXPECT_TRUE(machine.exists(personal + "\\.dropbox.cache\\a.bin"));

    // Grown after the scan, its time put back: the snapshot no longer fits and stays.
    const auto grown = machine.host_path(business + "\\.dropbox.cache\\b.bin");
    // Read before the append, which would change it. The temporary stream is closed by the end of
    // its statement, so putting the time back afterwards holds and only the size differs, 54 bytes
    // instead of 50.
    const auto time = std::filesystem::last_write_time(grown);
    std::ofstream(grown, std::ios::app) << "more";
    std::filesystem::last_write_time(grown, time);
    {
        ScopedCapture capture;
        EXPECT_EQ(execute().reason_code, CleanupReasonCode::PreflightFailed);
        EXPECT_EQ(capture->matching("dropbox_cache_preflight_failed"),
                  std::vector<std::string>{"dropbox_cache_preflight_failed reason=candidateSnapshotChanged expected_count=3 actual_count=3"});
    }
    // Back to 50 bytes, and then the time once more, because resizing changes it. The entry fits
    // the stored snapshot again, so the run below can succeed without a new scan.
    std::filesystem::resize_file(grown, 50);
    std::filesystem::last_write_time(grown, time);

    // Chooses the folder "old" with 200 bytes and "b.bin" with 50, which gives the 250 bytes
    // expected below. "a.bin" is left out and has to survive.
    ResolvedSourceSelection keep_old{{quillfern::core::filesystem::path_identity::comparison_key(WindowsPath(personal + "\\.dropbox.cache\\old")),
                                      quillfern::core::filesystem::path_identity::comparison_key(WindowsPath(business + "\\.dropbox.cache\\b.bin"))},
                                     CleanupSourceSelectionMode::Include};
    ScopedCapture capture;
    done = execute(&keep_old);
    EXPECT_EQ(done.status, CleanupActionStatus::Completed);
    EXPECT_EQ(done.bytes_expected, 250u);
    EXPECT_EQ(done.released_bytes, 250u);
    // Counts files, not entries: two inside "old" and one for "b.bin". The log line shows both
    // figures, with candidate_count=2 beside affected_items=3.
    EXPECT_EQ(done.affected_item_count, 3u);
    EXPECT_EQ(done.action_kind, CleanupActionKind::Delete);
    EXPECT_FALSE(machine.exists(personal + "\\.dropbox.cache\\old"));
    EXPECT_FALSE(machine.exists(business + "\\.dropbox.cache\\b.bin"));
    EXPECT_TRUE(machine.exists(personal + "\\.dropbox.cache\\a.bin"));
    // Empty entries are dropped at discovery, so this file was never part of the snapshot and an
    // execution does not touch it.
    EXPECT_TRUE(machine.exists(business + "\\.dropbox.cache\\empty.bin"));
    EXPECT_EQ(capture->matching("dropbox_cache_cleanup_finished"),
              std::vector<std::string>{"dropbox_cache_cleanup_finished candidate_count=2 expected_bytes=250 released_bytes=250 affected_items=3 "
                                       "failed_items=0 cancelled=false process_snapshot_unavailable=false running_process_count=0"});
    EXPECT_EQ(execute().reason_code, CleanupReasonCode::PreflightFailed);  // the snapshot was used up
}

// An entry swapped for a link after the preflight is counted failed, not followed, and nothing
// outside the cache changes; the other entries still go.
TEST_F(DropboxCache, AnEntrySwappedForALinkIsLeftAlone) {
    two_accounts();
    const std::string keep = R"(C:\Users\alice\Documents\keep.txt)";
    // The same 300 bytes as "a.bin", so a check that followed the link and compared sizes would
    // notice nothing.
    machine.write_file(keep, std::string(300, 'k'));
    scan();
    // Snapshot 1 is the preflight's; snapshot 2 comes right before the first (largest) entry goes.
    on_snapshot = [&](int taken) {
        // The hook was set after scan(), so the numbering starts with the execution. Acting on
        // number 1 would change the entry too early, before the preflight has compared the drive
        // with the snapshot.
        if (taken != 2) return;
        const auto swapped = machine.host_path(personal + "\\.dropbox.cache\\a.bin");
        // The name must be free before the link can be created; the link then leads to a document
        // outside the cache.
        std::filesystem::remove(swapped);
        std::filesystem::create_symlink(machine.host_path(keep), swapped);
    };
    const auto done = execute();
    EXPECT_EQ(done.status, CleanupActionStatus::Partial);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(done.failed_item_count, 1u);
    // The two files in "old" and "b.bin", 200 + 50 bytes. The 300 bytes of "a.bin" are not counted
    // as released, though its content is gone, since the hook removed it and not the run.
    EXPECT_EQ(done.affected_item_count, 3u);
    EXPECT_EQ(done.released_bytes, 250u);
    EXPECT_TRUE(std::filesystem::is_symlink(machine.host_path(personal + "\\.dropbox.cache\\a.bin")));
    // The content is compared, not just the file's presence, so emptying the document through the
    // link would be noticed too.
    EXPECT_EQ(machine.read_file(keep), std::string(300, 'k'));
}

// Cancelled between entries: what went is reported, the rest stays, and the run counts as completed
// with the reason cancelled.
TEST_F(DropboxCache, CancellationBetweenEntries) {
    two_accounts();
    scan();
    // Snapshot 3 comes before the second entry; the flag is read before the third.
    on_snapshot = [&](int taken) {
        // The second entry, "old", is already under way and is still deleted. With "a.bin" that
        // makes 300 + 200 = 500 bytes in 1 + 2 = 3 files, and only "b.bin" is spared.
        if (taken == 3) coordinator.cancel_kind(operation::OperationKind::Cleanup);
    };
    const auto done = execute();
    EXPECT_EQ(done.status, CleanupActionStatus::Completed);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(done.affected_item_count, 3u);
    EXPECT_EQ(done.released_bytes, 500u);
    // Entries left because of the cancellation are not failures, which is why the status is
    // completed and not partial.
    EXPECT_EQ(done.failed_item_count, 0u);
    EXPECT_TRUE(machine.exists(business + "\\.dropbox.cache\\b.bin"));
    // execute() begins a new operation, so this refusal comes from the missing snapshot and not
    // from the earlier cancellation.
    EXPECT_EQ(execute().reason_code, CleanupReasonCode::PreflightFailed);  // the snapshot went with the run
}

}  // namespace dropbox_cache_test

namespace dropbox_cache_test {

// A cache entry that is the user's work is neither offered nor deleted, judged as a catalogue root
// is: a clone with an edit or a commit of its own, a bare repository with a branch of its own; a
// clone as it was fetched is offered. An entry the repository around the account begins to track
// after the scan stops the execution, which says why.
TEST_F(DropboxCache, EntriesHoldingTheUsersRepositoryWorkAreWithheld) {
    namespace fs = std::filesystem;
    using quillfern::core::history::CleanupWithheld;
    using quillfern::core::shared::operation::CleanupWithheldReason;
    using quillfern::core::shared::operation::RepositoryWorkKind;
    using quillfern::tests::git;
    // The cache gets one plain file and four repositories: "fetched", "edited", "committed" and
    // "x.git". Only "a.bin" and "fetched" hold nothing of the user's own.
    const std::string cache = personal + "\\.dropbox.cache";
    machine.write_file(local_info, "{\"personal\": " + account_json(personal) + "}");
    machine.write_file(cache + "\\a.bin", std::string(300, 'a'));
    const auto remote = machine.host_path(R"(C:\remote\dep.git)");
    quillfern::tests::make_remote(remote);
    quillfern::tests::clone(remote, machine.host_path(cache + "\\fetched"));
    quillfern::tests::clone(remote, machine.host_path(cache + "\\edited"));
    // Changed but not committed, so this clone is withheld for its changes, while the next one is
    // withheld for a commit.
    std::ofstream(machine.host_path(cache + "\\edited\\lib.txt")) << "edited";
    const auto committed = machine.host_path(cache + "\\committed");
    quillfern::tests::clone(remote, committed);
    std::ofstream(committed / "lib.txt") << "mine";
    git(committed, "commit -q -am mine");
    const auto bare = machine.host_path(cache + "\\x.git");
    fs::create_directories(bare);
    git(bare, "init -q --bare");
    // The push goes to a plain path and not to the clone's own remote, so the commit in
    // "committed" still counts as unpushed there. The bare repository now has it on a branch of
    // its own.
    git(committed, "push -q " + bare.string() + " HEAD:refs/heads/mine");
    const quillfern::platform::windows::WindowsRepositoryAdapter repositories;
    // services() sets no repository adapter, so this test adds one. It is held by pointer and must
    // outlive `judged`, which is why it is declared first.
    auto judged = services();
    judged.repositories = &repositories;

    std::vector<CleanupWithheld> withheld;
    // Withheld entries are not part of the result; they reach the caller through this callback,
    // one call for each, and are turned into records that can be compared.
    const auto found = discover(judged, {{}, {}, {}, [&](const WindowsPath&, const RootWithholding& one) {
                                             withheld.push_back(rule_execution::withheld_record(one));
                                         }});
    ASSERT_TRUE(found.has_value());
    auto paths = display_paths(*found);
    // Sorted by name because the size of a clone depends on the files git writes, so the
    // largest-first order is not something the test can state.
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{cache + "\\a.bin", cache + "\\fetched"}));
    std::ranges::sort(withheld, {}, &CleanupWithheld::repository);
    EXPECT_EQ(withheld, (std::vector<CleanupWithheld>{
                            {CleanupWithheldReason::RepositoryWork, cache + "\\committed", {RepositoryWorkKind::UnpushedCommits}},
                            {CleanupWithheldReason::RepositoryWork, cache + "\\edited", {RepositoryWorkKind::Changes}},
                            {CleanupWithheldReason::RepositoryWork, cache + "\\x.git", {RepositoryWorkKind::UnpushedCommits}},
                        }));
    // Also stores the snapshot for the clean below. Three entries were withheld, and the check
    // asks only for the reason they share, not for which of them the preview names.
    const auto scanned = preview(judged, {});
    EXPECT_EQ(scanned.source_count, 2u);
    ASSERT_TRUE(scanned.withheld.has_value());
    EXPECT_EQ(scanned.withheld->reason, CleanupWithheldReason::RepositoryWork);

    // After the scan the account folder becomes a repository that tracks a cache entry.
    const auto account = machine.host_path(personal);
    // Tracking "a.bin" alters neither its size nor its time, so the entry still fits the snapshot
    // and only the new repository around it can stop the run.
    git(account, "init -q");
    git(account, "add .dropbox.cache/a.bin");
    git(account, "commit -q -m cache");
    // Done by hand instead of through execute(), which would build its services without the
    // repository adapter.
    auto guard = coordinator.begin(operation::OperationKind::Cleanup);
    ASSERT_TRUE(guard);
    const auto done = clean(judged, nullptr, false, *guard);
    EXPECT_EQ(done.status, CleanupActionStatus::Failed);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::PreflightFailed);
    // The record names the tracked file itself, and its list of work kinds is empty because the
    // reason is tracking, not work found in a repository.
    EXPECT_EQ(done.withheld, (CleanupWithheld{CleanupWithheldReason::TrackedByRepository, cache + "\\a.bin", {}}));
    // "fetched" could still have been deleted on its own, but one tracked entry refuses the whole
    // run before the first deletion.
    for (const auto* kept : {"\\a.bin", "\\fetched", "\\edited", "\\committed", "\\x.git"}) EXPECT_TRUE(machine.exists(cache + kept)) << kept;
}

}  // namespace dropbox_cache_test
