#include "core/cleanup/execution/live_root_check.hpp"

#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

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

}  // namespace live_root_check_test
