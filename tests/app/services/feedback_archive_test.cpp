/*
 * Runs the log archive writer over real files in a temporary folder and checks which logs it
 * picks, in what order, and how it reports a folder with nothing to pack. Selection depends on
 * modification times, so the tests stamp them explicitly instead of relying on the clock. The
 * finished bytes are read back by Python's zipfile, an independent reader, and that part is
 * skipped where Python is absent.
 */
#include "app/services/feedback_archive.hpp"

#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

namespace feedback_archive_test {

namespace {

namespace feedback = quillfern::app::services::feedback;
namespace qlog = quillfern::core::log;
namespace fs = std::filesystem;

void write_log(const fs::path& path, std::string_view text, std::time_t modified) {
    // The unnamed stream closes at the end of this statement, so the data is written before the
    // time is stamped. A later flush would move the modification time again.
    std::ofstream(path, std::ios::binary) << text;
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool have_python() { return std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0; }

// What Python's zipfile reads from the archive: one line per entry.
std::string read_with_python(const fs::path& archive) {
    // testzip checks the stored checksums. The upper 16 bits of external_attr hold the Unix mode,
    // printed in octal, and bit 0x800 marks a UTF-8 name. print adds a newline to content that
    // already ends in one, hence the blank lines in the expected text.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    print('%s|%s|%o|%d|%d|%d|%d|%s' % (i.filename, i.date_time, i.external_attr >> 16, i.create_system,\n"
        "          i.create_version, i.flag_bits & 0x800, i.compress_type, z.read(i).decode('utf-8')))\n";
    // The script travels in an environment variable, so its quotes and newlines need no shell
    // escaping.
    const std::string command = "python3 -c \"$QF_ZIP_SCRIPT\" '" + archive.string() + "'";
    ::setenv("QF_ZIP_SCRIPT", script.c_str(), 1);
    // If popen fails the pointer is null, pclose is not called, and the empty result fails the
    // comparison.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
}

TEST(LogArchive, TheThreeNewestLogsNewestFirstReadableByAnyZipReader) {
    quillfern::test::TempDir temp;
    const auto logs = temp.path() / "logs";
    fs::create_directories(logs / "old.log");  // a folder is never a log
    const std::time_t base = 1'700'000'000;
    write_log(logs / "Quillfern_2026-01-01.log", "oldest\n", base);
    write_log(logs / "Quillfern_2026-01-02.log", "older\n", base + 10);
    write_log(logs / "a.log", "tie a\n", base + 20);
    write_log(logs / "b.LOG", "tie b\n", base + 20);  // the extension in any case; ties by name, greatest first
    write_log(logs / "\xc3\xa9v\xc3\xa9nement.log", "newest\n", base + 30);
    // The next three files carry the latest times of all, so a wrongly accepted one would take
    // first place.
    write_log(logs / "notes.txt", "no\n", base + 40);
    write_log(logs / "app.log.1", "no\n", base + 40);
    write_log(logs / ".log", "no\n", base + 40);
    fs::create_symlink(logs / "a.log", logs / "linked.log");  // links are not logs

    auto archive = feedback::write_log_archive(logs);
    ASSERT_TRUE(archive.has_value());
    ASSERT_TRUE(archive->has_value());
    // Five files qualify. The one at +30 comes first, then the pair at +20, which leaves out those
    // at +10 and +0.
    EXPECT_EQ((*archive)->file_count, 3u);
    // The skip comes after the count check, so the selection is tested even without Python.
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const auto zip = temp.path() / "d.zip";
    std::ofstream(zip, std::ios::binary) << (*archive)->bytes;
    // Entries carry the fixed date 1980-01-01, the earliest a ZIP can hold, not the file times.
    // Only the accented name sets the UTF-8 flag, 2048; method 8 is deflate.
    EXPECT_EQ(read_with_python(zip),
              "\xc3\xa9v\xc3\xa9nement.log|(1980, 1, 1, 0, 0, 0)|100644|3|45|2048|8|newest\n\n"
              "b.LOG|(1980, 1, 1, 0, 0, 0)|100644|3|45|0|8|tie b\n\n"
              "a.log|(1980, 1, 1, 0, 0, 0)|100644|3|45|0|8|tie a\n\n");
}

TEST(LogArchive, NoLogsNoFolderAndUnreadableFiles) {
    quillfern::test::TempDir temp;
    // A missing folder is an error, whereas an existing folder without logs is a success that
    // holds no archive.
    EXPECT_EQ(feedback::write_log_archive(temp.path() / "missing").error(), feedback::FeedbackError::FeedbackLogArchiveFailed);
    auto empty = feedback::write_log_archive(temp.path());
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());

    // A log that cannot be read (here: a named pipe, never opened for reading) is skipped with one
    // warning and no older file takes its place.
    write_log(temp.path() / "a.log", "a", 100);
    write_log(temp.path() / "b.log", "b", 200);
    write_log(temp.path() / "c.log", "c", 300);
    write_log(temp.path() / "d.log", "d", 50);
    ASSERT_EQ(::mkfifo((temp.path() / "e.log").c_str(), 0600), 0);
    // At 400 the pipe is the newest, so the three places go to e, c and b. With e skipped two
    // files remain, and a at 100 is not pulled in.
    const struct timespec times[2] = {{400, 0}, {400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp.path() / "e.log").c_str(), times, 0), 0);
    qlog::ScopedCapture capture;
    auto archive = feedback::write_log_archive(temp.path());
    ASSERT_TRUE(archive.has_value() && archive->has_value());
    EXPECT_EQ((*archive)->file_count, 2u);
    EXPECT_EQ(capture->matching("feedback_log_file_skipped reason=read_failed error=").size(), 1u);
}

}  // namespace

}  // namespace feedback_archive_test
