// The duplicate scan from roots to the stored result, on a sandbox drive: the groups of a small
// corpus, the minimum size, a scan without groups, 130 groups (40 answered and streamed, the rest
// paged), cancellation and refusals, the final log record, and the hash cache reused by the next
// scan or given up when the roots change while it is used.
#include "core/storage/duplicates/service.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>

namespace duplicates_service_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using core::filesystem::WindowsPath;
using core::shared::CoreErrorCode;
using core::shared::progress::OperationProgress;
using core::shared::progress::OperationStage;
using core::storage::FilesystemChangeStatus;
using core::storage::FilesystemChangeToken;
using tests::SandboxMachine;
using tests::ScriptedScanPlatform;

namespace {

// Every " key=value" of a log record, in order.
std::vector<std::pair<std::string, std::string>> fields(const std::string& record) {
    std::vector<std::pair<std::string, std::string>> out;
    // A bracketed value is tried first and runs to the first closing bracket, so a list with
    // spaces in it, as root_sample may have, stays one value. Any other value ends at the next
    // whitespace. Words without an equals sign, such as the record's leading name, yield no pair.
    static const std::regex field(R"((\w+)=(\[[^\]]*\]|\S+))");
    for (auto it = std::sregex_iterator(record.begin(), record.end(), field); it != std::sregex_iterator(); ++it) {
        // The submatches point into the record, so they are copied into strings that can outlive
        // it.
        out.emplace_back((*it)[1], (*it)[2]);
    }
    return out;
}

// Parses the whole record again on each call and answers with the first pair of that key. Values
// stay text, so tests compare them with strings such as "130" or "Some(0)".
std::string field(const std::string& record, const std::string& key) {
    for (const auto& [name, value] : fields(record)) {
        if (name == key) return value;
    }
    // A missing key gives a marker instead of an empty string, so a failed expectation shows that
    // the counter is absent and not merely blank.
    return "<absent>";
}

// Keeps the order of the group's entries, so comparing the answer with a list checks the sorting
// of the copies as well as their set.
std::vector<std::string> paths(const DuplicateFileGroup& group) {
    std::vector<std::string> out;
    for (const auto& entry : group.entries) out.push_back(entry.path);
    return out;
}

// Members are built in the order they are declared, and the services work on the coordinator,
// cache, session store and scripted platform of the same fixture. Those must stay above the
// services. Because they are shared, a test can script the platform, cancel through the
// coordinator or read a stored page, and the scan run by find sees the same objects.
struct DuplicateScan : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    hash_cache::DuplicateHashCache cache;
    DuplicateSessionStore sessions;
    ScriptedScanPlatform scans;
    DuplicateScanServices services{{quillfern::tests::windows_ports().files, scans}, *core::filesystem::file_system(), coordinator, cache, sessions};
    std::vector<OperationProgress> progress;
    std::vector<DuplicateFilesGroupsEvent> events;
    // Empty unless a test sets it. It stays set for later calls of find in the same test, so a
    // test that needs an undisturbed scan afterwards has to reset it.
    std::function<void(const OperationProgress&)> on_progress;

    // Runs one whole scan on the calling thread's behalf and returns its result, while the two
    // callbacks collect what was reported on the way. The default minimum of 0 sets no lower limit
    // on the size.
    core::shared::Result<DuplicateFileScanResult> find(std::vector<std::string> roots, std::uint64_t minimum = 0) {
        // Both lists are emptied before the scan starts, so after a refused or cancelled scan an
        // empty event list speaks of that scan and not of the one before it.
        progress.clear();
        events.clear();
        return find_duplicates(
            services, roots, minimum,
            [this](const OperationProgress& payload) {
                progress.push_back(payload);
                // The payload is recorded before the hook runs, so a hook that cancels the scan
                // still leaves the payload it reacted to in the list.
                if (on_progress) on_progress(payload);
            },
            [this](const DuplicateFilesGroupsEvent& event) { events.push_back(event); });
    }

