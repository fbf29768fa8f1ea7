// The project scan works through the folders it holds open: the marker walk opens each folder
// relative to the open folder that listed it and checks artifact directories from there, and the
// measurement opens the checked directory once by its path (still the one checked) and every folder
// below it relative to its open parent. A folder renamed or replaced by a link while it is held
// open, and a directory swapped after its check, never lead the scan outside it.
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_scan.hpp"
#include "core/cleanup/cleaners/project_roots.hpp"

#include "core/filesystem/path_identity.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>

namespace project_open_folders_test {

using namespace quillfern::core::cleanup::cleaners::project_artifacts;
using quillfern::core::filesystem::OpenRequest;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace identity = quillfern::core::filesystem::path_identity;

namespace {

quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

const std::string code = R"(C:\code)";
const std::string precious = std::string(1000, 'k');

struct Fixture {
    quillfern::test::TempDir data;
    SandboxMachine machine;
    quillfern::core::storage::ScanPlatform platform = quillfern::tests::windows_ports().scan_platform();
    ProjectScanEnvironment environment{*quillfern::core::filesystem::file_system(), platform, data.path()};
    const ProjectRules& rules = **load_catalog();

    Fixture() {
        machine.write_file(code + R"(\group\py\pyproject.toml)", "x");
        machine.write_file(code + R"(\group\py\pkg\__pycache__\m.pyc)", std::string(11, 'c'));
        machine.write_file(code + R"(\group\rusty\Cargo.toml)", "x");
        machine.write_file(code + R"(\group\rusty\target\x.d)", std::string(20, 'd'));
        machine.write_file(code + R"(\group\rusty\target\debug\app.exe)", std::string(100, 'a'));
        machine.write_file(code + R"(\group\rusty\target\debug\deps\lib.rlib)", std::string(30, 'b'));
        // Outside the scanned folder: projects of the same shape that nothing may reach.
        machine.write_file(R"(C:\precious\py\pyproject.toml)", "x");
        machine.write_file(R"(C:\precious\py\pkg\__pycache__\keep.pyc)", precious);
        machine.write_file(R"(C:\precious\rusty\Cargo.toml)", "x");
        machine.write_file(R"(C:\precious\rusty\target\keep.bin)", precious);
        machine.write_file(R"(C:\precious\keep.bin)", precious);
    }

    std::filesystem::path host(const std::string& windows) const { return machine.host_path(windows); }

    // The folder moved aside and a link to C:\precious put in its place.
    void swap_for_link(const std::string& folder, const std::string& moved_to = {}) const {
        if (moved_to.empty())
            std::filesystem::remove_all(host(folder));
        else
            std::filesystem::rename(host(folder), host(moved_to));
        machine.make_symlink(folder, host(R"(C:\precious)").string());
    }

    struct Found {
        std::uint64_t bytes = 0;
        bool incomplete = false;
        bool operator==(const Found&) const = default;
        friend void PrintTo(const Found& found, std::ostream* out) {
            *out << found.bytes << " bytes" << (found.incomplete ? ", incomplete" : "");
        }
    };
    // Candidate path relative to the code folder -> what was measured.
    std::map<std::string, Found> scanned() const {
        auto result = scan(environment, {code}, false, rules, {});
        EXPECT_TRUE(result.has_value()) << result.error();
        std::map<std::string, Found> found;
        if (!result) return found;
        for (const auto& rule : result->rule_results)
            for (const auto& candidate : rule.candidates) {
                auto relative = identity::relative_path_within(candidate.path, WindowsPath(code));
                EXPECT_TRUE(relative.has_value()) << candidate.path.text();
                if (relative) found[relative->text()] = {candidate.bytes, candidate.incomplete};
            }
        return found;
    }

    void expect_outside_untouched() const {
        EXPECT_EQ(machine.read_file(R"(C:\precious\keep.bin)"), precious);
        EXPECT_EQ(machine.read_file(R"(C:\precious\rusty\target\keep.bin)"), precious);
        EXPECT_EQ(machine.read_file(R"(C:\precious\py\pkg\__pycache__\keep.pyc)"), precious);
    }
};

}  // namespace

TEST(ProjectOpenFolders, ArtifactChecksFromAnOpenFolderFollowNoLinkAndKeepInsideTheProject) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\p\target)");
    machine.make_directory(R"(C:\p\Build\Out)");
    machine.make_directory(R"(C:\outside\sub)");
    machine.write_file(R"(C:\p\file.txt)", "x");
    machine.make_symlink(R"(C:\p\linked)", machine.host_path(R"(C:\outside)").string());
    machine.make_symlink(R"(C:\p\via)", machine.host_path(R"(C:\outside)").string());
    auto folder = files().create_file(WindowsPath(R"(C:\p)"), OpenRequest::read_data());
    ASSERT_TRUE(folder.has_value());
    const WindowsPath p(R"(C:\p)");
    struct Case {
        std::string relative;
        std::string path_or_error;  // the display path that passed, or the error
    };
    const std::vector<Case> cases{
        {"target", R"(C:\p\target)"},
        {"TARGET", R"(C:\p\target)"},  // the name as the folder holds it
        {"build/out", R"(C:\p\Build\Out)"},
        {R"(build\out)", R"(C:\p\Build\Out)"},
        {"linked", "an artifact candidate must be a real directory"},
        {"via/sub", "an artifact candidate must be a real directory"},  // a link on the way
        {"file.txt", "an artifact candidate must be a real directory"},
        {"", "an artifact directory cannot equal its project root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto checked = validate_candidate_at(files(), *folder, c.relative, p);
        if (checked) {
            EXPECT_EQ(identity::display_path(checked->path), c.path_or_error);
            EXPECT_TRUE(checked->information.is_directory());
        } else {
            EXPECT_EQ(checked.error(), c.path_or_error);
        }
    }
    EXPECT_FALSE(validate_candidate_at(files(), *folder, "missing", p).has_value());
    // Reached from a folder that is not the project's, the directory must still lie inside the project.
    auto outside = files().create_file(WindowsPath(R"(C:\outside)"), OpenRequest::read_data());
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(validate_candidate_at(files(), *outside, "sub", p).error(), "an artifact candidate escaped its project root");
}

