// filter_directory_paths over a sandbox machine: which requested folders survive, the path each
// one is shown under, and the one summary record a request leaves.
#include "app/bridge/command_bridge.hpp"
#include "app/commands/folder_selection.hpp"
#include "app/commands/registry.hpp"
#include "core/shared/log.hpp"
#include "tests/app/bridge/bridge_harness.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folder_selection_test {

namespace {

using quillfern::app::bridge::BridgeResponse;
using quillfern::app::bridge::CommandBridge;
using quillfern::test::call;
using quillfern::tests::SandboxMachine;
namespace folder_selection = quillfern::app::commands::folder_selection;
namespace qlog = quillfern::core::log;

// Sets up one folder, one file and one link for each test, the three kinds of path that the
// resolver has to tell apart.
struct FolderSelection : ::testing::Test {
    SandboxMachine machine;

    void SetUp() override {
        machine.make_directory(R"(C:\Data\Photos)");
        machine.write_file(R"(C:\Data\notes.txt)", "x");
        // The link's target is given as a host path, yet the tests expect C:\Data\Photos back, so
        // a resolved target has to be translated into the machine's own paths.
        machine.make_symlink(R"(C:\Pictures)", machine.host_path(R"(C:\Data\Photos)").string());
    }
};

TEST_F(FolderSelection, KeepsUsableDirectoriesAndCountsWhyOthersAreDropped) {
    struct Case {
        std::string requested;
        std::optional<std::string> kept_as;  // absent: dropped
        std::string reason;                  // of a dropped path
    };
    const std::vector<Case> cases = {
        {R"(C:\Data\Photos)", R"(C:\Data\Photos)", ""},
        {" C:\\Data\\Photos\t", R"(C:\Data\Photos)", ""},  // trimmed for the lookup, echoed as sent
        {R"(c:\data\PHOTOS)", R"(C:\Data\Photos)", ""},    // same directory: the first display path
        {R"(C:\Pictures)", R"(C:\Data\Photos)", ""},       // a link resolves to its target
        {"", std::nullopt, "emptyPath"},
        {" \u3000 ", std::nullopt, "emptyPath"},
        {R"(Data\Photos)", std::nullopt, "invalidPath"},  // not absolute
        {R"(C:\Data\notes.txt)", std::nullopt, "invalidPath"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // A new state for each row, because inspect_directory_entries adds to the state it is
        // given. With a shared one the counts of exactly 0 and 1 below would not hold.
        folder_selection::InspectionState state;
        auto entry = folder_selection::inspect_directory_entries(state, c.requested);
        ASSERT_EQ(entry.has_value(), c.kept_as.has_value());
        if (entry) {
            EXPECT_EQ(entry->requested_path, c.requested);
            EXPECT_EQ(entry->path, *c.kept_as);
            EXPECT_EQ(state.result.rejected_count, 0u);
        } else {
            EXPECT_EQ(state.result.rejected_count, 1u);
            // These are the coarse reasons counted for the log, not the ones in an answer.
            // Data\Photos and notes.txt both count as invalidPath here, while resolve_directories
            // reports them as relativePath and notAFolder.
            EXPECT_EQ(state.reasons, (std::map<std::string, std::uint64_t>{{c.reason, 1}}));
        }
    }
}

TEST_F(FolderSelection, RequestReturnsKeptPathsInOrderWithCountsAndOneSummaryRecord) {
    qlog::ScopedCapture capture;
    auto result = folder_selection::resolve_directories(
        {R"(c:\data\photos)", "", R"(C:\Pictures)", R"(C:\Missing)", R"(C:\Data\notes.txt)", "  "});
    nlohmann::ordered_json json = result;
    // Six paths go in: two are kept and four rejected, but just two of those are listed, since the
    // blank ones are counted without being named. Only C:\Pictures counts as redirected; a
    // difference in letter case does not. Both kept entries lead to the same folder and are not
    // merged. ordered_json keeps the order in which keys were written, so that is checked too.
    EXPECT_EQ(json.dump(), R"({"schemaVersion":1,"directories":[)"
                           R"({"requestedPath":"c:\\data\\photos","path":"C:\\Data\\Photos"},)"
                           R"({"requestedPath":"C:\\Pictures","path":"C:\\Data\\Photos"}],)"
                           R"("rejectedCount":4,"redirectedCount":1,"rejected":[)"
                           R"({"requestedPath":"C:\\Missing","reason":"folderNotFound"},)"
                           R"({"requestedPath":"C:\\Data\\notes.txt","reason":"notAFolder"}]})");
    auto records = capture->matching("directory_entries_resolved");
    ASSERT_EQ(records.size(), 1u);
    // The reasons sit in a std::map, which sorts its keys, so emptyPath comes before invalidPath
    // whatever order the paths were sent in.
    EXPECT_TRUE(records[0].starts_with("directory_entries_resolved requested_count=6 directory_count=2 "
                                       "rejected_count=4 redirected_count=1 rejection_reasons={\"emptyPath\": 2, "))
        << records[0];
    // Only digests of the resolver's errors, never the texts or paths themselves.
    EXPECT_EQ(records[0].find("Missing"), std::string::npos);
    EXPECT_NE(records[0].find("error_digests={\""), std::string::npos) << records[0];
}

// The missing last part decides, not what stands before it: a name below notes.txt is
// folderNotFound, while notes.txt itself is notAFolder. A drive that does not exist also counts as
// not found, but a share is reported as unreachable.
TEST_F(FolderSelection, SaysWhyEachDroppedPathNamesNoFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(C:\No such folder)", "folderNotFound"},
        {R"(Q:\)", "folderNotFound"},
        {R"(C:\Data\notes.txt\x)", "folderNotFound"},
        {R"(\\server\share)", "folderUnreachable"},
        {R"(C:\Data\notes.txt)", "notAFolder"},
        {R"(C:\Users\alice?)", "invalidPath"},
    };
    for (const auto& [path, reason] : cases) {
        auto result = folder_selection::resolve_directories({path});
        ASSERT_EQ(result.rejected.size(), 1u) << path;
        EXPECT_EQ(result.rejected[0].requested_path, path);
        EXPECT_EQ(result.rejected[0].reason, reason) << path;
    }
    // A blank path next to a good one leaves the list empty, so an empty list does not mean that
    // nothing was rejected; rejectedCount has to be read for that.
    EXPECT_TRUE(folder_selection::resolve_directories({R"(C:\Data\Photos)", "  "}).rejected.empty());
}

// Half a root is not enough. \Data\Photos names no drive, even though that folder exists on C:,
// and C:Data has a drive but no backslash after it, which Windows reads relative to the current
// folder of that drive.
TEST_F(FolderSelection, SaysAPathWithoutDriveOrShareNeedsOne) {
    for (const char* path : {R"(Users\alice)", R"(\Data\Photos)", R"(C:Data)"}) {
        auto result = folder_selection::resolve_directories({path});
        ASSERT_EQ(result.rejected.size(), 1u) << path;
        EXPECT_EQ(result.rejected[0].reason, "relativePath") << path;
    }
}

TEST_F(FolderSelection, KeepsAtMostThreeErrorDigests) {
    // One state for all five paths, as within a single request, so that the digests add up and
    // reach their limit.
    folder_selection::InspectionState state;
    for (const char* path : {R"(Data)", R"(C:\Missing)", R"(C:\Data\notes.txt)", R"(C:\Data\notes.txt\x)", R"(Q:\)"})
        EXPECT_FALSE(folder_selection::inspect_directory_entries(state, path));
    EXPECT_EQ(state.result.rejected_count, 5u);
    // The rejected count goes on to 5 while the digests stop at 3. The lower bound is 2 and not 3,
    // which leaves room for errors that share a digest.
    EXPECT_LE(state.error_digests.size(), 3u);
    EXPECT_GE(state.error_digests.size(), 2u);
    for (const auto& digest : state.error_digests) EXPECT_EQ(digest.size(), 64u);
}

TEST_F(FolderSelection, AnEmptyRequestAnswersThroughTheBridge) {
    CommandBridge bridge{quillfern::app::commands::standard_registry(), std::make_shared<quillfern::test::RecordingControl>(),
                         std::make_shared<quillfern::app::events::EventHub>()};
    // An empty list is a valid request and not invalid input. The answer still has all its keys,
    // with zero counts and empty arrays, so the receiver need not handle absent ones.
    auto empty = call(bridge, "filter_directory_paths", R"({"paths":[]})");
    ASSERT_EQ(empty.response.kind, BridgeResponse::Kind::Ok) << empty.response.body;
    EXPECT_EQ(empty.response.body, R"({"schemaVersion":1,"directories":[],"rejectedCount":0,"redirectedCount":0,"rejected":[]})");
    auto kept = call(bridge, "filter_directory_paths", R"({"paths":["C:\\Data\\Photos"]})");
    EXPECT_EQ(nlohmann::json::parse(kept.response.body)["directories"][0]["path"], "C:\\Data\\Photos");
}

}  // namespace

}  // namespace folder_selection_test
