#include "core/cleanup/execution/live_root_check.hpp"

#include "core/cleanup/rules/root_validation.hpp"
#include "core/cleanup/rules/rule_catalog.hpp"
#include "core/shared/log.hpp"
#include "platform/windows/files_adapter.hpp"
#include "platform/windows/repository_adapter.hpp"
#include "platform/windows/root_environment.hpp"
#include "tests/support/git_repositories.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace live_root_check_test {

using namespace quillfern::core::cleanup;
using quillfern::core::cleanup::rules::CleanupMatcher;
using quillfern::core::cleanup::rules::CleanupMatcherKind;
using quillfern::core::filesystem::WindowsPath;
using quillfern::tests::SandboxMachine;

namespace {

using K = CleanupMatcherKind;

// The catalogue's stale partial downloads shape, with the given age and extensions.
CleanupMatcher partial_downloads(std::uint64_t days, std::vector<std::string> extensions) {
    return CleanupMatcher{K::AllOf, {}, 0,
                          {{K::OlderThanDays, {}, days, {}}, {K::ExtensionIn, std::move(extensions), 0, {}}, {K::MaxDepth, {}, 3, {}}}};
}

const CleanupMatcher any_file{K::FileOnly, {}, 0, {}};

std::string custom_outcome(std::string_view path) {
    auto checked = rule_execution::validate_custom_root(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, WindowsPath(path));
    return checked ? checked->text() : checked.error();
}

// The catalogue's user temp rule as a request would take it with TEMP and TMP set to `temp`: its
// roots kept, or withheld with the reason they were refused.
std::optional<rules::CleanupRule> user_temp_rule_for(SandboxMachine& machine, const quillfern::platform::windows::WindowsFilesAdapter& platform,
                                                     const std::string& temp) {
    machine.set_environment("TEMP", temp);
    machine.set_environment("TMP", temp);
    const quillfern::platform::windows::ProcessRootEnvironment environment;
    auto registry = rules::registry_for_request(*quillfern::core::filesystem::file_system(), environment, platform, {}, true);
    EXPECT_TRUE(registry) << registry.error().diagnostic;
    if (!registry) return std::nullopt;
    rule_execution::withhold_refused_roots(*quillfern::core::filesystem::file_system(), platform, *registry);
    const auto temp_rule = std::ranges::find(*registry, std::string("system.user-temp"), &rules::CleanupRule::id);
    if (temp_rule == registry->end()) return std::nullopt;
    return *temp_rule;
}

std::string catalog_outcome(std::string_view path, const CleanupMatcher& matcher = any_file) {
    auto checked = rule_execution::validate_catalog_root(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, WindowsPath(path), matcher);
    return checked ? checked->text() : checked.error();
}

}  // namespace

