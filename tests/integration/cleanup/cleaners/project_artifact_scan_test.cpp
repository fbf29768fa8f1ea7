// The project-artifact scan, preview and execution on a sandbox profile holding a Cargo project,
// a Maven project, nested Python projects with __pycache__ folders, a Node project with
// node_modules, a directory that is both a Cargo and a Maven project, and a project under a
// hidden folder. Sizes are checked against the fixture's own byte counts.
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_cleanup.hpp"
#include "core/cleanup/cleaners/project_root_index.hpp"
#include "core/cleanup/models_json.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "tests/support/git_repositories.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/windows/repository_adapter.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace project_artifact_scan_test {

using namespace quillfern::core::cleanup::cleaners;
using namespace quillfern::core::cleanup::cleaners::project_artifacts;
using quillfern::core::cleanup::CleanupCandidate;
using quillfern::core::cleanup::CleanupCandidateStatus;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::shared::operation::CleanupActionStatus;
using quillfern::core::shared::operation::CleanupReasonCode;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace identity = quillfern::core::filesystem::path_identity;
namespace qlog = quillfern::core::log;

namespace {

const std::string code = R"(C:\Users\alice\code)";

struct Fixture {
    quillfern::test::TempDir data;  // before the machine, which points the temporary-folder variables into itself
    SandboxMachine machine;
    quillfern::core::storage::ScanPlatform platform = quillfern::tests::windows_ports().scan_platform();
    ProjectScanEnvironment environment{*quillfern::core::filesystem::file_system(), platform, data.path()};
    const ProjectRules& rules = **load_catalog();

    void file(const std::string& relative, std::size_t bytes) const { machine.write_file(code + "\\" + relative, std::string(bytes, 'x')); }

    Fixture() {
        file(R"(rusty\Cargo.toml)", 3);
        file(R"(rusty\src\main.rs)", 9);
        file(R"(rusty\target\debug\app.exe)", 100);
        file(R"(rusty\target\x.d)", 20);
        file(R"(javaish\pom.xml)", 4);
        file(R"(javaish\target\classes\A.class)", 50);
        file(R"(py\pyproject.toml)", 2);
        file(R"(py\__pycache__\a.pyc)", 10);
        file(R"(py\pkg\__pycache__\b.pyc)", 11);
        file(R"(py\inner\setup.py)", 2);
        file(R"(py\inner\__pycache__\c.pyc)", 12);
        file(R"(py\inner\mod\__pycache__\d.pyc)", 13);
        file(R"(web\package.json)", 2);
        file(R"(web\node_modules\left-pad\index.js)", 30);
        file(R"(web\node_modules\left-pad\package.json)", 5);
        file(R"(both\Cargo.toml)", 1);
        file(R"(both\pom.xml)", 1);
        file(R"(both\target\y)", 7);
        file(R"(.hidden\proj\Cargo.toml)", 1);
        file(R"(.hidden\proj\target\z)", 40);
    }

    std::vector<CleanupCandidate> preview_of(std::vector<std::string> roots) const {
        return preview_with_rules(environment, roots, false, rules, {});
    }
};

// Rule id -> (display path relative to the code folder -> bytes) of its sources.
std::map<std::string, std::map<std::string, std::uint64_t>> sources_of(const std::vector<CleanupCandidate>& candidates) {
    std::map<std::string, std::map<std::string, std::uint64_t>> out;
    for (const auto& candidate : candidates)
        for (const auto& source : candidate.sources) {
            auto relative = identity::relative_path_within(WindowsPath(source.path), WindowsPath(code));
            out[candidate.rule_id][relative ? relative->text() : source.path] = source.bytes;
        }
    return out;
}

const CleanupCandidate& candidate(const std::vector<CleanupCandidate>& candidates, std::string_view id) {
    return *std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.rule_id == id; });
}

}  // namespace

TEST(ProjectArtifactScan, AnExplicitRootListsEveryArtifactOnceWithItsOwnSize) {
    Fixture fixture;
    auto candidates = fixture.preview_of({code});
    ASSERT_EQ(candidates.size(), 30u);
    const std::map<std::string, std::map<std::string, std::uint64_t>> expected{
        {"project.maven-build-artifacts", {{R"(javaish\target)", 50}, {R"(both\target)", 7}}},
        {"project.node-build-artifacts", {{R"(web\node_modules)", 35}}},
        {"project.python-build-artifacts",
         {{R"(py\__pycache__)", 10}, {R"(py\pkg\__pycache__)", 11}, {R"(py\inner\__pycache__)", 12}, {R"(py\inner\mod\__pycache__)", 13}}},
        {"project.rust-build-artifacts", {{R"(rusty\target)", 120}, {R"(.hidden\proj\target)", 40}}},
    };
    EXPECT_EQ(sources_of(candidates), expected);
    const auto& rust = candidate(candidates, "project.rust-build-artifacts");
    EXPECT_EQ(rust.status, CleanupCandidateStatus::Found);
    EXPECT_TRUE(rust.selectable);
    EXPECT_EQ(rust.bytes, 160u);
    EXPECT_EQ(rust.file_count, 3u);
    EXPECT_EQ(rust.sources.front().bytes, 120u);  // largest first
    const auto& zig = candidate(candidates, "project.zig-build-artifacts");
    EXPECT_EQ(zig.status, CleanupCandidateStatus::Clean);
    EXPECT_FALSE(zig.selectable);
}

