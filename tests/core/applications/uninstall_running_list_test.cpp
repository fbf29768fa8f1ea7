// The running uninstallers kept in a file: an uninstaller started by a run of the application that
// was killed still blocks its application at the next start, as long as its process lives.
#include "core/applications/uninstall/running_uninstallers.hpp"
#include "core/shared/host_files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace uninstall_running_list_test {

namespace {

using quillfern::core::applications::uninstall::RunningUninstallers;
namespace host_files = quillfern::core::shared::host_files;

struct RunningListTest : ::testing::Test {
    quillfern::test::TempDir dir;
    std::filesystem::path file = dir.path() / "running-uninstallers.json";
    std::set<std::string> alive;  // the process identities that still run

    quillfern::core::applications::uninstall::ProcessIdentityRunning liveness() {
        return [this](std::string_view process) { return alive.contains(std::string(process)); };
    }
    std::set<std::string> listed() {
        std::set<std::string> ids;
        const auto bytes = host_files::read_regular_file(file, 1 << 20);
        if (!bytes) return ids;
        const auto document = nlohmann::json::parse(*bytes);
        for (const auto& entry : document.at("uninstallers"))
            ids.insert(entry.at("applicationId").get<std::string>() + "=" + entry.at("process").get<std::string>());
        return ids;
    }
};

TEST_F(RunningListTest, AnUninstallerOfAnEarlierRunBlocksItsApplicationWhileItsProcessLives) {
    alive = {"100:7"};
    {
        // The first run starts two uninstallers and is killed while they run: its claims never end.
        RunningUninstallers first;
        first.keep_in(file, liveness());
        auto slow = first.claim("app.slow");
        auto quick = first.claim("app.quick");
        ASSERT_TRUE(slow && quick);
        slow->started("100:7");
        quick->started("200:9");
        EXPECT_EQ(listed(), (std::set<std::string>{"app.slow=100:7", "app.quick=200:9"}));
        // What a kill leaves: the file as it was.
        const auto kept = host_files::read_regular_file(file, 1 << 20);
        slow.reset();
        quick.reset();
        ASSERT_TRUE(host_files::write_file_atomically(file, *kept));
    }
    // The next start: the quick one has ended, the slow one runs on (another process with the
    // quick one's id does not count: its identity differs).
    alive.insert("200:11");
    RunningUninstallers next;
    next.keep_in(file, liveness());
    EXPECT_EQ(listed(), (std::set<std::string>{"app.slow=100:7"}));
    EXPECT_TRUE(next.running("app.slow"));
    EXPECT_FALSE(next.claim("app.slow"));
    EXPECT_FALSE(next.running("app.quick"));
    EXPECT_TRUE(next.claim("app.quick"));

    // Once it ends, the application can be uninstalled again and leaves the file.
    alive.clear();
    EXPECT_FALSE(next.running("app.slow"));
    auto again = next.claim("app.slow");
    ASSERT_TRUE(again);
    again->started("300:1");
    EXPECT_EQ(listed(), (std::set<std::string>{"app.slow=300:1"}));
    again.reset();
    EXPECT_TRUE(listed().empty());
}

// An uninstaller that hands its work to a child and ends: every process of the tree the wait
// followed is kept, and after a kill and a restart the application stays blocked while any of them
// lives (a later process that reuses an id does not count).
TEST_F(RunningListTest, AnEarlierUninstallerBlocksWhileAnyProcessOfItsTreeLives) {
    const std::vector<std::string> tree = {"10:1", "11:2", "12:3"};  // the uninstaller, its child, a grandchild
    struct Case {
        const char* name;
        std::set<std::string> alive;  // at the restart
        bool blocked;
    };
    const Case cases[] = {
        {"the uninstaller ended, its child runs", {"11:2"}, true},
        {"only the grandchild runs", {"12:3"}, true},
        {"the uninstaller alone runs", {"10:1"}, true},
        {"every process ended, their ids reused", {"10:9", "11:9", "12:9"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        alive = {tree.begin(), tree.end()};
        {
            RunningUninstallers first;
            first.keep_in(file, liveness());
            auto claim = first.claim("app.detached");
            ASSERT_TRUE(claim);
            for (const auto& process : tree) claim->started(process);
            claim->started("11:2");  // told twice: kept once
            EXPECT_EQ(listed(), (std::set<std::string>{"app.detached=10:1", "app.detached=11:2", "app.detached=12:3"}));
            const auto kept = host_files::read_regular_file(file, 1 << 20);
            claim.reset();
            ASSERT_TRUE(host_files::write_file_atomically(file, *kept));  // killed: the file stays as it was
        }
        alive = c.alive;
        RunningUninstallers next;
        next.keep_in(file, liveness());
        EXPECT_EQ(next.running("app.detached"), c.blocked);
        std::set<std::string> still_listed;
        for (const auto& process : tree)
            if (c.alive.contains(process)) still_listed.insert("app.detached=" + process);
        EXPECT_EQ(listed(), still_listed);

        // Once the last of them has ended, the application can be uninstalled again.
        alive.clear();
        EXPECT_FALSE(next.running("app.detached"));
        EXPECT_TRUE(next.claim("app.detached"));
        EXPECT_TRUE(listed().empty());
    }
}

// Killed in an uninstaller's first instants (launched, its tree not yet watched through), the
// next start cannot rule it out: the application is unconfirmed (kept across starts until a new
// claim or the application's end rules it out), not running. A list a kill left in a temporary
// sibling before its rename is read, then removed.
TEST_F(RunningListTest, AnUninstallerKilledInItsFirstInstantsIsUnconfirmedAndAnUnrenamedListIsRead) {
    alive = {"300:1"};
    {
        RunningUninstallers first;
        first.keep_in(file, liveness());
        auto early = first.claim("app.early");
        auto watched = first.claim("app.watched");
        ASSERT_TRUE(early && watched);
        early->launching();
        early->started("100:1");
        watched->launching();
        watched->started("200:1");
        watched->tree_on_record();
        const auto kept = host_files::read_regular_file(file, 1 << 20);
        ASSERT_TRUE(kept);
        const auto document = nlohmann::json::parse(*kept);
        const auto& entries = document.at("uninstallers");
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.contains("starting"); }), 1);
        early.reset();
        watched.reset();
        ASSERT_TRUE(host_files::write_file_atomically(file, *kept));
        // The newer list the kill cut off before its rename names a copy that still runs.
        auto newer = document;
        newer.at("uninstallers").push_back({{"applicationId", "app.copy"}, {"process", "300:1"}});
        ASSERT_TRUE(host_files::write_file_atomically(dir.path() / ".running-uninstallers.json.0123456789abcdef.tmp", newer.dump()));
        // And one cut short: no document.
        ASSERT_TRUE(host_files::write_file_atomically(dir.path() / ".running-uninstallers.json.fedcba9876543210.tmp", "{\"uninst"));
    }
    {
        RunningUninstallers next;
        next.keep_in(file, liveness());
        EXPECT_TRUE(next.unconfirmed("app.early"));
        EXPECT_FALSE(next.running("app.early"));
        EXPECT_FALSE(next.unconfirmed("app.watched"));
        EXPECT_TRUE(next.any_unconfirmed());
        EXPECT_TRUE(next.running("app.copy"));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // Still unconfirmed at a later start; a new claim rules it out.
    RunningUninstallers later;
    later.keep_in(file, liveness());
    EXPECT_TRUE(later.unconfirmed("app.early"));
    auto again = later.claim("app.early");
    ASSERT_TRUE(again);
    EXPECT_FALSE(later.unconfirmed("app.early"));
    EXPECT_FALSE(later.any_unconfirmed());
}

TEST_F(RunningListTest, AnUnreadableFileCountsAsEmpty) {
    for (const std::string text : {"", "{", "[]", R"({"uninstallers":{}})", R"({"uninstallers":[1,{"applicationId":2}]})"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(host_files::write_file_atomically(file, text));
        RunningUninstallers list;
        list.keep_in(file, liveness());
        EXPECT_TRUE(list.claim("app"));
        EXPECT_TRUE(listed().empty());
    }
}

}  // namespace

TEST_F(RunningListTest, WhatIsNotARegularFileInTheListsPlaceIsNoListAndIsReplaced) {
    // Answered at once: nothing waits on a FIFO or reads on from a device.
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
    };
    for (const auto& [name, place] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(file);
        place();
        RunningUninstallers list;
        list.keep_in(file, liveness());
        auto claim = list.claim("app.any");
        ASSERT_TRUE(claim);
        claim->started("300:1");
        EXPECT_EQ(listed(), (std::set<std::string>{"app.any=300:1"}));
    }
}

}  // namespace uninstall_running_list_test
