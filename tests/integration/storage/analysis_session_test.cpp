// The disk-analysis result sessions, and the entry operations on them: resolving an entry and
// deleting it for good with the bookkeeping after it.
#include "core/storage/analysis/service.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/storage/permanent_delete.hpp"
#include "core/storage/traversal/analysis.hpp"

#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace analysis_session_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using namespace quillfern::core::storage::analysis;
using core::filesystem::WindowsPath;
using core::shared::CoreErrorCode;
using core::storage::index::AnalysisEntry;
using core::storage::index::AnalysisScanResult;
using platform::win32::emulated::FaultRule;

namespace {

AnalysisEntry entry(const std::string& path, std::uint64_t bytes, bool directory = true) {
    return AnalysisEntry{path.substr(path.rfind('\\') + 1), path, bytes, 2, directory, std::nullopt, std::nullopt, bytes / 2};
}

AnalysisScanResult result(const std::string& root, std::vector<AnalysisEntry> entries = {}, std::uint64_t total = 1000) {
    const std::uint64_t count = entries.size() + 3;  // three more children than the entries listed
    return AnalysisScanResult{0, root, 1, total, 0, std::move(entries), count};
}

std::vector<std::string> roots(const AnalysisSessionStore& store) {
    std::vector<std::string> out;
    for (const auto& stored : store.results()) out.push_back(stored.root);
    return out;
}

}  // namespace

