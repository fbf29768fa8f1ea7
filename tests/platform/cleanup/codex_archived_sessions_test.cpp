// The archived assistant sessions cleaner on a sandbox machine: which files are old sessions, the
// preview's statuses and its source list limit, and the clean against files that changed after
// they were found, selections, dry runs and cancellation.
#include "core/cleanup/cleaners/codex_archived_sessions.hpp"

#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <fstream>

namespace codex_archived_sessions_test {

using namespace quillfern;
using namespace quillfern::core::cleanup::cleaners::codex_archived_sessions;
using core::cleanup::CleanupCandidateStatus;
using core::cleanup::ResolvedSourceSelection;
using core::filesystem::WindowsPath;
using core::history::CleanupActionResult;
using core::history::CleanupActionStatus;
using core::history::CleanupReasonCode;
using platform::win32::emulated::FaultRule;

namespace {

// Ages are given to session() and set_age() in seconds, so tests write them as multiples of this.
// The limit they work around is 30 * day, that is 2,592,000 seconds.
constexpr std::int64_t day = 86'400;
const std::string folder = R"(C:\Users\alice\.codex\archived_sessions)";

// The members build on one another in declaration order: the runtime folder lies under the sandbox
// root, storage uses that folder, the coordinator uses storage, and the guard comes from the
// coordinator. Destruction runs the other way, so the guard goes before the coordinator that
// issued it. Reordering them would break both directions.
class ArchivedSessions : public ::testing::Test {
protected:
    tests::SandboxMachine machine;
    core::filesystem::FileSystem& files = *core::filesystem::file_system();
    std::filesystem::path runtime = machine.root() / "runtime";
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime, runtime)};
    core::shared::operation::OperationCoordinator coordinator{storage};
    // Optional because the operation can only begin in the constructor body, once the coordinator
    // exists. It is then held for the whole test, so repeated run_clean() calls share one
    // operation and its cancel state.
    std::optional<core::shared::operation::OperationGuard> guard;

    ArchivedSessions() {
        // The check is EXPECT_TRUE since GoogleTest's fatal assertions return from the enclosing
        // function and cannot be used in a constructor.
        auto begun = coordinator.begin(core::shared::operation::OperationKind::Cleanup);
        EXPECT_TRUE(begun);
        guard.emplace(std::move(*begun));
    }

