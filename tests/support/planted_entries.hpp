#pragma once
// What a test plants at the name of a file the application keeps for itself (a lock file, a
// document) to show that the entry is set aside as it stands and never followed, written through
// or changed: each case places one kind of entry at a path and tells whether an entry found later
// is still the one it placed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace quillfern::test {

struct PlantedEntry {
    const char* name;
    std::function<void(const std::filesystem::path&)> place;
    std::function<void(const std::filesystem::path&)> expect_as_placed;
};

// A link to the user's file `user_file`, a link to `missing` (which nothing may create), a folder
// holding a file "kept" and a FIFO; with `second_name`, also a second name (hard link) of `user_file`.
inline std::vector<PlantedEntry> planted_entries(const std::filesystem::path& user_file, const std::filesystem::path& missing,
                                                 bool second_name = false) {
    namespace fs = std::filesystem;
    std::vector<PlantedEntry> cases{
        {"a link to the user's file", [=](const fs::path& at) { fs::create_symlink(user_file, at); },
         [=](const fs::path& found) { EXPECT_EQ(fs::read_symlink(found), user_file); }},
        {"a dangling link", [=](const fs::path& at) { fs::create_symlink(missing, at); },
         [=](const fs::path& found) { EXPECT_EQ(fs::read_symlink(found), missing); }},
        {"a folder",
         [](const fs::path& at) {
             fs::create_directories(at);
             std::ofstream(at / "kept") << "kept";
         },
         [](const fs::path& found) { EXPECT_TRUE(fs::exists(found / "kept")); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         [](const fs::path& found) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(found))); }},
    };
    if (second_name)
        cases.insert(cases.begin() + 2, {"a second name of the user's file", [=](const fs::path& at) { fs::create_hard_link(user_file, at); },
                                         [=](const fs::path& found) { EXPECT_TRUE(fs::equivalent(found, user_file)); }});
    return cases;
}

}  // namespace quillfern::test
