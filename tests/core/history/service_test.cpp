/*
 * Runs a real HistoryStore over a temporary folder and checks both its answers and what it leaves
 * on disk. The fixture gives each test a "data" folder for the history and whatever is kept aside
 * from it, and a "runtime" folder for "history.lock" and the marks of open records. Tests plant a
 * state by writing files directly, call the store, then read the files back themselves. Contention
 * comes from OutsideLock or from child processes. An operation with a life of its own goes through
 * begin_record, then progress, then complete_record with the mark that begin gave; a mark let go
 * before completion makes the record interrupted.
 */
#include "core/history/service.hpp"

#include "core/history/builders.hpp"
#include "core/history/codec.hpp"
#include "core/history/progress.hpp"
#include "core/history/record_scan.hpp"
#include "core/history/settling.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "tests/core/history/sample_records.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace history_service_test {

using namespace quillfern::test::history;
namespace fs = std::filesystem;
namespace storage_paths = quillfern::core::shared::storage_paths;
namespace qlog = quillfern::core::log;
using quillfern::core::shared::CoreErrorCode;
using namespace std::chrono_literals;

namespace {

// "history.lock" locked through an open file description of its own, as another process (or a
// hostile local one) would hold it: shared (read) or exclusive (write).
class OutsideLock {
public:
    // Tries the lock once without waiting, so a test must check held() before it relies on the
    // contention. An open file description lock belongs to this one open of the file and not to
    // the process, which is how it can stand in the way of a store running in the same process.
    OutsideLock(const fs::path& file, short type) {
        fs::create_directories(file.parent_path());
        // O_CREAT lets a test take the lock before a store has made the file. O_CLOEXEC keeps the
        // descriptor out of child programs, where an inherited copy would share the lock and keep
        // it alive after release().
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Zeroed fields matter: l_start and l_len of 0 cover the whole file however long it grows,
        // and l_pid must be 0 for F_OFD_SETLK or the call fails.
        struct flock lock{};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    ~OutsideLock() { release(); }
    OutsideLock(const OutsideLock&) = delete;
    OutsideLock& operator=(const OutsideLock&) = delete;
    bool held() const { return held_; }
    // Closing the only descriptor of the open file drops its lock; the file itself stays. Setting
    // fd_ to -1 makes a second call, such as the destructor's after an explicit release, do
    // nothing.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        held_ = false;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

::mode_t mode_of(const fs::path& path) {
    // lstat reports on a link itself and not on its target. The mask keeps the permission bits
    // with set-user-id, set-group-id and sticky; a path that cannot be examined gives 0, which
    // matches none of the modes expected below.
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class HistoryStoreTest : public ::testing::Test {
protected:
    // Both roots are the same temporary folder, so the data and the runtime folder lie side by
    // side below it.
    HistoryStoreTest()
        : cell_(storage_paths::ApplicationStoragePaths::from_roots(dir_.path(), dir_.path()).value()), store_(cell_) {}

    fs::path data() const { return dir_.path() / "data"; }
    fs::path history_file() const { return data() / "history.json"; }
    fs::path quarantined() const { return data() / "history.invalid.json"; }

    // Gives an empty string for a missing file as well as for an empty one, so a comparison shows
    // that the file exists only when the expected bytes are not empty.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // Makes the parent folders, replaces earlier content and follows a link to its target. The
    // unnamed stream is closed at the end of the statement, so the bytes are in the file before
    // the next call to the store.
    static void write(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void write_records(const std::vector<OperationRecord>& records) {
        // Goes around the store: no lock is taken, no record is checked and no limit applies, so
        // any list can be planted as a version 3 document.
        write(history_file(), write_document(HistoryDocument{3, records}).value());
    }
    std::vector<OperationRecord> listed() {
        // Listing is more than a read. It moves a damaged history aside, turns open records whose
        // mark nobody holds into interrupted ones and removes stale marks, so a call to this
        // helper can change what a later check finds on disk.
        auto records = store_.list_records();
        // EXPECT and not ASSERT, since ASSERT cannot return from a function with a result. The
        // streamed error() is evaluated only when the expectation fails, so it is not read from a
        // good result.
        EXPECT_TRUE(records.has_value()) << records.error().diagnostic;
        return records.value_or(std::vector<OperationRecord>{});
    }
    static std::vector<std::string> ids(const std::vector<OperationRecord>& records) {
        std::vector<std::string> out;
        for (const auto& record : records) out.push_back(record.operation_id);
        return out;
    }

    fs::path lock_file() const { return dir_.path() / "runtime" / "history.lock"; }
    // The marks of open records in the runtime folder.
    std::vector<std::string> marks() const {
        std::vector<std::string> names;
        std::error_code error;
        // The form with an error code gives an empty range when the runtime folder does not exist,
        // so a store that has made nothing yet counts as having no marks. The order of the names
        // is unspecified.
        for (const auto& entry : fs::directory_iterator(dir_.path() / "runtime", error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("history-open-")) names.push_back(name);
        }
        return names;
    }

    // The order of these three matters: cell_ is built from the path of dir_ and store_ from
    // cell_. Destruction runs backwards, so the store is gone before the folder it works in.
    quillfern::test::TempDir dir_;
    storage_paths::StoragePathsCell cell_;
    HistoryStore store_;
};

}  // namespace

TEST_F(HistoryStoreTest, ListingWithoutAFileIsEmptyAndCreatesNoHistory) {
    // Even a listing takes the history lock, which is why the runtime folder and the lock file
    // appear. A missing history is an ordinary empty answer and is not turned into an empty file.
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(fs::is_directory(data()));
    EXPECT_TRUE(fs::exists(dir_.path() / "runtime" / "history.lock"));
    EXPECT_FALSE(fs::exists(history_file()));
}

TEST_F(HistoryStoreTest, AppendKeepsNewestFirstAndAtMost100) {
    ASSERT_TRUE(store_.append_record(large_file_record("first")).has_value());
    ASSERT_TRUE(store_.append_record(startup_record("second")).has_value());
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"second", "first"}));
    // The file must be byte for byte what write_document makes of the listed records, so the store
    // adds nothing of its own around them.
    EXPECT_EQ(read(history_file()), write_document(HistoryDocument{3, listed()}).value());

    // Planted newest first as old-98 down to old-0. new-1 makes exactly 100 and drops nothing;
    // new-2 would make 101, so the last one goes. After that old-k stands at index 100 - k, which
    // puts old-1 at index 99.
    std::vector<OperationRecord> ninety_nine;
    for (int i = 98; i >= 0; --i) ninety_nine.push_back(large_file_record("old-" + std::to_string(i)));
    write_records(ninety_nine);
    ASSERT_TRUE(store_.append_record(large_file_record("new-1")).has_value());
    EXPECT_EQ(listed().size(), 100u);
    ASSERT_TRUE(store_.append_record(large_file_record("new-2")).has_value());
    const auto records = listed();
    ASSERT_EQ(records.size(), 100u);
    EXPECT_EQ(records[0].operation_id, "new-2");
    EXPECT_EQ(records[1].operation_id, "new-1");
    EXPECT_EQ(records[99].operation_id, "old-1");  // old-0 fell off
}

TEST_F(HistoryStoreTest, NewRecordsAreCheckedBeforeAnyFileIsTouched) {
    // Three refusals, each for another reason: an outdated schema version, values that contradict
    // the category, and a category that the deep-cleanup append does not take. The two checks at
    // the end hold only if validation comes before the lock and the folders are made.
    auto old_schema = large_file_record();
    old_schema.schema_version = 1;
    auto refused = store_.append_record(old_schema);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, quillfern::core::shared::CoreErrorCode::Persistence);
    EXPECT_EQ(refused.error().diagnostic, "new history records must use the current operation schema");

    auto inconsistent = startup_record();
    inconsistent.expected_bytes = 1;
    EXPECT_EQ(store_.append_record(inconsistent).error().diagnostic, "startup management history is inconsistent");
    EXPECT_EQ(store_.append_deep_cleanup_record(large_file_record()).error().diagnostic,
              "only deep-cleanup records can be merged");
    EXPECT_FALSE(fs::exists(dir_.path() / "runtime"));
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(HistoryStoreTest, ClearingRemovesOnlyTheHistory) {
    // Clearing is repeatable: with no history there it succeeds. What was kept aside earlier is
    // not part of the history and stays.
    EXPECT_TRUE(store_.clear().has_value());  // nothing to clear
    write(quarantined(), "old");
    ASSERT_TRUE(store_.append_record(large_file_record()).has_value());
    ASSERT_TRUE(store_.clear().has_value());
    EXPECT_FALSE(fs::exists(history_file()));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(read(quarantined()), "old");
    // The lock file has to outlive a clear. If it were deleted, a process with the old file open
    // and one that made a new file under the name would lock two different files and both go
    // ahead.
    EXPECT_TRUE(fs::exists(dir_.path() / "runtime" / "history.lock"));
}

TEST_F(HistoryStoreTest, UnusableFilesAreMovedAsideWithTheirReason) {
    auto mismatched = deep_cleanup_record();
    mismatched.category = OperationCategory::LargeFileCleanup;
    const std::string version_2 = R"({"schemaVersion": 2, "records": []})";
    // Text that does not parse, is cut after 40 bytes or starts with a byte-order mark is
    // "invalid_format"; text that parses but has another version or a record whose details
    // contradict its category is "unsupported_schema". In the last row the good record beside the
    // bad one is not rescued: the document is taken whole or set aside whole.
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid_format"},
        {write_document(HistoryDocument{3, {large_file_record()}}).value().substr(0, 40), "invalid_format"},
        {"\xEF\xBB\xBF{\"schemaVersion\": 3, \"records\": []}", "invalid_format"},
        {version_2, "unsupported_schema"},
        {write_document(HistoryDocument{3, {large_file_record(), mismatched}}).value(), "unsupported_schema"},
    };
    for (const auto& [content, reason] : cases) {
        write(history_file(), content);
        // A capture inside the loop keeps the count of one warning to the case at hand.
        qlog::ScopedCapture capture;
        EXPECT_TRUE(listed().empty()) << reason;
        EXPECT_FALSE(fs::exists(history_file()));
        // The file is moved and not rewritten, so the damaged bytes are still there exactly as
        // they were found.
        EXPECT_EQ(read(quarantined()), content);
        const auto warnings = capture->matching("history_quarantine reason=");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(std::regex_match(warnings[0], std::regex("history_quarantine reason=" + reason +
                                                             " error_digest=[0-9a-f]{64}")))
            << warnings[0];
    }
    {
        // Only the digest of the problem text is logged.
        write(history_file(), version_2);
        qlog::ScopedCapture capture;
        listed();
        EXPECT_EQ(capture->matching("history_quarantine"),
                  (std::vector<std::string>{"history_quarantine reason=unsupported_schema error_digest=" +
                                            qlog::error_digest("unsupported cleanup history schema version: 2")}));
    }