TEST(ProjectArtifactScan, TheStandardScanSkipsHiddenFoldersAndWritesTheIndex) {
    Fixture fixture;
    qlog::ScopedCapture capture;
    auto candidates = fixture.preview_of({});
    auto sources = sources_of(candidates);
    EXPECT_EQ(sources["project.rust-build-artifacts"], (std::map<std::string, std::uint64_t>{{R"(rusty\target)", 120}}));
    EXPECT_EQ(sources["project.python-build-artifacts"].size(), 4u);
    EXPECT_EQ(sources["project.maven-build-artifacts"].size(), 2u);
    ASSERT_EQ(capture->matching("project_artifact_plan_built ").size(), 1u);
    EXPECT_TRUE(capture->matching("project_artifact_plan_built ")[0].starts_with("project_artifact_plan_built root_mode=standard root_count="));

    auto indexed = read_root_index(fixture.data.path());
    ASSERT_TRUE(indexed.has_value()) << indexed.error();
    std::vector<std::string> roots;
    for (const auto& root : *indexed) roots.push_back(identity::relative_path_within(root, WindowsPath(code)).value_or(WindowsPath("?")).text());
    EXPECT_EQ(roots, (std::vector<std::string>{"both", "javaish", "py", R"(py\inner)", "rusty", "web"}));
}

// A standard scan offers the most recent projects only, and says how many more it found; a scan of
// chosen folders offers all.
TEST(ProjectArtifactScan, TheStandardScanSaysHowManyProjectsItDidNotOffer) {
    Fixture fixture;
    // Six projects of the fixture and a hundred more: ten beyond the ones offered.
    for (int i = 0; i < 100; ++i) {
        fixture.file(fmt::format(R"(many\p{}\Cargo.toml)", i), 1);
        fixture.file(fmt::format(R"(many\p{}\target\t)", i), 1);
    }
    const auto standard = fixture.preview_of({});
    ASSERT_FALSE(standard.empty());
    for (const auto& found : standard) EXPECT_EQ(found.projects_not_offered, 10u) << found.rule_id;
    EXPECT_EQ(quillfern::core::cleanup::to_json(standard.front())["projectsNotOffered"], 10);

    const auto chosen = fixture.preview_of({code});
    for (const auto& found : chosen) EXPECT_EQ(found.projects_not_offered, 0u) << found.rule_id;
    EXPECT_FALSE(quillfern::core::cleanup::to_json(chosen.front()).contains("projectsNotOffered"));
}

// The limit of a standard scan counts the projects that have something to clean: newer projects
// without output (projects just cleaned are the newest) never push out older ones that have some.
TEST(ProjectArtifactScan, TheStandardLimitCountsOnlyProjectsWithOutput) {
    struct Case {
        int with_output;
        int newer_without_output;
        std::size_t offered;
        std::uint64_t not_offered;
    };
    for (const Case& c : {Case{90, 30, 90, 0}, Case{110, 0, 96, 14}, Case{110, 40, 96, 14}}) {
        quillfern::test::TempDir data;
        SandboxMachine machine;
        auto platform = quillfern::tests::windows_ports().scan_platform();
        ProjectScanEnvironment environment{*quillfern::core::filesystem::file_system(), platform, data.path()};
        const auto now = std::filesystem::file_time_type::clock::now();
        auto project = [&](int i, bool output, std::chrono::seconds age) {
            const std::string root = fmt::format(R"({}\p{:03})", code, i);
            machine.write_file(root + R"(\package.json)", "{}");
            if (output) machine.write_file(root + R"(\node_modules\m\index.js)", "x");
            std::filesystem::last_write_time(machine.host_path(root), now - age);
        };
        for (int i = 0; i < c.with_output; ++i) project(i, true, std::chrono::hours(2) + std::chrono::seconds(i));
        for (int i = 0; i < c.newer_without_output; ++i) project(500 + i, false, std::chrono::seconds(i));
        const auto offered = preview_with_rules(environment, {}, false, **load_catalog(), {});
        const auto& node = candidate(offered, "project.node-build-artifacts");
        EXPECT_EQ(node.sources.size(), c.offered) << c.with_output << "+" << c.newer_without_output;
        EXPECT_EQ(node.projects_not_offered, c.not_offered) << c.with_output << "+" << c.newer_without_output;
    }
}

