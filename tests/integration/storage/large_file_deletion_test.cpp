// The large-file result sessions and the permanent deletion of a selection on a sandbox drive:
// the checks on the selection before anything is touched, files changed after the scan, the
// session shrinking, and the one history record per request.
#include "core/storage/large_files/service.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>

namespace large_file_deletion_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using core::filesystem::WindowsPath;
using core::storage::index::LargeFileEntry;
using core::storage::index::LargeFileScanResult;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;
namespace large_files = core::storage::large_files;
namespace storage_paths = core::shared::storage_paths;

namespace {

// Every item under the drive: relative host path -> content or "<dir>".
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    // The map sorts by path, so two snapshots compare equal whatever order the host walks the
    // folders in. Only names and contents are kept: a time that moved is no difference, while a
    // file left behind, lost or rewritten is one.
    std::map<std::string, std::string> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const auto relative = std::filesystem::relative(item.path(), root).string();
        if (item.is_directory()) {
            tree[relative] = "<dir>";
        } else {
            // Read in binary mode, so the bytes compared are exactly those on the host.
            std::ifstream in(item.path(), std::ios::binary);
            tree[relative] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

// Builds a scan result by hand, as if the scan had found total_count files and returned only the
// given entries. Three entries with a total_count of 5 give returned_count 3 and truncated true.
// total_bytes is the plain sum of the entries, so a file listed under two names counts twice here;
// tests with hard links put their own total in afterwards.
LargeFileScanResult listing(std::vector<LargeFileEntry> entries, std::uint64_t total_count) {
    LargeFileScanResult result;
    result.root = R"(C:\media)";
    result.total_count = total_count;
    for (const auto& entry : entries) result.total_bytes += entry.bytes;
    // Counted before the entries are moved into the result below; after the move the vector could
    // no longer be relied on for its size.
    result.returned_count = entries.size();
    result.truncated = result.returned_count < total_count;
    result.entries = std::move(entries);
    return result;
}

// Each test gets a fresh drive, session store and history. services hands the deletion the same
// sessions and history the test holds, so a test publishes a listing, deletes through services,
// and then reads the effects back from these members. Members are built in the order written:
// storage must come before the coordinator and the history that take it, and services, which takes
// nearly all of them, comes last.
struct LargeFileDeletion : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    // Both roots are the same temporary folder, apart from the sandbox drive, so what the
    // application writes for itself doesn't show up in a snapshot of the drive.
    storage_paths::StoragePathsCell storage{*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    large_files::LargeFileSessionStore sessions;
    core::history::HistoryStore history{storage};
    large_files::DeletionServices services{quillfern::tests::windows_ports().files, *core::filesystem::file_system(), coordinator, cache, sessions, history};

    // A listed file as a scan would have recorded it; `bytes` stands for its on-disk size.
    LargeFileEntry listed(const std::string& name, std::size_t size) {
        // The recorded size is ten times the length, so a test can tell which of the two was added
        // up: lengths of 10, 20 and 30 must appear as 100 + 200 + 300 = 600 bytes in totals and
        // records.
        machine.write_file(R"(C:\media\)" + name, std::string(size, 'x'));
        return recorded(name, size * 10);
    }
    // The file as a scan would record it now.
    LargeFileEntry recorded(const std::string& name, std::uint64_t bytes) const {
        // Reads time, length and identity from the file as it is at this moment, so the order of
        // calls matters: the file must exist, and any change made afterwards, even adding a second
        // name, can make the entry out of date.
        const std::string path = R"(C:\media\)" + name;
        auto info = core::filesystem::link_metadata(*core::filesystem::file_system(), WindowsPath(path));
        EXPECT_TRUE(info);
        // bytes comes from the caller and info->size from the file, so the two need not agree. The
        // identity is what later lets the deletion see that a file was replaced or overwritten
        // although its size and time match.
        return LargeFileEntry{name, path, R"(C:\media)", bytes, core::filesystem::metadata::modified_at_ms(info->entry_metadata()),
                              info->size, core::storage::scanned_identity_of(*info)};
    }

    // The store gives out the scan_id; a test needs it to name the session in later requests, as
    // several sessions can be held at once.
    std::uint64_t publish(std::vector<LargeFileEntry> entries, std::uint64_t total_count) {
        return sessions.publish(listing(std::move(entries), total_count))->scan_id;
    }
};

}  // namespace

// Publishing the same folder again doesn't replace its earlier session. Sessions leave only by
// age, and a path is looked up by its exact spelling.
TEST_F(LargeFileDeletion, SessionsKeepTheEightNewestAndResolveExactPaths) {
    const std::uint64_t first = publish({listed("a.bin", 10)}, 1);
    const std::uint64_t second = publish({listed("a.bin", 10)}, 1);  // the same folder again: a session of its own
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(*sessions.resolve_entry(first, R"(C:\media\a.bin)"), R"(C:\media\a.bin)");
    // Only the case of the drive letter differs. Windows would take it for the same file, but the
    // session compares the text as listed, so callers must hand back the path they were given.
    EXPECT_EQ(sessions.resolve_entry(first, R"(c:\media\a.bin)").error(), large_files::entry_not_in_session_message);
    // With the two above this makes nine sessions for eight places: the first goes, and the second
    // becomes the oldest still held.
    for (int i = 0; i < 7; ++i) publish({}, 0);
    EXPECT_EQ(sessions.results().size(), 8u);
    EXPECT_EQ(sessions.resolve_entry(first, R"(C:\media\a.bin)").error(), large_files::session_expired_message);
    // Checks the border from the other side: the eviction took one session and not more.
    EXPECT_TRUE(sessions.resolve_entry(second, R"(C:\media\a.bin)"));
}

// The whole selection is checked before the first deletion, so one bad path also spares the good
// ones selected with it.
TEST_F(LargeFileDeletion, ASelectionErrorFailsTheRequestBeforeAnyFileIsTouched) {
    const std::uint64_t scan = publish({listed("a.bin", 10), listed("b.bin", 20)}, 2);
    using core::shared::CoreErrorCode;
    using core::shared::CoreErrorReason;
    // An empty or repeated selection, a scan no longer held and a file it does not hold are refused
    // for good, with their reason.
    struct Case {
        // One refused request and the error expected for it. code and reason are what a caller can
        // branch on, message the diagnostic text.
        std::uint64_t scan_id;
        std::vector<std::string> selected;
        std::string_view message;
        CoreErrorCode code = CoreErrorCode::OperationFailed;
        std::optional<CoreErrorReason> reason;
    };
    // Some rows fix the order of the checks: scan 999 with a repeated path must report the
    // repetition, so that check comes before the session is looked up. The last two rows pair a
    // listed path with one the session lacks, once a different name and once only a different case
    // of the folder.
    const std::vector<Case> cases = {
        {scan, {}, large_files::empty_selection_message, CoreErrorCode::InvalidInput, CoreErrorReason::EmptySelection},
        {scan, {R"(C:\media\a.bin)", R"(C:\media\a.bin)"}, large_files::repeated_selection_message, CoreErrorCode::InvalidInput,
         CoreErrorReason::RepeatedSelection},
        {999, {R"(C:\media\a.bin)", R"(C:\media\a.bin)"}, large_files::repeated_selection_message, CoreErrorCode::InvalidInput,
         CoreErrorReason::RepeatedSelection},
        {999, {R"(C:\media\a.bin)"}, large_files::session_expired_message, CoreErrorCode::InvalidInput, CoreErrorReason::ScanExpired},
        {scan, {R"(C:\media\a.bin)", R"(C:\media\other.bin)"}, large_files::selection_not_in_session_message,
         CoreErrorCode::InvalidInput, CoreErrorReason::NotInScan},
        {scan, {R"(C:\media\a.bin)", R"(C:\MEDIA\b.bin)"}, large_files::selection_not_in_session_message,
         CoreErrorCode::InvalidInput, CoreErrorReason::NotInScan},
    };
    // All rows run against the same drive and session. A row that deleted something would
    // therefore also show in the checks after the loop.
    for (const auto& c : cases) {
        auto result = large_files::delete_permanently(services, c.scan_id, c.selected);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().diagnostic, c.message);
        EXPECT_EQ(result.error().reason, c.reason);
    }
    EXPECT_TRUE(machine.exists(R"(C:\media\a.bin)"));
    EXPECT_TRUE(machine.exists(R"(C:\media\b.bin)"));
    // A refused request never began, so it leaves no record, not even a failed one.
    EXPECT_TRUE(history.list_records()->empty());
}

