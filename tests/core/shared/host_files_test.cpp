// The application's private folders and files: folders created with the private mode, and a tree
// whose entries lose their group and other permissions without a link being followed or another
// user's file being touched.
#include "core/shared/host_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <tuple>

namespace host_files_test {

namespace {

namespace fs = std::filesystem;
namespace host_files = quillfern::core::shared::host_files;

::mode_t mode_of(const fs::path& path) {
    // Value-initialised, so no field is read uninitialised whatever the call below returns.
    struct stat status{};
    // lstat describes a link itself and not its target. The mask 07777 drops the file type and
    // keeps the permission, set-id and sticky bits. A path that cannot be examined yields 0, so a
    // missing file fails a comparison with a real mode.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The mode is set by chmod after the write, so it does not depend on the umask, and a read-only
// mode such as 0444 does not get in the way of writing the content.
void make_file(const fs::path& path, ::mode_t mode) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // its mode changes. An existing file is truncated, so the content is a single "x" afterwards.
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), mode);
}

// Only the last folder gets the mode; parents created on the way keep what the umask leaves them.
void make_folder(const fs::path& path, ::mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

// Sets the process's umask for one scope.
struct Umask {
    // umask returns the mask it replaces, so one call both sets the new mask and saves the old
    // one. The mask belongs to the whole process, so files created by other threads during the
    // scope are affected too.
    explicit Umask(::mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    ::mode_t previous;
};

TEST(PrivateDirectories, MissingFoldersAreCreatedPrivateAndExistingOnesKeepTheirMode) {
    quillfern::test::TempDir dir;
    // With an empty mask nothing is taken from a requested mode: a folder created with 0777 would
    // show as 0777, so the 0700 below cannot be the umask's doing.
    Umask loose(0);
    make_folder(dir.path() / "existing", 0755);
    // The result converts to true on an error, so false means success. Both a and b are missing
    // here, and each must end up private, not only the last one.
    EXPECT_FALSE(host_files::create_private_directories(dir.path() / "existing" / "a" / "b"));
    EXPECT_EQ(mode_of(dir.path() / "existing"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "existing" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "existing" / "a" / "b"), 0700u);
    EXPECT_FALSE(host_files::create_private_directories(dir.path() / "existing" / "a" / "b"));  // already there

    make_file(dir.path() / "file", 0600);
    // A regular file is refused both as a parent and as the final name, where a plain check for
    // existence would have accepted it.
    EXPECT_EQ(host_files::create_private_directories(dir.path() / "file" / "below"), std::errc::not_a_directory);
    EXPECT_EQ(host_files::create_private_directories(dir.path() / "file"), std::errc::not_a_directory);
}

TEST(PrivateTree, GroupAndOtherPermissionsGoAndNothingElseChanges) {
    quillfern::test::TempDir dir;
    // Keeps the umask out of every mode this test compares.
    Umask loose(0);
    const auto root = dir.path() / "app";
    // Lies beside the root and not under it, so only a followed link could lead the walk here.
    const auto outside = dir.path() / "outside.txt";
    make_folder(root, 0755);
    make_folder(root / "logs", 0775);
    make_folder(root / "logs" / "old", 0750);
    make_file(root / "logs" / "old" / "a.log", 0664);
    make_file(root / "settings.json", 0644);
    make_file(root / "private.json", 0600);       // already private: not reported
    make_file(root / "read-only.json", 0444);     // loses only the others' bits, never gains any
    make_file(root / "tool", 0755);
    make_file(outside, 0644);
    fs::create_symlink(outside, root / "link-out");  // the link is not followed
    make_file(root / "theirs.json", 0644);
    // Giving a file away needs privileges. When the call succeeds the file counts as another
    // user's and must stay 0644; when it fails the file is still this user's and is expected to
    // become 0600 like the rest.
    const bool as_root = ::chown((root / "theirs.json").c_str(), 4242, 4242) == 0;  // another user's file

    // Path, old mode, new mode and error of each report. A set makes the comparison independent of
    // the order in which the tree is walked.
    std::set<std::tuple<std::string, ::mode_t, ::mode_t, int>> reported;
    host_files::make_tree_private(root, [&](const host_files::ModeChange& change) {
        reported.emplace(change.path.string(), change.old_mode, change.new_mode, change.error);
    });

    // The new mode is the old one with only the owner's bits left: 0775 & 0700 is 0700, 0664 &
    // 0700 is 0600 and 0444 & 0700 is 0400. Paths are relative to the root, which reports itself
    // as ".". The link and private.json must not appear at all.
    std::set<std::tuple<std::string, ::mode_t, ::mode_t, int>> expected{
        {".", 0755, 0700, 0},
        {"logs", 0775, 0700, 0},
        {"logs/old", 0750, 0700, 0},
        {"logs/old/a.log", 0664, 0600, 0},
        {"settings.json", 0644, 0600, 0},
        {"read-only.json", 0444, 0400, 0},
        {"tool", 0755, 0700, 0},
    };
    if (!as_root) expected.emplace("theirs.json", 0644, 0600, 0);  // the file stayed this user's
    EXPECT_EQ(reported, expected);
    // Checks the disk as well as the reports; root / "." names the root itself.
    for (const auto& [path, old_mode, new_mode, error] : expected) EXPECT_EQ(mode_of(root / path), new_mode) << path;
    EXPECT_EQ(mode_of(root / "private.json"), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u);
    if (as_root) {
        EXPECT_EQ(mode_of(root / "theirs.json"), 0644u);
    }

    // A second pass finds nothing to do; a missing root is nothing to do either.
    reported.clear();
    // When run with privileges, theirs.json still has group and other bits at this point, and it
    // must still go unreported.
    host_files::make_tree_private(root, [&](const host_files::ModeChange& change) {
        reported.emplace(change.path.string(), change.old_mode, change.new_mode, change.error);
    });
    host_files::make_tree_private(dir.path() / "missing", [&](const host_files::ModeChange& change) {
        reported.emplace(change.path.string(), change.old_mode, change.new_mode, change.error);
    });
    EXPECT_TRUE(reported.empty());
}

}  // namespace

namespace atomic_write {

using host_files::WriteStep;

// A file that cannot be opened reads as an empty string, so this cannot tell a missing document
// from an empty one.
std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hidden names are listed too, so a temporary file left behind shows up whatever it is called.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The steps at which a fault can be injected; the tests below stop the write at each of them in
// turn.
constexpr WriteStep all_steps[] = {WriteStep::Create, WriteStep::Write,  WriteStep::Flush,
                                   WriteStep::Close,  WriteStep::Rename, WriteStep::FlushFolder};

// What the folder holds after a write that stopped at `step`: the new document once the rename
// happened, the old one (or none) before it.
bool renamed_before(WriteStep step) { return step == WriteStep::FlushFolder; }

// Runs each step with and without an earlier document, because a failed write must bring back
// neither a partial file nor an empty one where there was nothing.
TEST(AtomicWrite, AFailureAtEachStepLeavesTheOldDocumentOrTheNewOneAndNoTemporaryFile) {
    for (const bool had_old : {true, false}) {
        for (const WriteStep failing : all_steps) {
            SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(failing) << " old " << had_old);
            quillfern::test::TempDir dir;
            const auto target = dir.path() / "settings.json";
            if (had_old) std::ofstream(target) << "old document";
            // The hook is asked at each step: a non-zero result makes that step fail with this
            // errno, 0 lets it go on. It is declared after the folder and so is removed before the
            // folder is.
            host_files::ScopedWriteFault fault([&](WriteStep step) { return step == failing ? EIO : 0; });
            auto written = host_files::write_file_atomically(target, "new document");
            // The rename is the point of no return. A failure before it is an error with the old
            // state kept; a failure after it is still a success, because readers already see the
            // new document.
            if (renamed_before(failing)) {
                EXPECT_TRUE(written.has_value());  // the new document is in place; only the flush of the folder failed
                EXPECT_EQ(content_of(target), "new document");
            } else {
                // Must be an ASSERT: reading error() from a result that holds a value is
                // undefined.
                ASSERT_FALSE(written.has_value());
                EXPECT_EQ(written.error().step, failing);
                EXPECT_EQ(written.error().error, EIO);
                if (had_old) EXPECT_EQ(content_of(target), "old document");
                else EXPECT_FALSE(fs::exists(target));
            }
            // With no old document and a failure at Write the folder must be empty; with an old
            // one, or after the rename, it holds settings.json alone. A forgotten temporary file
            // breaks either comparison.
            EXPECT_EQ(names_in(dir.path()), (had_old || renamed_before(failing) ? std::set<std::string>{"settings.json"}
                                                                                  : std::set<std::string>{}));
        }
    }
}

TEST(AtomicWrite, ACrashAtAnyStepLeavesAWholeDocumentAndTheNextWriteSucceeds) {
    // A type nothing else throws, so catching it proves that the write really reached the step
    // under test.
    struct Crash {};
    for (const WriteStep crashing : all_steps) {
        SCOPED_TRACE(static_cast<int>(crashing));
        quillfern::test::TempDir dir;
        const auto target = dir.path() / "history.json";
        std::ofstream(target) << "old document";
        {
            // The process stops here: nothing after the step runs, not even the clean-up.
            host_files::ScopedWriteFault fault([&](WriteStep step) -> int {
                // The exception leaves the write in the middle, where an errno result would have
                // let it take its ordinary failure path.
                if (step == crashing) throw Crash{};
                return 0;
            });
            // The document is long so that a partly written one differs clearly from both whole
            // ones; its size is printed if the check below fails.
            EXPECT_THROW((void)host_files::write_file_atomically(target, std::string(100'000, 'n')), Crash);
        }
        // The fault has ended with the block above, so the write below runs undisturbed. The
        // folder's names are not compared here, since a crash may leave a temporary file; what
        // matters is that such a remnant does not stop the next write.
        const auto after = content_of(target);
        EXPECT_TRUE(after == "old document" || after == std::string(100'000, 'n')) << after.size();
        ASSERT_TRUE(host_files::write_file_atomically(target, "next").has_value());
        EXPECT_EQ(content_of(target), "next");
    }
}

TEST(AtomicWrite, TheDocumentGetsTheGivenModeAndRealFailuresAreReported) {
    quillfern::test::TempDir dir;
    // With an empty umask the modes below are those the writer chose, with nothing masked out.
    Umask loose(0);
    ASSERT_TRUE(host_files::write_file_atomically(dir.path() / "private.json", "a").has_value());
    EXPECT_EQ(mode_of(dir.path() / "private.json"), 0600u);
    // The optional third argument replaces the default mode of 0600 used in the call before.
    ASSERT_TRUE(host_files::write_file_atomically(dir.path() / "shared.json", "b", 0644).has_value());
    EXPECT_EQ(mode_of(dir.path() / "shared.json"), 0644u);
    make_file(dir.path() / "private.json", 0640);  // a replaced document takes the writer's mode
    ASSERT_TRUE(host_files::write_file_atomically(dir.path() / "private.json", "c").has_value());
    EXPECT_EQ(mode_of(dir.path() / "private.json"), 0600u);

    // A folder in the way: the rename fails and the temporary file goes.
    fs::create_directories(dir.path() / "occupied" / "inside");
    auto blocked = host_files::write_file_atomically(dir.path() / "occupied", "d");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().step, WriteStep::Rename);
    // A missing folder: nothing can be created.
    auto missing = host_files::write_file_atomically(dir.path() / "absent" / "x.json", "e");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, WriteStep::Create);
    EXPECT_EQ(missing.error().error, ENOENT);
    // Neither failure leaves a temporary file, and the missing folder "absent" has not been
    // created.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"occupied", "private.json", "shared.json"}));
}

}  // namespace atomic_write

// A blocking open of a FIFO without a writer, or a read of an endless device, would hang, so a
// regression here can show as a test that never ends.
TEST(OwnFileRead, OnlyARegularFileWithinTheLimitIsReadAndNothingWaits) {
    quillfern::test::TempDir dir;
    const auto at = [&](const char* name) { return dir.path() / name; };
    std::ofstream(at("file")) << "content";
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(at("file"), at("link-to-file"));
    // Reading this to its end would never finish, so the file type has to be checked before the
    // content is read.
    std::filesystem::create_symlink("/dev/zero", at("link-to-device"));
    std::filesystem::create_directory(at("folder"));
    using host_files::FinalLink;
    // With Refuse, a link gives ELOOP whatever it leads to. With Follow, the target is judged
    // instead: the file is read, while the device gives EINVAL just as it does when named
    // directly.
    const struct {
        std::filesystem::path path;
        FinalLink final_link;
        std::expected<std::string, int> expected;
    } cases[] = {
        {at("file"), FinalLink::Refuse, "content"},
        {at("missing"), FinalLink::Refuse, std::unexpected(ENOENT)},
        {at("fifo"), FinalLink::Refuse, std::unexpected(EINVAL)},
        {at("folder"), FinalLink::Refuse, std::unexpected(EINVAL)},
        {"/dev/zero", FinalLink::Refuse, std::unexpected(EINVAL)},
        {at("link-to-file"), FinalLink::Refuse, std::unexpected(ELOOP)},
        {at("link-to-file"), FinalLink::Follow, "content"},
        {at("link-to-device"), FinalLink::Refuse, std::unexpected(ELOOP)},
        {at("link-to-device"), FinalLink::Follow, std::unexpected(EINVAL)},
    };
    // The limit is inclusive: "content" has 7 bytes, so a limit of 7 reads it, and the limit of 6
    // below gives EFBIG and not a shortened text.
    for (const auto& c : cases) EXPECT_EQ(host_files::read_regular_file(c.path, 7, c.final_link), c.expected) << c.path;
    EXPECT_EQ(host_files::read_regular_file(at("file"), 6), std::unexpected(EFBIG));
}

namespace user_documents {

// A document the user keeps elsewhere through a link at its name is read and replaced there, the
// link staying; a link that leads to anything else is never opened, read or written through.
TEST(UserDocument, ALinkIsFollowedOnlyToARegularFileOfTheUser) {
    // The two folders are siblings, which the relative link "../dotfiles/hop" in the table relies
    // on.
    quillfern::test::TempDir dir;
    const auto own = dir.path() / "own";
    const auto dotfiles = dir.path() / "dotfiles";
    fs::create_directories(own);
    fs::create_directories(dotfiles);
    std::ofstream(dotfiles / "doc.json") << "kept elsewhere";
    // This text has 23 bytes against the limit of 16 used below, while "kept elsewhere" has 14 and
    // fits.
    std::ofstream(dotfiles / "large.json") << "more than sixteen bytes";
    ASSERT_EQ(::mkfifo((dotfiles / "fifo").c_str(), 0600), 0);
    fs::create_directories(dotfiles / "folder");
    fs::create_symlink(dotfiles / "doc.json", dotfiles / "hop");
    std::ofstream(dotfiles / "theirs.json") << "another user's";
    // Only root can hand a file to another owner, so without it the case of the other user's file
    // expects an ordinary file of this user.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown((dotfiles / "theirs.json").c_str(), 65534, 65534), 0);
    }

    // Reading and writing are judged separately: a document too large to read can still be
    // replaced.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;  // puts something at the document's name
        std::expected<std::string, int> read;        // what the document reads as
        std::optional<fs::path> written;             // where a write lands (none: it is refused)
    };
    // A link is accepted only if its final target is an existing regular file of this user;
    // otherwise both read and write give ELOOP. A FIFO at the name itself is different: it cannot
    // be read, but a write puts a document in its place.
    const std::vector<Case> cases{
        {"nothing", [](const fs::path&) {}, std::unexpected(ENOENT), own / "doc.json"},
        {"the file itself", [](const fs::path& at) { std::ofstream(at) << "own"; }, "own", own / "doc.json"},
        {"a link to a file of the user", [&](const fs::path& at) { fs::create_symlink(dotfiles / "doc.json", at); },
         "kept elsewhere", dotfiles / "doc.json"},
        {"a relative link through another link", [&](const fs::path& at) { fs::create_symlink("../dotfiles/hop", at); },
         "kept elsewhere", dotfiles / "doc.json"},
        {"a link to a file beyond the limit", [&](const fs::path& at) { fs::create_symlink(dotfiles / "large.json", at); },
         std::unexpected(EFBIG), dotfiles / "large.json"},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dotfiles / "missing.json", at); },
         std::unexpected(ELOOP), std::nullopt},
        {"a link to a FIFO", [&](const fs::path& at) { fs::create_symlink(dotfiles / "fifo", at); }, std::unexpected(ELOOP),
         std::nullopt},
        {"a link to an endless device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
         std::unexpected(ELOOP), std::nullopt},
        {"a link to a folder", [&](const fs::path& at) { fs::create_symlink(dotfiles / "folder", at); },
         std::unexpected(ELOOP), std::nullopt},
        {"a link to another user's file",
         [&](const fs::path& at) { fs::create_symlink(dotfiles / "theirs.json", at); },
         as_root ? std::expected<std::string, int>(std::unexpected(ELOOP)) : std::expected<std::string, int>("another user's"),
         as_root ? std::nullopt : std::optional<fs::path>(dotfiles / "theirs.json")},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::unexpected(EINVAL),
         own / "doc.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = own / "doc.json";
        // Removes the link and not its target, so the files in dotfiles survive from case to case.
        fs::remove(at);
        c.place(at);
        // Taken without following a link, to show after a refused write that whatever stood at the
        // name is still there.
        const auto type_before = fs::symlink_status(at).type();
        EXPECT_EQ(host_files::read_document(at, 16), c.read);
        auto written = host_files::write_document(at, "new");
        if (c.written) {
            EXPECT_TRUE(written.has_value());
            std::ifstream in(*c.written);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
            // A link at the name stays a link; nothing else is left beside either file.
            if (*c.written != at) {
                EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::symlink);
            }
            // A successful write may have replaced either target with "new", and later cases
            // expect the first texts again.
            std::ofstream(dotfiles / "doc.json") << "kept elsewhere";
            std::ofstream(dotfiles / "large.json") << "more than sixteen bytes";
        } else {
            // A refusal is reported at the Create step, which means that it comes before anything
            // was written.
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().step, host_files::WriteStep::Create);
            EXPECT_EQ(written.error().error, ELOOP);
            EXPECT_EQ(fs::symlink_status(at).type(), type_before);
        }
        EXPECT_TRUE(host_files::is_not_a_usable_file(ELOOP));
    }
    // The list lacks missing.json, so the dangling link created nothing, and it holds no temporary
    // file from the writes that went through a link.
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dotfiles)) beside.insert(entry.path().filename());
    EXPECT_EQ(beside, (std::set<std::string>{"doc.json", "fifo", "folder", "hop", "large.json", "theirs.json"}));
    std::ifstream theirs(dotfiles / "theirs.json");
    // Without root the case above has legitimately replaced this file with "new", so its content
    // is checked only when it belongs to someone else.
    if (as_root) {
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "another user's");
    }
}