    // The next append starts a fresh document.
    write(history_file(), "{");
    ASSERT_TRUE(store_.append_record(startup_record("fresh")).has_value());
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"fresh"}));
}

TEST_F(HistoryStoreTest, FailuresLeaveTheHistoryFileAsItWas) {
    // The planted record is the yardstick: its bytes are read once and compared after every failed
    // save.
    write_records({large_file_record("kept")});
    const std::string before = read(history_file());

    // Each step of the replacement fails in turn.
    using quillfern::core::shared::host_files::WriteStep;
    const std::vector<std::pair<WriteStep, std::string>> failures{
        {WriteStep::Create, "failed to create cleanup history temporary file: "},
        {WriteStep::Write, "failed to write cleanup history temporary file: "},
        {WriteStep::Flush, "failed to write cleanup history temporary file: "},
        {WriteStep::Rename, "failed to save cleanup history: "},
    };
    for (const auto& [failing, message] : failures) {
        // The hook returns an errno for the chosen step and 0 for the others, which lets them run.
        // Failing at Rename, for instance, means that Create, Write and Flush went through first,
        // so the new content was complete and still did not reach history.json.
        quillfern::core::shared::host_files::ScopedWriteFault fault(
            [failing](WriteStep step) { return step == failing ? EIO : 0; });
        auto save = store_.append_record(startup_record());
        ASSERT_FALSE(save.has_value());
        EXPECT_TRUE(save.error().diagnostic.starts_with(message)) << save.error().diagnostic;
        // This holds because new content goes to a temporary file and takes the history's name
        // only by the final rename; writing in place would already have destroyed the old bytes at
        // the Write step.
        EXPECT_EQ(read(history_file()), before);
    }
    // A folder left at the fixed temporary name of earlier versions is not in the way.
    fs::create_directories(data() / "history.json.tmp");
    ASSERT_TRUE(store_.append_record(startup_record("saved")).has_value());
    fs::remove_all(data() / "history.json.tmp");
    write(history_file(), before);

}

TEST_F(HistoryStoreTest, EveryDamagedFileIsKeptUnderItsOwnName) {
    // Damaged histories found one after another; each row: what history.json holds, then which
    // kept-aside files hold what afterwards. The latest is always "history.invalid.json".
    struct Case {
        std::string damaged;
        std::map<std::string, std::string> kept;
    };
    const Case cases[] = {
        {"first", {{"history.invalid.json", "first"}}},
        {"second", {{"history.invalid.json", "second"}, {"history.invalid.2.json", "first"}}},
        {"third", {{"history.invalid.json", "third"}, {"history.invalid.2.json", "first"}, {"history.invalid.3.json", "second"}}},
    };
    auto kept_files = [&] {
        // A map sorts by name, so the comparison does not depend on the order in which the folder
        // is read.
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(data())) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("history.invalid")) found[name] = read(entry.path());
        }
        return found;
    };
    for (const auto& test : cases) {
        // The earlier file under the plain name moves to the first free number, and the new one
        // then takes the plain name. So "first" goes to 2 and stays there, and when "third"
        // arrives "second" finds 2 taken and goes to 3.
        write(history_file(), test.damaged);
        qlog::ScopedCapture capture;
        EXPECT_TRUE(listed().empty()) << test.damaged;
        EXPECT_FALSE(fs::exists(history_file()));
        EXPECT_EQ(kept_files(), test.kept) << test.damaged;
        // The line is logged only when an earlier file had to make room: not for the first case,
        // which leaves one kept file, and once for each of the other two.
        EXPECT_EQ(capture->matching("history_kept_aside").size(), test.kept.size() > 1 ? 1u : 0u);
    }
    // A numbered name already taken (by hand, or by a move that ended half-way) is skipped, not replaced.
    write(data() / "history.invalid.4.json", "by hand");
    // Now 2, 3 and 4 are taken, so "third" goes to 5 and "fourth" gets the plain name.
    write(history_file(), "fourth");
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(kept_files(), (std::map<std::string, std::string>{{"history.invalid.json", "fourth"},
                                                                {"history.invalid.2.json", "first"},
                                                                {"history.invalid.3.json", "second"},
                                                                {"history.invalid.4.json", "by hand"},
                                                                {"history.invalid.5.json", "third"}}));
}

TEST_F(HistoryStoreTest, AKeptAsideNameTakenByAnythingButAFileIsPassedOver) {
    // What stands under "history.invalid.json" when a damaged history is found. It stays as it is;
    // the damaged file takes the next free name, and the history goes on.
    const fs::path elsewhere = dir_.path() / "elsewhere.json";
    struct Case {
        const char* name;
        std::function<void()> occupy;
        fs::file_type type;
    };
    // A regular file under this name would be moved to a number. None of these is one, so the
    // occupant keeps its place and it is the damaged history that gets a number.
    const std::vector<Case> cases{
        {"a folder", [&] { fs::create_directories(quarantined() / "occupied"); }, fs::file_type::directory},
        {"a link", [&] { fs::create_symlink(elsewhere, quarantined()); }, fs::file_type::symlink},
        {"a dangling link", [&] { fs::create_symlink(dir_.path() / "missing", quarantined()); }, fs::file_type::symlink},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(quarantined().c_str(), 0600), 0); }, fs::file_type::fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty folder. remove_all deletes a link and not its target, so
        // elsewhere.json is not touched by this cleaning up.
        fs::remove_all(data());
        write(elsewhere, "not the history's");
        fs::create_directories(data());
        c.occupy();
        write(history_file(), "damaged");

        EXPECT_TRUE(listed().empty());
        // symlink_status looks at the link itself; status would follow it and report the target's
        // type, or not_found for the dangling one.
        EXPECT_EQ(fs::symlink_status(quarantined()).type(), c.type);
        EXPECT_EQ(read(data() / "history.invalid.2.json"), "damaged");
        // Shows that the damaged bytes were not written through the link into the file it names.
        EXPECT_EQ(read(elsewhere), "not the history's");
        // Later records are kept again.
        ASSERT_TRUE(store_.append_record(startup_record("after")).has_value());
        EXPECT_EQ(ids(listed()), (std::vector<std::string>{"after"}));
    }
}

TEST_F(HistoryStoreTest, WhatIsNotARegularFileOfSensibleSizeInTheHistorysPlaceIsKeptAsideUnread) {
    // Each is answered at once (nothing waits on a FIFO or reads on and on from a device), counts
    // as a damaged history and is moved aside as it stands: a link is moved, not what it names.
    const fs::path elsewhere = dir_.path() / "elsewhere.json";
    struct Case {
        const char* name;
        std::function<void()> place;
        fs::file_type kept_as;
    };
    // Each row would trouble a plain open and read. Opening a FIFO for reading waits for a writer,
    // and there is none here; /dev/zero has no end; a folder cannot be read as a file; and the
    // last file is one byte over 64 MiB, at 67,108,865 bytes.
    const std::vector<Case> cases{
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(history_file().c_str(), 0600), 0); }, fs::file_type::fifo},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", history_file()); }, fs::file_type::symlink},
        {"a link to a file of the user that is no history",
         [&] {
             write(elsewhere, "my notes");
             fs::create_symlink(elsewhere, history_file());
         },
         fs::file_type::symlink},
        {"a folder", [&] { fs::create_directories(history_file() / "inside"); }, fs::file_type::directory},
        {"a file larger than any history",
         [&] {
             write(history_file(), "");
             fs::resize_file(history_file(), (64ull << 20) + 1);  // sparse
         },
         fs::file_type::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        c.place();
        qlog::ScopedCapture capture;
        EXPECT_TRUE(listed().empty());
        // Checked without following links, because a link left in place to a missing target would
        // otherwise look like an absent file.
        EXPECT_EQ(fs::symlink_status(history_file()).type(), fs::file_type::not_found);
        EXPECT_EQ(fs::symlink_status(quarantined()).type(), c.kept_as);
        EXPECT_EQ(capture->matching("history_quarantine reason=invalid_format").size(), 1u);
        // After the move the name is free again, so the next append starts a fresh document; with
        // the odd entry still in place it could not.
        ASSERT_TRUE(store_.append_record(startup_record("after")).has_value());
        EXPECT_EQ(ids(listed()), (std::vector<std::string>{"after"}));
    }
    // The target of the link still has its text after later cases emptied the data folder, since
    // both the move and the removal acted on the link alone.
    EXPECT_EQ(read(elsewhere), "my notes");
}