    // Three copies of 13 bytes, two of 6, a 6-byte file of other content and two empty files.
    void small_corpus() {
        for (const char* path : {R"(C:\Data\photos\one.jpg)", R"(C:\Data\photos\one-copy.jpg)", R"(C:\Data\backup\one.jpg)"}) {
            machine.write_file(path, "alpha-content");
        }
        machine.write_file(R"(C:\Data\docs\report.txt)", "bravo!");
        machine.write_file(R"(C:\Data\photos\report.txt)", "bravo!");
        // Has the same size as the two reports and differs only in its last character, so size
        // alone would put it in their group and only the content keeps it out.
        machine.write_file(R"(C:\Data\docs\other.txt)", "bravo?");
        // The two empty files are identical too, yet no expected group holds them; they count only
        // among the scanned files, which makes 3 + 2 + 1 + 2 = 8.
        machine.write_file(R"(C:\Data\empty.txt)", "");
        machine.write_file(R"(C:\Data\docs\empty.txt)", "");
    }

    // `count` pairs of identical files of 9 bytes, every pair with its own content, in one folder.
    void pairs(const std::string& folder, int count) {
        for (int i = 0; i < count; ++i) {
            // Six characters and three padded digits give 9 bytes, for example "group-007". This
            // holds for counts up to 1000; index 1000 would need a fourth digit and make a file of
            // another size.
            const std::string content = fmt::format("group-{:03}", i);
            machine.write_file(fmt::format(R"({}\{:03}-a.bin)", folder, i), content);
            machine.write_file(fmt::format(R"({}\{:03}-b.bin)", folder, i), content);
        }
    }

    std::string finished_record(const qlog::ScopedCapture& capture) {
        auto records = capture->matching("duplicate_scan_finished ");
        // An ASSERT cannot be used here, since it returns without a value and this method returns
        // a string. The check therefore records the failure and goes on.
        EXPECT_EQ(records.size(), 1u);
        // Without a record the answer is an empty string, in which field finds no key, instead of
        // a call of back() on an empty list.
        return records.empty() ? std::string() : records.back();
    }
};

}  // namespace

TEST_F(DuplicateScan, FindsTheGroupsOfIdenticalFilesAndStoresThem) {
    small_corpus();
    auto result = find({R"(C:\Data)"});
    ASSERT_TRUE(result) << result.error().diagnostic;

    EXPECT_EQ(result->roots, std::vector<std::string>{R"(C:\Data)"});
    // Counts every file met, including the empty ones and the one without a twin.
    EXPECT_EQ(result->scanned_file_count, 8u);
    ASSERT_EQ(result->groups.size(), 2u);
    const auto& three = result->groups[0];
    const auto& two = result->groups[1];
    EXPECT_EQ(three.bytes_per_file, 13u);
    // The copies come in the order of their paths: backup before photos, and one-copy.jpg before
    // one.jpg because '-' sorts before '.'.
    EXPECT_EQ(paths(three), (std::vector<std::string>{R"(C:\Data\backup\one.jpg)", R"(C:\Data\photos\one-copy.jpg)",
                                                      R"(C:\Data\photos\one.jpg)"}));
    EXPECT_EQ(three.entries[0].parent_path, R"(C:\Data\backup)");
    EXPECT_EQ(two.bytes_per_file, 6u);
    EXPECT_EQ(paths(two), (std::vector<std::string>{R"(C:\Data\docs\report.txt)", R"(C:\Data\photos\report.txt)"}));
    // Three copies leave two to free and two copies leave one. The figures depend on what the
    // files occupy on the host, so the test compares them instead of naming a number.
    EXPECT_GT(three.reclaimable_bytes, two.reclaimable_bytes);
    // Every copy of a group counts, also the one that would be kept: 3 + 2 = 5.
    EXPECT_EQ(result->duplicate_file_count, 5u);
    EXPECT_EQ(result->reclaimable_bytes, three.reclaimable_bytes + two.reclaimable_bytes);
    EXPECT_EQ(result->total_group_count, 2u);
    EXPECT_EQ(result->returned_group_count, 2u);
    EXPECT_FALSE(result->truncated);

    // Progress: the start at once, the end with what was found.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().current_stage, OperationStage::Analyzing);
    EXPECT_EQ(progress.front().current_path, R"(C:\Data)");
    EXPECT_EQ(progress.front().operation_id, result->scan_id);
    EXPECT_EQ(progress.back().current_stage, OperationStage::HashingFiles);
    EXPECT_EQ(progress.back().found_items, 5u);
    EXPECT_EQ(progress.back().found_bytes, result->reclaimable_bytes);

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].operation_id, result->scan_id);
    EXPECT_EQ(events[0].groups, result->groups);

    // The session store is asked with the id the scan returned. It must hold the same groups in
    // the same order, since later pages are read from there and not from the result.
    auto page = sessions.page(result->scan_id, 0, 40);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->groups, result->groups);
}