// An output folder holding a file its project's repository tracks (read from the index: committed
// or only added) is source the project commits under an output name: neither offered nor deleted.
// Untracked output in the same repository, and output outside any repository, are offered and
// cleaned; a repository whose index cannot be read keeps its output folders.
TEST(ProjectArtifactScan, OutputFoldersHoldingTrackedFilesAreWithheld) {
    Fixture fixture;
    const quillfern::platform::windows::WindowsRepositoryAdapter repositories;
    fixture.environment.repositories = &repositories;
    const auto host = [&](const std::string& relative) { return fixture.machine.host_path(code + "\\" + relative); };
    const auto git = [&](const std::string& relative, const std::string& arguments) {
        const std::string command = "git -C '" + host(relative).string() + "' " + arguments + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    struct Case {
        std::string project;
        std::vector<std::pair<std::string, bool>> files;  // relative to the project, tracked or not
        std::string output;                               // the output folder, relative to the project
        bool offered;
    };
    const std::vector<Case> cases = {
        {"plugin", {{"composer.json", true}, {R"(vendor\autoload.php)", true}, {R"(vendor\lib\x.php)", false}}, "vendor", false},
        {"fw", {{"CMakeLists.txt", true}, {R"(build\ci.sh)", true}, {R"(build\CMakeCache.txt)", false}}, "build", false},
        {"fw", {{R"(cmake-build-debug\app.o)", false}}, "cmake-build-debug", true},
        {"site", {{"composer.json", true}, {R"(vendor\pkg\a.php)", false}}, "vendor", true},
        {"broken", {{"composer.json", true}, {R"(vendor\a.php)", false}}, "vendor", false},
        {"loose", {{"composer.json", false}, {R"(vendor\a.php)", false}}, "vendor", true},
    };
    for (const auto& c : cases)
        for (const auto& [file, tracked] : c.files) fixture.file(c.project + "\\" + file, 5);
    for (const char* repository : {"plugin", "fw", "site", "broken"}) git(repository, "init -q");
    for (const auto& c : cases)
        for (const auto& [file, tracked] : c.files) {
            std::string forward = file;
            std::replace(forward.begin(), forward.end(), '\\', '/');
            if (tracked) git(c.project, "add -- '" + forward + "'");
        }
    // An edit not committed, in a tracked file of each withheld folder.
    fixture.file(R"(plugin\vendor\autoload.php)", 9);
    fixture.file(R"(fw\build\ci.sh)", 9);
    std::ofstream(host(R"(broken\.git\index)"), std::ios::trunc) << "not an index";

    const auto offered = sources_of(fixture.preview_of({code}));
    for (const auto& c : cases) {
        const auto& rule_sources = offered.at(c.project == "fw" ? "project.cmake-build-artifacts" : "project.composer-build-artifacts");
        EXPECT_EQ(rule_sources.contains(c.project + "\\" + c.output), c.offered) << c.project << "\\" << c.output;
    }

    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value()) << rescan.error();
    for (const auto& rule_scan : rescan->rule_results)
        execute_rule(fixture.environment.files, fixture.platform.scans, rule_scan, nullptr, false, {});
    for (const auto& c : cases)
        for (const auto& [file, tracked] : c.files) {
            const bool output = file.starts_with(c.output + "\\");
            EXPECT_EQ(fixture.machine.exists(code + "\\" + c.project + "\\" + file), !output || !c.offered) << c.project << "\\" << file;
        }
    EXPECT_EQ(fixture.machine.read_file(code + R"(\plugin\vendor\autoload.php)"), std::string(9, 'x'));
}

// A working repository inside an output folder (a dependency cloned to be patched, a checkout a
// build tool fetched) keeps the folder out of the offer when it holds work of its own: changes,
// untracked files, a stash, commits no remote-tracking branch or tag holds, or when it cannot be
// read; a clone as its tool fetched it goes with its folder. The execution's rescan judges again
// (a clone given a commit after the scan stays), and the clones left keep their commits and edits.
TEST(ProjectArtifactScan, OutputFoldersHoldingARepositorysOwnWorkAreWithheld) {
    Fixture fixture;
    const quillfern::platform::windows::WindowsRepositoryAdapter repositories;
    fixture.environment.repositories = &repositories;
    const auto host = [&](const std::string& relative) { return fixture.machine.host_path(code + "\\" + relative); };
    const auto remote = fixture.machine.host_path(R"(C:\remote\lib.git)");
    quillfern::tests::make_remote(remote);
    using quillfern::tests::git;
    struct Case {
        std::string project;  // a Composer project whose vendor folder holds the clone
        std::string clone;    // relative to the vendor folder
        std::function<void(const std::filesystem::path&)> leave;  // what the user did in it
        bool offered;
    };
    const std::vector<Case> cases{
        {"fetched", R"(acme\util)", [](const auto&) {}, true},
        {"pinned", R"(acme\util)", [](const auto& f) { git(f, "checkout -q v1"); }, true},
        {"edited", R"(acme\util)", [](const auto& f) { std::ofstream(f / "lib.txt") << "patched"; }, false},
        {"committed", R"(acme\util)",
         [](const auto& f) {
             std::ofstream(f / "lib.txt") << "patched";
             git(f, "commit -q -am patch");
         },
         false},
        {"stashed", R"(acme\util)",
         [](const auto& f) {
             std::ofstream(f / "lib.txt") << "patched";
             git(f, "stash -q");
         },
         false},
        {"deep", R"(acme\util\packages\inner)", [](const auto& f) { std::ofstream(f / "new.txt") << "mine"; }, false},
        {"unreadable", R"(acme\util)", [](const auto& f) { std::filesystem::remove(f / ".git" / "HEAD"); }, false},
    };
    for (const auto& c : cases) {
        fixture.file(c.project + R"(\composer.json)", 2);
        fixture.file(c.project + R"(\vendor\autoload.php)", 20);
        const auto clone = host(c.project + R"(\vendor\)" + c.clone);
        quillfern::tests::clone(remote, clone);
        c.leave(clone);
    }
    // A CMake build folder holding a dependency its configure step fetched, at a tag.
    fixture.file(R"(engine\CMakeLists.txt)", 3);
    fixture.file(R"(engine\build\CMakeCache.txt)", 30);
    quillfern::tests::clone(remote, host(R"(engine\build\_deps\fmt-src)"));
    git(host(R"(engine\build\_deps\fmt-src)"), "checkout -q v1");

    qlog::ScopedCapture capture;
    auto offered = sources_of(fixture.preview_of({code}));
    for (const auto& c : cases)
        EXPECT_EQ(offered["project.composer-build-artifacts"].contains(c.project + R"(\vendor)"), c.offered) << c.project;
    EXPECT_TRUE(offered["project.cmake-build-artifacts"].contains(R"(engine\build)"));
    // Each withheld folder says why, once.
    EXPECT_EQ(capture->matching("project_artifact_withheld reason=repositoryWork path=vendor#").size(), 4u);
    EXPECT_EQ(capture->matching("project_artifact_withheld reason=repositoryUnreadable path=vendor#").size(), 1u);
    const auto withheld = capture->matching("project_artifact_withheld ");
    const auto lines_with = [&](std::string_view text) {
        return std::count_if(withheld.begin(), withheld.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(lines_with(" repository=util#"), 4);
    EXPECT_EQ(lines_with(" repository=inner#"), 1);
    EXPECT_EQ(lines_with(" work=unpushedCommits"), 1);
    EXPECT_EQ(lines_with(" work=stash"), 1);
    EXPECT_EQ(lines_with(" work=changes"), 2);

    // After the scan the user commits a fix in the clone as fetched: the execution judges again.
    std::ofstream(host(R"(fetched\vendor\acme\util\lib.txt)")) << "fixed";
    git(host(R"(fetched\vendor\acme\util)"), "commit -q -am fix");
    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value()) << rescan.error();
    for (const auto& rule_scan : rescan->rule_results)
        execute_rule(fixture.environment.files, fixture.platform.scans, rule_scan, nullptr, false, {});
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(host(c.project + R"(\vendor)")), !c.offered || c.project == "fetched") << c.project;
    EXPECT_EQ(git(host(R"(fetched\vendor\acme\util)"), "log -1 --format=%s"), "fix\n");
    EXPECT_FALSE(std::filesystem::exists(host(R"(engine\build)")));
    EXPECT_EQ(git(host(R"(committed\vendor\acme\util)"), "log -1 --format=%s"), "patch\n");
    EXPECT_EQ(git(host(R"(edited\vendor\acme\util)"), "status --porcelain"), " M lib.txt\n");
    EXPECT_FALSE(git(host(R"(stashed\vendor\acme\util)"), "stash list").empty());
}