// The user moved the history to a dotfiles folder and linked it back: it is listed, appended to and
// cleared there, and the link stays.
TEST_F(HistoryStoreTest, AHistoryKeptElsewhereThroughALinkIsUsedThere) {
    const fs::path dotfiles = dir_.path() / "dotfiles";
    const fs::path kept = dotfiles / "quillfern-history.json";
    write(kept, write_document(HistoryDocument{3, {large_file_record("before")}}).value());
    fs::create_directories(data());
    // A relative target counts from the folder that holds the link, here data, and not from the
    // working directory. The text of the link is compared again later, so the store must neither
    // replace the link with a file nor rewrite it in absolute form.
    fs::create_symlink("../dotfiles/quillfern-history.json", history_file());

    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"before"}));
    ASSERT_TRUE(store_.append_record(startup_record("after")).has_value());
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"after", "before"}));
    // Read at the target's own path, without the link, to show that the append landed there.
    EXPECT_EQ(ids(read_document(read(kept)).value().records), (std::vector<std::string>{"after", "before"}));
    EXPECT_EQ(fs::read_symlink(history_file()), "../dotfiles/quillfern-history.json");

    // A write stopped before its rename left its temporary file beside the kept history.
    const fs::path leftover = dotfiles / ".quillfern-history.json.0123456789abcdef.tmp";
    write(leftover, "partial");
    // The leftover lies in the target's folder because a rename works only within one file system,
    // so a replacement has to be prepared beside the real file. The search for leftovers must
    // therefore follow the link too and not look in data alone.
    EXPECT_EQ(store_.remove_leftover_temporaries().value(), 1u);
    EXPECT_FALSE(fs::exists(leftover));

    // Without a link, clearing deletes history.json. Here that would leave a dangling link or lose
    // it, so the target is rewritten as a document with no records.
    ASSERT_TRUE(store_.clear().has_value());
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(fs::read_symlink(history_file()), "../dotfiles/quillfern-history.json");
    EXPECT_TRUE(read_document(read(kept)).value().records.empty());
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dotfiles)) beside.push_back(entry.path().filename());
    // Nothing but the history may remain in the user's folder: no temporary file, no lock and no
    // copy kept aside.
    EXPECT_EQ(beside, std::vector<std::string>{"quillfern-history.json"});
    EXPECT_FALSE(fs::exists(quarantined()));

    // Clearing through a link that leads to no history writes nothing there: the link is moved aside.
    write(dotfiles / "notes.txt", "my notes");
    // fs::remove takes away the link and leaves the kept history where it is.
    fs::remove(history_file());
    fs::create_symlink(dotfiles / "notes.txt", history_file());
    // The target does not read as a history, so emptying it would destroy the user's file. Only
    // the link is moved, and its text still names notes.txt afterwards.
    ASSERT_TRUE(store_.clear().has_value());
    EXPECT_EQ(read(dotfiles / "notes.txt"), "my notes");
    EXPECT_EQ(fs::read_symlink(quarantined()), dotfiles / "notes.txt");
    EXPECT_FALSE(fs::exists(fs::symlink_status(history_file())));
}

TEST_F(HistoryStoreTest, TemporaryFilesLeftByAKilledWriteAreRemovedOnlyWhenTheyAreItsOwn) {
    enum class Kind { File, Folder, Link, OtherUsersFile };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;
    };
    // A name qualifies only as ".history.json.", then exactly 16 lower-case hexadecimal digits,
    // then ".tmp". The first two rows match and make the count of 2 below. The last three rows
    // also have a fitting name but are a folder, a link and another user's file, so the name alone
    // must not decide.
    const Case cases[] = {
        {".history.json.0123456789abcdef.tmp", Kind::File, true},
        {".history.json.ffffffffffffffff.tmp", Kind::File, true},
        {".history.json.0123456789ABCDEF.tmp", Kind::File, false},   // never a name the writer makes
        {".history.json.0123456789abcde.tmp", Kind::File, false},    // one digit short
        {".history.json.0123456789abcdef0.tmp", Kind::File, false},  // one digit more
        {".history.json.0123456789abcdef.tmp.x", Kind::File, false},
        {"history.json.0123456789abcdef.tmp", Kind::File, false},
        {".history.invalid.json.0123456789abcdef.tmp", Kind::File, false},  // another file's
        {"history.json.tmp", Kind::File, false},
        {".history.json.1111111111111111.tmp", Kind::Folder, false},
        {".history.json.2222222222222222.tmp", Kind::Link, false},
        {".history.json.3333333333333333.tmp", Kind::OtherUsersFile, false},
    };
    fs::create_directories(data());
    write(dir_.path() / "outside.txt", "link target");
    for (const auto& test : cases) {
        const auto path = data() / test.name;
        switch (test.kind) {
        case Kind::File: write(path, "partial"); break;
        case Kind::Folder: fs::create_directories(path); break;
        case Kind::Link: fs::create_symlink(dir_.path() / "outside.txt", path); break;
        case Kind::OtherUsersFile:
            write(path, "someone else's");
            // Only root can give a file away. Without root the whole test ends here as skipped, so
            // its checks further down run only for root.
            if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
            ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
            break;
        }
    }
    write_records({large_file_record("kept")});

    qlog::ScopedCapture capture;
    auto removed = store_.remove_leftover_temporaries();
    ASSERT_TRUE(removed.has_value()) << removed.error().diagnostic;
    EXPECT_EQ(*removed, 2u);
    for (const auto& test : cases) {
        std::error_code error;
        // The form with an error code reports a missing entry as not_found and does not throw, and
        // it sees a link as a link.
        const bool gone = fs::symlink_status(data() / test.name, error).type() == fs::file_type::not_found;
        EXPECT_EQ(gone, test.removed) << test.name;
    }
    EXPECT_EQ(read(dir_.path() / "outside.txt"), "link target");
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(capture->matching("history_temporary_files_removed"),
              (std::vector<std::string>{"history_temporary_files_removed count=2"}));

    // Nothing left: nothing to say.
    qlog::ScopedCapture quiet;
    // A failed call would show up as 99, a number that cannot be mistaken for the expected 0.
    EXPECT_EQ(store_.remove_leftover_temporaries().value_or(99), 0u);
    EXPECT_TRUE(quiet->matching("history_temporary_files_removed").empty());
}

TEST_F(HistoryStoreTest, DeepCleanupStepsMergeIntoOneRecordAtTheFront) {
    // The first step holds only the cleanup part and the second only the leftovers. They are tied
    // together by the id "run-1" alone, so a caller must use the same id for all steps of a run.
    auto cleanup_step = build_deep_cleanup_record("run-1", 1000, 5000, false, {cleanup_part(), std::nullopt});
    ASSERT_TRUE(store_.append_deep_cleanup_record(cleanup_step).has_value());
    ASSERT_TRUE(store_.append_record(large_file_record("between")).has_value());
    auto leftover_step = build_deep_cleanup_record("run-1", 4000, 9000, false, {std::nullopt, leftover_part()});
    ASSERT_TRUE(store_.append_deep_cleanup_record(leftover_step).has_value());

    const auto records = listed();
    // The merged record moves to the front, ahead of "between", although its first step was stored
    // earlier.
    EXPECT_EQ(ids(records), (std::vector<std::string>{"run-1", "between"}));
    // The merged record must equal one built in a single go. Its time span takes in both steps:
    // 1000-5000 and 4000-9000 become 1000-9000.
    EXPECT_EQ(records[0], build_deep_cleanup_record("run-1", 1000, 9000, false, {cleanup_part(), leftover_part()}));

    // A step whose id names a record of another category is refused and nothing changes.
    const std::string before = read(history_file());
    // "between" is the id of the large-file record. Merging would have to mix two kinds of
    // details, so the call fails and the file keeps its bytes.
    auto clash = store_.append_deep_cleanup_record(build_deep_cleanup_record("between", 1, 2, false, {}));
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().diagnostic, "deep-cleanup history merge received incompatible details");
    EXPECT_EQ(read(history_file()), before);
}

TEST_F(HistoryStoreTest, WithoutStoragePathsNothingHappens) {
    // A cell that was given no paths. The store can still be constructed; the error appears when
    // an operation needs the folders.
    storage_paths::StoragePathsCell unconfigured;
    const HistoryStore store(unconfigured);
    auto list = store.list_records();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().code, quillfern::core::shared::CoreErrorCode::OperationFailed);
    EXPECT_EQ(list.error().diagnostic, "application storage paths are not configured");
}

TEST_F(HistoryStoreTest, TwoProcessesAppendingAtOnceBothLand) {
    const std::string tool = std::string(QUILLFERN_TEST_TOOLS_DIR) + "/qf_history_append";
    // Each append reads the whole file, adds a record and replaces the file. Without a lock across
    // all of that, two processes could start from the same content and the later rename would drop
    // the other's record.
    quillfern::test::ChildProcess first(tool, {dir_.path().string(), "first", "20"});
    quillfern::test::ChildProcess second(tool, {dir_.path().string(), "second", "20"});
    first.close_stdin();
    second.close_stdin();
    EXPECT_EQ(first.read_line(), "appended 20");
    EXPECT_EQ(second.read_line(), "appended 20");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    const auto records = listed();
    // 20 + 20 stays below the limit of 100, so a record missing here was lost and not pushed out
    // by age.
    EXPECT_EQ(records.size(), 40u);
    std::set<std::string> landed;
    for (const auto& record : records) landed.insert(record.operation_id);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(landed.contains("first-" + std::to_string(i))) << i;
        EXPECT_TRUE(landed.contains("second-" + std::to_string(i))) << i;
    }
}