TEST(RootValidation, CustomAndCatalogueRoots) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Users\alice\Cache\Deep)");
    machine.make_directory(R"(C:\Users\alice\Documents\Old)");
    machine.make_directory(R"(C:\Users\alice\AppData\Local\Programs\Tool)");
    machine.make_directory(R"(C:\Users\alice\projects\app\build)");
    machine.make_directory(R"(C:\Users\alice\work\.git\objects)");
    machine.make_directory(R"(C:\Program Files\Vendor)");
    machine.write_file(R"(C:\Users\alice\Cache\file.bin)", "x");
    machine.make_symlink(R"(C:\Users\alice\Linked)", machine.host_path(R"(C:\Users\alice\Cache)").string());

    struct Case {
        std::string path;
        std::string custom;
        std::string catalog;
    };
    const std::string cache = R"(\\?\C:\Users\alice\Cache\Deep)";
    const std::vector<Case> cases{
        {R"(C:\Users\alice\Cache\Deep)", cache, cache},
        // Spelled differently, the canonical path is what comes back.
        {R"(c:\users\ALICE\cache\deep\)", cache, cache},
        {R"(C:\Users\alice\Linked)", "path contains a link or reparse point", "path contains a link or reparse point"},
        {R"(C:\Users\alice\Linked\Deep)", "path contains a link or reparse point", "path contains a link or reparse point"},
        {R"(C:\Users\alice\Cache\file.bin)", "the custom cleanup root must be a directory", "the cleanup rule root must be a directory"},
        {R"(C:\Users\alice\Cache\Gone)", "validate path metadata: NotFound", "validate path metadata: NotFound"},
        {R"(C:\)", "cleanup root is a volume root", "cleanup root is a volume root"},
        {R"(C:\Program Files\Vendor)", "cleanup root is system protected", "cleanup root is system protected"},
        // The user's content folders are the catalogue's concern only; installed programs the custom rules'.
        {R"(C:\Users\alice\Documents\Old)", R"(\\?\C:\Users\alice\Documents\Old)", "cleanup root contains user content"},
        {R"(C:\Users\alice\AppData\Local\Programs\Tool)", "cleanup root is an application installation directory",
         R"(\\?\C:\Users\alice\AppData\Local\Programs\Tool)"},
        {R"(C:\Users\alice)", "custom cleanup cannot own the user home directory", "automatic cleanup cannot own the user home directory"},
        {R"(C:\Users\alice\projects\app\build)", R"(\\?\C:\Users\alice\projects\app\build)",
         "automatic cleanup cannot own protected user content"},
        {R"(C:\Users\alice\work\.git\objects)", "custom cleanup cannot own protected user content",
         "automatic cleanup cannot own protected user content"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(custom_outcome(c.path), c.custom) << c.path;
        EXPECT_EQ(catalog_outcome(c.path), c.catalog) << c.path;
    }
}

TEST(RootValidation, DownloadsExceptionNeedsTheStalePartialShape) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Users\alice\Downloads\Sub)");
    const std::string downloads = R"(\\?\C:\Users\alice\Downloads)";
    const std::string refused = "cleanup root contains user content";
    struct Case {
        std::string label;
        CleanupMatcher matcher;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the catalogue's shape", partial_downloads(7, {"crdownload", "download", "partial", "part"}), downloads},
        {"upper case and leading dots", partial_downloads(30, {"..CRDOWNLOAD", ".Part"}), downloads},
        {"six days", partial_downloads(6, {"crdownload", "part"}), refused},
        {"an archive extension too", partial_downloads(7, {"crdownload", "zip"}), refused},
        {"no extensions", partial_downloads(7, {}), refused},
        {"not an all-of", any_file, refused},
        {"nested all-of", CleanupMatcher{K::AnyOf, {}, 0, {partial_downloads(7, {"part"})}}, refused},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog_outcome(R"(C:\Users\alice\Downloads)", c.matcher), c.expected) << c.label;
    // Below the Downloads folder the refusal always stands; custom roots never use the exception.
    EXPECT_EQ(catalog_outcome(R"(C:\Users\alice\Downloads\Sub)", partial_downloads(7, {"part"})), refused);
    EXPECT_EQ(custom_outcome(R"(C:\Users\alice\Downloads)"), downloads);
}

TEST(RootValidation, RootReplacedByALinkAfterTheScanIsRefused) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Data\Cache)");
    machine.make_directory(R"(C:\Elsewhere\Precious)");
    machine.write_file(R"(C:\Elsewhere\Precious\keep.txt)", "keep");
    ASSERT_EQ(custom_outcome(R"(C:\Data\Cache)"), R"(\\?\C:\Data\Cache)");
    std::filesystem::remove_all(machine.host_path(R"(C:\Data\Cache)"));
    machine.make_symlink(R"(C:\Data\Cache)", machine.host_path(R"(C:\Elsewhere\Precious)").string());
    EXPECT_EQ(custom_outcome(R"(C:\Data\Cache)"), "path contains a link or reparse point");
    EXPECT_EQ(catalog_outcome(R"(C:\Data\Cache)"), "path contains a link or reparse point");
    EXPECT_EQ(machine.read_file(R"(C:\Elsewhere\Precious\keep.txt)"), "keep");
}