// A repository in an output folder is judged by where its commits came from and with every
// worktree it has: a fix only a local tag holds, a commit on a linked worktree's HEAD, a worktree
// outside the folder (deleting the folder would leave it unable to open), and a bare repository
// with a branch no remote holds keep the folder; a clone at a tag it fetched, shallow or not, goes.
TEST(ProjectArtifactScan, RepositoriesInOutputAreJudgedByWhereTheirCommitsCameFrom) {
    Fixture fixture;
    const quillfern::platform::windows::WindowsRepositoryAdapter repositories;
    fixture.environment.repositories = &repositories;
    const auto host = [&](const std::string& relative) { return fixture.machine.host_path(code + "\\" + relative); };
    const auto remote = fixture.machine.host_path(R"(C:\remote\lib.git)");
    quillfern::tests::make_remote(remote);
    using quillfern::tests::git;
    const auto commit = [](const std::filesystem::path& f) {
        std::ofstream(f / "fix.txt") << "fix";
        git(f, "add fix.txt");
        git(f, "commit -q -m fix");
    };
    struct Case {
        std::string project;  // a node project whose node_modules holds the repository at `x`
        std::function<void(const std::filesystem::path&)> make;
        bool offered;
    };
    const std::vector<Case> cases{
        {"tagged", [&](const auto& f) {
             quillfern::tests::clone(remote, f);
             git(f, "checkout -q v1");
             commit(f);
             git(f, "tag v1-patched");
             git(f, "checkout -q v1");
         },
         false},
        {"fetched-tag", [&](const auto& f) { quillfern::tests::clone(remote, f, "--depth 1 --branch v1"); }, true},
        {"worktree-commit", [&](const auto& f) {
             quillfern::tests::clone(remote, f);
             const auto hot = host(R"(elsewhere\wt-hot)");
             git(f, "worktree add -q --detach " + hot.string() + " v1");
             commit(hot);
         },
         false},
        {"worktree-outside", [&](const auto& f) {
             quillfern::tests::clone(remote, f);
             git(f, "worktree add -q --detach " + host(R"(elsewhere\wt-edit)").string() + " v1");
             std::ofstream(host(R"(elsewhere\wt-edit\lib.txt)")) << "edited";
         },
         false},
        {"bare", [&](const auto& f) {
             std::filesystem::create_directories(f.parent_path() / "x.git");
             git(f.parent_path() / "x.git", "init -q --bare");
             const auto work = host("bare-work");
             quillfern::tests::clone(remote, work);
             commit(work);
             git(work, "push -q " + (f.parent_path() / "x.git").string() + " HEAD:refs/heads/mine");
         },
         false},
        {"bare-fetched", [&](const auto& f) {
             std::filesystem::create_directories(f.parent_path() / "x.git");
             git(f.parent_path() / "x.git", "init -q --bare");
             git(f.parent_path() / "x.git", "fetch -q " + remote.string() + " +refs/heads/*:refs/heads/* +refs/tags/*:refs/tags/*");
         },
         true},
    };
    for (const auto& c : cases) {
        fixture.file(c.project + R"(\package.json)", 2);
        fixture.file(c.project + R"(\node_modules\m\index.js)", 20);
        c.make(host(c.project + R"(\node_modules\x)"));
    }
    auto offered = sources_of(fixture.preview_of({code}));
    for (const auto& c : cases)
        EXPECT_EQ(offered["project.node-build-artifacts"].contains(c.project + R"(\node_modules)"), c.offered) << c.project;
    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value()) << rescan.error();
    for (const auto& rule_scan : rescan->rule_results)
        execute_rule(fixture.environment.files, fixture.platform.scans, rule_scan, nullptr, false, {});
    for (const auto& c : cases) EXPECT_EQ(fixture.machine.exists(code + "\\" + c.project + R"(\node_modules)"), !c.offered) << c.project;
    EXPECT_EQ(git(host(R"(tagged\node_modules\x)"), "log -1 --format=%s v1-patched"), "fix\n");
    EXPECT_EQ(git(host(R"(elsewhere\wt-edit)"), "status --porcelain"), " M lib.txt\n");
}

