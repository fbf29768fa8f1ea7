// The fast project-marker walk over a sandbox drive: what it reports, what it never enters, and
// how it ends.
#include "tests/support/windows_ports.hpp"
#include "platform/windows/project_markers.hpp"

#include "core/shared/log.hpp"
#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace project_markers_test {

using namespace quillfern::core::cleanup::cleaners;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::EmulatedDirectoryQuery;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;

namespace {

// The tests set PACKAGE.JSON, App.CSPROJ and Node_Modules against these entries, so every list has
// to match without regard to case.
ProjectMarkerScanRequest request(std::string root) {
    return {WindowsPath(std::move(root)), {"package.json", "Cargo.toml"}, {".csproj"}, {"node_modules", "target", ".git"}, 64};
}

// The result has two layers: an error if the walk ended early, otherwise an optional summary. Both
// have to hold a value before the counts may be read through a double dereference.
struct Walked {
    ProjectMarkerScanResult result;
    std::vector<std::string> markers;
    std::vector<std::string> directories;
};

// Runs one scan through the Windows port with callbacks that record each path they are handed. An
// empty cancelled function is passed on as it is and means that nobody can stop the walk.
Walked walk(const ProjectMarkerScanRequest& req, std::function<bool()> cancelled = {}) {
    Walked out;
    out.result = quillfern::tests::windows_ports().scans.scan_project_markers(
        req, std::move(cancelled),
        [&](const WindowsPath& directory, std::uint64_t, std::uint64_t) { out.directories.push_back(directory.text()); },
        [&](const WindowsPath& marker) -> std::expected<void, std::string> {
            // Returning success lets the walk go on; an error returned here would end it, as the
            // last test of this suite shows.
            out.markers.push_back(marker.text());
            return {};
        });
    // Sorting frees the expectations from the order in which the walk meets folders. The
    // directories stay in visiting order, since the tests use just their number.
    std::sort(out.markers.begin(), out.markers.end());
    return out;
}

}  // namespace

TEST(ProjectMarkerWalk, ReportsMarkersButNeverEntersLinksHiddenOrExcludedFolders) {
    SandboxMachine machine;
    machine.write_file(R"(C:\code\package.json)", "{}");
    machine.write_file(R"(C:\code\web\PACKAGE.JSON)", "{}");
    machine.write_file(R"(C:\code\app\App.CSPROJ)", "<x/>");
    machine.write_file(R"(C:\code\app\readme.md)", "");
    machine.write_file(R"(C:\code\Node_Modules\dep\package.json)", "{}");
    machine.write_file(R"(C:\code\.venv\lib\package.json)", "{}");
    machine.write_file(R"(C:\code\.git\Cargo.toml)", "");
    machine.write_file(R"(C:\elsewhere\many\Cargo.toml)", "");
    // The link's target is given as a host path, not a drive path. Following it would add
    // many\Cargo.toml to the markers; the file link below carries a marker name itself and must
    // not count either.
    machine.make_symlink(R"(C:\code\linked)", machine.host_path(R"(C:\elsewhere)").string());
    machine.make_symlink(R"(C:\code\Cargo.toml)", machine.host_path(R"(C:\elsewhere\many\Cargo.toml)").string());

    auto walked = walk(request(R"(C:\code)"));
    ASSERT_TRUE(walked.result.has_value()) << walked.result.error().message;
    ASSERT_TRUE(walked.result->has_value());
    // Paths come back in the spelling they have on the drive, not in that of the request.
    EXPECT_EQ(walked.markers, (std::vector<std::string>{R"(C:\code\app\App.CSPROJ)", R"(C:\code\package.json)",
                                                        R"(C:\code\web\PACKAGE.JSON)"}));
    const auto& summary = **walked.result;
    EXPECT_EQ(summary.strategy, "win32-find-large-fetch-project-markers-v1");
    // The four files counted below are these three markers and readme.md. What lies in
    // Node_Modules, .venv and .git adds nothing, because those folders are never listed.
    EXPECT_EQ(summary.candidate_count, 3u);
    EXPECT_EQ(summary.file_count, 4u);        // the links are neither files nor folders here
    EXPECT_EQ(summary.directory_count, 5u);   // web, app, Node_Modules, .venv, .git: counted, three not entered
    EXPECT_EQ(walked.directories.size(), 3u); // C:\code, web, app
}