// The scan counted five files but lists three, so the session has totals beyond its entries. This
// shows that the totals are lowered by what was removed and not recomputed from the entries that
// are left.
TEST_F(LargeFileDeletion, AFileChangedAfterTheScanFailsAloneAndOneRecordIsKept) {
    const std::uint64_t scan = publish({listed("a.bin", 10), listed("b.bin", 20), listed("c.bin", 30)}, 5);
    // One byte longer than the 20 recorded, so the size alone gives the change away.
    machine.write_file(R"(C:\media\b.bin)", std::string(21, 'y'));  // changed since the scan

    qlog::ScopedCapture capture;
    const std::vector<std::string> selected = {R"(C:\media\a.bin)", R"(C:\media\b.bin)", R"(C:\media\c.bin)"};
    auto result = large_files::delete_permanently(services, scan, selected);
    ASSERT_TRUE(result) << result.error().diagnostic;
    // The files before and after the failed one both go, and the paths are reported in the order
    // selected.
    EXPECT_EQ(result->removed_paths, (std::vector<std::string>{R"(C:\media\a.bin)", R"(C:\media\c.bin)"}));
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0].path, R"(C:\media\b.bin)");
    EXPECT_FALSE(machine.exists(R"(C:\media\a.bin)"));
    // The new content must survive: the refused file is left in place as it now is.
    EXPECT_EQ(machine.read_file(R"(C:\media\b.bin)"), std::string(21, 'y'));
    EXPECT_FALSE(machine.exists(R"(C:\media\c.bin)"));

    // The session lists only the failed file now; its totals dropped by the recorded sizes.
    const auto session = sessions.results().front();
    ASSERT_EQ(session.entries.size(), 1u);
    EXPECT_EQ(session.entries[0].path, R"(C:\media\b.bin)");
    // 600 recorded bytes less 100 for a.bin and 300 for c.bin. Subtracting the real lengths of 10
    // and 30 would leave 560.
    EXPECT_EQ(session.total_bytes, 200u);
    // Five counted less two removed. With one entry returned out of three, the listing still
    // counts as truncated.
    EXPECT_EQ(session.total_count, 3u);
    EXPECT_EQ(session.returned_count, 1u);
    EXPECT_TRUE(session.truncated);

    auto records = history.list_records();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    const auto& record = records->front();
    EXPECT_TRUE(std::regex_match(record.operation_id, std::regex(R"(large-file-cleanup-\d+-\d{13})"))) << record.operation_id;
    EXPECT_EQ(record.category, core::history::OperationCategory::LargeFileCleanup);
    EXPECT_EQ(record.selected_item_count, 3u);
    EXPECT_EQ(record.failed_item_count, 1u);
    // The expected bytes cover the whole selection, the failed file included: 100 + 200 + 300.
    // What was really freed is kept apart in released_bytes and must agree with the result given
    // to the caller.
    EXPECT_EQ(record.expected_bytes, 600u);
    EXPECT_EQ(record.released_bytes, result->released_bytes);

    auto finished = capture->matching("permanent_delete_batch_finished");
    // One line for the batch, not one for each file.
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(finished[0].find(fmt::format("scan_id={} requested_count=3 path_sample=[\"a.bin#", scan)), std::string::npos)
        << finished[0];
    EXPECT_NE(finished[0].find("selected_allocated_bytes=600 removed_count=2 failed_count=1"), std::string::npos) << finished[0];
    // The log names a sample file by its last component only; the folder it lies in must not reach
    // the log.
    EXPECT_EQ(finished[0].find("media"), std::string::npos);
}