// The log's appending open: only a regular file at the name itself, and nothing waits.
TEST(AppendingOpen, OnlyARegularFileAtTheNameIsOpenedAndNothingWaits) {
    quillfern::test::TempDir dir;
    const auto at = [&](const char* name) { return dir.path() / name; };
    std::ofstream(at("notes.txt")) << "mine";
    std::ofstream(at("file")) << "old\n";
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("read-fifo").c_str(), 0600), 0);
    // An idle reader holds this one open and never reads.
    quillfern::core::shared::UniqueFd reader(::open(at("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    fs::create_symlink(at("notes.txt"), at("link"));
    fs::create_directory(at("folder"));
    // A non-blocking open for writing fails with ENXIO on a FIFO nobody reads, but succeeds once a
    // reader exists. The second FIFO therefore reaches a check of the file type, which gives
    // EINVAL.
    const struct {
        const char* name;
        std::expected<void, int> opened;
    } cases[] = {
        {"missing", {}},
        {"file", {}},
        {"fifo", std::unexpected(ENXIO)},
        {"read-fifo", std::unexpected(EINVAL)},
        {"link", std::unexpected(ELOOP)},
        {"folder", std::unexpected(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = host_files::open_for_appending(at(c.name));
        // Both directions matter: an unexpected success fails here as much as an unexpected
        // refusal, and error() is read below only when there is one.
        ASSERT_EQ(fd.has_value(), c.opened.has_value());
        if (!fd) {
            EXPECT_EQ(fd.error(), c.opened.error());
            EXPECT_TRUE(host_files::is_not_a_usable_file(fd.error()));
            continue;
        }
        EXPECT_TRUE(host_files::write_all(fd->get(), "line\n").has_value());
    }
    // Each descriptor was closed at the end of its round, so the files are read in their final
    // state.
    std::ifstream file(at("file")), created(at("missing")), notes(at("notes.txt"));
    // The old line is still first, which shows that the open neither truncated the file nor wrote
    // at its start.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "old\nline\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(created), {}), "line\n");
    EXPECT_EQ(mode_of(at("missing")), host_files::private_file_mode);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "mine");
}

// What stands at the name of one of the application's own files (a log, a lock) that is not its
// own file: it is refused, and no file it leads to or shares its contents with is created, written
// or has its mode changed. The application's own file loses its group and other permissions.
TEST(OwnFileOpen, OnlyTheApplicationsOwnFileIsOpenedAndNoOtherFileIsCreatedWrittenOrChanged) {
    quillfern::test::TempDir dir;
    const auto own = dir.path() / "own";
    const auto user = dir.path() / "user";
    fs::create_directories(own);
    fs::create_directories(user);
    const auto notes = user / "notes.txt";
    const auto theirs = user / "theirs.txt";
    const bool as_root = ::geteuid() == 0;
    // The expected result is either the mode after opening or the errno of the refusal.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;  // puts something at the own file's name
        std::expected<::mode_t, int> opened;         // the mode the own file has once open, or the refusal
    };
    // A second hard link shares content and mode with the user's file, so it is refused with
    // EMLINK. In the last case the first name is removed, leaving a link count of 1, so that only
    // the owner can be the ground for EPERM; without root the file is this user's and becomes
    // 0600.
    const std::vector<Case> cases{
        {"nothing", [](const fs::path&) {}, ::mode_t{0600}},
        {"the own file, readable by others", [](const fs::path& at) { make_file(at, 0644); }, ::mode_t{0600}},
        {"a link to the user's file", [&](const fs::path& at) { fs::create_symlink(notes, at); }, std::unexpected(ELOOP)},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(user / "made.txt", at); }, std::unexpected(ELOOP)},
        {"a second name of the user's file", [&](const fs::path& at) { fs::create_hard_link(notes, at); },
         std::unexpected(EMLINK)},
        {"another user's file", [&](const fs::path& at) { fs::create_hard_link(theirs, at); fs::remove(theirs); },
         as_root ? std::expected<::mode_t, int>(std::unexpected(EPERM)) : std::expected<::mode_t, int>(::mode_t{0600})},
    };
    for (const auto access : {host_files::OwnFileAccess::Append, host_files::OwnFileAccess::ReadWrite}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto at = own / "Quillfern.log";
            // The name goes first, because a hard link left there by the case before would still
            // share its content with notes.txt.
            fs::remove(at);
            make_file(notes, 0644);
            make_file(theirs, 0644);
            if (as_root) {
                ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
            }
            c.place(at);
            auto fd = host_files::open_own_file(at, access);
            ASSERT_EQ(fd.has_value(), c.opened.has_value());
            if (fd) {
                EXPECT_TRUE(host_files::write_all(fd->get(), "line\n").has_value());
                // A file that was 0644 before the open must be 0600 now; opening alone would have
                // left it as it was.
                EXPECT_EQ(mode_of(at), *c.opened);
            } else {
                EXPECT_EQ(fd.error(), c.opened.error());
                EXPECT_TRUE(host_files::is_not_a_usable_file(fd.error()));
                if (c.opened.error() == EPERM) {
                    // A refused file keeps its mode, so the owner is checked before any permission
                    // is changed.
                    EXPECT_EQ(mode_of(at), 0644u);
                }
            }
            // make_file wrote "x", so an appended "line\n" that reached the user's file through a
            // link would show here.
            std::ifstream in(notes);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
            EXPECT_EQ(mode_of(notes), 0644u);
            // Opening the dangling link with creation allowed would have made this file.
            EXPECT_FALSE(fs::exists(fs::symlink_status(user / "made.txt")));
            // The last case has removed this name already; removing a missing file is not an
            // error.
            fs::remove(theirs);
        }
    }
}

