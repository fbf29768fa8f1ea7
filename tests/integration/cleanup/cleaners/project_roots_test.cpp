// Root checks, marker matching, the portable marker walk, candidate validation and measurement
// over a sandbox drive.
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_roots.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace project_roots_test {

using namespace quillfern::core::cleanup::cleaners;
using namespace quillfern::core::cleanup::cleaners::project_artifacts;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace identity = quillfern::core::filesystem::path_identity;
namespace qlog = quillfern::core::log;

namespace {

// The machine's file system, which the sandbox installs for the process.
quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

// Gives the paths in display form and in the order received, so a comparison against a literal
// list checks order as well as content.
std::vector<std::string> displayed(const std::vector<WindowsPath>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(identity::display_path(path));
    return out;
}

// Only the match part varies between the marker tests. The single artifact entry is the same each
// time and plays no part in the expectations on matches_markers.
ProjectArtifactRuleSource rule_with(ProjectMatchSource match) {
    ProjectArtifactRuleSource rule;
    rule.id = "project.test";
    rule.match = std::move(match);
    rule.artifacts = {{ProjectArtifactKind::RelativeDirectory, "target", {}, 0}};
    return rule;
}

}  // namespace

TEST(ProjectRoots, CheckedRootsAreCanonicalUniqueShallowestFirstAndLinksAreRefused) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\work\app)");
    machine.make_directory(R"(C:\other)");
    machine.make_symlink(R"(C:\linked)", machine.host_path(R"(C:\other)").string());
    qlog::ScopedCapture capture;
    // The five entries cover one case each: a folder nested in another root, the same folder twice
    // in different case, a folder that does not exist, and a link to a real directory.
    const std::vector<WindowsPath> roots{R"(C:\work\app)", R"(C:\WORK)", R"(C:\work)", R"(C:\absent)", R"(C:\linked)"};
    // With the last argument true, a root inside another accepted root is dropped, so app
    // disappears into work. With false both stay, and work comes first although app was given
    // first. Either way WORK and work collapse into one root, spelled as it is on the drive.
    EXPECT_EQ(displayed(check_root(files(), roots, RootSource::Configured, true)), std::vector<std::string>{R"(C:\work)"});
    EXPECT_EQ(displayed(check_root(files(), roots, RootSource::Configured, false)), (std::vector<std::string>{R"(C:\work)", R"(C:\work\app)"}));
    auto skipped = capture->matching("project_artifact_root_skipped ");
    // Two refused roots, absent and linked, in each of the two calls above give four lines.
    // Entries 0 and 1 come from the first call, in input order.
    ASSERT_EQ(skipped.size(), 4u);
    // The line names the root by its last component followed by #, not by its full path.
    EXPECT_TRUE(skipped[0].starts_with("project_artifact_root_skipped source=configured path=absent#")) << skipped[0];
    EXPECT_TRUE(skipped[0].ends_with(" reason=metadata error_kind=NotFound")) << skipped[0];
    EXPECT_TRUE(skipped[1].ends_with(" reason=notDirectoryOrLink")) << skipped[1];

    // A missing root is worth a log line when it was configured, but an automatic one that is
    // absent is passed over silently.
    qlog::ScopedCapture automatic;
    check_root(files(), {R"(C:\absent)"}, RootSource::AutomaticExact, false);
    EXPECT_TRUE(automatic->matching("project_artifact_root_skipped ").empty());
}

TEST(ProjectRoots, MarkersMatchByNameOrSuffixAndRequiredPathsMustBePlain) {
    SandboxMachine machine;
    // The file names on the drive differ in case from the markers used below, so the name and
    // suffix matches also show that case is ignored.
    machine.write_file(R"(C:\p\PACKAGE.JSON)", "{}");
    machine.write_file(R"(C:\p\sub\Cargo.toml)", "");
    machine.write_file(R"(C:\p\App.CsProj)", "");
    machine.make_directory(R"(C:\p\android)");
    machine.make_directory(R"(C:\elsewhere\ios)");
    machine.make_symlink(R"(C:\p\ios)", machine.host_path(R"(C:\elsewhere\ios)").string());
    auto listing = project_artifacts::list_directory(files(), WindowsPath(R"(C:\p)"));
    ASSERT_TRUE(listing.has_value());
    const WindowsPath p(R"(C:\p)");
    EXPECT_TRUE(matches_markers(files(), p, listing->files, rule_with({{"package.json"}, {}, {}, {}})));
    EXPECT_FALSE(matches_markers(files(), p, listing->files, rule_with({{"Cargo.toml"}, {}, {}, {}})));  // only in a subfolder
    EXPECT_TRUE(matches_markers(files(), p, listing->files, rule_with({{}, {".csproj"}, {}, {}})));
    // Every entry of the third list must be present, while one entry of the fourth is enough: x
    // does not exist here, yet android satisfies the rule.
    EXPECT_TRUE(matches_markers(files(), p, listing->files, rule_with({{"package.json"}, {}, {"android"}, {"x", "android"}})));
    EXPECT_FALSE(matches_markers(files(), p, listing->files, rule_with({{"package.json"}, {}, {"ios"}, {}})));  // a link
    EXPECT_EQ(displayed(listing->subdirectories), (std::vector<std::string>{R"(C:\p\android)", R"(C:\p\sub)"}));  // the link is left out
}