TEST_F(DuplicateScan, TakesFilesOfAtLeastTheMinimumAndNeverEmptyOnes) {
    small_corpus();
    struct Case {
        std::uint64_t minimum;
        std::vector<std::uint64_t> sizes;
    };
    // The corpus has groups of 13 and 6 bytes. A minimum of 0 gives the same as 1 because empty
    // files are left out anyway. The limit is inclusive: 6 still keeps the 6-byte group and 7
    // drops it, 13 keeps the last group and 14 leaves none.
    for (const Case& c : {Case{0, {13, 6}}, Case{1, {13, 6}}, Case{6, {13, 6}}, Case{7, {13}}, Case{13, {13}}, Case{14, {}}}) {
        SCOPED_TRACE(c.minimum);
        auto result = find({R"(C:\Data)"}, c.minimum);
        ASSERT_TRUE(result) << result.error().diagnostic;
        std::vector<std::uint64_t> sizes;
        for (const auto& group : result->groups) sizes.push_back(group.bytes_per_file);
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST_F(DuplicateScan, EndsNormallyWithoutGroupsAndLogsEveryCounterInItsPlace) {
    machine.write_file(R"(C:\Data\a.txt)", "aaaa");
    machine.write_file(R"(C:\Data\b.txt)", "bbbb");  // same size, other content
    // The only file of its size, so it is scanned but is no size candidate: three scanned files,
    // two candidates.
    machine.write_file(R"(C:\Data\c.txt)", "c");
    qlog::ScopedCapture capture;
    // The blank second root is dropped instead of refused; the record below counts one root.
    auto result = find({R"(C:\Data)", "  "});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_TRUE(result->groups.empty());
    EXPECT_EQ(result->total_group_count, 0u);
    EXPECT_FALSE(result->truncated);
    EXPECT_TRUE(events.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().current_stage, OperationStage::HashingFiles);  // the two 4-byte files were sampled
    EXPECT_EQ(progress.back().found_items, 0u);

    const std::string record = finished_record(capture);
    std::vector<std::string> keys;
    for (const auto& [key, value] : fields(record)) keys.push_back(key);
    // The comparison covers the order as well as the names, so a counter that is added, removed or
    // moved in the log record has to be changed here at the same place.
    const std::vector<std::string> expected = {
        "operation_id", "root_count", "root_sample", "candidate_strategy", "scanned_files", "duplicate_groups", "returned_groups",
        "duplicate_files", "reclaimable_allocated_bytes", "skipped_count", "enumeration_ms", "group_identity_ms", "identity_hints",
        "identity_hints_verified", "identity_hint_fallback_directories", "identity_workers", "identity_peak_in_flight",
        "sample_hash_ms", "full_hash_ms", "allocation_measurement_ms", "allocation_measurement_fallbacks", "result_sort_ms",
        "sample_plan", "size_candidates", "aliases_filtered", "identity_unavailable", "sample_candidates", "sample_read_bytes",
        "sample_workers", "sample_peak_in_flight", "full_candidates", "full_read_bytes", "full_workers", "full_peak_in_flight",
        "hash_queue_capacity", "fully_sparse_candidates", "fully_sparse_groups", "fully_sparse_logical_bytes_skipped",
        "allocated_range_query_fallbacks", "cache_snapshot_found", "cache_candidate_matches", "sample_cache_hits",
        "full_cache_hits", "cache_load_ms", "cache_validation_ms", "cache_fallbacks", "cache_write_entries", "cache_write_ms",
        "directory_candidates", "directory_groups", "aggregated_file_entries", "directory_aggregation_ms", "stream_batches",
        "streamed_groups", "first_stream_group_ms", "elapsed_ms"};
    EXPECT_EQ(keys, expected) << record;
    // The sample of the roots starts with the folder's name and a '#', not with its full path.
    EXPECT_TRUE(record.starts_with(fmt::format("duplicate_scan_finished operation_id={} root_count=1 root_sample=[\"Data#",
                                               result->scan_id)))
        << record;
    EXPECT_EQ(field(record, "candidate_strategy"), "generic_recursive_read_dir");
    EXPECT_EQ(field(record, "sample_plan"), "head-middle-tail-16k");
    EXPECT_EQ(field(record, "scanned_files"), "3");
    EXPECT_EQ(field(record, "size_candidates"), "2");
    EXPECT_EQ(field(record, "sample_candidates"), "2");
    EXPECT_EQ(field(record, "duplicate_groups"), "0");
    EXPECT_EQ(field(record, "stream_batches"), "0");
    // Optional figures are logged as "None" or "Some(n)". Nothing was streamed here, so there is
    // no time of a first group; the scan of 130 pairs below logs "Some(0)".
    EXPECT_EQ(field(record, "first_stream_group_ms"), "None");
    EXPECT_EQ(capture->matching("duplicate_hash_scheduler_configured operation_id=").size(), 1u);
}

TEST_F(DuplicateScan, AnswersFortyOfManyGroupsStreamsThemOnceAndKeepsTheRestForPaging) {
    // More pairs than the 40 groups an answer carries, so 90 are left to be paged.
    pairs(R"(C:\Many)", 130);
    services.clock = [] { return std::uint64_t{1'700'000'000'000}; };  // the flush comes too soon for a second batch
    qlog::ScopedCapture capture;
    auto result = find({R"(C:\Many)"});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->groups.size(), 40u);
    EXPECT_EQ(result->total_group_count, 130u);
    // Counts the groups the session keeps for paging, not the 40 in the answer. All 130 can be
    // fetched, which is why the result is not marked as truncated.
    EXPECT_EQ(result->returned_group_count, 130u);
    EXPECT_FALSE(result->truncated);
    EXPECT_EQ(result->duplicate_file_count, 260u);

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sequence, 1u);
    // The one batch carries the first 16 groups of the answer in the same order, so a screen that
    // showed them early finds them again at the top of the result.
    EXPECT_EQ(events[0].groups, std::vector<DuplicateFileGroup>(result->groups.begin(), result->groups.begin() + 16));
    // The totals of the event go beyond its own batch: they count the 40 groups of the answer with
    // two files each, although only 16 groups travel with it.
    EXPECT_EQ(events[0].found_group_count, 40u);
    EXPECT_EQ(events[0].found_file_count, 80u);
    const std::string record = finished_record(capture);
    EXPECT_EQ(field(record, "stream_batches"), "1");
    EXPECT_EQ(field(record, "streamed_groups"), "16");
    // The fixed clock gives the same time at the start and at the first batch, so the difference
    // is exactly 0. With a running clock this figure would vary.
    EXPECT_EQ(field(record, "first_stream_group_ms"), "Some(0)");
    EXPECT_EQ(field(record, "duplicate_groups"), "130");

    // Starts right after the 40 groups of the answer. The limit of 100 is more than the 130 - 40 =
    // 90 that remain, so the page ends the list and names no next offset.
    auto rest = sessions.page(result->scan_id, 40, 100);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(rest->groups.size(), 90u);
    EXPECT_EQ(rest->next_offset, std::nullopt);
    EXPECT_EQ(rest->total_count, 130u);
    // The groups are alike in size and number of copies, and their hashes rise from one to the
    // next. The strict comparison also shows that no group is paged twice.
    for (std::size_t i = 1; i < rest->groups.size(); ++i) EXPECT_LT(rest->groups[i - 1].hash, rest->groups[i].hash);
}