// A second name of a user's file inside the application's folders is not the application's file:
// making the folders private leaves its mode, and the own files beside it still become private.
TEST(PrivateTree, AFileWithAnotherNameKeepsItsMode) {
    quillfern::test::TempDir dir;
    const auto own = dir.path() / "own";
    const auto user = dir.path() / "user";
    make_file(user / "diary.txt", 0644);
    make_file(own / "logs" / "app.log", 0644);
    // Both names lead to one inode and the mode belongs to the inode, so a chmod of the name under
    // own would change diary.txt as well.
    fs::create_hard_link(user / "diary.txt", own / "logs" / "Quillfern.log");
    std::set<fs::path> changed;
    host_files::make_tree_private(own, [&](const host_files::ModeChange& change) { changed.insert(change.path); });
    EXPECT_EQ(mode_of(user / "diary.txt"), 0644u);
    EXPECT_EQ(mode_of(own / "logs" / "app.log"), 0600u);
    // The skipped file is not reported either; reported paths are relative to the folder passed
    // in.
    EXPECT_EQ(changed.count(fs::path("logs") / "Quillfern.log"), 0u);
}

// A document kept elsewhere through a link is the user's file: its replacement keeps its mode. A
// document at its own name gets the private mode.
TEST(UserDocument, TheFileALinkLeadsToKeepsItsMode) {
    quillfern::test::TempDir dir;
    // A strict mask makes the test sharper: a file created with 0644 under 077 ends as 0600, so
    // the kept mode has to be set explicitly and not just requested at creation.
    Umask strict(077);
    const auto own = dir.path() / "own";
    const auto dotfiles = dir.path() / "dotfiles";
    fs::create_directories(own);
    fs::create_directories(dotfiles);
    const struct {
        const char* name;
        bool linked;
        ::mode_t before;
        ::mode_t after;
    } cases[] = {
        {"a linked document readable by all", true, 0644, 0644},
        {"a linked document of the user's group", true, 0660, 0660},
        {"a linked private document", true, 0600, 0600},
        {"a document at its name", false, 0644, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = own / "settings.json";
        fs::remove(at);
        // The file whose mode counts: the link's target, or the document itself when there is no
        // link.
        const auto file = c.linked ? dotfiles / "settings.json" : at;
        make_file(file, c.before);
        if (c.linked) fs::create_symlink(file, at);
        ASSERT_TRUE(host_files::write_document(at, "{}").has_value());
        // Asked of the target and not of the name, because mode_of does not follow links and would
        // return the link's own mode.
        EXPECT_EQ(mode_of(file), c.after);
        if (c.linked) {
            EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::symlink);
        }
    }
}

}  // namespace user_documents

}  // namespace host_files_test
