// Permanent deletion meets another user's files: the file system refuses them (5), so whatever the
// mode, they stay where they were, unchanged, and the session's own files around them go or are
// restored as the mode says. The host user running the tests (root on CI) is an ordinary user here.
#include "core/storage/permanent_delete.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace permanent_delete_access_test {

namespace pd = quillfern::core::storage::permanent_delete;
using quillfern::core::filesystem::WindowsPath;
using quillfern::tests::SandboxMachine;

namespace {

namespace stdfs = std::filesystem;

// chown takes a bare number, so no account with this id has to exist on the host.
constexpr uid_t other_user = 54321;

// Uses lstat, so a link would report its own owner. A file that is missing gives -1, which differs
// from other_user and so fails the comparison in the test.
uid_t owner_of(const stdfs::path& host) {
    struct stat st {};
    return ::lstat(host.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Looks at the direct children of the folder only, which is where the staging folder of an item in
// it would be.
std::vector<std::string> staging_names(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(pd::staging_prefix)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(PermanentDeleteOfOtherUsersFiles, TheirFilesStayWhateverTheMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    SandboxMachine machine;
    const std::string tree = R"(C:\data\tree)";
    // Their file shares folder b with one of the session's own, so b cannot be emptied whichever
    // of the two is met first.
    const std::string theirs = tree + R"(\b\theirs.txt)";
    struct Case {
        const char* name;
        std::function<pd::DeleteResult<pd::DeletionOutcome>(pd::DeletionTarget)> run;
    };
    const std::vector<Case> cases{
        {"whole tree", [](pd::DeletionTarget t) { return pd::require_file_or_directory(std::move(t)); }},
        {"cancellable tree", [](pd::DeletionTarget t) { return pd::require_directory_for_tree(std::move(t), {}); }},
        {"contents", [](pd::DeletionTarget t) { return pd::require_directory_for_contents(std::move(t), {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.write_file(tree + R"(\a\mine.txt)", "mine");
        machine.write_file(tree + R"(\b\also-mine.txt)", "mine");
        machine.write_file(theirs, "they");
        // A group of -1 leaves the group as it is; only the owner changes.
        ASSERT_EQ(::chown(machine.host_path(theirs).c_str(), other_user, static_cast<gid_t>(-1)), 0);

        auto target = pd::open_target(*quillfern::core::filesystem::file_system(), WindowsPath(tree));
        ASSERT_TRUE(target) << target.error().message;
        auto result = c.run(std::move(*target));
        ASSERT_FALSE(result) << "another user's file was reported deleted";
        EXPECT_NE(result.error().message.find("Access is denied. (os error 5)"), std::string::npos) << result.error().message;
        EXPECT_EQ(machine.read_file(theirs), "they");
        // The owner is checked as well as the text, because a copy written back by the session
        // would hold the same bytes under a different owner.
        EXPECT_EQ(owner_of(machine.host_path(theirs)), other_user);
        EXPECT_TRUE(staging_names(machine.host_path(R"(C:\data)")).empty());
        // Clears what this mode left, so the next one starts from the same three files.
        stdfs::remove_all(machine.host_path(tree));
    }

    // Their file on its own is refused before anything moves.
    machine.write_file(R"(C:\data\theirs.txt)", "they");
    ASSERT_EQ(::chown(machine.host_path(R"(C:\data\theirs.txt)").c_str(), other_user, static_cast<gid_t>(-1)), 0);
    auto target = pd::open_target(*quillfern::core::filesystem::file_system(), WindowsPath(R"(C:\data\theirs.txt)"));
    // The refusal may come when the target is opened or when it is deleted, and the test accepts
    // both. The checks after this block hold either way.
    if (target) {
        auto result = pd::require_file_or_directory(std::move(*target));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("(os error 5)"), std::string::npos) << result.error().message;
    }
    EXPECT_EQ(machine.read_file(R"(C:\data\theirs.txt)"), "they");
    EXPECT_EQ(machine.exists(R"(C:\data\theirs.txt)"), true);
    EXPECT_TRUE(staging_names(machine.host_path(R"(C:\data)")).empty());
}

}  // namespace permanent_delete_access_test