TEST_F(DuplicateScan, ACancelledScanLeavesNoResult) {
    small_corpus();
    // Cancelled while enumerating (at the first payload) and while hashing.
    for (const OperationStage stage : {OperationStage::Analyzing, OperationStage::HashingFiles}) {
        SCOPED_TRACE(static_cast<int>(stage));
        // The hook of the previous round would otherwise cancel this preparing scan as well.
        on_progress = nullptr;
        // A finished scan comes first so that the end of the round can show what a cancelled scan
        // does to a result already stored.
        auto earlier = find({R"(C:\Data)"});
        ASSERT_TRUE(earlier);

        // The cancellation is requested from inside the progress callback, while the scan is still
        // running, so the stage at which it arrives does not depend on timing. Later payloads of
        // the same stage would only repeat the request.
        on_progress = [this, stage](const OperationProgress& payload) {
            if (payload.current_stage == stage) coordinator.cancel_kind(core::shared::operation::OperationKind::DuplicateFiles);
        };
        // Opened after the preparing scan, whose own finished records would otherwise be counted
        // below.
        qlog::ScopedCapture capture;
        auto cancelled = find({R"(C:\Data)"});
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().code, CoreErrorCode::OperationCancelled);
        EXPECT_EQ(cancelled.error().diagnostic, "operation cancelled");
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(capture->matching("duplicate_scan_finished").empty());
        ASSERT_EQ(capture->matching("operation_finished").size(), 1u);
        EXPECT_NE(capture->matching("operation_finished")[0].find("status=cancelled"), std::string::npos);
        // The earlier result is gone too: a new scan empties the session, and a cancelled one puts
        // nothing in its place.
        EXPECT_EQ(sessions.page(earlier->scan_id, 0, 40).error(), session_expired_message);
    }
}