// The history is read from inside the deletion, at the moment the first file is about to change. A
// process that dies during the batch thus leaves a record of what it had set out to delete.
TEST_F(LargeFileDeletion, TheBatchIsOnRecordBeforeItsFirstFileGoes) {
    const std::uint64_t scan = publish({listed("a.bin", 10), listed("b.bin", 20)}, 2);
    std::optional<std::vector<core::history::OperationRecord>> at_first_change;
    // Both operations are watched, so the test doesn't depend on which of them the deletion uses
    // first on a file.
    for (const char* change : {"delete_file", "move_file"})
        machine.faults().add(FaultRule::run(change, std::nullopt, [&] {
            // Only the first call stores the records; later calls would see items already dealt
            // with.
            if (!at_first_change) at_first_change = history.list_records().value();
        }));
    const std::vector<std::string> selected = {R"(C:\media\a.bin)", R"(C:\media\b.bin)"};
    auto result = large_files::delete_permanently(services, scan, selected);
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths, selected);

    ASSERT_TRUE(at_first_change);
    ASSERT_EQ(at_first_change->size(), 1u);
    const auto& begun = at_first_change->front();
    EXPECT_EQ(begun.outcome, core::history::OperationOutcome::Running);
    EXPECT_EQ(begun.selected_item_count, 2u);
    EXPECT_EQ(begun.expected_bytes, 300u);
    // No value rather than zero: at this point nothing is known yet about what will be freed.
    EXPECT_EQ(begun.released_bytes, std::nullopt);
    EXPECT_EQ(begun.details.get_if<core::history::FileCleanupOperationDetails>()->items,
              (std::vector<core::history::FileCleanupHistoryItem>{{selected[0], core::history::FileCleanupItemStatus::Pending},
                                                                  {selected[1], core::history::FileCleanupItemStatus::Pending}}));
    const auto records = history.list_records().value();
    ASSERT_EQ(records.size(), 1u);
    // The running record is completed under the same id, so the request still has one record at
    // the end and not a begun one beside a finished one.
    EXPECT_EQ(records[0].operation_id, begun.operation_id);
    EXPECT_EQ(records[0].outcome, core::history::OperationOutcome::Completed);
    EXPECT_EQ(records[0].affected_item_count, 2u);
}

