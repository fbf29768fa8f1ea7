// Root discovery and the marker scan over the sandbox's user profile and volumes.
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_discovery.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace project_discovery_test {

using namespace quillfern::core::cleanup::cleaners;
using namespace quillfern::core::cleanup::cleaners::project_artifacts;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::EmulatedDirectoryQuery;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxDrive;
using quillfern::tests::SandboxMachine;
namespace identity = quillfern::core::filesystem::path_identity;
namespace qlog = quillfern::core::log;

namespace {

// The machine's file system, which the sandbox installs for the process.
quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

// Built once at namespace scope rather than per test, so it is shared by the tests that pass it
// and must not depend on any one SandboxMachine.
const quillfern::core::storage::ScanPlatform platform = quillfern::tests::windows_ports().scan_platform();

// Keeps order and duplicates, so the comparisons below also pin the order in which roots are
// returned.
std::vector<std::string> displayed(const std::vector<WindowsPath>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(identity::display_path(path));
    return out;
}

}  // namespace

// The check receives only paths and names, no file system, so this test needs no SandboxMachine
// and the paths need not exist.
TEST(ProjectDiscovery, TheExclusionTestLooksOnlyBelowTheFirstRootHoldingThePath) {
    const std::vector<WindowsPath> roots{R"(C:\code)"};
    const std::vector<std::string> extra{"node_modules"};
    // Each row pairs a path with whether it may be scanned. D:\app fails because no root holds it,
    // while the root itself passes. PROGRAM FILES and Node_Modules show that case is ignored, and
    // Program Files (Arm) passes because an excluded name must match the whole folder name, not
    // just its start. One excluded folder anywhere between root and leaf is enough, as in
    // a\Node_Modules\b.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"(C:\code\app\.venv\lib)", false}, {R"(C:\code\app)", true},           {R"(C:\code)", true},
        {R"(D:\app)", false},                {R"(C:\code\PROGRAM FILES\x)", false}, {R"(C:\code\Program Files (x86))", false},
        {R"(C:\code\Program Files (Arm))", true}, {R"(C:\code\a\Node_Modules\b)", false}, {R"(C:\code\.git)", false},
    };
    for (const auto& [path, scannable] : cases) EXPECT_EQ(is_scannable_path(WindowsPath(path), roots, extra), scannable) << path;
    // Here the dot folder is part of the root's own path and only x lies below it, so the path
    // stays scannable.
    EXPECT_TRUE(is_scannable_path(WindowsPath(R"(C:\.hidden\code\x)"), {WindowsPath(R"(C:\.hidden\code)")}, extra));
}

TEST(ProjectDiscovery, TheStandardModeSearchesTheProfileFoldersButNotHiddenOrApplicationData) {
    SandboxMachine machine;
    const std::string profile = machine.profile().text();
    machine.write_file(profile + R"(\Documents\site\package.json)", "{}");
    // This marker sits below node_modules, so dep must not show up as a project of its own.
    machine.write_file(profile + R"(\Documents\site\node_modules\dep\package.json)", "{}");
    machine.write_file(profile + R"(\.vscode\ext\package.json)", "{}");
    machine.write_file(profile + R"(\AppData\Local\tool\package.json)", "{}");
    // A marker directly in Documents makes that folder a root as well, without hiding the site
    // project nested in it.
    machine.write_file(profile + R"(\Documents\package.json)", "{}");
    const auto& rules = **load_catalog();
    // The capture has to exist before discovery runs, or the event checked below would be missed.
    qlog::ScopedCapture capture;
    auto roots = discover_roots(files(), platform, ProjectScanRootMode::Standard, {}, rules, {});
    // Stops the test on failure, since the lines after it dereference the result.
    ASSERT_TRUE(roots.has_value()) << roots.error();
    EXPECT_EQ(displayed(roots->exact), (std::vector<std::string>{profile + R"(\Documents)", profile + R"(\Documents\site)"}));
    EXPECT_TRUE(roots->recursive.empty());
    EXPECT_EQ(roots->volume_count, 0u);
    // Comparing with a one-element vector checks the full text and also that the event is logged
    // exactly once.
    EXPECT_EQ(capture->matching("project_artifact_roots_discovered "),
              std::vector<std::string>{"project_artifact_roots_discovered mode=standard exact_root_count=2 recursive_root_count=0 volume_count=0"});

    // A root the fast scan cannot list is walked later as a whole.
    EmulatedDirectoryQuery::current()->faults().add(FaultRule::fail("find_first_file_ex", profile + R"(\Downloads)", 5));
    // Only the fault on Downloads has changed since the first run, where the recursive list was
    // empty, so the new entry comes from that failure alone.
    auto fallback = discover_roots(files(), platform, ProjectScanRootMode::Standard, {}, rules, {});
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(displayed(fallback->recursive), std::vector<std::string>{profile + R"(\Downloads)"});
}