// The roots a scan and an execution leave out before planning: refused existing roots go with
// their reason, missing roots stay, and a rule left with none becomes unavailable.
TEST(RootValidation, RefusedRootsAreWithheldAlikeForScanAndExecution) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Users\alice\.local\share\Tool\cache)");  // where LocalAppData lies on a Linux home
    machine.make_directory(R"(C:\Users\alice\.config\Tool\Cache)");
    machine.make_directory(R"(C:\Users\alice\.cache\tool)");
    machine.make_directory(R"(C:\Users\alice\projects\app\build)");
    using quillfern::core::cleanup::rules::CleanupRule;
    using quillfern::core::cleanup::rules::RuleCategory;
    auto rule = [](std::string id, std::vector<std::string> roots, RuleCategory category = RuleCategory::Application) {
        CleanupRule made;
        made.id = std::move(id);
        made.category = category;
        made.matcher = any_file;
        for (auto& root : roots) made.roots.emplace_back(root);
        return made;
    };
    std::vector<CleanupRule> rules{
        rule("app.mixed", {R"(C:\Users\alice\.local\share\Tool\cache)", R"(C:\Users\alice\.cache\tool)", R"(C:\Users\alice\Gone)"}),
        rule("app.refused", {R"(C:\Users\alice\.local\share\Tool\cache)", R"(C:\Users\alice\Gone)", R"(C:\Users\alice\.config\Tool\Cache)"}),
        rule("app.missing", {R"(C:\Users\alice\Nowhere)"}),
        rule("custom.build", {R"(C:\Users\alice\projects\app\build)"}, RuleCategory::Custom),
        rule("app.unavailable", {}),
    };
    rules.back().unavailable_reason = "resolved nowhere";
    quillfern::core::log::ScopedCapture capture;

    const auto withheld = rule_execution::withhold_refused_roots(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rules);

    const std::string protected_content = "automatic cleanup cannot own protected user content";
    ASSERT_EQ(withheld.size(), 3u);
    EXPECT_EQ(withheld[0].rule_id, "app.mixed");
    EXPECT_EQ(withheld[0].root.text(), R"(C:\Users\alice\.local\share\Tool\cache)");
    EXPECT_EQ(withheld[0].reason, protected_content);
    EXPECT_EQ(withheld[2].root.text(), R"(C:\Users\alice\.config\Tool\Cache)");
    // The accepted and the missing root stay, in their order; the rule stays available. Without an
    // accepted root that exists the rule is unavailable, its missing roots dropped as well.
    EXPECT_EQ(rules[0].roots, (std::vector<WindowsPath>{WindowsPath(R"(C:\Users\alice\.cache\tool)"), WindowsPath(R"(C:\Users\alice\Gone)")}));
    EXPECT_EQ(rules[0].unavailable_reason, std::nullopt);
    EXPECT_TRUE(rules[1].roots.empty());
    EXPECT_EQ(rules[1].unavailable_reason, "cleanup rule app.refused has no root it may clean here: " + protected_content);
    EXPECT_EQ(rules[2].roots.size(), 1u);
    EXPECT_EQ(rules[2].unavailable_reason, std::nullopt);
    // The user's own rules may clean inside their developer folders.
    EXPECT_EQ(rules[3].roots.size(), 1u);
    EXPECT_EQ(rules[4].unavailable_reason, "resolved nowhere");
    EXPECT_EQ(capture->matching("cleanup_rule_root_withheld rule_id=app.refused ").size(), 2u);
    const auto logged = capture->matching("cleanup_rule_root_withheld ");
    EXPECT_EQ(logged.size(), 3u);
    for (const auto& line : logged) EXPECT_TRUE(line.ends_with(" reason=" + protected_content)) << line;
}