namespace {

// Gives operations with different results one common shape, so that a single loop can try them
// all.
struct HeldCase {
    const char* operation;
    std::function<quillfern::core::shared::Status(const HistoryStore&)> run;
};

// list_records and begin_record return a value on success; their wrappers drop it and pass on only
// the error. Except for "list" and "clear", the operations use the id "held-out", so a record
// stored against expectation can be recognised by its name.
const HeldCase held_cases[] = {
    {"list", [](const HistoryStore& store) -> quillfern::core::shared::Status {
         auto listed = store.list_records();
         if (!listed) return std::unexpected(listed.error());
         return {};
     }},
    {"clear", [](const HistoryStore& store) { return store.clear(); }},
    {"append", [](const HistoryStore& store) { return store.append_record(startup_record("held-out")); }},
    {"deep append", [](const HistoryStore& store) {
         return store.append_deep_cleanup_record(build_deep_cleanup_record("held-out", 1, 2, false, {cleanup_part(), std::nullopt}));
     }},
    {"begin", [](const HistoryStore& store) -> quillfern::core::shared::Status {
         auto begun = store.begin_record(startup_record("held-out"));
         if (!begun) return std::unexpected(begun.error());
         return {};
     }},
    {"complete", [](const HistoryStore& store) { return store.complete_record(startup_record("held-out")); }},
};

}  // namespace

// A finished record that could not be stored is answered with why: the history held by another
// program (or the wait for it stopped) is busy; a history that cannot be written is not written.
// Only the first may be told as "another program held it".
TEST_F(HistoryStoreTest, ARecordThatCouldNotBeStoredSaysWhy) {
    quillfern::test::TempDir unwritable;
    // A file where the data folder should be: nothing can be written below it, root or not.
    write(unwritable.path() / "data", "not a folder");
    const storage_paths::StoragePathsCell unwritable_cell(
        storage_paths::ApplicationStoragePaths::from_roots(unwritable.path(), unwritable.path()).value());
    const HistoryStore not_writable(unwritable_cell, 50ms);
    const HistoryStore quick(cell_, 50ms);
    // The stop is requested before the call, so the second case ends for that reason while the
    // lock is held as well. Both endings count as busy for the caller.
    std::stop_source stopped;
    stopped.request_stop();
    const struct {
        const char* name;
        std::function<quillfern::core::shared::Status()> complete;
        std::string_view cause;
    } cases[] = {
        {"held by another program", [&] { return quick.complete_record(startup_record("held")); }, missing_record_busy},
        {"wait stopped", [&] { return quick.complete_record(startup_record("stopped"), {}, LockWait{std::nullopt, stopped.get_token()}); },
         missing_record_busy},
        {"data folder not writable", [&] { return not_writable.complete_record(startup_record("unwritable")); },
         missing_record_not_written},
    };
    // This lock is in the fixture's folder. The store that cannot write works below another
    // folder, so its failure comes from the data path and not from the lock.
    OutsideLock outside(lock_file(), F_WRLCK);
    ASSERT_TRUE(outside.held());
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto stored = each.complete();
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(missing_record_cause(stored.error()), each.cause);
        // Starts at false and empty, so that a set flag and cause can only come from the call.
        bool missing = false;
        std::string cause;
        note_missing_record(stored, missing, cause);
        EXPECT_TRUE(missing);
        EXPECT_EQ(cause, each.cause);
    }
    outside.release();
    // Stored: the answer says nothing.
    bool missing = false;
    std::string cause;
    note_missing_record(store_.complete_record(startup_record("stored")), missing, cause);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(cause.empty());
}

TEST_F(HistoryStoreTest, ALockHeldElsewhereMakesEveryOperationBusyAfterTheWaitAndChangesNothing) {
    // A wait of 50 ms keeps the test short: six operations under two kinds of lock make 12 waits,
    // about 0.6 s in all.
    const HistoryStore quick(cell_, 50ms);
    ASSERT_TRUE(store_.append_record(large_file_record("kept")).has_value());
    const std::string before = read(history_file());
    // A shared lock held elsewhere is enough to stop even the listing. Two shared locks would get
    // along, so this holds only because every operation asks for an exclusive one.
    for (short type : {F_RDLCK, F_WRLCK}) {
        OutsideLock outside(lock_file(), type);
        ASSERT_TRUE(outside.held());
        for (const auto& test : held_cases) {
            SCOPED_TRACE(std::string(test.operation) + (type == F_RDLCK ? " under a shared lock" : " under an exclusive lock"));
            auto outcome = test.run(quick);
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().code, CoreErrorCode::OperationBusy);
            EXPECT_EQ(outcome.error().diagnostic, "the operation history is busy");
            // Told apart from a disk task that runs: the screens say that the history is busy.
            EXPECT_EQ(outcome.error().reason, quillfern::core::shared::CoreErrorReason::HistoryBusy);
            EXPECT_EQ(read(history_file()), before);
        }
    }
    // Released, the same calls go through, and nothing of the busy ones was kept half-way: only
    // the finished record the busy completion could not store is stored now, whole.
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"held-out", "kept"}));
    ASSERT_TRUE(quick.append_record(startup_record("after")).has_value());
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"after", "held-out", "kept"}));
}

TEST_F(HistoryStoreTest, ADeadlineAlreadyPastStillGetsOneTry) {
    // A time limit that has run out bounds the waiting and not the attempt: with the lock free,
    // both calls still do their work.
    const auto past = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(store_.append_record(large_file_record("kept"), LockWait{past, {}}).has_value());
    EXPECT_EQ(ids(store_.list_records(LockWait{past, {}}).value()), (std::vector<std::string>{"kept"}));

    OutsideLock outside(lock_file(), F_WRLCK);
    ASSERT_TRUE(outside.held());
    auto busy = store_.list_records(LockWait{past, {}});  // with the store's 10 s this would wait
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().code, CoreErrorCode::OperationBusy);
}

TEST_F(HistoryStoreTest, AStopRequestEndsTheWaitAndAWaiterInLineGivesUpOnItsOwnDeadline) {
    // Held for the whole test, so neither call can succeed and the two differ only in how their
    // waiting ends.
    OutsideLock outside(lock_file(), F_WRLCK);
    ASSERT_TRUE(outside.held());
    // The first call waits for the file lock (holding the process's history mutex) until stopped.
    std::stop_source stop;
    // With an hour of its own to wait, only the stop request can end this call within the 60 s
    // checked below. The stop source and the store are declared before the futures because the
    // future of std::async waits for its task when destroyed, and the task uses both.
    const HistoryStore patient(cell_, std::chrono::hours(1));
    auto first = std::async(std::launch::async, [&] { return patient.list_records(LockWait{std::nullopt, stop.get_token()}); });
    // A second call of the process waits behind it only as long as its own wait.
    std::this_thread::sleep_for(20ms);  // lets the first call take the mutex (either order shows the same)
    auto second = std::async(std::launch::async, [&] { return HistoryStore(cell_, 50ms).list_records(); });
    // The second call has 50 ms and must not inherit the hour of the one ahead. The 60 s is a
    // generous bound that only turns a hang into a failure.
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "the second call waited for the first";
    auto second_outcome = second.get();
    ASSERT_FALSE(second_outcome.has_value());
    EXPECT_EQ(second_outcome.error().code, CoreErrorCode::OperationBusy);
    EXPECT_EQ(second_outcome.error().reason, quillfern::core::shared::CoreErrorReason::HistoryBusy);

    stop.request_stop();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the stop request did not end the wait";
    auto first_outcome = first.get();
    ASSERT_FALSE(first_outcome.has_value());
    // The two endings have different codes: running out of time is OperationBusy, being stopped is
    // OperationCancelled.
    EXPECT_EQ(first_outcome.error().code, CoreErrorCode::OperationCancelled);
    EXPECT_EQ(first_outcome.error().diagnostic, "the history operation was cancelled");
}

TEST_F(HistoryStoreTest, ItsFoldersAndFilesArePrivateToTheUser) {
    // Under this mask a plain create gives 0755 for folders and 0644 for files, so the 0700 and
    // 0600 below show that the store sets the modes itself.
    const ::mode_t mask = ::umask(022);
    fs::create_directories(dir_.path() / "runtime");
    // The lock file is there beforehand with a wider mode, so the store also has to narrow a file
    // that it did not create.
    std::ofstream(lock_file()) << "";
    fs::permissions(lock_file(), fs::perms(0644));  // left by an earlier version
    ASSERT_TRUE(store_.append_record(large_file_record()).has_value());
    ::umask(mask);

    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(mode_of(history_file()), 0600u);
    EXPECT_EQ(mode_of(lock_file()), 0600u);
}