TEST(ProjectOpenFolders, TheUntouchedTreeIsMeasuredInFull) {
    Fixture fixture;
    const std::map<std::string, Fixture::Found> expected{
        {R"(group\py\pkg\__pycache__)", {11, false}},
        {R"(group\rusty\target)", {150, false}},
    };
    EXPECT_EQ(fixture.scanned(), expected);
}

// The walk holds C:\code\group open while it opens the projects in it: the folder is renamed and a
// link to C:\precious put in its place. The walk goes on in the folder it holds, and what it finds
// there no longer lies where its path says, so nothing is a candidate; nothing behind the link is
// listed or measured.
TEST(ProjectOpenFolders, AFolderTheWalkHoldsRenamedAndReplacedByALinkLeadsNowhereElse) {
    Fixture fixture;
    fixture.machine.faults().add(
        FaultRule::run("create_file_at", code + R"(\group\py)", [&] { fixture.swap_for_link(code + R"(\group)", code + R"(\moved)"); }).only(1));
    EXPECT_TRUE(fixture.scanned().empty());
    EXPECT_TRUE(std::filesystem::is_symlink(fixture.host(code + R"(\group)")));
    fixture.expect_outside_untouched();
}

// The measurement of rusty\target holds a folder open while it opens the one below it.
TEST(ProjectOpenFolders, FoldersSwappedDuringTheMeasurementAreNeverFollowed) {
    const std::string target = code + R"(\group\rusty\target)";
    struct Case {
        std::string name;
        std::string opened;  // the relative open at which the swap happens
        std::function<void(const Fixture&)> swap;
        Fixture::Found expected;
    };
    const std::vector<Case> cases{
        // debug (listed by target) is replaced by a link before it is opened: it is opened as the
        // link itself, cannot be listed, and is counted as skipped.
        {"a listed folder replaced by a link", target + R"(\debug)",
         [&](const Fixture& f) { f.swap_for_link(target + R"(\debug)"); }, {20, true}},
        // debug, held open, is renamed and replaced by a link before deps is opened from it: deps
        // is the one in the renamed folder.
        {"a held folder renamed and replaced by a link", target + R"(\debug\deps)",
         [&](const Fixture& f) { f.swap_for_link(target + R"(\debug)", target + R"(\debug-old)"); }, {150, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        fixture.machine.faults().add(FaultRule::run("create_file_at", c.opened, [&] { c.swap(fixture); }).only(1));
        auto found = fixture.scanned();
        EXPECT_EQ(found[R"(group\rusty\target)"], c.expected);
        EXPECT_EQ(found[R"(group\py\pkg\__pycache__)"], (Fixture::Found{11, false}));
        fixture.expect_outside_untouched();
    }
}

// Between its check in the walk and its measurement the candidate is replaced: by a link, or by
// another directory of the same name. Neither is measured.
TEST(ProjectOpenFolders, ACandidateSwappedBetweenItsCheckAndItsMeasurementIsNotMeasured) {
    const std::string target = code + R"(\group\rusty\target)";
    const std::vector<std::pair<std::string, std::function<void(const Fixture&)>>> cases{
        {"a link", [&](const Fixture& f) { f.swap_for_link(target); }},
        {"another directory", [&](const Fixture& f) {
             std::filesystem::rename(f.host(target), f.host(code + R"(\group\rusty\old-target)"));
             f.machine.write_file(target + R"(\other.bin)", std::string(5000, 'o'));
         }},
    };
    for (const auto& [name, swap] : cases) {
        SCOPED_TRACE(name);
        Fixture fixture;
        // The walk checks the candidate through the open project folder; the first open of the
        // candidate by its path is the measurement's.
        fixture.machine.faults().add(FaultRule::run("create_file", target, [&, swap = swap] { swap(fixture); }).only(1));
        auto found = fixture.scanned();
        EXPECT_FALSE(found.contains(R"(group\rusty\target)"));
        EXPECT_EQ(found[R"(group\py\pkg\__pycache__)"], (Fixture::Found{11, false}));
        fixture.expect_outside_untouched();
    }
}

}  // namespace project_open_folders_test