// The files are gone by the time the history fails, so the caller must still learn what was
// removed; the failure is only logged.
TEST_F(LargeFileDeletion, AnUnwritableHistoryStillReturnsTheResult) {
    const std::uint64_t scan = publish({listed("a.bin", 10)}, 1);
    // Done after the listing is published and before the deletion. With a plain file named data
    // where the folder was, nothing can be created below it.
    std::filesystem::remove_all(runtime.path() / "data");
    std::ofstream(runtime.path() / "data") << "not a folder";  // the history cannot be written below it

    qlog::ScopedCapture capture;
    auto result = large_files::delete_permanently(services, scan, {R"(C:\media\a.bin)"});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths.size(), 1u);
    auto warnings = capture->matching("large_file_history_save_failed");
    ASSERT_EQ(warnings.size(), 1u);
    // The whole line must match, so it may carry an id and a digest of the error but not the error
    // text, which could contain a path.
    EXPECT_TRUE(std::regex_match(warnings[0], std::regex(R"(large_file_history_save_failed operation_id=\d+ error_digest=[0-9a-f]{64})")))
        << warnings[0];
}

TEST_F(LargeFileDeletion, ASessionEvictedDuringTheDeletionStillRecordsWhatWasDeleted) {
    const std::uint64_t scan = publish({listed("a.bin", 10), listed("b.bin", 20)}, 2);
    // While the first file is being deleted, eight newer listings push this session out.
    machine.faults().add(FaultRule::run("delete_file", std::nullopt, [&] {
                             // These eight fill all the places in the store, so the session the
                             // request started from is gone when its entries are due to be taken
                             // out.
                             for (int i = 0; i < 8; ++i) publish({}, 0);
                         }).only(1));
    qlog::ScopedCapture capture;
    auto result = large_files::delete_permanently(services, scan, {R"(C:\media\a.bin)", R"(C:\media\b.bin)"});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths.size(), 2u);
    EXPECT_FALSE(machine.exists(R"(C:\media\a.bin)"));
    EXPECT_FALSE(machine.exists(R"(C:\media\b.bin)"));
    // The missing session is logged once and otherwise passed over; the deletion goes on to the
    // second file and the record counts both.
    EXPECT_EQ(capture->matching("large_file_session_update_skipped").size(), 1u);
    auto records = history.list_records();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().affected_item_count, 2u);
}