// Repositories a scan reads only for the projects it judges.
class RecordingRepositories final : public quillfern::core::cleanup::RepositoryPort {
public:
    std::function<bool(const WindowsPath&)> tracked;
    std::function<bool(const WindowsPath&)> holds_work;
    mutable std::vector<WindowsPath> asked;

    std::vector<std::expected<bool, std::string>> tracks_files_below(std::span<const WindowsPath> folders) const override {
        std::vector<std::expected<bool, std::string>> answers;
        for (const auto& folder : folders) {
            asked.push_back(folder);
            answers.emplace_back(tracked(folder));
        }
        return answers;
    }
    std::vector<std::expected<quillfern::core::cleanup::RepositoryWork, std::string>> own_work(
        std::span<const WindowsPath> trees) const override {
        std::vector<std::expected<quillfern::core::cleanup::RepositoryWork, std::string>> answers;
        for (const auto& tree : trees) answers.emplace_back(quillfern::core::cleanup::RepositoryWork{holds_work(tree), false, false});
        return answers;
    }
};

// A standard scan judges projects newest first until its limit holds projects with something to
// clean: a project whose output is withheld (tracked, or holding a repository's own work) takes no
// place, and projects beyond the limit are neither judged nor measured, only counted.
TEST(ProjectArtifactScan, TheStandardScanJudgesProjectsNewestFirstUntilItsLimitIsFilled) {
    quillfern::test::TempDir data;
    SandboxMachine machine;
    auto platform = quillfern::tests::windows_ports().scan_platform();
    RecordingRepositories repositories;
    ProjectScanEnvironment environment{*quillfern::core::filesystem::file_system(), platform, data.path(), &repositories};
    const auto now = std::filesystem::file_time_type::clock::now();
    const auto root = [](int i) { return fmt::format(R"({}\p{:03})", code, i); };
    // p000 is the newest; the 20 newest hold tracked output, the 10 after them a repository with work.
    for (int i = 0; i < 200; ++i) {
        machine.write_file(root(i) + R"(\package.json)", "{}");
        machine.write_file(root(i) + R"(\node_modules\m\index.js)", "x");
        if (i >= 20 && i < 30) machine.make_directory(root(i) + R"(\node_modules\m\.git)");
        std::filesystem::last_write_time(machine.host_path(root(i)), now - std::chrono::hours(1) - std::chrono::seconds(i));
    }
    const auto number = [](const WindowsPath& path) {
        return std::stoi(identity::relative_path_within(path, WindowsPath(code))->text().substr(1, 3));
    };
    repositories.tracked = [&](const WindowsPath& folder) { return number(folder) < 20; };
    repositories.holds_work = [&](const WindowsPath& tree) { return number(tree) >= 20 && number(tree) < 30; };

    const auto offered = preview_with_rules(environment, {}, false, **load_catalog(), {});
    const auto& node = candidate(offered, "project.node-build-artifacts");
    std::vector<std::string> expected;
    for (int i = 30; i < 126; ++i) expected.push_back(root(i) + R"(\node_modules)");
    std::vector<std::string> sources;
    for (const auto& source : node.sources) sources.push_back(source.path);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, expected);
    EXPECT_EQ(node.projects_not_offered, 74u);
    ASSERT_EQ(repositories.asked.size(), 126u);
    std::set<int> asked;
    for (const auto& folder : repositories.asked) asked.insert(number(folder));
    EXPECT_EQ(asked.size(), 126u);
    EXPECT_EQ(*asked.rbegin(), 125);
}