// Something at the history lock's name that is not the application's own file is set aside as it
// stands ("history.invalid.lock") and the lock made anew: nothing it leads to or shares its
// contents with is created, written or has its mode changed, and the history is written.
TEST_F(HistoryStoreTest, AHistoryLockThatIsNotTheApplicationsOwnFileIsNeitherFollowedNorChanged) {
    const fs::path user = dir_.path() / "user";
    const fs::path notes = user / "notes.txt";
    fs::create_directories(user);
    fs::create_directories(dir_.path() / "runtime");
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"a link to the user's file", [&] { fs::create_symlink(notes, lock_file()); }},
        {"a dangling link", [&] { fs::create_symlink(user / "made.txt", lock_file()); }},
        {"a second name of the user's file", [&] { fs::create_hard_link(notes, lock_file()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path kept_aside = lock_file().parent_path() / "history.invalid.lock";
        // Removing these names leaves notes.txt alone even when one was a link or a second name of
        // it. After that the user's file has a single name again, and its text and mode are set
        // anew for the case.
        fs::remove(lock_file());
        fs::remove(kept_aside);
        fs::remove(history_file());
        write(notes, "mine");
        fs::permissions(notes, fs::perms(0644));
        c.place();
        // Taken before the append: symlink for the first two rows and regular for the hard link.
        // The entry set aside must still be of this type, so it was moved and not copied or
        // resolved.
        const auto placed = fs::symlink_status(lock_file()).type();
        auto appended = store_.append_record(large_file_record());
        ASSERT_TRUE(appended.has_value()) << appended.error().diagnostic;
        EXPECT_EQ(fs::symlink_status(kept_aside).type(), placed);
        EXPECT_EQ(fs::symlink_status(lock_file()).type(), fs::file_type::regular);
        // For the hard link the type alone would prove nothing, so this checks that the new lock
        // is really another file than the user's.
        EXPECT_FALSE(fs::equivalent(lock_file(), notes));
        EXPECT_EQ(read(notes), "mine");
        EXPECT_EQ(mode_of(notes), 0644u);
        // Opening the dangling link with O_CREAT would have made this file, which is how following
        // it would show.
        EXPECT_FALSE(fs::exists(fs::symlink_status(user / "made.txt")));
        EXPECT_TRUE(fs::exists(history_file()));
    }
}

namespace {

// What a begun record of `asked` holds: what was asked, nothing done yet.
OperationRecord running(OperationRecord asked) {
    // Only the outcome, the finish time and the results are reset; the details and the number of
    // selected items stay as given. For the samples the finish time falls back by 5,000 ms to the
    // start time.
    asked.outcome = OperationOutcome::Running;
    asked.finished_at_ms = asked.started_at_ms;
    asked.affected_item_count = 0;
    asked.failed_item_count = 0;
    asked.released_bytes = std::nullopt;
    asked.released_bytes_is_estimate = false;
    return asked;
}

// A name that does not open gives an empty string, so the caller checks for that before it trusts
// the content.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QUILLFERN_TEST_DATA_DIR) + "/history/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

TEST_F(HistoryStoreTest, ABegunRecordHoldsWhatWasAskedUntilItsOperationCompletesIt) {
    ASSERT_TRUE(store_.append_record(large_file_record("earlier")).has_value());
    const auto finished = startup_record("startup-run");
    // begin_record is handed the finished record on purpose: the store itself has to strip the
    // outcome, the counts and the released bytes, and the stored record is compared with running()
    // below.
    auto open = store_.begin_record(finished);
    ASSERT_TRUE(open.has_value()) << open.error().diagnostic;
    EXPECT_TRUE(open->held());
    auto records = listed();
    EXPECT_EQ(ids(records), (std::vector<std::string>{"startup-run", "earlier"}));
    EXPECT_EQ(records[0], running(finished));
    EXPECT_EQ(marks().size(), 1u);

    // Another store of this process, and a record appended meanwhile, leave it running.
    const HistoryStore other(cell_);
    // A second store in the same process must respect the mark too. If it judged a record by its
    // own knowledge alone, it would declare the first store's operation interrupted.
    ASSERT_TRUE(other.append_record(large_file_record("meanwhile")).has_value());
    auto seen = other.list_records();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->at(1).outcome, OperationOutcome::Running);

    // The mark is handed over by the move, and the completion removes its file. The record is
    // replaced and moved to the front, ahead of "meanwhile", and not added a second time.
    ASSERT_TRUE(store_.complete_record(finished, std::move(*open)).has_value());
    records = listed();
    EXPECT_EQ(ids(records), (std::vector<std::string>{"startup-run", "meanwhile", "earlier"}));
    EXPECT_EQ(records[0], finished);
    EXPECT_TRUE(marks().empty());
}

TEST_F(HistoryStoreTest, ACompletionWithoutItsBegunRecordIsInsertedAtTheFront) {
    struct Case {
        const char* name;
        std::function<OpenRecord(const HistoryStore&)> before;
    };
    const Case cases[] = {
        {"nothing begun", [](const HistoryStore&) { return OpenRecord{}; }},
        {"begun, then the history cleared",
         [](const HistoryStore& store) {
             auto open = store.begin_record(system_optimization_record("settings-run"));
             EXPECT_TRUE(open.has_value());
             // The clear removes the record while the mark is still held, so the completion has a
             // mark but finds no record to replace.
             EXPECT_TRUE(store.clear().has_value());
             return open ? std::move(*open) : OpenRecord{};
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(store_.clear().has_value());
        ASSERT_TRUE(store_.append_record(large_file_record("earlier")).has_value());
        auto open = each.before(store_);
        ASSERT_TRUE(store_.complete_record(system_optimization_record("settings-run"), std::move(open)).has_value());
        const auto records = listed();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0], system_optimization_record("settings-run"));
        // Guards against the finished record being inserted beside a begun one with the same id.
        EXPECT_EQ(std::ranges::count(ids(records), "settings-run"), 1);
        EXPECT_TRUE(marks().empty());
    }
}

TEST_F(HistoryStoreTest, ARecordLeftOpenByAnEndedOperationIsFoundInterruptedOnce) {
    const auto asked = system_optimization_record("settings-run");
    {
        // The mark is released when this variable leaves the scope. The process lives on, so it is
        // the mark and not the process that tells whether an operation still runs.
        auto open = store_.begin_record(asked);
        ASSERT_TRUE(open.has_value());
    }  // the operation ended without completing its record

    qlog::ScopedCapture capture;
    const auto records = listed();
    ASSERT_EQ(records.size(), 1u);
    // Only the outcome changes compared with the running record. The finish time stays at the
    // start time, since nobody knows when the operation really ended.
    auto interrupted = running(asked);
    interrupted.outcome = OperationOutcome::Interrupted;
    EXPECT_EQ(records[0], interrupted);
    EXPECT_EQ(capture->matching("history_operation_interrupted "),
              (std::vector<std::string>{"history_operation_interrupted operation_id=settings-run category=systemOptimization"}));
    // Stored so, and its mark is gone: the next listing finds nothing more to say.
    EXPECT_EQ(read_document(read(history_file()))->records, records);
    EXPECT_TRUE(marks().empty());
    EXPECT_EQ(listed(), records);
    // The count still includes the line from the first listing, so 1 means that the second listing
    // added none.
    EXPECT_EQ(capture->matching("history_operation_interrupted ").size(), 1u);
}

TEST_F(HistoryStoreTest, OnlyTheRecordOfAProcessThatDiedIsInterrupted) {
    const std::string tool = std::string(QUILLFERN_TEST_TOOLS_DIR) + "/qf_history_append";
    quillfern::test::ChildProcess holder(tool, {dir_.path().string(), "held-open", "open"});
    // The tool prints "begun" once its record is stored. Waiting for that line fixes the order of
    // the two records and makes sure that the kill comes after the begin.
    ASSERT_EQ(holder.read_line(), "begun");
    quillfern::test::ChildProcess killed(tool, {dir_.path().string(), "killed-open", "open"});
    ASSERT_EQ(killed.read_line(), "begun");
    // SIGKILL gives the process no chance to tidy up. The kernel drops the locks of a process that
    // dies, and that has to be enough to show its record as abandoned.
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    // 128 plus the signal number, 137 here, is the usual shell form for a process ended by a
    // signal.
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);

    auto records = listed();
    ASSERT_EQ(ids(records), (std::vector<std::string>{"killed-open", "held-open"}));
    EXPECT_EQ(records[0].outcome, OperationOutcome::Interrupted);
    EXPECT_EQ(records[1].outcome, OperationOutcome::Running);
    const auto* asked = records[0].details.get_if<FileCleanupOperationDetails>();
    ASSERT_NE(asked, nullptr);
    // The item is still Pending, so the record shows what the killed process had been asked to do
    // without claiming that it was done.
    EXPECT_EQ(asked->items, (std::vector<FileCleanupHistoryItem>{{R"(C:\Users\alice\killed-open.bin)", FileCleanupItemStatus::Pending}}));

    // The end of its input tells the tool to complete the record, which then moves to the front
    // past the killed one.
    holder.close_stdin();
    EXPECT_EQ(holder.read_line(), "completed");
    EXPECT_EQ(holder.wait(), 0);
    records = listed();
    ASSERT_EQ(ids(records), (std::vector<std::string>{"held-open", "killed-open"}));
    EXPECT_EQ(records[0].outcome, OperationOutcome::Completed);
    EXPECT_EQ(records[1].outcome, OperationOutcome::Interrupted);
    EXPECT_TRUE(marks().empty());
}