// An adversary who overwrites a listed file, or moves another file into its place, and puts its
// size and last-write time back: the file is refused as changed, and nothing else on the drive but
// the untouched selected file changes.
TEST_F(LargeFileDeletion, AFileOverwrittenOrSwappedWithItsTimeRestoredIsRefusedAndTheRestGoes) {
    const std::uint64_t scan = publish({listed("a.bin", 10), listed("b.bin", 20), listed("c.bin", 30)}, 3);
    const auto restore_time = [&](const std::string& name, auto&& change) {
        const auto host = machine.host_path(R"(C:\media\)" + name);
        // The time is read before the change and put back after it. Size and last-write time then
        // match the scan again, and only the change time or the file's identity can differ.
        const auto time = std::filesystem::last_write_time(host);
        ::usleep(20'000);  // a change time the clock can tell apart
        change(host);
        std::filesystem::last_write_time(host, time);
    };
    // Written through the existing name with the same 20 bytes of length: still the same file,
    // with other content.
    restore_time("b.bin", [](const std::filesystem::path& host) { std::ofstream(host, std::ios::binary | std::ios::trunc) << std::string(20, 'B'); });
    // Here another file takes over the name. It is written beside the old one, with the same
    // length of 30, and renamed over it.
    restore_time("c.bin", [](const std::filesystem::path& host) {
        std::ofstream(host.parent_path() / "c.new", std::ios::binary) << std::string(30, 'C');
        std::filesystem::rename(host.parent_path() / "c.new", host);
    });
    // Taken after both changes and before the deletion, so it holds the new contents of b.bin and
    // c.bin. Taking out a.bin leaves exactly what the drive must look like afterwards.
    auto expected = snapshot(machine.drive_root('C'));
    expected.erase(std::filesystem::path("media/a.bin").string());

    auto result = large_files::delete_permanently(services, scan, {R"(C:\media\a.bin)", R"(C:\media\b.bin)", R"(C:\media\c.bin)"});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths, std::vector<std::string>{R"(C:\media\a.bin)"});
    ASSERT_EQ(result->failed.size(), 2u);
    for (const auto& failure : result->failed) EXPECT_EQ(failure.message, core::storage::permanent_delete::scanned_file_changed_message);
    // Compares the whole drive and not just the three files, so a refused file that was moved
    // aside or a leftover working file would show as well.
    EXPECT_EQ(snapshot(machine.drive_root('C')), expected);
}

