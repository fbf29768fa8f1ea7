/*
 * Drives a size-limited log file in a temporary folder with a clock the tests control. A test
 * opens the log, writes records and compares the folder's names and contents with what rotation
 * should leave: the current file under its fixed name and earlier ones under a UTC stamp. Limits
 * are computed from the formatted line length, so they follow the format. Further cases put FIFOs,
 * links or a folder at the log's name and check that these are moved aside unwritten.
 */
#include "app/shell/log_files.hpp"

#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace log_files_test {

namespace {

namespace qlog = quillfern::core::log;
using quillfern::app::shell::dated_log_name;
using quillfern::app::shell::LogFileOptions;
using quillfern::app::shell::RotatingLogFile;
using quillfern::test::shell::read_text;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::write_text;

// A whole second, so adding 1000 moves the stamp in a file name on by exactly one, from 10-22-33
// to 10-22-34.
constexpr std::int64_t t0 = 1'741'083'753'000;  // 2025-03-04 10:22:33 UTC

// Holds the folder and the clock that each opened log works with. Records carry the fixed time t0
// whatever now_ says, so expected lines can be rebuilt with format_line at any point.
class LogRotationTest : public ::testing::Test {
protected:
    std::unique_ptr<RotatingLogFile> open(std::uint64_t limit) {
        LogFileOptions options;
        options.folder = dir_.path();
        options.base_name = "Quillfern";
        options.max_bytes = limit;
        // Reads now_ through the fixture at each call, so a test can move the time after opening
        // the log. The log must therefore not outlive the fixture.
        options.now_unix_ms = [this] { return now_; };
        return std::make_unique<RotatingLogFile>(std::move(options));
    }
    static qlog::Record record(std::string message) {
        return qlog::Record{t0, qlog::Level::Info, "quillfern_lib", std::move(message)};
    }
    // The extra byte is the newline that ends each record in the file; it counts towards the
    // limit.
    static std::size_t line_size(const std::string& message) { return qlog::format_line(record(message)).size() + 1; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string current() const { return read_text(dir_.path() / "Quillfern.log"); }

    TempDir dir_;
    std::int64_t now_ = t0;
};

TEST(DatedLogName, UsesTheUtcStamp) {
    // UTC keeps the name independent of the machine's time zone, and hyphens take the place of
    // colons in the time.
    EXPECT_EQ(dated_log_name("Quillfern", t0), "Quillfern_2025-03-04_10-22-33.log");
}

TEST_F(LogRotationTest, ARecordThatWouldPassTheLimitGoesIntoANewFile) {
    const std::string first(40, 'a'), second(40, 'b');
    // Both lines have the same length L, so the limit is 2L - 1. After the first record the file
    // holds L bytes, and L + L would pass the limit, so the second record rotates.
    const auto limit = line_size(first) + line_size(second) - 1;  // both together are one byte too many
    auto log = open(limit);
    log->write(record(first));
    EXPECT_EQ(names(), std::vector<std::string>{"Quillfern.log"});
    log->write(record(second));
    EXPECT_EQ(names(), (std::vector<std::string>{"Quillfern.log", "Quillfern_2025-03-04_10-22-33.log"}));
    EXPECT_EQ(read_text(dir_.path() / "Quillfern_2025-03-04_10-22-33.log"), qlog::format_line(record(first)) + "\n");
    EXPECT_EQ(current(), qlog::format_line(record(second)) + "\n");
}

TEST_F(LogRotationTest, ARecordExactlyAtTheLimitStaysInTheFile) {
    const std::string first(40, 'a'), second(40, 'b');
    // The limit is 2L here, and the second record fills the file to exactly that. Rotation needs
    // the sum to be greater than the limit, not equal to it.
    auto log = open(line_size(first) + line_size(second));
    log->write(record(first));
    log->write(record(second));
    EXPECT_EQ(names(), std::vector<std::string>{"Quillfern.log"});
}

TEST_F(LogRotationTest, TheExistingFileLengthCountsAndOversizedRecordsAreWrittenWhole) {
    // Stands for a file left by an earlier run. Its 90 bytes must count from the moment the log is
    // opened, or the first record would be appended to it.
    write_text(dir_.path() / "Quillfern.log", std::string(90, 'x'));
    auto log = open(100);
    const std::string huge(300, 'h');
    log->write(record(huge));  // 90 + more than 100: rotate first, then write whole into the empty file
    EXPECT_EQ(current(), qlog::format_line(record(huge)) + "\n");
    EXPECT_EQ(read_text(dir_.path() / "Quillfern_2025-03-04_10-22-33.log"), std::string(90, 'x'));
    // Gives the coming rotation a stamp of its own; within the same second it would meet the dated
    // file already there.
    now_ += 1000;
    log->write(record("small"));  // the current file is not empty and already past the limit
    EXPECT_EQ(current(), qlog::format_line(record("small")) + "\n");
}

TEST_F(LogRotationTest, AtMostFourDatedFilesRemain) {
    const std::vector<std::string> older = {"Quillfern_2025-01-01_00-00-00.log", "Quillfern_2025-01-02_00-00-00.log",
                                            "Quillfern_2025-01-03_00-00-00.log", "Quillfern_2025-01-04_00-00-00.log"};
    // These four plus the one rotation below make five dated files, so the oldest, of 2025-01-01,
    // has to go.
    for (const auto& name : older) write_text(dir_.path() / name, "old\n");
    write_text(dir_.path() / "Quillfern_notes.log", "not a dated file\n");
    // Older than the files above, yet it stays: neither another base name nor a name without a
    // stamp counts towards the four.
    write_text(dir_.path() / "Other_2020-01-01_00-00-00.log", "another base name\n");
    // Ten bytes is less than any formatted line, so each write to a file that is not empty
    // rotates.
    auto log = open(10);
    log->write(record("one"));
    log->write(record("two"));  // rotates
    EXPECT_EQ(names(), (std::vector<std::string>{"Other_2020-01-01_00-00-00.log", "Quillfern.log",
                                                 "Quillfern_2025-01-02_00-00-00.log", "Quillfern_2025-01-03_00-00-00.log",
                                                 "Quillfern_2025-01-04_00-00-00.log", "Quillfern_2025-03-04_10-22-33.log",
                                                 "Quillfern_notes.log"}));
}

TEST_F(LogRotationTest, TwoRotationsInOneSecondKeepTheEarlierFileAsBak) {
    auto log = open(10);
    log->write(record("one"));
    log->write(record("two"));
    log->write(record("three"));
    EXPECT_EQ(names(), (std::vector<std::string>{"Quillfern.log", "Quillfern_2025-03-04_10-22-33.log",
                                                 "Quillfern_2025-03-04_10-22-33.log.bak"}));
    EXPECT_EQ(read_text(dir_.path() / "Quillfern_2025-03-04_10-22-33.log.bak"), qlog::format_line(record("one")) + "\n");
    EXPECT_EQ(read_text(dir_.path() / "Quillfern_2025-03-04_10-22-33.log"), qlog::format_line(record("two")) + "\n");
    EXPECT_EQ(current(), qlog::format_line(record("three")) + "\n");
}

TEST_F(LogRotationTest, RecordsBelowInfoAreNotWritten) {
    // The registration takes shared ownership, and the large limit keeps rotation out of this
    // test.
    auto sink = std::shared_ptr<RotatingLogFile>(open(10'485'760));
    qlog::SinkRegistration registration(sink);
    qlog::debug("quillfern_lib", "debug_record");
    qlog::info("quillfern_lib", "info_record value={}", 1);
    // Read while the log is still open, so a record has to reach the file without waiting for it
    // to be closed.
    const auto text = current();
    EXPECT_EQ(text.find("debug_record"), std::string::npos);
    // Starts at the bracket before the target, because the time earlier in the line is not set by
    // this test.
    EXPECT_NE(text.find("][quillfern_lib][INFO] info_record value=1\n"), std::string::npos);
}

// Whatever stands at the log's name instead of a file of its own is neither written to nor waited
// on: it is kept aside as it is and the log goes on in a new file.
TEST_F(LogRotationTest, WhatStandsAtTheLogsNameIsKeptAsideUnwritten) {
    namespace fs = std::filesystem;
    const fs::path notes = dir_.path() / "elsewhere" / "notes.txt";
    const fs::path at = dir_.path() / "Quillfern.log";
    struct Case {
        const char* name;
        std::function<void()> place;
        // The type expected at the set-aside name, taken without following links, so a link has to
        // remain a link.
        fs::file_type kept_as;
    };
    // Declared outside the cases so the read end stays open after place() returns and while the
    // log is writing.
    quillfern::core::shared::UniqueFd reader;
    const std::vector<Case> cases{
        {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"a FIFO with an idle reader",
         [&] {
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
             // O_NONBLOCK lets the read end open with no writer present. With a reader there,
             // opening the FIFO for writing would succeed at once, so the log cannot rely on a
             // failed or blocked open to notice it.
             reader.reset(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             ASSERT_TRUE(reader.valid());
         },
         fs::file_type::fifo},
        {"a link to the user's notes", [&] { fs::create_symlink(notes, at); }, fs::file_type::symlink},
        {"a dangling link", [&] { fs::create_symlink(dir_.path() / "missing.log", at); }, fs::file_type::symlink},
        {"a folder", [&] { fs::create_directory(at); }, fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last case set aside; otherwise Quillfern.invalid.log would already be
        // taken. Links are removed without touching their targets.
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        write_text(notes, "my notes\n");
        c.place();
        {
            auto log = open(10'485'760);
            log->write(record("first"));
            log->write(record("second"));
        }
        // Closed after the log is gone, so the FIFO had its reader during both writes.
        reader.reset();
        EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::regular);
        EXPECT_EQ(current(), qlog::format_line(record("first")) + "\n" + qlog::format_line(record("second")) + "\n");
        EXPECT_EQ(fs::symlink_status(dir_.path() / "Quillfern.invalid.log").type(), c.kept_as);
        EXPECT_EQ(read_text(notes), "my notes\n");
    }
}

TEST_F(LogRotationTest, ALinkPutInTheCurrentFilesPlaceIsNotRotatedOrWritten) {
    namespace fs = std::filesystem;
    const fs::path notes = dir_.path() / "elsewhere" / "notes.txt";
    write_text(notes, "my notes\n");
    // "second" is one character longer than "first", so this limit equals the length of its line:
    // the first record leaves one byte free, the second forces a rotation and then just fits the
    // new file.
    auto log = open(line_size("first") + 1);
    log->write(record("first"));
    // The open descriptor follows the renamed file, so after this the log still holds moved.log
    // while its name leads to the notes.
    fs::rename(dir_.path() / "Quillfern.log", dir_.path() / "moved.log");
    fs::create_symlink(notes, dir_.path() / "Quillfern.log");
    log->write(record("second"));  // rotates: the link is no longer the current file
    EXPECT_EQ(read_text(notes), "my notes\n");
    EXPECT_EQ(read_text(dir_.path() / "moved.log"), qlog::format_line(record("first")) + "\n");
    EXPECT_EQ(fs::read_symlink(dir_.path() / "Quillfern.invalid.log"), notes);
    EXPECT_EQ(current(), qlog::format_line(record("second")) + "\n");
    // No dated file appears, because what stood at the name was not the log's own file and was set
    // aside instead of being rotated.
    EXPECT_FALSE(fs::exists(dir_.path() / "Quillfern_2025-03-04_10-22-33.log"));
}

}  // namespace

}  // namespace log_files_test