    // A file of `size` bytes last written `age_seconds` ago.
    void session(const std::string& name, std::size_t size, std::int64_t age_seconds) {
        const std::string path = folder + "\\" + name;
        // The write must come before set_age(), because writing stamps the file with the current
        // time.
        machine.write_file(path, std::string(size, 's'));
        set_age(path, age_seconds);
    }
    // Takes the age from the current clock and splits the result into whole seconds and leftover
    // nanoseconds, as timespec wants. For instance 1,700,000,000,250,000,000 ns becomes
    // 1,700,000,000 s and 250,000,000 ns.
    void set_age(const std::string& path, std::int64_t age_seconds) {
        const auto when = std::chrono::system_clock::now() - std::chrono::seconds(age_seconds);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        const timespec time{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const timespec times[2] = {time, time};
        // AT_SYMLINK_NOFOLLOW stamps a link itself; without it, ageing "link.jsonl" would change
        // the time of the file it points to. A failed ASSERT here leaves only this helper, and the
        // calling test goes on.
        ASSERT_EQ(::utimensat(AT_FDCWD, machine.host_path(path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    core::cleanup::CleanupCandidate run_preview() { return preview(files, tests::windows_ports().files, {}, {}); }
    // With no selection the clean takes every old session it finds, as the dry run over three
    // files shows. A selection narrows that set and is passed by pointer, so it must live until
    // the call returns.
    CleanupActionResult run_clean(const ResolvedSourceSelection* selection = nullptr, bool dry_run = false) {
        return clean(files, tests::windows_ports().files, selection, dry_run, *guard);
    }
    static ResolvedSourceSelection include(std::initializer_list<std::string> names) {
        ResolvedSourceSelection selection;
        // Selections hold normalised comparison keys, not raw paths, so "B.JSONL" selects the file
        // written as "b.jsonl".
        for (const auto& name : names)
            selection.keys.insert(core::filesystem::path_identity::comparison_key(WindowsPath(folder + "\\" + name)));
        return selection;
    }
    tests::TreeSnapshot tree() const { return tests::snapshot_tree(machine.drive_root('C')); }
};

// Keeps the order of the sources, so comparing the result with a list checks the sorting as well
// as the names. A path without a file name gives an empty string.
std::vector<std::string> source_names(const core::cleanup::CleanupCandidate& candidate) {
    std::vector<std::string> names;
    for (const auto& source : candidate.sources) names.push_back(WindowsPath(source.path).file_name().value_or("").data());
    return names;
}

}  // namespace

// Only plain ".jsonl" files (any letter case) at least 30 days old count; the sources are the
// sessions largest first, with their sizes and times.
TEST_F(ArchivedSessions, OldSessionFilesAreTheCandidates) {
    // One second past the limit is enough to count, while "rollout-3.jsonl" at 29 days is too
    // young. The next two are old but have the wrong ending, and at 40 bytes apiece would show up
    // in the total if they were counted.
    session("rollout-1.jsonl", 10, 30 * day + 1);
    session("ROLLOUT-2.JSONL", 30, 90 * day);
    session("rollout-3.jsonl", 20, 29 * day);
    session("rollout-4.json", 40, 90 * day);
    session("notes", 40, 90 * day);
    machine.make_directory(folder + R"(\old.jsonl)");
    set_age(folder + R"(\old.jsonl)", 90 * day);
    machine.write_file(R"(C:\Users\alice\elsewhere.jsonl)", std::string(50, 'e'));
    // The link's target is aged too, so neither the link nor the file behind it could be left out
    // merely for being young.
    set_age(R"(C:\Users\alice\elsewhere.jsonl)", 90 * day);
    machine.make_symlink(folder + R"(\link.jsonl)", machine.host_path(R"(C:\Users\alice\elsewhere.jsonl)").string());
    set_age(folder + R"(\link.jsonl)", 90 * day);

    const auto candidate = run_preview();
    EXPECT_EQ(candidate.rule_id, "special.codex-archived-sessions");
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Found);
    EXPECT_TRUE(candidate.available);
    EXPECT_TRUE(candidate.selectable);
    // 30 bytes from "ROLLOUT-2.JSONL" and 10 from "rollout-1.jsonl".
    EXPECT_EQ(candidate.bytes, 40u);
    EXPECT_EQ(candidate.file_count, 2u);
    EXPECT_EQ(candidate.source_count, 2u);
    EXPECT_EQ(source_names(candidate), (std::vector<std::string>{"ROLLOUT-2.JSONL", "rollout-1.jsonl"}));
    EXPECT_EQ(candidate.sources[1].file_count, 1u);
    ASSERT_TRUE(candidate.sources[1].modified_at_ms);
    const auto age_ms = core::filesystem::metadata::now_unix_ms() - *candidate.sources[1].modified_at_ms;
    // A lower bound only, since the clock moves on between writing the file and this line. The age
    // was a whole number of seconds, so cutting both times to milliseconds cannot bring the
    // difference under 2,592,001,000.
    EXPECT_GE(age_ms, static_cast<std::uint64_t>((30 * day + 1) * 1000));
    EXPECT_EQ(candidate.group, core::cleanup::CleanupGroup::Development);
}

// Three hundred old sessions: every one counted, the 256 largest listed.
TEST_F(ArchivedSessions, SourcesAreCappedAt256) {
    // Sizes run from 1 to 300 without repeats, so the largest-first order has no ties.
    for (int i = 0; i < 300; ++i) session(fmt::format("s{:03}.jsonl", i), static_cast<std::size_t>(i + 1), 40 * day);
    const auto candidate = run_preview();
    EXPECT_EQ(candidate.file_count, 300u);
    EXPECT_EQ(candidate.source_count, 300u);
    // The total is 45,150 and includes the 44 smallest sessions, which are counted but not listed.
    EXPECT_EQ(candidate.bytes, 300u * 301u / 2);
    ASSERT_EQ(candidate.sources.size(), 256u);
    EXPECT_TRUE(candidate.sources_truncated);
    EXPECT_EQ(candidate.sources.front().bytes, 300u);
    // The list runs from 300 bytes down, so its 256th and last entry has 300 - 255 = 45.
    EXPECT_EQ(candidate.sources.back().bytes, 45u);
}

// No folder: not applicable. A folder that is a link, or an entry that cannot be read: limited
// with the warning, and the clean refuses to start.
TEST_F(ArchivedSessions, MissingLinkedAndUnreadableFolders) {
    auto none = run_preview();
    EXPECT_EQ(none.status, CleanupCandidateStatus::NotApplicable);
    EXPECT_FALSE(none.available);
    EXPECT_FALSE(none.selectable);

    session("a.jsonl", 5, 40 * day);
    session("b.jsonl", 5, 40 * day);
    // Only "b.jsonl" fails to open. The readable "a.jsonl" is not offered on its own: one
    // unreadable entry empties the whole source list. The fault has no count limit, so it also
    // meets the discovery made by run_clean() below.
    machine.faults().add(FaultRule::fail("create_file", folder + R"(\b.jsonl)", 5));
    {
        core::log::ScopedCapture capture;
        auto limited = run_preview();
        EXPECT_EQ(limited.status, CleanupCandidateStatus::Limited);
        EXPECT_TRUE(limited.available);
        EXPECT_FALSE(limited.selectable);
        EXPECT_TRUE(limited.sources.empty());
        EXPECT_EQ(capture->matching("codex_archived_sessions_preview_limited"),
                  std::vector<std::string>{"codex_archived_sessions_preview_limited reason=incompleteDiscovery"});
        auto refused = run_clean();
        EXPECT_EQ(refused.status, CleanupActionStatus::Failed);
        EXPECT_EQ(refused.reason_code, CleanupReasonCode::PreflightFailed);
        EXPECT_EQ(refused.failed_item_count, 1u);
    }
    // Cleared so that the limited status further down can only come from the link.
    machine.faults().clear();
    EXPECT_TRUE(machine.exists(folder + R"(\a.jsonl)"));

    // The sessions folder replaced by a link to a folder of old sessions.
    std::filesystem::rename(machine.host_path(folder), machine.host_path(R"(C:\Users\alice\moved)"));
    // The rename had to free the folder's name first. It leaves the files' times alone, so the
    // sessions behind the link are still old enough and only the link stands in the way.
    machine.make_symlink(folder, machine.host_path(R"(C:\Users\alice\moved)").string());
    core::log::ScopedCapture capture;
    EXPECT_EQ(run_preview().status, CleanupCandidateStatus::Limited);
    EXPECT_EQ(capture->matching("codex_archived_sessions_preview_limited").size(), 1u);
    EXPECT_EQ(run_clean().reason_code, CleanupReasonCode::PreflightFailed);
    EXPECT_TRUE(machine.exists(R"(C:\Users\alice\moved\a.jsonl)"));
}

// The clean finds the sessions again: a dry run counts them; a selection keeps some; a session
// that grew after it was found (its time put back) is left alone; a selection naming a session
// that is too young refuses the run; a cancelled run deletes nothing.
TEST_F(ArchivedSessions, CleanDeletesOnlyWhatItFoundUnchanged) {
    session("a.jsonl", 10, 40 * day);
    session("b.jsonl", 20, 40 * day);
    session("c.jsonl", 30, 40 * day);
    session("young.jsonl", 5, 10 * day);
    const auto before = tree();
    // The four numbers are, in order, bytes expected, bytes released, items affected and items
    // failed.
    auto check = [](const CleanupActionResult& result, CleanupActionStatus status, std::optional<CleanupReasonCode> reason,
                    std::uint64_t expected, std::uint64_t released, std::uint64_t affected, std::uint64_t failed) {
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.reason_code, reason);
        EXPECT_EQ(result.bytes_expected, expected);
        EXPECT_EQ(result.released_bytes, released);
        EXPECT_EQ(result.affected_item_count, affected);
        EXPECT_EQ(result.failed_item_count, failed);
    };
    // Expected is 10 + 20 + 30 = 60, with "young.jsonl" left out. The dry run reports three
    // affected items although it releases nothing.
    check(run_clean(nullptr, true), CleanupActionStatus::Previewed, std::nullopt, 60, 0, 3, 0);
    auto young = include({"young.jsonl"});
    check(run_clean(&young), CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 0, 0, 1);
    // One comparison covers both runs above: neither the dry run nor the refused one changed the
    // drive.
    EXPECT_EQ(tree(), before);

    // "c" grows between being found and being opened for deletion; its time is put back.
    const auto grow = [&] {
        // The times are read before the append, since the append changes them. The temporary
        // stream closes at the end of its statement, so the times go back after the last write and
        // only the size, 31 instead of 30, gives the change away.
        const auto host = machine.host_path(folder + R"(\c.jsonl)");
        struct stat st {};
        ASSERT_EQ(::stat(host.c_str(), &st), 0);
        std::ofstream(host, std::ios::binary | std::ios::app) << 'x';
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    };
    // The first open of "c.jsonl" passes untouched and the callback runs once, at the following
    // one.
    machine.faults().add(FaultRule::run("create_file", folder + R"(\c.jsonl)", grow).after(1).only(1));
    core::log::ScopedCapture capture;
    auto chosen = include({"B.JSONL", "c.jsonl"});
    // Expected is 20 + 30 = 50, but only the 20 bytes of "b" are released; "c" is the one failed
    // item, which makes the run partial.
    check(run_clean(&chosen), CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 50, 20, 1, 1);
    EXPECT_EQ(capture->matching("codex_archived_sessions_clean_finished"),
              std::vector<std::string>{
                  "codex_archived_sessions_clean_finished expected_bytes=50 released_bytes=20 affected_items=1 failed_items=1 cancelled=false"});
    EXPECT_FALSE(machine.exists(folder + R"(\b.jsonl)"));
    EXPECT_TRUE(machine.exists(folder + R"(\a.jsonl)"));
    // Exactly one "x" at the end shows that the callback ran once and that the file was kept with
    // its new content.
    EXPECT_EQ(machine.read_file(folder + R"(\c.jsonl)"), std::string(30, 's') + "x");

    // This stays last: it cancels the operation whose guard the fixture holds, and nothing in the
    // fixture begins another. The run then reports zero for every count, even the expected bytes.
    coordinator.cancel_kind(core::shared::operation::OperationKind::Cleanup);
    check(run_clean(), CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled, 0, 0, 0, 0);
    EXPECT_TRUE(machine.exists(folder + R"(\a.jsonl)"));
}

}  // namespace codex_archived_sessions_test