// Two names of one file: both are listed, the file counts once, deleting one name frees nothing
// and keeps the total, deleting the last frees the file once, also when both go in one request.
TEST_F(LargeFileDeletion, OnlyTheLastNameOfAFileReleasesItsBytes) {
    // Both entries are recorded only after the link exists, since adding a name moves the file's
    // change time; an entry read earlier would no longer match the file.
    auto two_names = [&](std::string_view tag) {
        const std::string first = fmt::format("{}.mkv", tag), second = fmt::format("{} link.mkv", tag);
        machine.write_file(R"(C:\media\)" + first, std::string(4000, 'm'));
        std::filesystem::create_hard_link(machine.host_path(R"(C:\media\)" + first), machine.host_path(R"(C:\media\)" + second));
        return std::pair{recorded(first, 4096), recorded(second, 4096)};
    };
    auto session_of = [&](std::vector<LargeFileEntry> entries) {
        auto result = listing(std::move(entries), 2);
        // listing would have added both entries to 8192, but the two names share one set of bytes.
        result.total_bytes = 4096;  // one file
        return sessions.publish(std::move(result))->scan_id;
    };

    const auto [one, other] = two_names("one");
    const std::uint64_t first = session_of({one, other});
    auto alone = large_files::delete_permanently(services, first, {one.path});
    ASSERT_TRUE(alone) << alone.error().diagnostic;
    EXPECT_EQ(alone->removed_paths, std::vector<std::string>{one.path});
    // The name is gone, yet its data stays reachable under the other name, so nothing was freed.
    EXPECT_EQ(alone->released_bytes, 0u);
    EXPECT_EQ(machine.read_file(other.path), std::string(4000, 'm'));
    // Kept in a variable of its own because the iterator found below points into it.
    const auto after_one = sessions.results();
    // Looked up by id, as the store can hold the sessions of several scans.
    auto kept = std::ranges::find(after_one, first, &LargeFileScanResult::scan_id);
    ASSERT_NE(kept, after_one.end());
    EXPECT_EQ(kept->total_bytes, 4096u) << "the file is still there under its other name";
    EXPECT_EQ(kept->entries.size(), 1u);

    const auto [both, link] = two_names("both");
    const std::uint64_t second = session_of({both, link});
    auto together = large_files::delete_permanently(services, second, {both.path, link.path});
    ASSERT_TRUE(together) << together.error().diagnostic;
    EXPECT_EQ(together->removed_paths, (std::vector<std::string>{both.path, link.path}));
    EXPECT_TRUE(together->failed.empty());
    // Removing the first name frees nothing and the second frees the file, so the sum for the
    // request is above zero. The total of 4096 then drops to 0, not below it by counting the file
    // twice.
    EXPECT_GT(together->released_bytes, 0u);
    EXPECT_FALSE(machine.exists(both.path));
    EXPECT_FALSE(machine.exists(link.path));
    const auto after_both = sessions.results();
    auto emptied = std::ranges::find(after_both, second, &LargeFileScanResult::scan_id);
    ASSERT_NE(emptied, after_both.end());
    EXPECT_EQ(emptied->total_bytes, 0u);
    auto records = history.list_records();
    ASSERT_TRUE(records);
    // The history also holds the record of the earlier request for a single name, so the one with
    // two items is searched for.
    EXPECT_TRUE(std::ranges::any_of(*records, [&](const auto& record) {
        return record.affected_item_count == 2u && record.released_bytes == together->released_bytes;
    }));
}