// A catalogue cache whose root is itself a working repository is withheld, for scan and execution
// alike, when that repository holds work of its own or cannot be read; a clone as fetched, and a
// root that is no repository, stay. The user's own rules keep the roots they chose.
TEST(RootValidation, ACacheRootThatIsAWorkingRepositoryWithWorkOfItsOwnIsWithheld) {
    SandboxMachine machine;
    const auto remote = machine.host_path(R"(C:\remote\hooks.git)");
    quillfern::tests::make_remote(remote);
    using quillfern::core::cleanup::rules::CleanupRule;
    using quillfern::core::cleanup::rules::RuleCategory;
    struct Case {
        std::string name;
        RuleCategory category;
        std::function<void(const std::filesystem::path&)> make;
        std::string withheld;  // the reason, or empty when the root stays
    };
    const auto edited_clone = [&](const std::filesystem::path& root) {
        quillfern::tests::clone(remote, root);
        std::ofstream(root / "lib.txt") << "edited";
    };
    const std::string own = "the cleanup root is a working repository with work of its own: ";
    const std::vector<Case> cases{
        {"no repository", RuleCategory::Development, [](const auto& root) { std::filesystem::create_directories(root / "repo1a2b"); }, ""},
        {"a clone as fetched", RuleCategory::Development, [&](const auto& root) { quillfern::tests::clone(remote, root); }, ""},
        {"an edited clone", RuleCategory::Development, edited_clone, own + "uncommitted changes"},
        {"a repository of its own", RuleCategory::Development,
         [](const auto& root) {
             std::filesystem::create_directories(root);
             std::ofstream(root / "src.rs") << "fn main() {}";
             quillfern::tests::git(root, "init -q");
             quillfern::tests::git(root, "add src.rs");
             quillfern::tests::git(root, "commit -q -m mine");
         },
         own + "commits made here that no remote-tracking branch holds"},
        {"an unreadable repository", RuleCategory::Development, [](const auto& root) { std::filesystem::create_directories(root / ".git" / "refs"); },
         "the cleanup root is a working repository that cannot be read: "},
        {"an edited clone a custom rule names", RuleCategory::Custom, edited_clone, ""},
    };
    std::vector<CleanupRule> rules;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string root = R"(C:\Users\alice\.cache\tool)" + std::to_string(i);
        cases[i].make(machine.host_path(root));
        CleanupRule rule;
        rule.id = "dev.case" + std::to_string(i);
        rule.category = cases[i].category;
        rule.matcher = any_file;
        rule.roots = {WindowsPath(root), WindowsPath(R"(C:\Users\alice\.cache\other)" + std::to_string(i))};
        rules.push_back(std::move(rule));
        machine.make_directory(R"(C:\Users\alice\.cache\other)" + std::to_string(i));
    }
    const quillfern::platform::windows::WindowsRepositoryAdapter repositories;
    quillfern::core::log::ScopedCapture capture;

    const auto withheld =
        rule_execution::withhold_refused_roots(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rules, &repositories);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto found = std::ranges::find(withheld, rules[i].id, &rule_execution::WithheldRoot::rule_id);
        EXPECT_EQ(found != withheld.end(), !cases[i].withheld.empty());
        if (found != withheld.end()) {
            EXPECT_TRUE(found->reason.starts_with(cases[i].withheld)) << found->reason;
            EXPECT_EQ(found->root.text(), R"(C:\Users\alice\.cache\tool)" + std::to_string(i));
        }
        EXPECT_EQ(rules[i].roots.size(), cases[i].withheld.empty() ? 2u : 1u);
        EXPECT_EQ(rules[i].unavailable_reason, std::nullopt);
    }
    EXPECT_EQ(capture->matching("cleanup_rule_root_withheld rule_id=dev.case").size(), 3u);
}