TEST(AnalysisSessions, KeepTheEightyNewestAndNumberThemFromOne) {
    AnalysisSessionStore store;
    for (int i = 0; i < 81; ++i) {
        auto published = store.publish(result(fmt::format(R"(C:\root{})", i), {entry(fmt::format(R"(C:\root{}\x)", i), 1)}));
        ASSERT_TRUE(published);
        EXPECT_EQ(published->scan_id, static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(store.results().size(), 80u);
    EXPECT_EQ(store.resolve_entry(1, R"(C:\root0\x)").error(), "the disk-analysis result session expired; scan again");
    EXPECT_TRUE(store.resolve_entry(2, R"(C:\root1\x)"));
    EXPECT_TRUE(store.resolve_entry(81, R"(C:\root80\x)"));
}

TEST(AnalysisSessions, AnEqualRootReplacesTheOlderSessionAndEntriesMatchExactly) {
    AnalysisSessionStore store;
    ASSERT_TRUE(store.publish(result(R"(C:\Data)", {entry(R"(C:\Data\Photos)", 300)})));
    ASSERT_TRUE(store.publish(result(R"(c:\data\)", {entry(R"(c:\data\Photos)", 300)})));
    EXPECT_EQ(store.resolve_entry(1, R"(C:\Data\Photos)").error(), "the disk-analysis result session expired; scan again");
    EXPECT_EQ(store.resolve_entry(2, R"(C:\Data\Photos)").error(), "the selected item is not part of the current disk analysis");
    auto found = store.resolve_entry(2, R"(c:\data\Photos)");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->analysed_directory.text(), R"(c:\data\)");
    EXPECT_EQ(found->allocated_bytes, 300u);
    EXPECT_EQ(found->logical_bytes, 150u);
    EXPECT_EQ(found->file_count, 2u);
    EXPECT_TRUE(found->is_directory);
}

TEST(AnalysisSessions, ARemovalUpdatesItsSessionAndDropsOverlappingOnes) {
    AnalysisSessionStore store;
    ASSERT_TRUE(store.publish(result(R"(C:\Data\Photos\2020)")));                                                // 1: below
    ASSERT_TRUE(store.publish(result(R"(C:\)")));                                                                // 2: above
    ASSERT_TRUE(store.publish(result(R"(C:\Other)")));                                                           // 3: apart
    ASSERT_TRUE(store.publish(result(R"(C:\Data)", {entry(R"(C:\Data\Photos)", 300), entry(R"(C:\Data\Docs)", 50)}, 320)));  // 4
    ASSERT_TRUE(store.apply_removal(4, WindowsPath(R"(\\?\C:\data\photos)"), 999));
    EXPECT_EQ(roots(store), (std::vector<std::string>{R"(C:\Data)", R"(C:\Other)"}));
    const auto data = store.results().front();
    EXPECT_EQ(data.total_bytes, 20u);  // lowered by the entry's bytes, not by the amount given
    ASSERT_EQ(data.entries.size(), 1u);
    EXPECT_EQ(data.entry_count, 4u) << "the removed child is no longer counted";
    EXPECT_EQ(store.resolve_entry(4, R"(C:\Data\Photos)").error(), "the selected item is not part of the current disk analysis");
    // An amount larger than the total saturates at 0; an unknown id has expired.
    ASSERT_TRUE(store.apply_removal(4, WindowsPath(R"(C:\Data\gone)"), 5000));
    EXPECT_EQ(store.results().front().total_bytes, 0u);
    EXPECT_EQ(store.results().front().entry_count, 4u) << "a removal below an entry leaves the count alone";
    EXPECT_EQ(store.apply_removal(1, WindowsPath(R"(C:\x)"), 1).error(), "the disk-analysis result session expired; scan again");
}

// An entry the session does not hold, and a session no longer held, are refusals that stand however
// often the request comes: invalid input with the reason the screen explains.
TEST(AnalysisSessions, ResolvingAnEntryPathRefusesWhatTheSessionDoesNotHold) {
    AnalysisSessionStore store;
    ASSERT_TRUE(store.publish(result(R"(C:\Data)", {entry(R"(C:\Data\a.txt)", 1, false)})));
    EXPECT_EQ(resolve_entry_path(store, 1, R"(C:\Data\a.txt)")->text(), R"(C:\Data\a.txt)");
    auto missing = resolve_entry_path(store, 1, R"(C:\Data\b.txt)");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(missing.error().reason, quillfern::core::shared::CoreErrorReason::NotInScan);
    EXPECT_EQ(missing.error().diagnostic, "the selected item is not part of the current disk analysis");
    auto expired = resolve_entry_path(store, 7, R"(C:\Data\a.txt)");
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(expired.error().reason, quillfern::core::shared::CoreErrorReason::ScanExpired);
}

// ---- permanent deletion of an entry -----------------------------------------------------------------

namespace {

struct EntryDeletionTest : ::testing::Test {
    test::TempDir runtime;
    tests::SandboxMachine machine;
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    AnalysisSessionStore sessions;
    tests::ScriptedScanPlatform scans;
    core::storage::traversal::AnalysisServices analysis{{quillfern::tests::windows_ports().files, scans}, *core::filesystem::file_system(), coordinator, cache, sessions};
    EntryServices entries{quillfern::tests::windows_ports().files, *core::filesystem::file_system(), coordinator, cache, sessions};

    void SetUp() override {
        machine.write_file(R"(C:\Data\Photos\2020\a.jpg)", std::string(20'000, 'a'));
        machine.write_file(R"(C:\Data\Photos\b.jpg)", std::string(9'000, 'b'));
        machine.write_file(R"(C:\Data\notes.txt)", "notes");
    }

    AnalysisScanResult analyze(const std::string& root) {
        auto analysed = core::storage::traversal::analyze(analysis, root, false, {});
        EXPECT_TRUE(analysed) << analysed.error().diagnostic;
        return analysed ? *analysed : AnalysisScanResult{};
    }

    static const AnalysisEntry& named(const AnalysisScanResult& result, std::string_view name) {
        auto found = std::ranges::find(result.entries, name, &AnalysisEntry::name);
        EXPECT_NE(found, result.entries.end()) << name;
        return *found;
    }
};

}  // namespace

TEST_F(EntryDeletionTest, DeletingAFolderUpdatesTheSessionTheCacheAndOverlappingSessions) {
    const auto photos_session = analyze(R"(C:\Data\Photos)");
    const auto data = analyze(R"(C:\Data)");
    const auto photos = named(data, "Photos");
    ASSERT_EQ(sessions.results().size(), 2u);

    qlog::ScopedCapture capture;
    auto deleted = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\Photos)");
    ASSERT_TRUE(deleted) << deleted.error().diagnostic;
    // Freed: the two files' lengths; removed from the analysis: what it counted on disk.
    AnalysisEntryDeleteResult expected;
    expected.removed_path = R"(C:\Data\Photos)";
    expected.released_bytes = 29'000;
    expected.removed_file_count = 2;
    expected.removed_bytes = photos.bytes;
    EXPECT_EQ(*deleted, expected);
    EXPECT_EQ(deleted->to_json(),
              fmt::format(R"({{"removedPath":"C:\\Data\\Photos","releasedBytes":29000,"removedFileCount":2,"removedBytes":{},)"
                          R"("complete":true,"remainingBytes":0,"remainingFileCount":0,"failureMessage":null,"failureReason":null}})",
                          photos.bytes));
    EXPECT_FALSE(machine.exists(R"(C:\Data\Photos)"));

    ASSERT_EQ(sessions.results().size(), 1u);  // the session of Photos went with it
    const auto after = sessions.results().front();
    EXPECT_EQ(after.scan_id, data.scan_id);
    EXPECT_EQ(after.total_bytes, data.total_bytes - photos.bytes);
    EXPECT_EQ(after.entries.size(), data.entries.size() - 1);
    EXPECT_EQ(sessions.resolve_entry(data.scan_id, R"(C:\Data\Photos)").error(),
              "the selected item is not part of the current disk analysis");
    auto cached = cache.directory(WindowsPath(R"(\\?\C:\Data)"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->allocated_bytes, data.total_bytes - photos.bytes);
    EXPECT_EQ(cached->file_count, 1u);
    EXPECT_FALSE(cached->content_fingerprint);
    EXPECT_EQ(capture->matching("analysis_permanent_delete_finished").size(), 1u);
    EXPECT_NE(capture->matching("analysis_permanent_delete_finished")[0].find("entry_kind=directory"), std::string::npos);
    (void)photos_session;
}

TEST_F(EntryDeletionTest, ARefusedDeletionChangesNothing) {
    machine.write_file(R"(C:\Windows\System32\kernel.dll)", "k");
    machine.write_file(R"(C:\Windows\notepad.exe)", "n");
    const auto windows = analyze(R"(C:\Windows)");
    ASSERT_EQ(windows.entries.size(), 2u);
    const auto revision = *cache.current_revision();
    auto refused = delete_entry_permanently(entries, windows.scan_id, R"(C:\Windows\System32)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(refused.error().diagnostic, "Quillfern cannot process a protected system or application item");
    EXPECT_TRUE(machine.exists(R"(C:\Windows\System32\kernel.dll)"));
    EXPECT_EQ(sessions.results().front().entries.size(), 2u);
    EXPECT_EQ(*cache.current_revision(), revision);

    auto expired = delete_entry_permanently(entries, 99, R"(C:\Windows\notepad.exe)");
    EXPECT_EQ(expired.error().diagnostic, "the disk-analysis result session expired; scan again");
}

TEST_F(EntryDeletionTest, ASessionGoneDuringTheDeletionStillAnswersTheDeletion) {
    const auto data = analyze(R"(C:\Data)");
    const auto notes = named(data, "notes.txt");
    // While the file is being deleted, another analysis of the same folder replaces the session.
    machine.faults().add(FaultRule::run("move_file", R"(C:\Data\notes.txt)", [&] {
        ASSERT_TRUE(sessions.publish(result(R"(C:\Data)")));
    }).only(1));
    qlog::ScopedCapture capture;
    auto deleted = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\notes.txt)");
    ASSERT_TRUE(deleted) << deleted.error().diagnostic;
    EXPECT_EQ(deleted->released_bytes, 5u);  // "notes"
    EXPECT_EQ(deleted->removed_bytes, notes.bytes);
    EXPECT_EQ(deleted->removed_file_count, 1u);
    EXPECT_FALSE(machine.exists(R"(C:\Data\notes.txt)"));
    EXPECT_EQ(capture->matching("analysis_session_update_skipped").size(), 1u);
    EXPECT_EQ(cache.directory(WindowsPath(R"(\\?\C:\Data)"))->allocated_bytes, data.total_bytes - notes.bytes);
}

TEST_F(EntryDeletionTest, ADeletionStoppedByAFileInUseAnswersWhatWentAndWhatStayed) {
    for (int i = 0; i < 5; ++i) machine.write_file(fmt::format(R"(C:\Data\Held\f{}.bin)", i), std::string(5'000, 'h'));
    // The listing comes in name order: the four files before the held one go.
    const std::string locked = R"(C:\Data\Held\f4.bin)";
    const auto data = analyze(R"(C:\Data)");
    const auto held = named(data, "Held");
    ASSERT_EQ(held.file_count, 5u);
    const auto folder_before = *cache.directory(WindowsPath(R"(\\?\C:\Data)"));

    // Another program holds one of the files open, sharing nothing (a flock of the host file).
    const int holder = ::open(machine.host_path(locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto deleted = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\Held)");
    ::close(holder);

    ASSERT_TRUE(deleted) << deleted.error().diagnostic;
    std::uint64_t left = 0;
    for (const auto& file : std::filesystem::directory_iterator(machine.host_path(R"(C:\Data\Held)"))) left += file.is_regular_file();
    ASSERT_TRUE(machine.exists(locked));
    EXPECT_EQ(left, 1u);
    EXPECT_FALSE(deleted->complete);
    EXPECT_EQ(deleted->removed_path, R"(C:\Data\Held)");
    EXPECT_EQ(deleted->removed_file_count, 5 - left);
    EXPECT_EQ(deleted->released_bytes, (5 - left) * 5'000);
    EXPECT_EQ(deleted->remaining_file_count, left);
    EXPECT_EQ(deleted->removed_bytes + deleted->remaining_bytes, held.bytes);
    EXPECT_EQ(deleted->failure_reason, "resourceBusy");
    ASSERT_TRUE(deleted->failure_message);
    EXPECT_TRUE(deleted->failure_message->starts_with("the item was partially deleted; remaining contents were restored"));

    // The session and the cache lose what went, and keep what stayed.
    const auto after = sessions.results().front();
    EXPECT_EQ(after.total_bytes, data.total_bytes - deleted->removed_bytes);
    const auto still = named(after, "Held");
    EXPECT_EQ(still.file_count, left);
    EXPECT_EQ(still.bytes, deleted->remaining_bytes);
    auto folder = cache.directory(WindowsPath(R"(\\?\C:\Data)"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->allocated_bytes, folder_before.allocated_bytes - deleted->removed_bytes);
    EXPECT_EQ(folder->file_count, folder_before.file_count - deleted->removed_file_count);
    auto held_record = cache.directory(WindowsPath(R"(\\?\C:\Data\Held)"));
    ASSERT_TRUE(held_record);
    EXPECT_EQ(held_record->file_count, left);

    // Once the file is free, the rest goes as the entry it now is.
    auto again = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\Held)");
    ASSERT_TRUE(again) << again.error().diagnostic;
    EXPECT_TRUE(again->complete);
    EXPECT_EQ(again->removed_file_count, left);
    EXPECT_FALSE(machine.exists(R"(C:\Data\Held)"));
}

TEST_F(EntryDeletionTest, AFolderOfNamesakesIsAnsweredAsEverythingItRemoved) {
    // Every spelling of one name in letter case: the analysis lists the first in byte order and
    // never sees the others, the deletion removes them all.
    struct Case {
        std::size_t letters;  // 2^letters spellings
    };
    for (const Case c : {Case{1}, Case{6}, Case{10}}) {
        const std::size_t spellings = std::size_t{1} << c.letters;
        SCOPED_TRACE(fmt::format("{} spellings", spellings));
        std::uint64_t on_disk = 0;
        for (std::size_t mask = 0; mask < spellings; ++mask) {
            std::string name = std::string("abcdefghij").substr(0, c.letters);
            for (std::size_t i = 0; i < c.letters; ++i)
                if (mask & (std::size_t{1} << i)) name[i] = static_cast<char>(name[i] - 'a' + 'A');
            const std::string path = R"(C:\Data\Names\)" + name;
            machine.write_file(path, std::string(100, 'n'));
            struct stat st {};
            ASSERT_EQ(::stat(machine.host_path(path).c_str(), &st), 0);
            on_disk += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
        auto analysed = core::storage::traversal::analyze(analysis, R"(C:\Data)", true, {});
        ASSERT_TRUE(analysed) << analysed.error().diagnostic;
        const auto& data = *analysed;
        const auto names = named(data, "Names");
        ASSERT_EQ(names.file_count, 1u);

        auto deleted = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\Names)");
        ASSERT_TRUE(deleted) << deleted.error().diagnostic;
        EXPECT_FALSE(machine.exists(R"(C:\Data\Names)"));
        EXPECT_TRUE(deleted->complete);
        EXPECT_EQ(deleted->removed_file_count, spellings);
        EXPECT_EQ(deleted->released_bytes, spellings * 100);
        EXPECT_EQ(deleted->removed_bytes, on_disk);
        // The analysis loses what it counted, which is all it ever held of the folder.
        EXPECT_EQ(sessions.results().front().total_bytes, data.total_bytes - names.bytes);
        EXPECT_EQ(cache.directory(WindowsPath(R"(\\?\C:\Data)"))->allocated_bytes, data.total_bytes - names.bytes);
    }
}

TEST_F(EntryDeletionTest, ADeletionStoppedPartWayCountsTheNamesNoListingShowsAmongWhatStayed) {
    // Names a listing leaves out (a namesake behind the one shown, a name Windows cannot spell)
    // stay when the deletion stops: they are part of what is left, though the analysis never
    // counted them.
    struct Case {
        std::string_view name;
        std::vector<std::string> extra;  // host names beside f0.bin ... f3.bin
        std::string held;                // held open by another program; empty: none
    };
    const std::vector<Case> cases = {
        {"the held file, its namesake behind it", {"z.BIN", "z.bin"}, "z.BIN"},
        {"the namesake behind the shown name held", {"z.BIN", "z.bin"}, "z.bin"},
        {"a name Windows cannot spell", {"\xff.bin"}, ""},
        {"a held file and a name Windows cannot spell", {"z.bin", "\xff.bin"}, "z.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = machine.host_path(R"(C:\Data\Held)");
        std::filesystem::remove_all(folder);
        for (int i = 0; i < 4; ++i) machine.write_file(fmt::format(R"(C:\Data\Held\f{}.bin)", i), std::string(5'000, 'h'));
        for (const auto& name : c.extra) std::ofstream(folder / name, std::ios::binary) << std::string(3'000, 'x');
        const auto data = analyze(R"(C:\Data)");
        int holder = -1;
        if (!c.held.empty()) {
            holder = ::open((folder / c.held).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        auto deleted = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\Held)");
        if (holder >= 0) ::close(holder);

        ASSERT_TRUE(deleted) << deleted.error().diagnostic;
        ASSERT_TRUE(std::filesystem::exists(folder));
        std::uint64_t left = 0;
        for (const auto& file : std::filesystem::directory_iterator(folder)) left += file.is_regular_file();
        EXPECT_FALSE(deleted->complete);
        EXPECT_EQ(deleted->removed_file_count, 4 + c.extra.size() - left);
        EXPECT_EQ(deleted->remaining_file_count, left);
        // The analysis shown again counts what it can list of what stayed, as a new one would.
        auto folder_record = cache.directory(WindowsPath(R"(\\?\C:\Data\Held)"));
        ASSERT_TRUE(folder_record);
        EXPECT_LE(folder_record->file_count, left);
        std::filesystem::remove_all(folder);
    }
}

// The listing says what the guards will answer before anyone asks to delete: the system, program
// and profile folders (and the folder holding the profile) are protected, the profile's own folders
// are named as such, and a folder of the user's is neither; the JSON carries the marks only when set.
TEST_F(EntryDeletionTest, TheListingMarksWhatTheGuardsRefuseAndTheProfilesOwnFolders) {
    const std::string profile = machine.profile().text();
    machine.write_file(R"(C:\Windows\System32\kernel.dll)", "k");
    machine.write_file(R"(C:\Program Files\Tool\tool.exe)", "t");
    machine.write_file(profile + R"(\Documents\report.txt)", "r");
    auto root = analyze(R"(C:\)");
    mark_protected_entries(quillfern::tests::windows_ports().files, root);
    EXPECT_TRUE(named(root, "Windows").is_protected);
    EXPECT_TRUE(named(root, "Program Files").is_protected);
    EXPECT_TRUE(named(root, "Users").is_protected);
    EXPECT_FALSE(named(root, "Data").is_protected);
    EXPECT_FALSE(named(root, "Data").user_folder);

    auto home = analyze(profile);
    mark_protected_entries(quillfern::tests::windows_ports().files, home);
    const auto& documents = named(home, "Documents");
    EXPECT_FALSE(documents.is_protected);
    EXPECT_TRUE(documents.user_folder);
    const auto json = nlohmann::json::parse(home.to_json());
    for (const auto& entry : json["entries"]) {
        if (entry["name"] == "Documents") {
            EXPECT_EQ(entry["userFolder"], true);
            EXPECT_FALSE(entry.contains("protected"));
        }
    }
    EXPECT_FALSE(nlohmann::json::parse(analyze(R"(C:\Data)").to_json())["entries"][0].contains("userFolder"));
}

}  // namespace analysis_session_test

namespace analysis_session_test {

// What a deletion that stopped part-way left under names no listing shows (a name Windows cannot
// spell, a folder of such a name with files at two depths, a namesake behind a held file, a second
// name of a file that stays) is what it holds on disk: the remaining bytes and files are those the
// folder still holds, each file once, however the names reach it.
TEST_F(EntryDeletionTest, TheRemainderCountsWhatStaysUnderNamesNoListingShows) {
    namespace stdfs = std::filesystem;
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::size_t>> extra;  // host paths below the folder, and their lengths
        std::string held;                                         // held open by another program; empty: none
        std::string second_name;                                  // a host name linked to `held`; empty: none
    };
    const std::vector<Case> cases = {
        {"a file Windows cannot spell", {{"\xff.bin", 10'000}}, "", ""},
        {"a folder Windows cannot spell, files at two depths", {{"a:b/x.bin", 6'000}, {"a:b/deeper/y.bin", 4'000}}, "", ""},
        {"a namesake behind a held file", {{"z.BIN", 3'000}, {"z.bin", 10'000}}, "z.BIN", ""},
        {"a second name of a file that stays", {{"keep.bin", 10'000}}, "keep.bin", "k\xff.bin"},
    };
    const auto folder = machine.host_path(R"(C:\Data\Held)");
    // The files under the folder on disk, each once: their count and the bytes they occupy.
    const auto on_disk = [&] {
        std::set<ino_t> seen;
        std::uint64_t bytes = 0;
        for (const auto& item : stdfs::recursive_directory_iterator(folder)) {
            struct ::stat st {};
            if (::lstat(item.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !seen.insert(st.st_ino).second) continue;
            bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
        return std::pair<std::uint64_t, std::uint64_t>{seen.size(), bytes};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(folder);
        for (int i = 0; i < 2; ++i) machine.write_file(fmt::format(R"(C:\Data\Held\f{}.bin)", i), std::string(5'000, 'h'));
        for (const auto& [relative, length] : c.extra) {
            stdfs::create_directories((folder / relative).parent_path());
            std::ofstream(folder / relative, std::ios::binary) << std::string(length, 'x');
        }
        if (!c.second_name.empty()) stdfs::create_hard_link(folder / c.held, folder / c.second_name);
        const auto data = analyze(R"(C:\Data)");
        int holder = -1;
        if (!c.held.empty()) {
            holder = ::open((folder / c.held).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        auto deleted = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\Held)");
        if (holder >= 0) ::close(holder);

        ASSERT_TRUE(deleted) << deleted.error().diagnostic;
        EXPECT_FALSE(deleted->complete);
        const auto [files, bytes] = on_disk();
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(deleted->remaining_file_count, files);
        EXPECT_EQ(deleted->remaining_bytes, bytes);
    }
    stdfs::remove_all(folder);
}

}  // namespace analysis_session_test

namespace analysis_session_test {

// A subfolder of the folder being deleted is moved elsewhere on the drive mid-deletion and a link
// to it put at its name: before the walk reaches it, or while the walk empties it. The answer's
// counts are what left the disk, and the entry is complete exactly when nothing of it is left: a
// folder put at the name of the one moved away stays, and so does the entry.
TEST_F(EntryDeletionTest, ASubfolderMovedAwayMidDeletionIsAnsweredAsTheDiskShows) {
    namespace stdfs = std::filesystem;
    namespace pd = core::storage::permanent_delete;
    struct Case {
        std::string_view name;
        std::string_view moved;  // the subfolder moved away
        std::uint64_t after;     // files removed before it is moved
        bool link;               // a link to it at its name, else a new folder holding one file
        std::uint64_t removed;   // files gone from the disk
    };
    const Case cases[] = {
        {"a subfolder the walk has not reached", "s09", 0, true, 270},
        {"the subfolder the walk is emptying", "s00", 10, true, 300},
        {"the subfolder the walk is emptying, a folder put at its name", "s00", 10, false, 300},
    };
    const auto away = machine.host_path(R"(C:\Data\away)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int folder = 0; folder < 10; ++folder)
            for (int file = 0; file < 30; ++file) machine.write_file(fmt::format(R"(C:\Data\T\s{:02}\f{:02}.bin)", folder, file), "0123456789");
        const auto data = analyze(R"(C:\Data)");
        ASSERT_EQ(named(data, "T").file_count, 300u);
        const std::string staged = fmt::format(R"(C:\Data\{}{}-{}\{})", pd::staging_prefix, ::getpid(), pd::peek_staging_counter(), pd::staged_name);
        const auto id = machine.faults().add(FaultRule::run("delete_file", staged, [&] {
                                                 const auto subfolder = machine.host_path(staged) / std::string(c.moved);
                                                 stdfs::rename(subfolder, away);
                                                 if (c.link) {
                                                     stdfs::create_directory_symlink(away, subfolder);
                                                 } else {
                                                     stdfs::create_directory(subfolder);
                                                     std::ofstream(subfolder / "new.bin") << "new";
                                                 }
                                             }).and_below().after(c.after).only(1));
        auto deleted = delete_entry_permanently(entries, data.scan_id, R"(C:\Data\T)");
        machine.faults().remove(id);

        ASSERT_TRUE(deleted) << deleted.error().diagnostic;
        std::uint64_t left = 0;
        if (stdfs::exists(away))
            for (const auto& item : stdfs::recursive_directory_iterator(away)) left += item.is_regular_file();
        EXPECT_EQ(left, 300 - c.removed);
        EXPECT_EQ(deleted->removed_file_count, c.removed);
        EXPECT_EQ(deleted->released_bytes, c.removed * 10);
        EXPECT_EQ(deleted->complete, c.link) << deleted->failure_message.value_or("");
        EXPECT_EQ(machine.exists(R"(C:\Data\T)"), !c.link);
        EXPECT_EQ(deleted->remaining_file_count, c.link ? 0u : 1u);
        if (!c.link) EXPECT_EQ(machine.read_file(fmt::format(R"(C:\Data\T\{}\new.bin)", c.moved)), "new");
        stdfs::remove_all(away);
        stdfs::remove_all(machine.host_path(R"(C:\Data\T)"));
    }
}

}  // namespace analysis_session_test