TEST(ProjectArtifactScan, ExecutionDeletesTheArtifactsAndNothingElse) {
    Fixture fixture;
    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value()) << rescan.error();
    std::uint64_t released = 0;
    std::set<std::string> named;  // what the results name as removed
    for (const auto& rule_scan : rescan->rule_results) {
        auto result = execute_rule(fixture.environment.files, fixture.platform.scans, rule_scan, nullptr, false, {});
        EXPECT_EQ(result.status, CleanupActionStatus::Completed) << rule_scan.rule.id;
        EXPECT_FALSE(result.reason_code.has_value());
        EXPECT_EQ(result.released_bytes, result.bytes_expected);
        released += result.released_bytes;
        named.insert(result.removed_items.begin(), result.removed_items.end());
    }
    EXPECT_EQ(released, 50u + 7 + 35 + 46 + 160);
    for (const char* gone : {R"(rusty\target)", R"(javaish\target)", R"(py\__pycache__)", R"(py\inner\mod\__pycache__)", R"(web\node_modules)",
                             R"(both\target)", R"(.hidden\proj\target)"})
        EXPECT_FALSE(fixture.machine.exists(code + "\\" + gone)) << gone;
    std::set<std::string> removed;
    for (const char* folder : {R"(rusty\target)", R"(javaish\target)", R"(py\__pycache__)", R"(py\inner\__pycache__)", R"(py\inner\mod\__pycache__)",
                               R"(py\pkg\__pycache__)", R"(web\node_modules)", R"(both\target)", R"(.hidden\proj\target)"}) {
        EXPECT_FALSE(fixture.machine.exists(code + "\\" + folder)) << folder;
        removed.insert(code + "\\" + folder);
    }
    EXPECT_EQ(named, removed);
    for (const char* kept : {R"(rusty\Cargo.toml)", R"(rusty\src\main.rs)", R"(py\inner\setup.py)", R"(py\pkg)", R"(web\package.json)",
                             R"(both\pom.xml)", R"(.hidden\proj\Cargo.toml)"})
        EXPECT_TRUE(fixture.machine.exists(code + "\\" + kept)) << kept;
}

TEST(ProjectArtifactScan, AStaleSelectionFailsTheRuleAndADryRunDeletesNothing) {
    Fixture fixture;
    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value());
    const auto& rust = *std::find_if(rescan->rule_results.begin(), rescan->rule_results.end(),
                                     [](const auto& r) { return r.rule.id == "project.rust-build-artifacts"; });
    ProjectRuleSelection stale{{identity::comparison_key(WindowsPath(code + R"(\gone\target)"))}, true};
    for (bool dry_run : {false, true}) {
        auto result = execute_rule(fixture.environment.files, fixture.platform.scans, rust, &stale, dry_run, {});
        EXPECT_EQ(result.status, CleanupActionStatus::Failed);
        EXPECT_EQ(result.reason_code, CleanupReasonCode::PreflightFailed);
        EXPECT_EQ(result.failed_item_count, 1u);
    }
    ProjectRuleSelection one{{identity::comparison_key(WindowsPath(code + R"(\rusty\target)"))}, true};
    auto dry = execute_rule(fixture.environment.files, fixture.platform.scans, rust, &one, true, {});
    EXPECT_EQ(dry.status, CleanupActionStatus::Previewed);
    EXPECT_EQ(dry.bytes_expected, 120u);
    EXPECT_TRUE(fixture.machine.exists(code + R"(\rusty\target\x.d)"));

    // The project lost its marker since the scan: skipped, counted, nothing deleted.
    std::filesystem::remove(fixture.machine.host_path(code + R"(\rusty\Cargo.toml)"));
    auto changed = execute_rule(fixture.environment.files, fixture.platform.scans, rust, &one, false, {});
    EXPECT_EQ(changed.status, CleanupActionStatus::Failed);
    EXPECT_EQ(changed.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(changed.failed_item_count, 1u);
    EXPECT_TRUE(fixture.machine.exists(code + R"(\rusty\target\x.d)"));
}

// The marker walk hands the artifact search what it saw of each project; below folders it does not
// enter itself (hidden ones in the standard scan, everything below an exact root) the search looks
// on its own. Either way a scan finds the same directories, each for the outermost project.
TEST(ProjectArtifactScan, DescendantArtifactsAreFoundWhetherOrNotTheMarkerWalkEntersTheirFolders) {
    Fixture fixture;
    fixture.file(R"(py\.venv\lib\__pycache__\e.pyc)", 14);
    fixture.file(R"(py\.git\__pycache__.pyc)", 15);           // never searched
    fixture.file(R"(py\pkg
ode_modules\__pycache__\g.pyc)", 16);  // inside an artifact: never searched
    const std::map<std::string, std::string> expected{
        {R"(py\__pycache__)", "py"},           {R"(py\pkg\__pycache__)", "py"}, {R"(py\inner\__pycache__)", "py"},
        {R"(py\inner\mod\__pycache__)", "py"}, {R"(py\.venv\lib\__pycache__)", "py"},
    };
    for (const auto& roots : {std::vector<std::string>{code}, std::vector<std::string>{}}) {
        SCOPED_TRACE(roots.empty() ? "standard" : "explicit");
        auto scanned = scan(fixture.environment, roots, false, fixture.rules, {});
        ASSERT_TRUE(scanned.has_value()) << scanned.error();
        std::map<std::string, std::string> found;
        for (const auto& rule : scanned->rule_results) {
            if (rule.rule.id != "project.python-build-artifacts") continue;
            for (const auto& candidate : rule.candidates) {
                auto relative = identity::relative_path_within(candidate.path, WindowsPath(code));
                auto project = identity::relative_path_within(candidate.project_root, WindowsPath(code));
                ASSERT_TRUE(relative && project);
                found[relative->text()] = project->text();
                ASSERT_TRUE(candidate.identity.has_value());
                EXPECT_TRUE(candidate.identity->directory);
            }
        }
        EXPECT_EQ(found, expected);
    }
}