// Removing another name of a file moves its change time as writing it does: the name that is left
// is deleted as scanned only after this application removed the other name itself (in this
// request or an earlier one), since it then knows the change time that removal left. Removed by
// anyone else, the file may also have been overwritten in place with its time put back, and only
// its change time would tell: it is refused as changed, with or without a write.
TEST_F(LargeFileDeletion, TheNameLeftOfAFileIsDeletedOnlyAfterTheApplicationRemovedItsOtherName) {
    const auto remove = [&](const std::string& path) { ASSERT_TRUE(std::filesystem::remove(machine.host_path(path))); };
    // Other bytes of the same size, the last-write time put back.
    const auto overwrite_in_place = [&](const std::string& path) {
        const auto host = machine.host_path(path);
        const auto time = std::filesystem::last_write_time(host);
        ::usleep(20'000);  // a change time the clock can tell from the one a removal just before left
        std::ofstream(host, std::ios::binary | std::ios::trunc) << std::string(4000, 'X');
        std::filesystem::last_write_time(host, time);
    };
    // Uses the same services and the same scan as the request that follows, which is how the
    // change time left by this removal can be known to it.
    const auto earlier_request = [&](const std::string& path, std::uint64_t scan) {
        auto first = large_files::delete_permanently(services, scan, {path});
        ASSERT_TRUE(first) << first.error().diagnostic;
        EXPECT_EQ(first->removed_paths, std::vector<std::string>{path});
    };
    // between runs after the scan and before the request under test. It gets the path of the other
    // name first, then that of the name left.
    struct Case {
        std::string_view what;
        std::function<void(const std::string& other_path, const std::string& left_path, std::uint64_t scan)> between;
        bool together;  // both names selected in one request, the other first
        bool deleted;
    };
    // The first and third rows differ only in the overwrite. The change time known from the
    // application's own removal allows the deletion in the first, and in the third the write has
    // moved it on again, so the file is refused. Removal from outside is refused even when the
    // content is the same, because nothing vouches for the new change time.
    const std::vector<Case> cases{
        {"the other name deleted by an earlier request",
         [&](const std::string& other, const std::string&, std::uint64_t scan) { earlier_request(other, scan); }, false, true},
        {"the other name deleted first in the same request", [](const std::string&, const std::string&, std::uint64_t) {}, true,
         true},
        {"the other name deleted by an earlier request and the file overwritten in place",
         [&](const std::string& other, const std::string& left, std::uint64_t scan) {
             earlier_request(other, scan);
             overwrite_in_place(left);
         },
         false, false},
        {"the other name deleted outside the application",
         [&](const std::string& other, const std::string&, std::uint64_t) { remove(other); }, false, false},
        {"the other name deleted outside the application and the file overwritten in place",
         [&](const std::string& other, const std::string& left, std::uint64_t) {
             remove(other);
             overwrite_in_place(left);
         },
         false, false},
        {"the other name deleted and the file rewritten to another size",
         [&](const std::string& other, const std::string& left, std::uint64_t) {
             remove(other);
             // Four bytes more than the 4000 recorded, so here the size already differs.
             std::ofstream(machine.host_path(left), std::ios::binary | std::ios::app) << "more";
         },
         false, false},
        {"both names kept and the file overwritten in place",
         [&](const std::string&, const std::string& left, std::uint64_t) { overwrite_in_place(left); }, false, false},
    };
    // Refused files stay on the drive, so each round takes names of its own.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The number rises only after the second name is made, so both names of a round share it:
        // concert0.mkv and concert0 link.mkv, then concert1.mkv and its link.
        const std::string name = fmt::format("concert{}.mkv", round), link = fmt::format("concert{} link.mkv", round++);
        machine.write_file(R"(C:\media\)" + name, std::string(4000, 'c'));
        std::filesystem::create_hard_link(machine.host_path(R"(C:\media\)" + name), machine.host_path(R"(C:\media\)" + link));
        // Both entries are read after the link is made and before anything else touches the file,
        // as one scan would see it.
        const LargeFileEntry other = recorded(name, 4096);
        const LargeFileEntry left = recorded(link, 4096);
        ASSERT_EQ(left.identity, other.identity) << "one file, both names read by one scan";
        LargeFileScanResult result = listing({other, left}, 2);
        result.total_bytes = 4096;
        const std::uint64_t scan = sessions.publish(std::move(result))->scan_id;

        ::usleep(20'000);  // a change time the clock can tell apart
        c.between(other.path, left.path, scan);
        // Read after the change in between, so a refused file is compared with its present
        // content, overwritten or not.
        const std::string before = machine.read_file(left.path);
        // The order matters when both go together: the first removal moves the change time of the
        // file the second name still points to, and the request must accept that change as its
        // own.
        auto second = c.together ? large_files::delete_permanently(services, scan, {other.path, left.path})
                                 : large_files::delete_permanently(services, scan, {left.path});
        ASSERT_TRUE(second) << second.error().diagnostic;
        const std::vector<std::string> removed =
            c.together ? std::vector<std::string>{other.path, left.path} : std::vector<std::string>{left.path};
        if (c.deleted) {
            EXPECT_EQ(second->removed_paths, removed);
            EXPECT_TRUE(second->failed.empty());
            EXPECT_GT(second->released_bytes, 0u) << "its last name: the file is freed";
            EXPECT_FALSE(machine.exists(left.path));
        } else {
            EXPECT_TRUE(second->removed_paths.empty());
            // Every refused case selects only the name left, hence one failure and nothing
            // removed.
            ASSERT_EQ(second->failed.size(), 1u);
            EXPECT_EQ(second->failed[0].message, core::storage::permanent_delete::scanned_file_changed_message);
            EXPECT_EQ(second->failed[0].reason, "itemChanged");
            EXPECT_EQ(machine.read_file(left.path), before);
        }
    }
}

}  // namespace large_file_deletion_test
