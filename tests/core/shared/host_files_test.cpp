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
#include <set>
#include <tuple>

namespace {

namespace fs = std::filesystem;
namespace host_files = quillfern::core::shared::host_files;

::mode_t mode_of(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

void make_file(const fs::path& path, ::mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), mode);
}

void make_folder(const fs::path& path, ::mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

// Sets the process's umask for one scope.
struct Umask {
    explicit Umask(::mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    ::mode_t previous;
};

TEST(PrivateDirectories, MissingFoldersAreCreatedPrivateAndExistingOnesKeepTheirMode) {
    quillfern::test::TempDir dir;
    Umask loose(0);
    make_folder(dir.path() / "existing", 0755);
    EXPECT_FALSE(host_files::create_private_directories(dir.path() / "existing" / "a" / "b"));
    EXPECT_EQ(mode_of(dir.path() / "existing"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "existing" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "existing" / "a" / "b"), 0700u);
    EXPECT_FALSE(host_files::create_private_directories(dir.path() / "existing" / "a" / "b"));  // already there

    make_file(dir.path() / "file", 0600);
    EXPECT_EQ(host_files::create_private_directories(dir.path() / "file" / "below"), std::errc::not_a_directory);
    EXPECT_EQ(host_files::create_private_directories(dir.path() / "file"), std::errc::not_a_directory);
}

TEST(PrivateTree, GroupAndOtherPermissionsGoAndNothingElseChanges) {
    quillfern::test::TempDir dir;
    Umask loose(0);
    const auto root = dir.path() / "app";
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
    const bool as_root = ::chown((root / "theirs.json").c_str(), 4242, 4242) == 0;  // another user's file

    std::set<std::tuple<std::string, ::mode_t, ::mode_t, int>> reported;
    host_files::make_tree_private(root, [&](const host_files::ModeChange& change) {
        reported.emplace(change.path.string(), change.old_mode, change.new_mode, change.error);
    });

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
    for (const auto& [path, old_mode, new_mode, error] : expected) EXPECT_EQ(mode_of(root / path), new_mode) << path;
    EXPECT_EQ(mode_of(root / "private.json"), 0600u);
    EXPECT_EQ(mode_of(outside), 0644u);
    if (as_root) {
        EXPECT_EQ(mode_of(root / "theirs.json"), 0644u);
    }

    // A second pass finds nothing to do; a missing root is nothing to do either.
    reported.clear();
    host_files::make_tree_private(root, [&](const host_files::ModeChange& change) {
        reported.emplace(change.path.string(), change.old_mode, change.new_mode, change.error);
    });
    host_files::make_tree_private(dir.path() / "missing", [&](const host_files::ModeChange& change) {
        reported.emplace(change.path.string(), change.old_mode, change.new_mode, change.error);
    });
    EXPECT_TRUE(reported.empty());
}

}  // namespace