TEST_F(HistoryStoreTest, OnlyTheStoreMakesARecordRunningOrInterrupted) {
    struct Case {
        const char* name;
        std::function<quillfern::core::shared::Status(const HistoryStore&, OperationRecord)> run;
    };
    const Case cases[] = {
        {"append", [](const HistoryStore& store, OperationRecord record) { return store.append_record(std::move(record)); }},
        {"deep append",
         [](const HistoryStore& store, OperationRecord record) {
             // The sample is a startup record, which the deep append would refuse for its
             // category. It gets a deep-cleanup category and details so that the outcome is what
             // the refusal is about.
             record.category = OperationCategory::DeepCleanup;
             record.details = DeepCleanupOperationDetails{cleanup_part(), std::nullopt};
             return store.append_deep_cleanup_record(std::move(record));
         }},
        {"complete", [](const HistoryStore& store, OperationRecord record) { return store.complete_record(std::move(record)); }},
    };
    for (const auto& each : cases) {
        for (const auto outcome : {OperationOutcome::Running, OperationOutcome::Interrupted}) {
            SCOPED_TRACE(std::string(each.name) + " " + std::string(quillfern::core::shared::wire_name(outcome)));
            auto record = startup_record();
            record.outcome = outcome;
            auto refused = each.run(store_, record);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().diagnostic, "a finished history record must say how its operation ended");
        }
    }
    // Both outcomes are turned down by each of the three calls before a folder is made, so a
    // refused record leaves no trace on disk.
    EXPECT_FALSE(fs::exists(dir_.path() / "runtime"));
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(HistoryStoreTest, ADeepCleanupStepThatHasBegunKeepsTheMergedRecordRunning) {
    CleanupOperationDetails asked_cleanup = cleanup_part();
    // Without actions the part says only what was asked: the rule ids and the expected bytes.
    asked_cleanup.actions.clear();
    auto cleanup_open = store_.begin_record(build_deep_cleanup_record("run-1", 1000, 1000, false, {asked_cleanup, std::nullopt}));
    ASSERT_TRUE(cleanup_open.has_value());
    EXPECT_EQ(listed()[0].outcome, OperationOutcome::Running);
    const auto cleanup_done = build_deep_cleanup_record("run-1", 1000, 5000, false, {cleanup_part(), std::nullopt});
    ASSERT_TRUE(store_.complete_record(cleanup_done, std::move(*cleanup_open)).has_value());
    // The completed step replaces the running record, and with no further step open the run counts
    // as finished.
    EXPECT_EQ(listed(), (std::vector<OperationRecord>{cleanup_done}));

    ApplicationLeftoverOperationDetails asked_leftovers = leftover_part();
    asked_leftovers.actions.clear();
    {
        // The second step begins under the same id, so the finished record goes back to running
        // and keeps its cleanup part. The mark lives only as long as this block.
        auto leftover_open = store_.begin_record(build_deep_cleanup_record("run-1", 6000, 6000, false, {std::nullopt, asked_leftovers}));
        ASSERT_TRUE(leftover_open.has_value());
        const auto records = listed();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].outcome, OperationOutcome::Running);
        // While a step runs no total is given, although the kept cleanup part still records its
        // 600 released bytes.
        EXPECT_EQ(records[0].released_bytes, std::nullopt);
        EXPECT_EQ(*records[0].details.get_if<DeepCleanupOperationDetails>(),
                  (DeepCleanupOperationDetails{cleanup_part(), asked_leftovers}));
    }
    // The leftover step's process ended: the run is interrupted, its finished clean-up kept.
    const auto records = listed();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OperationOutcome::Interrupted);
    // The interruption is about the run as a whole. What the first step had finished must not be
    // lost with the second.
    EXPECT_EQ(records[0].details.get_if<DeepCleanupOperationDetails>()->cleanup, cleanup_part());
}

TEST_F(HistoryStoreTest, ProgressOfARunningOperationIsStoredAndOutlivesItsProcess) {
    const auto asked = startup_record("startup-run");
    auto open = store_.begin_record(asked);
    ASSERT_TRUE(open.has_value());
    ASSERT_TRUE(store_.append_record(large_file_record("meanwhile")).has_value());

    // One item done, the other not yet: stored as it stands, still running, at the front.
    auto halfway = asked;
    // The second item goes back to Pending and its failure out of the count, while the first stays
    // Changed. That is how the record looks with one of two items handled.
    halfway.details.get_if<StartupManagementOperationDetails>()->items[1].status = HistoryItemStatus::Pending;
    halfway.failed_item_count = 0;
    // Set only to show that it is dropped: a running record has no released total, so the stored
    // copy below expects none.
    halfway.released_bytes = 5;
    ASSERT_TRUE(store_.record_progress(halfway, *open).has_value());
    auto records = listed();
    // The progress moved the record to the front again, ahead of the one appended in between.
    ASSERT_EQ(ids(records), (std::vector<std::string>{"startup-run", "meanwhile"}));
    auto stored = halfway;
    stored.outcome = OperationOutcome::Running;
    stored.released_bytes = std::nullopt;
    EXPECT_EQ(records[0], stored);

    // The process ends without completing it: what it had done stays on record, interrupted.
    { auto ended = std::move(*open); }
    // The mark went with the local variable it was moved into, so this listing finds the record
    // abandoned.
    records = listed();
    stored.outcome = OperationOutcome::Interrupted;
    EXPECT_EQ(records[0], stored);
    // A begun record starts with 0 affected items; the 1 here comes from the progress stored
    // before the end.
    EXPECT_EQ(records[0].affected_item_count, 1u);

    // Progress without a held mark is never stored: nothing would keep it from being found
    // interrupted while its operation runs.
    ASSERT_TRUE(store_.record_progress(startup_record("never-begun"), OpenRecord{}).has_value());
    // The call above reports success although it stores nothing, so only the listing shows that no
    // record was added.
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"startup-run", "meanwhile"}));
}

TEST_F(HistoryStoreTest, OnlyAnInterruptedRecordIsAmendedAndItKeepsItsPlace) {
    {
        // The mark is dropped at the end of this block, so the listing below turns "ended" into an
        // interrupted record, while "live" keeps its mark to the end of the test.
        auto open = store_.begin_record(startup_record("ended"));
        ASSERT_TRUE(open.has_value());
    }
    auto live = store_.begin_record(system_optimization_record("live"));
    ASSERT_TRUE(live.has_value());
    ASSERT_TRUE(store_.append_record(large_file_record("finished")).has_value());
    const auto before = listed();
    ASSERT_EQ(ids(before), (std::vector<std::string>{"finished", "live", "ended"}));

    struct Case {
        const char* name;
        OperationRecord record;
        bool stored;
    };
    // The record to be accepted. Each of the others misses on one point: the stored record still
    // runs, is already finished, does not exist, or has the right id but another category.
    auto settled = before[2];
    settled.affected_item_count = 1;
    settled.details.get_if<StartupManagementOperationDetails>()->items[0].status = HistoryItemStatus::Changed;
    auto of_running = before[1];
    of_running.outcome = OperationOutcome::Interrupted;
    auto of_finished = before[0];
    of_finished.outcome = OperationOutcome::Interrupted;
    auto unknown = settled;
    unknown.operation_id = "nobody";
    auto other_category = system_optimization_record("ended");
    other_category.outcome = OperationOutcome::Interrupted;
    const Case cases[] = {
        {"a running record", of_running, false},
        {"a finished record", of_finished, false},
        {"no stored record", unknown, false},
        {"an interrupted record of another category", other_category, false},
        {"the interrupted record", settled, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto amended = store_.amend_interrupted_record(each.record);
        ASSERT_TRUE(amended.has_value()) << amended.error().diagnostic;
        // A mismatch is an ordinary answer of false and not an error, so a caller can offer an
        // amendment without first checking what has become of the record.
        EXPECT_EQ(*amended, each.stored);
    }
    auto expected = before;
    // The amended record stays at index 2; appending, completing and progress would have moved it
    // to the front.
    expected[2] = settled;
    EXPECT_EQ(listed(), expected);

    auto finished_record = settled;
    // Here the record handed in is at fault and not the stored one, so the answer is an error and
    // not false.
    finished_record.outcome = OperationOutcome::Completed;
    auto refused = store_.amend_interrupted_record(finished_record);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().diagnostic, "an amended history record must be of an interrupted operation");
    EXPECT_EQ(listed(), expected);
}

// The start settles every interrupted record it finds at once: the history, however long, is
// rewritten once for all of them (each write is a rename over "history.json", counted here).
TEST_F(HistoryStoreTest, InterruptedRecordsAreSettledInOneWrite) {
    struct Case {
        const char* name;
        int interrupted;  // records their process left open
        int settled;      // of those, the ones the settling answers an amended record for
        bool invalid;     // besides, one amended record that is no valid record
        std::size_t writes;
    };
    const Case cases[] = {
        {"one record", 1, 1, false, 1},
        {"twenty records", 20, 20, false, 1},
        {"some left as they are, one refused", 20, 12, true, 1},
        {"nothing to settle", 5, 0, false, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(store_.clear().has_value());
        for (int i = 0; i < each.interrupted; ++i) {
            // The mark is dropped at the end of each pass, so all these records are abandoned by
            // the time of the listing below.
            auto open = store_.begin_record(startup_record(fmt::format("killed-{}", i)));
            ASSERT_TRUE(open.has_value());
        }
        const auto records = listed();  // found interrupted, and stored so
        ASSERT_EQ(records.size(), static_cast<std::size_t>(each.interrupted));

        // The watch starts after the listing because that one rewrites the file too, to store the
        // interrupted outcomes. Without blocking, a read on the drained queue fails, and that ends
        // the loop further down.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // IN_MOVED_TO reports a rename into the folder, so making and filling the temporary file
        // does not count as a write.
        ASSERT_GE(::inotify_add_watch(watch, data().c_str(), IN_MOVED_TO), 0);
        int asked = 0;
        const auto stored = quillfern::core::history::store_settled_records(
            store_, records,
            [&](const OperationRecord& record) -> std::optional<OperationRecord> {
                const int index = asked++;
                // The first answer is an outdated record that the store refuses. It must not stop
                // the valid ones after it from being stored.
                if (index == 0 && each.invalid) {
                    auto refused = record;
                    refused.schema_version = 1;
                    return refused;
                }
                // For 12 settled and one refused the limit is 13: index 0 is the refused one, 1 to
                // 12 are amended, and 13 to 19 get no answer and stay as they are.
                if (index >= each.settled + (each.invalid ? 1 : 0)) return std::nullopt;
                auto amended = record;
                // The value 2 is a marker: the records were begun with 0 affected items, so
                // counting the twos at the end counts the settled records.
                amended.affected_item_count = 2;
                amended.failed_item_count = 0;
                amended.details.get_if<StartupManagementOperationDetails>()->items[1].status = HistoryItemStatus::Changed;
                return amended;
            },
            "history_service_test", "test");
        std::size_t writes = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name) == "history.json") ++writes;
                // Events have different lengths: a fixed header followed by len bytes for the
                // padded name. Stepping by the header alone would land inside a name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::close(watch);
        EXPECT_EQ(writes, each.writes);
        // The result counts records and not writes: 12 records in one write in the third case.
        EXPECT_EQ(stored, static_cast<std::size_t>(each.settled));
        const auto after = listed();
        // This listing comes after the events were read, so whatever it does to the file is not in
        // the count of writes.
        EXPECT_EQ(std::ranges::count(after, 2u, &OperationRecord::affected_item_count), each.settled);
    }
}