TEST_F(DuplicateScan, RollsIdenticalFoldersUpIntoOneDirectoryGroup) {
    // Two folders of different names and depths with the same file names and contents inside; the
    // names of the folders themselves do not keep them apart.
    for (const char* folder : {R"(C:\Data\2024)", R"(C:\Data\old\2024 copy)"}) {
        machine.write_file(std::string(folder) + R"(\a.jpg)", "first picture");
        machine.write_file(std::string(folder) + R"(\b.jpg)", "second picture!");
    }
    // Two loose copies of a.jpg outside the twin folders. With the two inside them the content
    // exists four times, and only these two should be left for a file group.
    machine.write_file(R"(C:\Data\old\a-again.jpg)", "first picture");
    machine.write_file(R"(C:\Data\a-third.jpg)", "first picture");
    auto result = find({R"(C:\Data)"});
    ASSERT_TRUE(result) << result.error().diagnostic;
    ASSERT_EQ(result->groups.size(), 2u);
    const auto& directory = result->groups[0];
    EXPECT_EQ(directory.kind, DuplicateGroupKind::Directory);
    EXPECT_TRUE(directory.hash.starts_with("directory:"));
    EXPECT_EQ(directory.file_count_per_entry, 2u);
    // For a directory group this is the size of all files in one folder: 13 + 15 = 28.
    EXPECT_EQ(directory.bytes_per_file, 28u);
    EXPECT_EQ(paths(directory), (std::vector<std::string>{R"(C:\Data\2024)", R"(C:\Data\old\2024 copy)"}));
    // The file group keeps only the copies no directory group covers.
    EXPECT_EQ(result->groups[1].kind, DuplicateGroupKind::File);
    EXPECT_EQ(paths(result->groups[1]), (std::vector<std::string>{R"(C:\Data\a-third.jpg)", R"(C:\Data\old\a-again.jpg)"}));
    // A folder counts with the files it holds: two folders of two files make 4, and the two loose
    // copies bring it to 6.
    EXPECT_EQ(result->duplicate_file_count, 6u);
}