// What the marker walk saw is only where to look: an artifact directory it listed and that is
// swapped for a link before its check is refused, and nothing behind the link is measured.
TEST(ProjectArtifactScan, AnArtifactSwappedForALinkAfterTheMarkerWalkIsRefused) {
    Fixture fixture;
    fixture.machine.write_file(R"(C:\precious\keep.bin)", std::string(1000, 'k'));
    const auto swap = [&](const std::string& relative) {
        return [&fixture, relative] {
            std::filesystem::remove_all(fixture.machine.host_path(code + "\\" + relative));
            fixture.machine.make_symlink(code + "\\" + relative, fixture.machine.host_path(R"(C:\precious)").string());
        };
    };
    // The first open of each is the check of the candidate: the walk lists the project folders only.
    fixture.machine.faults().add(FaultRule::run("create_file", code + R"(\rusty\target)", swap(R"(rusty\target)")).only(1));
    fixture.machine.faults().add(FaultRule::run("create_file", code + R"(\py\pkg\__pycache__)", swap(R"(py\pkg\__pycache__)")).only(1));
    auto scanned = scan(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    std::map<std::string, std::uint64_t> found;
    for (const auto& rule : scanned->rule_results)
        for (const auto& candidate : rule.candidates) {
            auto relative = identity::relative_path_within(candidate.path, WindowsPath(code));
            ASSERT_TRUE(relative.has_value()) << candidate.path.text();
            found[relative->text()] = candidate.bytes;
        }
    EXPECT_FALSE(found.contains(R"(rusty\target)"));
    EXPECT_FALSE(found.contains(R"(py\pkg\__pycache__)"));
    EXPECT_EQ(found[R"(.hidden\proj\target)"], 40u);
    EXPECT_EQ(found[R"(py\inner\__pycache__)"], 12u);
    EXPECT_TRUE(std::filesystem::is_symlink(fixture.machine.host_path(code + R"(\rusty\target)")));
    EXPECT_EQ(fixture.machine.read_file(R"(C:\precious\keep.bin)"), std::string(1000, 'k'));
}

TEST(ProjectArtifactScan, TooManyRootsFailBeforeAnythingIsRead) {
    Fixture fixture;
    auto scanned = scan(fixture.environment, std::vector<std::string>(33, code), false, fixture.rules, {});
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error(), "project artifact scanning supports at most 32 roots");
    auto failed = fixture.preview_of(std::vector<std::string>(33, code));
    ASSERT_EQ(failed.size(), 30u);
    EXPECT_EQ(failed[0].status, CleanupCandidateStatus::Limited);
    EXPECT_FALSE(failed[0].selectable);
}

TEST(ProjectArtifactPreview, StatusBytesAndSelectabilityFollowTheCompleteMeasurements) {
    auto rule_scan = [](std::vector<std::pair<std::uint64_t, bool>> found) {
        ProjectArtifactRuleScan scan{{}, {}};
        scan.rule.id = "project.x";
        int n = 0;
        for (auto [bytes, incomplete] : found)
            scan.candidates.push_back(
                {std::nullopt, WindowsPath(R"(C:\p)"), WindowsPath(R"(C:\p\d)" + std::to_string(n++)), bytes, 1, incomplete, std::nullopt});
        return scan;
    };
    struct Case {
        std::vector<std::pair<std::uint64_t, bool>> found;
        bool scan_incomplete;
        CleanupCandidateStatus status;
        std::uint64_t bytes;
        bool selectable;
    };
    const std::vector<Case> cases{
        {{}, false, CleanupCandidateStatus::Clean, 0, false},
        {{}, true, CleanupCandidateStatus::Limited, 0, false},
        {{{5, true}}, false, CleanupCandidateStatus::Limited, 5, false},
        {{{10, false}, {5, true}}, false, CleanupCandidateStatus::Found, 10, true},
        {{{10, false}, {5, true}}, true, CleanupCandidateStatus::Limited, 15, false},
    };
    for (const auto& c : cases) {
        auto candidate = candidate_of(rule_scan(c.found), c.scan_incomplete, 7);
        EXPECT_EQ(candidate.status, c.status);
        EXPECT_EQ(candidate.bytes, c.bytes);
        EXPECT_EQ(candidate.selectable, c.selectable);
        EXPECT_EQ(candidate.source_count, c.found.size());
        EXPECT_EQ(candidate.scan_elapsed_ms, 7u);
        EXPECT_TRUE(candidate.available);
    }
    auto mixed = candidate_of(rule_scan({{5, true}, {10, false}}), false, 0);
    ASSERT_EQ(mixed.sources.size(), 2u);
    EXPECT_EQ(mixed.sources[0].bytes, 10u);
    EXPECT_EQ(mixed.sources[1].block_reason, quillfern::core::cleanup::CleanupSourceBlockReason::IncompleteMeasurement);
}