TEST_F(HistoryStoreTest, ProgressHandedOverFasterThanTheIntervalIsCoalesced) {
    auto open = store_.begin_record(startup_record("startup-run"));
    ASSERT_TRUE(open.has_value());
    // The writer takes over the mark. With an interval of an hour, no second regular write can
    // fall into the time of the test.
    RecordProgress progress(store_, std::move(*open), std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) {
        auto record = startup_record("startup-run");
        record.finished_at_ms = record.started_at_ms + static_cast<std::uint64_t>(i);
        progress.update(std::move(record));
    }
    // finish gives the mark back, still held, so that the completion can use it. It does not store
    // the last update first, because the completion replaces the record anyway.
    auto mark = progress.finish();
    EXPECT_TRUE(mark.held());
    // The first write went at once; every later one waited for an interval that never passed.
    EXPECT_EQ(progress.stored_count(), 1u);
    const auto records = listed();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OperationOutcome::Running);
    // The begun record had 0 here, so the 1 shows that the one write held the progress and not
    // just the begin.
    EXPECT_EQ(records[0].affected_item_count, 1u);
    ASSERT_TRUE(store_.complete_record(startup_record("startup-run"), std::move(mark)).has_value());
    EXPECT_EQ(listed(), (std::vector<OperationRecord>{startup_record("startup-run")}));
}

TEST_F(HistoryStoreTest, AProgressSourceIsReadOnlyForTheWritesAndAStepStoredNowIsOnRecordAtOnce) {
    auto open = store_.begin_record(startup_record("startup-run"));
    ASSERT_TRUE(open.has_value());
    // Atomic because the source is called by the writer while the test goes on by itself and reads
    // the number.
    std::atomic<int> built{0};
    RecordProgress progress(store_, std::move(*open), [&] {
        ++built;
        return startup_record("startup-run");
    }, std::chrono::hours(1));
    // changed() only says that there is something new; the record is built when a write is due. So
    // 1000 calls cost one build, where update() takes a full record each time.
    for (int i = 0; i < 1000; ++i) progress.changed();
    // The first change is stored at once; the others wait for an interval that never passes.
    for (int wait = 0; wait < 2000 && progress.stored_count() == 0; ++wait) std::this_thread::sleep_for(5ms);
    // The loop above polls for up to 10 s, 2000 times 5 ms, since the first write happens beside
    // the test and not within changed().
    EXPECT_EQ(progress.stored_count(), 1u);
    EXPECT_EQ(built.load(), 1);

    // A step that must be on record before it begins does not wait for the interval.
    auto step = startup_record("startup-run");
    step.affected_item_count = 0;
    step.details.get_if<StartupManagementOperationDetails>()->items[0].status = HistoryItemStatus::Pending;
    // The second argument bounds the wait, and true means that the step is in the file. The caller
    // hands over the record itself, so the source is not asked and the number of builds stays at
    // 1.
    EXPECT_TRUE(progress.store_now(step, 1s));
    const auto records = listed();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, OperationOutcome::Running);
    EXPECT_EQ(records[0].details.get_if<StartupManagementOperationDetails>()->items[0].status, HistoryItemStatus::Pending);
    auto mark = progress.finish();
    EXPECT_EQ(built.load(), 1) << "the source was read for a write that never came";
    ASSERT_TRUE(store_.complete_record(startup_record("startup-run"), std::move(mark)).has_value());
}

// Another program holds the history while the writer has something to store: once it frees, the
// writer stores what is done then, not what was done when it began to wait; and an operation
// whose begin the held history refused is on record, with what it handed over meanwhile, once the
// history frees.
TEST_F(HistoryStoreTest, AProgressWriterHeldUpByTheHistoryStoresWhatIsDoneWhenItWrites) {
    // Hides the progress number in the distance between the two times, so that the file tells
    // which state was written: done_by(5) ends 5 ms after its start.
    const auto done_by = [](std::uint64_t done) {
        auto record = startup_record("startup-run");
        record.finished_at_ms = record.started_at_ms + done;
        return record;
    };
    const auto stored_done = [&]() -> std::optional<std::uint64_t> {
        // Reads the file directly and without the lock, since a store operation could itself write
        // something that was held back. As the file is replaced by a rename, the read gets either
        // the old or the new document, not half of one.
        auto document = read_document(read(history_file()));
        if (!document || document->records.empty()) return std::nullopt;
        return document->records[0].finished_at_ms - document->records[0].started_at_ms;
    };
    const struct {
        const char* name;
        bool begun;  // the operation's own begin got the history
    } cases[] = {{"begun", true}, {"begun late", false}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(store_.clear().has_value());
        const HistoryStore quick(cell_, 50ms);
        // Optional, so that the lock can be taken after the begin in one case and before it in the
        // other.
        std::optional<OutsideLock> outside;
        OpenRecord open;
        if (each.begun) {
            auto begun = quick.begin_record(startup_record("startup-run"));
            ASSERT_TRUE(begun.has_value());
            open = std::move(*begun);
            outside.emplace(lock_file(), F_WRLCK);
        } else {
            outside.emplace(lock_file(), F_WRLCK);
            // The refused begin leaves open without a mark. The progress is then given the record
            // as well, which lets it make up for the begin once the history is free.
            EXPECT_FALSE(quick.begin_record(startup_record("startup-run")).has_value());
        }
        ASSERT_TRUE(outside->held());
        // The source reads this at the moment of writing. It is 1 while the writer starts to wait
        // and 5 before the lock is let go.
        std::atomic<std::uint64_t> done{1};
        std::optional<RecordProgress> progress;
        if (each.begun)
            progress.emplace(quick, std::move(open), [&] { return done_by(done.load()); }, 20ms);
        else
            progress.emplace(quick, std::move(open), startup_record("startup-run"), 20ms);
        if (each.begun) {
            progress->changed();
        } else {
            // A step to be on record before it begins is handed over until the record is begun.
            EXPECT_FALSE(progress->store_now(done_by(2), 0ms));
        }
        // Much longer than the store's 50 ms and the 20 ms interval, so the writer has already
        // failed with the old state when the new one arrives.
        std::this_thread::sleep_for(300ms);
        // Has to come before the release; otherwise a first write with the old value would be
        // correct, and the check for 5 would prove nothing.
        done = 5;
        if (!each.begun) progress->update(done_by(5));
        outside->release();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && progress->stored_count() == 0) std::this_thread::sleep_for(1ms);
        // The first write after the wait.
        EXPECT_EQ(stored_done(), 5u);
        auto mark = progress->finish();
        // In the late case this mark was taken by the progress itself, so the completion works the
        // same way in both.
        EXPECT_TRUE(mark.held());
        ASSERT_TRUE(quick.complete_record(startup_record("startup-run"), std::move(mark)).has_value());
    }
}

// A finished record the history could not take (held by another program past the wait) is kept and
// stored once the history frees: by the store's next operation, by the store on its own, or at the
// next start of the application (another store over the same folders).
TEST_F(HistoryStoreTest, AFinishedRecordTheHistoryCouldNotTakeIsStoredOnceItFrees) {
    enum class Freed { NextOperation, OnItsOwn, NextStart };
    const struct {
        const char* name;
        Freed freed;
    } cases[] = {{"next-operation", Freed::NextOperation}, {"on-its-own", Freed::OnItsOwn}, {"next-start", Freed::NextStart}};
    std::vector<std::string> expected;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The name of the case is also the id of its record, so ids() can be compared with the
        // names in expected.
        auto open = store_.begin_record(startup_record(each.name));
        ASSERT_TRUE(open.has_value());
        auto finished = startup_record(each.name);
        {
            // Held by pointer so that the next-start case can destroy this store while the lock is
            // still taken.
            auto quick = std::make_unique<HistoryStore>(cell_, 50ms);
            OutsideLock outside(lock_file(), F_WRLCK);
            ASSERT_TRUE(outside.held());
            const std::string before = read(history_file());
            auto completed = quick->complete_record(finished, std::move(*open));
            ASSERT_FALSE(completed.has_value());
            // The caller still hears that the record was not stored, even though the store keeps
            // it for later.
            EXPECT_EQ(completed.error().code, CoreErrorCode::OperationBusy);
            EXPECT_EQ(read(history_file()), before);
            // The process ends with the history still held: what its store kept waits for the next start.
            if (each.freed == Freed::NextStart) quick.reset();
            outside.release();
            // Each case adds its record at the front, so expected grows newest first, like the
            // history.
            expected.insert(expected.begin(), each.name);
            switch (each.freed) {
                case Freed::NextOperation: {
                    auto records = quick->list_records();
                    ASSERT_TRUE(records.has_value());
                    EXPECT_EQ(ids(*records), expected);
                    EXPECT_EQ((*records)[0], finished);
                    break;
                }
                case Freed::OnItsOwn: {
                    const auto deadline = std::chrono::steady_clock::now() + 30s;
                    std::optional<HistoryDocument> stored;
                    // Watches the files and calls no store, since an operation would store the
                    // kept record itself and hide whether the store does so unaided. It also waits
                    // until the folder of kept records is empty, because that happens apart from
                    // the write to the history.
                    while (std::chrono::steady_clock::now() < deadline) {
                        auto document = read_document(read(history_file()));
                        if (document && !document->records.empty() && document->records[0].operation_id == each.name &&
                            document->records[0].outcome != OperationOutcome::Running && fs::is_empty(data() / "history-kept")) {
                            stored = std::move(*document);
                            break;
                        }
                        std::this_thread::sleep_for(20ms);
                    }
                    ASSERT_TRUE(stored.has_value()) << "the kept record was never stored";
                    EXPECT_EQ(stored->records[0], finished);
                    break;
                }
                case Freed::NextStart: {
                    // A new store over the same folders knows nothing from memory, so the record
                    // it lists must have been kept on disk.
                    const HistoryStore next_start(cell_);
                    auto records = next_start.list_records();
                    ASSERT_TRUE(records.has_value());
                    EXPECT_EQ(ids(*records), expected);
                    EXPECT_EQ((*records)[0], finished);
                    break;
                }
            }
        }
        // A record once stored must no longer be waiting. is_empty throws for a missing folder, so
        // the folder itself is expected to remain.
        EXPECT_TRUE(fs::is_empty(data() / "history-kept"));
    }
    // Each is on record as it finished, none as interrupted.
    for (const auto& record : listed()) EXPECT_EQ(record.outcome, OperationOutcome::CompletedWithWarnings) << record.operation_id;
}