TEST_F(DuplicateScan, RefusesNoRootsAndASecondScanAfterEmptyingTheSession) {
    small_corpus();
    auto earlier = find({R"(C:\Data)"});
    ASSERT_TRUE(earlier);

    // An empty list and a list of nothing but blank roots are refused alike, since blank roots are
    // dropped.
    for (const std::vector<std::string>& roots : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
        auto refused = find(roots);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
        EXPECT_EQ(refused.error().diagnostic, no_scan_root_message);
    }
    // The refused calls have emptied the session as well, so the result of the earlier scan can no
    // longer be paged.
    EXPECT_EQ(sessions.page(earlier->scan_id, 0, 40).error(), session_expired_message);

    auto missing = find({R"(C:\Nowhere)"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(missing.error().reason, core::shared::CoreErrorReason::FolderNotFound);

    // The test itself begins an operation of the same kind and keeps it in a local variable, so
    // the next scan meets one that is still running.
    auto running = coordinator.begin(core::shared::operation::OperationKind::DuplicateFiles);
    ASSERT_TRUE(running);
    auto busy = find({R"(C:\Data)"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, CoreErrorCode::OperationBusy);
}

TEST_F(DuplicateScan, TheNextScanTakesItsHashesFromTheCacheUnlessTheRootsChangeMeanwhile) {
    small_corpus();
    // Counts the validations of the roots. The scripted read below answers "clean" while the count
    // is under clean_reads and "changed" from then on; 1000 is meant to be out of reach for the
    // first two scans.
    std::atomic<int> reads{0};
    std::atomic<int> clean_reads{1'000};
    // Every capture gives the same token, so whether the cache may be used rests on the scripted
    // read alone.
    scans.capture = [](const core::filesystem::WindowsPath&) { return std::optional<FilesystemChangeToken>(tests::change_token(1)); };
    scans.read = [&](const core::filesystem::WindowsPath&, const FilesystemChangeToken&) {
        return tests::validation(reads++ < clean_reads ? FilesystemChangeStatus::Clean : FilesystemChangeStatus::Changed);
    };

    std::vector<std::string> records;
    std::vector<DuplicateFileScanResult> results;
    for (int scan = 0; scan < 3; ++scan) {
        // With the count back at 0 and a limit of 1, the first validation compares 0 < 1 and is
        // clean, the second compares 1 < 1 and reports a change.
        if (scan == 2) {  // the start of the scan finds the roots clean, the end of hashing does not
            reads = 0;
            clean_reads = 1;
        }
        qlog::ScopedCapture capture;
        auto result = find({R"(C:\Data)"});
        ASSERT_TRUE(result) << result.error().diagnostic;
        results.push_back(*result);
        records.push_back(finished_record(capture));
        EXPECT_EQ(capture->matching("duplicate_hash_cache_fallback ").size(), scan == 2 ? 1u : 0u) << scan;
    }

    EXPECT_EQ(field(records[0], "cache_snapshot_found"), "0");
    // Includes other.txt, which ends in no group: its hash is still worth keeping, as it had to be
    // read to tell it from the reports.
    EXPECT_EQ(field(records[0], "cache_write_entries"), "6");  // the candidates of sizes 13 and 6
    EXPECT_EQ(field(records[1], "cache_snapshot_found"), "1");
    // Compared with the scan's own number of candidates, so the check says that every sample came
    // from the cache, whatever that number is.
    EXPECT_EQ(field(records[1], "sample_cache_hits"), field(records[1], "sample_candidates"));
    EXPECT_EQ(field(records[1], "full_cache_hits"), field(records[1], "full_candidates"));
    EXPECT_EQ(field(records[1], "cache_write_entries"), "0") << "nothing new to publish";
    EXPECT_EQ(field(records[2], "cache_fallbacks"), "1");
    // The snapshot was accepted at the start, but after the fallback no hit is reported from it.
    EXPECT_EQ(field(records[2], "sample_cache_hits"), "0");
    EXPECT_EQ(field(records[2], "cache_write_entries"), "0") << "the roots changed: nothing is published";
    // Hashes read, taken from the cache or read again after the fallback must lead to the same
    // groups in the same order.
    EXPECT_EQ(results[1].groups, results[0].groups);
    EXPECT_EQ(results[2].groups, results[0].groups);
}

// Each copy carries the identity and change time the scan read (for the deletion to compare), and
// two names of one file are one copy: the name that sorts first stands for it, and since deleting
// it frees nothing while the other name lives, the group's reclaimable bytes leave it out.
TEST_F(DuplicateScan, RecordsWhichFileEachCopyIsAndTakesTwoNamesOfOneFileAsOne) {
    machine.write_file(R"(C:\Data\a.bin)", "same-content");
    machine.write_file(R"(C:\Data\b.bin)", "same-content");
    // The link is made on the host's file system, as a third name in the folder that sorts after
    // the other two.
    std::filesystem::create_hard_link(machine.host_path(R"(C:\Data\a.bin)"), machine.host_path(R"(C:\Data\z-link.bin)"));
    auto result = find({R"(C:\Data)"});
    ASSERT_TRUE(result) << result.error().diagnostic;
    ASSERT_EQ(result->groups.size(), 1u);
    const auto& group = result->groups[0];
    EXPECT_EQ(paths(group), (std::vector<std::string>{R"(C:\Data\a.bin)", R"(C:\Data\b.bin)"}));
    for (const auto& entry : group.entries) {
        // Reads the file's data again after the scan and derives the identity from it, so the
        // recorded one is checked against the file itself and not against another result of the
        // scan.
        auto info = core::filesystem::link_metadata(*core::filesystem::file_system(), WindowsPath(entry.path));
        ASSERT_TRUE(info);
        EXPECT_EQ(entry.identity, core::storage::scanned_identity_of(*info)) << entry.path;
    }
    // The number of names is kept with the copy even though z-link.bin has no entry of its own; it
    // shows that removing a.bin alone would free nothing.
    EXPECT_EQ(group.entries[0].link_count, 2u);
    EXPECT_EQ(group.entries[1].link_count, 1u);
    EXPECT_EQ(group.reclaimable_bytes, group.entries[1].allocated_bytes);
    // Three names were found, but they belong to two files.
    EXPECT_EQ(result->duplicate_file_count, 2u);
}

}  // namespace duplicates_service_test