TEST(ProjectDiscovery, TheDeepModeSearchesFixedVolumesFolderByFolder) {
    SandboxMachine::Options options;
    // E is the only drive given an explicit kind; C and D keep the default and are the two volumes
    // counted at the end.
    options.drives = {SandboxDrive{'C'}, SandboxDrive{'D'}, SandboxDrive{'E', "removable"}};
    SandboxMachine machine(options);
    const std::string profile = machine.profile().text();
    machine.write_file(R"(C:\src\tool\Cargo.toml)", "");
    // The Windows folder and another user's profile, bob, both hold markers yet must yield no
    // roots.
    machine.write_file(R"(C:\Windows\sdk\Cargo.toml)", "");
    machine.write_file(R"(C:\Users\bob\proj\Cargo.toml)", "");
    // A marker at the top of a volume makes the volume root itself a project root.
    machine.write_file(R"(D:\Cargo.toml)", "");
    machine.write_file(R"(E:\stick\Cargo.toml)", "");
    machine.write_file(profile + R"(\Library\old\Cargo.toml)", "");
    // Deep mode does report a project under AppData, which standard mode leaves out, but still
    // skips the profile's Library folder.
    machine.write_file(profile + R"(\AppData\Local\x\Cargo.toml)", "");
    auto roots = discover_roots(files(), platform, ProjectScanRootMode::Deep, {}, **load_catalog(), {});
    ASSERT_TRUE(roots.has_value()) << roots.error();
    EXPECT_EQ(displayed(roots->exact), (std::vector<std::string>{R"(D:\)", R"(C:\src\tool)", profile + R"(\AppData\Local\x)"}));
    EXPECT_EQ(roots->volume_count, 2u);
}

TEST(ProjectDiscovery, AMarkerScanWhoseRootsAreAllUnavailableHandsThemAllBack) {
    SandboxMachine machine;
    // The marker in C:\a would be a match if the folder could be listed, so the result below is
    // due to the faults and not to an empty tree.
    machine.write_file(R"(C:\a\package.json)", "{}");
    auto query = EmulatedDirectoryQuery::current();
    query->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\a)", 5));
    query->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\b)", 5));
    qlog::ScopedCapture capture;
    auto scanned = scan_markers(files(), platform.scans, WindowsPath(R"(C:\)"), {WindowsPath(R"(C:\a)"), WindowsPath(R"(C:\b)")}, {"package.json"}, {},
                                {}, {});
    EXPECT_EQ(scanned.state, ProjectMarkerRootScan::State::Unavailable);
    // One event covers the whole scan, not one per failed root.
    EXPECT_EQ(capture->matching("project_marker_fast_scan_unavailable ").size(), 1u);
    // The count of 2 stands for C:\a and C:\b, both left to the caller to handle another way.
    EXPECT_TRUE(capture->matching("project_marker_fast_scan_unavailable ")[0].ends_with(" fallback_root_count=2"));
}

}  // namespace project_discovery_test