// A catalogue cache root is judged by the repositories around and in it at any depth, as an output
// folder of a project is: a checkout cargo keeps that the user edited or committed in, a clone with
// an edit in a package cache, a bare repository with a branch of its own, files of the root the
// repository around it tracks, a repository entry that cannot be examined. Checkouts and databases
// as the tool left them stay. A rule left with no root says which repository it was and why.
TEST(RootValidation, RepositoriesAtAnyDepthOfACacheRootAreJudged) {
    SandboxMachine machine;
    const auto remote = machine.host_path(R"(C:\remote\dep.git)");
    quillfern::tests::make_remote(remote);
    using quillfern::core::cleanup::rules::CleanupRule;
    using quillfern::core::cleanup::rules::RuleCategory;
    using quillfern::tests::git;
    namespace fs = std::filesystem;
    // As cargo leaves a git dependency: a bare database it fetched into, and a checkout of it reset
    // to the fetched commit, with cargo's empty marker file.
    const auto cargo = [&](const fs::path& root) {
        const auto database = root / "db" / "dep-1f2e";
        fs::create_directories(database);
        git(database, "init -q --bare");
        git(database, "fetch -q " + remote.string() + " +refs/tags/*:refs/remotes/origin/tags/*");
        const auto checkout = root / "checkouts" / "dep-1f2e" / "abc1234";
        fs::create_directories(checkout);
        git(checkout, "init -q");
        git(checkout, "fetch -q " + database.string() + " refs/remotes/origin/tags/v1");
        git(checkout, "reset -q --hard FETCH_HEAD");
        std::ofstream(checkout / ".cargo-ok") << "";
        return checkout;
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string withheld;  // how the reason begins, or empty when the root stays
        std::optional<quillfern::core::history::CleanupWithheld> record = std::nullopt;
    };
    using quillfern::core::shared::operation::CleanupWithheldReason;
    using quillfern::core::shared::operation::RepositoryWorkKind;
    const std::string root_text = R"(C:\Users\alice\.cache\deep)";
    const std::vector<Case> cases{
        {"checkouts and a database as cargo left them", [&](const auto& root) { cargo(root); }, ""},
        {"a checkout edited and committed in", [&](const auto& root) {
             const auto checkout = cargo(root);
             std::ofstream(checkout / "lib.txt") << "fixed";
             git(checkout, "commit -q -am fix");
             std::ofstream(checkout / "lib.txt") << "fixed again";
         },
         "the cleanup root holds a repository at abc1234#",
         quillfern::core::history::CleanupWithheld{CleanupWithheldReason::RepositoryWork, root_text + R"(1\checkouts\dep-1f2e\abc1234)",
                                                   {RepositoryWorkKind::Changes, RepositoryWorkKind::UnpushedCommits}}},
        {"a package cache holding a clone with an edit", [&](const auto& root) {
             quillfern::tests::clone(remote, root / "pkg");
             std::ofstream(root / "pkg" / "lib.txt") << "edited";
         },
         "the cleanup root holds a repository at pkg#"},
        {"a bare repository with a branch of its own", [&](const auto& root) {
             fs::create_directories(root / "x.git");
             git(root / "x.git", "init -q --bare");
             const auto work = root.parent_path() / "deep-work";
             quillfern::tests::clone(remote, work);
             std::ofstream(work / "mine.txt") << "mine";
             git(work, "add mine.txt");
             git(work, "commit -q -m mine");
             git(work, "push -q " + (root / "x.git").string() + " HEAD:refs/heads/mine");
         },
         "the cleanup root holds a repository at x.git#"},
        {"files of the root the repository around it tracks", [&](const auto& root) {
             fs::create_directories(root / "caches" / "pkg");
             std::ofstream(root / "caches" / "pkg" / "a.bin") << "a";
             git(root, "init -q");
             git(root, "add caches/pkg/a.bin");
             git(root, "commit -q -m track");
             std::ofstream(root / "caches" / "pkg" / "a.bin") << "edited";
         },
         "the cleanup root holds files the repository around it tracks"},
    };
    std::vector<CleanupRule> rules;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string root = root_text + std::to_string(i);
        cases[i].make(machine.host_path(root));
        if (cases[i].name.starts_with("files of the root")) root += R"(\caches)";
        CleanupRule rule;
        rule.id = "dev.deep" + std::to_string(i);
        rule.category = RuleCategory::Development;
        rule.matcher = any_file;
        rule.roots = {WindowsPath(root)};
        rules.push_back(std::move(rule));
    }
    // A repository entry that cannot be examined: no answer, never none.
    machine.make_directory(R"(C:\Users\alice\.cache\denied\pkg\.git)");
    machine.faults().add(quillfern::platform::win32::emulated::FaultRule::fail("*", R"(C:\Users\alice\.cache\denied\pkg\.git)", 5));
    CleanupRule denied;
    denied.id = "dev.denied";
    denied.category = RuleCategory::Development;
    denied.matcher = any_file;
    denied.roots = {WindowsPath(R"(C:\Users\alice\.cache\denied)")};
    rules.push_back(std::move(denied));
    const quillfern::platform::windows::WindowsRepositoryAdapter repositories;

    const auto withheld =
        rule_execution::withhold_refused_roots(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rules, &repositories);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto found = std::ranges::find(withheld, rules[i].id, &rule_execution::WithheldRoot::rule_id);
        ASSERT_EQ(found != withheld.end(), !cases[i].withheld.empty()) << (found != withheld.end() ? found->reason : "");
        if (found == withheld.end()) {
            EXPECT_FALSE(rules[i].unavailable_reason.has_value());
            EXPECT_FALSE(rules[i].withholding.has_value());
            continue;
        }
        EXPECT_TRUE(found->reason.starts_with(cases[i].withheld)) << found->reason;
        ASSERT_TRUE(rules[i].unavailable_reason.has_value());
        EXPECT_TRUE(rules[i].unavailable_reason->ends_with(found->reason));
        ASSERT_TRUE(rules[i].withholding.has_value());
        if (cases[i].record) EXPECT_EQ(rule_execution::withheld_record(*rules[i].withholding), *cases[i].record);
    }
    const auto found = std::ranges::find(withheld, std::string("dev.denied"), &rule_execution::WithheldRoot::rule_id);
    ASSERT_NE(found, withheld.end());
    EXPECT_TRUE(found->reason.starts_with("the cleanup root holds a repository at pkg#")) << found->reason;
    EXPECT_NE(found->reason.find("that cannot be read"), std::string::npos) << found->reason;
}