TEST(ProjectRoots, ThePortableWalkStopsAtArtifactsAndHonoursItsDepth) {
    SandboxMachine machine;
    machine.write_file(R"(C:\r\a\package.json)", "{}");
    // A project marker inside an artifact directory of a. If the walk went into node_modules, this
    // package would show up as a project of its own in the lists below.
    machine.write_file(R"(C:\r\a\node_modules\x\package.json)", "{}");
    machine.write_file(R"(C:\r\.hidden\package.json)", "{}");
    machine.write_file(R"(C:\r\package.json)", "{}");
    const auto& rules = **load_catalog();
    // One folder can match several rules and then appears once per match. std::unique removes only
    // neighbouring repeats, so this relies on the matches of one root standing next to each other.
    auto roots_of = [](const ProjectMarkerWalkResult& walked) {
        std::vector<std::string> out;
        for (const auto& match : walked.matches) out.push_back(match.project_root.text());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    auto deep = walk_project_markers(files(), {WindowsPath(R"(C:\r)")}, rules, 64, true, true, {});
    EXPECT_FALSE(deep.incomplete);
    EXPECT_EQ(roots_of(deep), (std::vector<std::string>{R"(C:\r)", R"(C:\r\a)"}));
    // With both flags off .hidden is reported too, but node_modules\x still is not: stopping at
    // artifacts does not depend on these flags. The parent folder comes before its children.
    auto shown = walk_project_markers(files(), {WindowsPath(R"(C:\r)")}, rules, 64, false, false, {});
    EXPECT_EQ(roots_of(shown), (std::vector<std::string>{R"(C:\r)", R"(C:\r\.hidden)", R"(C:\r\a)"}));
    // Depth 0 still examines the start folder itself.
    auto flat = walk_project_markers(files(), {WindowsPath(R"(C:\r\a)")}, rules, 0, true, true, {});
    EXPECT_EQ(roots_of(flat), std::vector<std::string>{R"(C:\r\a)"});
    // The first callback is the cancel check, and here it answers true from the start. The empty
    // result must be marked incomplete, or it would read as a tree without projects.
    auto cancelled = walk_project_markers(files(), {WindowsPath(R"(C:\r)")}, rules, 64, true, true, {[] { return true; }, {}, {}});
    EXPECT_TRUE(cancelled.incomplete);
    EXPECT_TRUE(cancelled.matches.empty());
}

TEST(ProjectRoots, CandidatesMustBeRealDirectoriesStrictlyInsideTheirProject) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\p\target)");
    machine.make_directory(R"(C:\outside)");
    machine.make_symlink(R"(C:\p\linked)", machine.host_path(R"(C:\outside)").string());
    const WindowsPath p(R"(C:\p)");
    // The root and the candidate differ only in case, and they still count as the same folder.
    EXPECT_EQ(validate_candidate(files(), p, WindowsPath(R"(C:\P)")).error(), "an artifact directory cannot equal its project root");
    // The link lies inside the project by its path, so it is refused for being a link, with a
    // different error from the real directory outside in the next check.
    EXPECT_EQ(validate_candidate(files(), p, WindowsPath(R"(C:\p\linked)")).error(), "an artifact candidate must be a real directory");
    EXPECT_EQ(validate_candidate(files(), p, WindowsPath(R"(C:\outside)")).error(), "an artifact candidate escaped its project root");
    EXPECT_FALSE(validate_candidate(files(), p, WindowsPath(R"(C:\p\missing)")).has_value());
    auto valid = validate_candidate(files(), p, WindowsPath(R"(C:\p\target)"));
    ASSERT_TRUE(valid.has_value()) << valid.error();
    EXPECT_EQ(identity::display_path(*valid), R"(C:\p\target)");
}

TEST(ProjectRoots, MeasurementCountsEveryFileAndMarksWhatItCouldNotRead) {
    SandboxMachine machine;
    // 300 files of 2 bytes and one of 5 bytes in a subfolder make 605 bytes in 301 files. The
    // count is also large enough to need more than one progress report.
    for (int i = 0; i < 300; ++i) machine.write_file(R"(C:\t\f)" + std::to_string(i), "ab");
    machine.write_file(R"(C:\t\sub\deep.bin)", "12345");
    std::vector<std::uint64_t> batches;
    // The progress callback receives the number of files since the last report, not a running
    // total: 128 + 128 + 45 = 301, the last report carrying the remainder.
    ProjectScanCallbacks callbacks{{}, {}, [&](const WindowsPath&, std::uint64_t count, std::uint64_t) { batches.push_back(count); }};
    auto walked = measure_by_walk(files(), WindowsPath(R"(C:\t)"), callbacks);
    EXPECT_EQ(walked.bytes, 605u);
    EXPECT_EQ(walked.file_count, 301u);
    EXPECT_EQ(walked.skipped_count, 0u);
    EXPECT_EQ(batches, (std::vector<std::uint64_t>{128, 128, 45}));

    const auto& platform = quillfern::tests::windows_ports().scans;
    // The measurement through the platform's scan port must agree with the plain walk on the same
    // tree.
    auto aggregated = measure_candidate(files(), platform, WindowsPath(R"(C:\t)"), {});
    EXPECT_EQ(aggregated.bytes, 605u);
    EXPECT_EQ(aggregated.file_count, 301u);
    EXPECT_TRUE(aggregated.latest_modified_at_ms.has_value());

    // A subfolder that cannot be listed does not fail the measurement; it adds one to the skipped
    // count, which tells the caller that the total is partial.
    machine.faults().add(FaultRule::fail("list_directory", R"(C:\t\sub)", 5));
    EXPECT_EQ(measure_by_walk(files(), WindowsPath(R"(C:\t)"), {}).skipped_count, 1u);
    // The fault is still in place and the cancel check answers true at once. The result must still
    // count one skipped entry, so that a measurement cut short does not pass for a complete one.
    EXPECT_EQ(measure_candidate(files(), platform, WindowsPath(R"(C:\t)"), {[] { return true; }, {}, {}}).skipped_count, 1u);
}

}  // namespace project_roots_test