TEST_F(HistoryStoreTest, ListingRemovesMarksNobodyHolds) {
    fs::create_directories(dir_.path() / "runtime");
    // Has the name of a mark but nobody has it locked, which is how the mark of a dead process
    // looks.
    const fs::path stale = dir_.path() / "runtime" / "history-open-00000000000000000000000000000000.lock";
    std::ofstream(stale) << "";
    // A shared lock is already enough to count as held, so a listing must not remove this mark.
    // "other.lock" lacks the prefix and is none of its business either.
    OutsideLock held(dir_.path() / "runtime" / "history-open-11111111111111111111111111111111.lock", F_RDLCK);
    ASSERT_TRUE(held.held());
    std::ofstream(dir_.path() / "runtime" / "other.lock") << "";
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(marks(), (std::vector<std::string>{"history-open-11111111111111111111111111111111.lock"}));
    EXPECT_TRUE(fs::exists(dir_.path() / "runtime" / "other.lock"));
}

TEST_F(HistoryStoreTest, AHistoryWrittenBeforeRecordsWereOpenReadsAndStaysAsItWas) {
    const std::string earlier = fixture("two-records.json");
    ASSERT_FALSE(earlier.empty());
    write(history_file(), earlier);
    // The stored text must equal two of the sample records, so a change to either of those samples
    // also needs a change to this data file.
    EXPECT_EQ(listed(), (std::vector<OperationRecord>{large_file_record(), deep_cleanup_record()}));
    // Listing rewrites a history only when it has something to change, such as an interrupted
    // record; a readable one keeps its bytes and layout.
    EXPECT_EQ(read(history_file()), earlier);
    ASSERT_TRUE(store_.complete_record(startup_record("next")).has_value());
    EXPECT_EQ(ids(listed()), (std::vector<std::string>{"next", "large-1", "deep-1"}));
}

// One record is found by a scan of the file's text that reads only that record, whatever its
// layout; what the scan cannot judge is left to the whole document's strict reading.
TEST(HistoryRecordScan, FindsOneRecordOrLeavesTheDocumentToTheStrictReader) {
    const std::string alone = R"({"operationId":"b","outcome":"completed"})";
    // Made to mislead a simple text search: it holds the id "b" inside its details and closing
    // brackets inside a string, while the record's own id is "c".
    const std::string nested = R"({"details":{"operationId":"b","x":[1,{"y":"]}"}]},"operationId":"c"})";
    // judged tells whether the scan's answer may be used. Judged without a record means that the
    // id is surely absent; not judged means that nothing is known and the document has to be read
    // in full, even if a fitting record was passed on the way.
    struct Case {
        std::string name;
        std::string document;
        std::string id;
        bool judged;
        std::optional<std::string> record;
    };
    // Several rows hold a matching record and are still not judged, because the trouble comes
    // after it: an extra member, text after the end or a missing bracket. So the scan has to go
    // through to the end of the text before it answers. The escaped id stands for "b" but is left
    // to the strict reader, as the scan compares ids without decoding them.
    const std::vector<Case> cases{
        {"found", R"({"schemaVersion":3,"records":[{"operationId":"a"},)" + alone + "]}", "b", true, alone},
        {"first of two", R"({"records":[)" + alone + R"(,{"operationId":"b","n":2}],"schemaVersion":3})", "b", true, alone},
        {"a member of its details is not its id", R"({"schemaVersion":3,"records":[)" + nested + "]}", "b", true, std::nullopt},
        {"its own id after its details", R"({"schemaVersion":3,"records":[)" + nested + "]}", "c", true, nested},
        {"none", "{\n  \"schemaVersion\": 3,\n  \"records\": [\n    {\"operationId\": \"a\"}\n  ]\n}", "b", true, std::nullopt},
        {"empty", R"({"schemaVersion":3,"records":[]})", "b", true, std::nullopt},
        {"a string holding brackets and quotes", R"({"schemaVersion":3,"records":[{"m":"[{\"x","operationId":"b"}]})", "b", true,
         R"({"m":"[{\"x","operationId":"b"})"},
        {"another document version", R"({"schemaVersion":2,"records":[)" + alone + "]}", "b", false, std::nullopt},
        {"no version", R"({"records":[)" + alone + "]}", "b", false, std::nullopt},
        {"an unknown top-level member", R"({"schemaVersion":3,"records":[)" + alone + R"(],"x":1})", "b", false, std::nullopt},
        {"a record as an array", R"({"schemaVersion":3,"records":[["b"]]})", "b", false, std::nullopt},
        {"an escaped id", R"({"schemaVersion":3,"records":[{"operationId":"\u0062"}]})", "b", false, std::nullopt},
        {"an id named twice", R"({"schemaVersion":3,"records":[{"operationId":"b","operationId":"c"}]})", "b", false, std::nullopt},
        {"brackets that do not match", R"({"schemaVersion":3,"records":[{"operationId":"b","x":[1}]})", "b", false, std::nullopt},
        {"cut short", R"({"schemaVersion":3,"records":[{"operationId":"b"})", "b", false, std::nullopt},
        {"text after the document", R"({"schemaVersion":3,"records":[]} x)", "b", false, std::nullopt},
        {"a byte-order mark", "\xEF\xBB\xBF" R"({"schemaVersion":3,"records":[]})", "b", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordScan scan = scan_for_record(c.document, c.id);
        EXPECT_EQ(scan.judged, c.judged);
        // A found record is compared byte for byte with its text in the document, from its opening
        // to its closing brace, so the layout inside it is kept.
        EXPECT_EQ(scan.record ? std::optional<std::string>(*scan.record) : std::nullopt, c.record);
    }
}

TEST_F(HistoryStoreTest, OneRecordIsFoundAsTheListingHasIt) {
    qlog::ScopedCapture capture;
    // In the file's layout and in the compact one, with an id only the strict reader can match.
    auto records = one_record_per_category();
    // In the file this id is written with escapes, so the scan cannot match it and the lookup has
    // to fall back on the strict reading.
    records.push_back(large_file_record("quote \" and back\\slash"));
    write_records(records);
    for (const auto& record : records) {
        auto found = store_.find_record(record.operation_id);
        ASSERT_TRUE(found.has_value()) << found.error().diagnostic;
        EXPECT_EQ(*found, std::optional(record));
    }
    // An unknown id is a success without a record and not an error.
    EXPECT_EQ(store_.find_record("gone").value(), std::nullopt);
    // The prefix already ends with the opening bracket of the list, so the first character of the
    // compact text is cut off; the added brace closes the document.
    write(history_file(), R"({"schemaVersion":3,"records":[)" + write_records_compact(records).value().substr(1) + "}");
    EXPECT_EQ(store_.find_record(records.back().operation_id).value(), std::optional(records.back()));
    EXPECT_TRUE(capture->matching("history_quarantine").empty());

    // A running record whose operation ended is found interrupted, and stored so; one whose
    // operation runs stays running.
    const auto asked = startup_record("ended");
    { ASSERT_TRUE(store_.begin_record(asked).has_value()); }
    // Begun after "ended" was abandoned and held to the end of the test. It stands at the front,
    // which puts "ended" at index 1 in the check below.
    auto live = store_.begin_record(startup_record("live"));
    ASSERT_TRUE(live.has_value());
    auto interrupted = running(asked);
    interrupted.outcome = OperationOutcome::Interrupted;
    EXPECT_EQ(store_.find_record("ended").value(), std::optional(interrupted));
    // The lookup has written the new outcome to the file, so a search for one record can change
    // the history just as a listing does.
    EXPECT_EQ(read_document(read(history_file()))->records[1], interrupted);
    EXPECT_EQ(store_.find_record("live").value(), std::optional(running(startup_record("live"))));

    // A file that does not parse is set aside as a listing does.
    write(history_file(), R"({"schemaVersion":3,"records":[{"operationId":"live")");
    // To the caller a damaged history looks like an unknown id; only the file kept aside and the
    // log tell the difference.
    EXPECT_EQ(store_.find_record("live").value(), std::nullopt);
    EXPECT_TRUE(fs::exists(quarantined()));

    // A lock held elsewhere makes it busy, as every history operation.
    OutsideLock elsewhere(lock_file(), F_WRLCK);
    ASSERT_TRUE(elsewhere.held());
    const HistoryStore quick(cell_, 50ms);
    EXPECT_EQ(quick.find_record("live").error().code, CoreErrorCode::OperationBusy);
}

}  // namespace history_service_test