TEST(ProjectArtifactScan, CancellingBeforeOrAfterTheDirectoriesIsReported) {
    Fixture fixture;
    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value());
    const auto& maven = *std::find_if(rescan->rule_results.begin(), rescan->rule_results.end(),
                                      [](const auto& r) { return r.rule.id == "project.maven-build-artifacts"; });
    auto before = execute_rule(fixture.environment.files, fixture.platform.scans, maven, nullptr, false, [] { return true; });
    EXPECT_EQ(before.status, CleanupActionStatus::Failed);
    EXPECT_EQ(before.reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(before.failed_item_count, 1u);
    EXPECT_TRUE(fixture.machine.exists(code + R"(\javaish\target)"));

    bool cancel = false;
    auto after = execute_rule(fixture.environment.files, fixture.platform.scans, maven, nullptr, false, [&] {
        // Asked again once both directories are gone: the cancellation arrives after the last one.
        cancel = cancel || (!fixture.machine.exists(code + R"(\javaish\target)") && !fixture.machine.exists(code + R"(\both\target)"));
        return cancel;
    });
    EXPECT_EQ(after.status, CleanupActionStatus::Completed);
    EXPECT_EQ(after.reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(after.released_bytes, 57u);
}

TEST(ProjectArtifactScan, ADirectorySwappedForALinkAfterTheScanIsNeverFollowed) {
    Fixture fixture;
    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value());
    const auto& rust = *std::find_if(rescan->rule_results.begin(), rescan->rule_results.end(),
                                     [](const auto& r) { return r.rule.id == "project.rust-build-artifacts"; });
    fixture.machine.write_file(R"(C:\precious\keep.txt)", "mine");
    std::filesystem::remove_all(fixture.machine.host_path(code + R"(\rusty\target)"));
    fixture.machine.make_symlink(code + R"(\rusty\target)", fixture.machine.host_path(R"(C:\precious)").string());
    auto result = execute_rule(fixture.environment.files, fixture.platform.scans, rust, nullptr, false, {});
    EXPECT_EQ(result.failed_item_count, 1u);
    EXPECT_EQ(result.released_bytes, 40u);  // the other project's directory
    EXPECT_EQ(result.status, CleanupActionStatus::Partial);
    EXPECT_EQ(fixture.machine.read_file(R"(C:\precious\keep.txt)"), "mine");
    EXPECT_TRUE(std::filesystem::is_symlink(fixture.machine.host_path(code + R"(\rusty\target)")));
}

// What the clean-up scan listed is what the execution may delete: a node_modules replaced after
// the scan by a folder holding the user's thesis, and a __pycache__ that holds another number of
// files now, are left alone and counted; a __pycache__ the scan never listed is left alone
// uncounted; the unchanged directories go.
TEST(ProjectArtifactScan, DirectoriesChangedSinceTheScanAreLeftAlone) {
    Fixture fixture;
    const auto candidates = fixture.preview_of({code});
    quillfern::core::cleanup::scanned_sources::ScanSources scanned;
    for (const auto& candidate : candidates)
        for (const auto& source : candidate.sources) {
            ASSERT_TRUE(source.identity) << source.path;
            EXPECT_EQ(source.identity->file_count, source.file_count);
            scanned.rules[candidate.rule_id].add_folder(WindowsPath(source.path), source.identity);
        }
    auto& machine = fixture.machine;
    std::filesystem::remove_all(machine.host_path(code + R"(\web\node_modules)"));
    machine.write_file(code + R"(\web\node_modules\My Thesis.docx)", "my thesis");
    machine.write_file(code + R"(\py\pkg\__pycache__\new.pyc)", "n");
    machine.write_file(code + R"(\py\extra\setup.py)", "x");
    machine.write_file(code + R"(\py\extra\__pycache__\e.pyc)", "e");

    auto rescan = rescan_for_execution(fixture.environment, {code}, false, fixture.rules, {});
    ASSERT_TRUE(rescan.has_value()) << rescan.error();
    qlog::ScopedCapture capture;
    std::map<std::string, std::tuple<CleanupActionStatus, std::uint64_t, std::uint64_t>> outcomes;
    for (const auto& rule_scan : rescan->rule_results) {
        auto result = execute_rule(fixture.environment.files, fixture.platform.scans, rule_scan, nullptr, false, {}, scanned.find(rule_scan.rule.id));
        if (result.bytes_expected != 0 || result.failed_item_count != 0)
            outcomes[rule_scan.rule.id] = {result.status, result.released_bytes, result.failed_item_count};
    }
    using S = CleanupActionStatus;
    const std::map<std::string, std::tuple<CleanupActionStatus, std::uint64_t, std::uint64_t>> expected{
        {"project.maven-build-artifacts", {S::Completed, 57, 0}},
        {"project.node-build-artifacts", {S::Failed, 0, 1}},
        {"project.python-build-artifacts", {S::Partial, 10 + 12 + 13, 1}},
        {"project.rust-build-artifacts", {S::Completed, 160, 0}},
    };
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(machine.read_file(code + R"(\web\node_modules\My Thesis.docx)"), "my thesis");
    EXPECT_TRUE(machine.exists(code + R"(\py\pkg\__pycache__\new.pyc)"));
    EXPECT_TRUE(machine.exists(code + R"(\py\pkg\__pycache__\b.pyc)"));
    EXPECT_TRUE(machine.exists(code + R"(\py\extra\__pycache__\e.pyc)"));
    EXPECT_FALSE(machine.exists(code + R"(\py\__pycache__)"));
    EXPECT_EQ(capture->matching("project_artifact_delete_skipped rule_id=project.node-build-artifacts path=node_modules#").size(), 1u);
    EXPECT_EQ(capture->matching("project_artifact_delete_skipped rule_id=project.python-build-artifacts").size(), 2u);
}

}  // namespace project_artifact_scan_test