TEST(ProjectMarkerWalk, TheDepthLimitListsTheLastLevelButEntersNothingBelowIt) {
    SandboxMachine machine;
    std::string deep = R"(C:\r)";
    // Builds C:\r\d1\d2\d3, so the deepest folder lies exactly three levels under the root.
    for (int level = 1; level <= 3; ++level) deep += "\\d" + std::to_string(level);
    machine.write_file(deep + R"(\package.json)", "{}");
    machine.write_file(deep + R"(\below\package.json)", "{}");
    auto req = request(R"(C:\r)");
    // At limit 3 the folder d3 is still listed, which reports its package.json and counts "below".
    // The marker inside "below" would be at level 4 and stays unseen.
    req.max_depth = 3;
    auto walked = walk(req);
    ASSERT_TRUE(walked.result.has_value());
    EXPECT_EQ(walked.markers, std::vector<std::string>{deep + R"(\package.json)"});
    EXPECT_EQ((*walked.result)->directory_count, 4u);  // d1, d2, d3 and the uncounted-into "below"
}

TEST(ProjectMarkerWalk, AnUnlistableRootIsUnavailableAndAnUnlistableFolderIsSkipped) {
    SandboxMachine machine;
    machine.write_file(R"(C:\code\ok\package.json)", "{}");
    machine.write_file(R"(C:\code\locked\package.json)", "{}");

    auto missing = walk(request(R"(C:\absent)"));
    ASSERT_FALSE(missing.result.has_value());
    EXPECT_EQ(missing.result.error().kind, ProjectMarkerScanError::Kind::Unavailable);
    EXPECT_TRUE(missing.result.error().message.starts_with("unable to enumerate project scan root: ")) << missing.result.error().message;

    auto query = EmulatedDirectoryQuery::current();
    // The rule makes opening the listing of this one folder fail with Windows error 5, access
    // denied; its sibling "ok" is still walked.
    query->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\code\locked)", 5));
    qlog::ScopedCapture capture;
    qlog::set_threshold(qlog::Level::Debug);
    auto walked = walk(request(R"(C:\code)"));
    // The level goes back before the first ASSERT, which would leave the test early and keep Debug
    // switched on for later tests.
    qlog::set_threshold(qlog::Level::Info);
    ASSERT_TRUE(walked.result.has_value());
    EXPECT_EQ(walked.markers, std::vector<std::string>{R"(C:\code\ok\package.json)"});
    EXPECT_EQ(capture->matching("project_marker_directory_skipped "),
              std::vector<std::string>{"project_marker_directory_skipped platform=windows error_kind=PermissionDenied os_error=Some(5)"});
}

TEST(ProjectMarkerWalk, ARefusedLargeFetchIsRetriedWithoutItAndTheResultIsTheSame) {
    SandboxMachine machine;
    machine.write_file(R"(C:\code\a\package.json)", "{}");
    machine.write_file(R"(C:\code\b\Cargo.toml)", "");
    auto plain = walk(request(R"(C:\code)"));
    auto query = EmulatedDirectoryQuery::current();
    // Error 87 (invalid parameter) is returned for the first matching call only, so a second
    // attempt on the same folder succeeds. The plain walk above had to run before the rule existed
    // to serve as the reference.
    query->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\code)", 87).only(1));
    auto refused = walk(request(R"(C:\code)"));
    ASSERT_TRUE(refused.result.has_value());
    EXPECT_EQ(refused.markers, plain.markers);
    EXPECT_EQ(**refused.result, **plain.result);
}

TEST(ProjectMarkerWalk, CancellationAndAMarkerErrorEndTheWalk) {
    SandboxMachine machine;
    machine.write_file(R"(C:\code\a\package.json)", "{}");
    machine.write_file(R"(C:\code\b\package.json)", "{}");
    machine.write_file(R"(C:\code\c.txt)", "");

    // The check answers no twice and yes from the third question on, so the walk has begun when it
    // is stopped. It must then end in an error, not in a partial summary.
    int asked = 0;
    auto cancelled = walk(request(R"(C:\code)"), [&] { return ++asked > 2; });
    ASSERT_FALSE(cancelled.result.has_value());
    EXPECT_EQ(cancelled.result.error().kind, ProjectMarkerScanError::Kind::Cancelled);

    // The callback's own text has to arrive unchanged as the error message. The cancellation check
    // and the directory callback are both left empty here, which the scan accepts.
    auto refused = quillfern::tests::windows_ports().scans.scan_project_markers(
        request(R"(C:\code)"), {}, {}, [](const WindowsPath&) -> std::expected<void, std::string> { return std::unexpected("stop"); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ProjectMarkerScanError::Kind::Marker);
    EXPECT_EQ(refused.error().message, "stop");
}

}  // namespace project_markers_test