// The temporary folder is named by the environment (TEMP, TMP; TMPDIR on a Linux home) and the
// catalogue's temp rule is built from it. Wherever it is set, its root is checked as a root the
// user typed: the users folder above the profile, the profile, a drive root, a system folder (or a
// folder above one), the user's documents and the application's own folders are refused before
// the scan and the execution plan, and the rule is unavailable; a temporary folder of its own is
// still cleaned. Below an accepted root, what the policy protects is withheld from the catalogue
// rule as from a custom one.
TEST(RootValidation, RootsTheEnvironmentNamesAreCheckedAsTypedRoots) {
    SandboxMachine machine;
    const std::string local = R"(C:\Users\alice\AppData\Local)";
    const std::string own = local + R"(\app.quillfern.desktop)";
    for (const std::string& folder : {std::string(R"(C:\Users\alice\.ssh)"), std::string(R"(C:\Users\alice\code\app\.git)"),
                                      own + R"(\logs)", std::string(R"(C:\OS\Windows\System32)"), std::string(R"(C:\Program Files\Vendor)")})
        machine.make_directory(folder);
    machine.write_file(R"(C:\Users\alice\Documents\thesis.docx)", "thesis");
    const quillfern::platform::windows::WindowsFilesAdapter platform([own] { return std::vector<WindowsPath>{WindowsPath(own)}; });

    const std::string home = "automatic cleanup cannot own the user home directory";
    struct Case {
        std::string label;
        std::string temp;
        std::string refusal;  // empty: the root is kept
        std::optional<std::string> system_root = std::nullopt;
    };
    const std::vector<Case> cases{
        {"the users folder above the profile", R"(C:\Users)", home},
        {"the users folder, spelled otherwise", R"(c:\USERS\)", home},
        {"the profile", R"(C:\Users\alice)", home},
        {"a drive root", R"(C:\)", "cleanup root is a volume root"},
        {"the Windows folder", R"(C:\Windows)", "cleanup root is system protected"},
        {"a program's folder", R"(C:\Program Files\Vendor)", "cleanup root is system protected"},
        {"a folder above the Windows folder", R"(C:\OS)", "cleanup root is system protected", R"(C:\OS\Windows)"},
        {"the documents", R"(C:\Users\alice\Documents)", "cleanup root contains user content"},
        {"the application's folder", own, "cleanup cannot own the application's own data"},
        {"a folder in the application's folder", own + R"(\logs)", "cleanup cannot own the application's own data"},
        {"the credentials", R"(C:\Users\alice\.ssh)", "automatic cleanup cannot own protected user content"},
        {"the user's own temporary folder", local + R"(\Temp)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        machine.set_environment("SystemRoot", c.system_root.value_or(R"(C:\Windows)"));
        const auto temp = user_temp_rule_for(machine, platform, c.temp);
        ASSERT_TRUE(temp);
        if (c.refusal.empty()) {
            ASSERT_EQ(temp->unavailable_reason, std::nullopt);
            ASSERT_EQ(temp->roots.size(), 1u);
            // What the policy protects is not the catalogue rule's, wherever its root lies.
            for (const char* kept : {R"(C:\Users\alice\.ssh\id_rsa)", R"(C:\Users\alice\code\app\.git\HEAD)",
                                     R"(C:\Users\alice\AppData\Local\Temp\work\.git\HEAD)"})
                EXPECT_TRUE(rules::root_validation::withholds_from_rule(*temp, WindowsPath(kept))) << kept;
            EXPECT_FALSE(rules::root_validation::withholds_from_rule(*temp, WindowsPath(local + R"(\Temp\old.tmp)")));
        } else {
            EXPECT_TRUE(temp->roots.empty());
            EXPECT_EQ(temp->unavailable_reason, "cleanup rule system.user-temp has no root it may clean here: " + c.refusal);
        }
    }
    EXPECT_EQ(machine.read_file(R"(C:\Users\alice\Documents\thesis.docx)"), "thesis");
}

// A temporary folder the environment sets to a folder that holds other programs' data, or to a
// protected place under another name (a second drive letter standing for the profile, the users
// folder or the Windows folder, as `subst` makes them), is refused before anything is planned: the
// keeper judges a root by the identity of the folder and of the folders above it, not by the name
// that reached it. A temporary folder that holds none of them is still cleaned.
TEST(RootValidation, EnvironmentRootsThatAreOrHoldProtectedPlacesUnderAnyName) {
    SandboxMachine::Options options;
    options.drives.push_back({.letter = 'D', .alias_of = R"(C:\Users\alice)"});
    options.drives.push_back({.letter = 'E', .alias_of = R"(C:\Windows)"});
    options.drives.push_back({.letter = 'F', .alias_of = R"(C:\Users)"});
    SandboxMachine machine(options);
    for (const char* folder : {R"(C:\Users\alice\AppData\Local\Google\Chrome\User Data\Default)",
                               R"(C:\Users\alice\AppData\Roaming\Thunderbird\Profiles)", R"(C:\ProgramData\Vendor)",
                               R"(C:\Users\alice\Pictures)", R"(C:\Windows\System32\drivers\etc)",
                               R"(C:\Users\alice\AppData\Local\Temp\work)", R"(C:\Users\alice\scratch\tmp)"})
        machine.make_directory(folder);
    machine.write_file(R"(C:\Users\alice\Documents\thesis.docx)", "thesis");
    const quillfern::platform::windows::WindowsFilesAdapter platform;

    const std::string content = "cleanup root contains user content";
    const std::string system = "cleanup root is system protected";
    const std::string home = "automatic cleanup cannot own the user home directory";
    struct Case {
        std::string temp;
        std::string refusal;  // empty: the root is kept
    };
    const std::vector<Case> cases{
        {R"(C:\Users\alice\AppData\Local)", content},
        {R"(C:\Users\alice\AppData)", content},
        {R"(C:\Users\alice\AppData\Roaming)", content},
        {R"(C:\ProgramData)", system},
        {R"(D:\Documents)", content},
        {R"(D:\Desktop)", content},
        {R"(D:\Pictures)", content},
        {R"(D:\AppData\Local)", content},
        {R"(E:\System32)", system},
        {R"(E:\System32\drivers\etc)", system},
        {R"(F:\alice)", home},
        {R"(D:\AppData\Local\Temp)", ""},
        {R"(C:\Users\alice\scratch\tmp)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temp);
        const auto temp = user_temp_rule_for(machine, platform, c.temp);
        ASSERT_TRUE(temp);
        if (c.refusal.empty()) {
            EXPECT_EQ(temp->unavailable_reason, std::nullopt);
            EXPECT_EQ(temp->roots.size(), 1u);
        } else {
            EXPECT_TRUE(temp->roots.empty());
            EXPECT_EQ(temp->unavailable_reason, "cleanup rule system.user-temp has no root it may clean here: " + c.refusal);
        }
    }
    EXPECT_EQ(machine.read_file(R"(C:\Users\alice\Documents\thesis.docx)"), "thesis");
}

}  // namespace live_root_check_test
