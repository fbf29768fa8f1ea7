#include "core/cleanup/rules/root_validation.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::rules::root_validation::root_policy_test {
namespace {

std::string outcome(const std::expected<void, std::string>& checked) { return checked ? "ok" : checked.error(); }

TEST(RootPolicy, AutomaticAndCustomChecks) {
    const filesystem::WindowsPath home = "C:\\Users\\ana";
    const std::string home_auto = "automatic cleanup cannot own the user home directory";
    const std::string home_custom = "custom cleanup cannot own the user home directory";
    const std::string content_auto = "automatic cleanup cannot own protected user content";
    const std::string content_custom = "custom cleanup cannot own protected user content";
    struct Case {
        const char* path;
        std::string automatic;
        std::string custom;
    };
    const Case cases[] = {
        {"C:\\Users\\ana", home_auto, home_custom},
        {"c:/users/ANA/", home_auto, home_custom},
        {"D:\\cache", "ok", "ok"},
        {"C:\\Users\\bob\\.ssh", "ok", "ok"},
        {"C:\\Users\\ana\\OneDrive - Contoso\\Temp", content_auto, content_custom},
        {"C:\\Users\\ana\\ONEDRIVE\\x", content_auto, content_custom},
        {"C:\\Users\\ana\\projects\\app\\build", content_auto, "ok"},
        {"C:\\Users\\ana\\Repos", content_auto, "ok"},
        {"C:\\Users\\ana\\projects\\app\\.git\\objects", content_auto, content_custom},
        {"C:\\Users\\ana\\.ssh\\x", content_auto, content_custom},
        {"C:\\Users\\ana\\work\\.git\\objects", content_auto, content_custom},
        {"C:\\Users\\ana\\Library\\Caches\\com.apple.bird\\x", content_auto, content_custom},
        {"C:\\Users\\ana\\Library\\Caches\\other", "ok", "ok"},
        {"C:\\Users\\ana\\Library\\Mail", content_auto, content_custom},
        {"C:\\Users\\ana\\.local\\share\\nuget\\v3-cache", "ok", "ok"},
        {"C:\\Users\\ana\\.local\\share\\nuget\\v3-cache\\sub", content_auto, "ok"},
        {"C:\\Users\\ana\\.local\\share\\other", content_auto, "ok"},
        {"C:\\Users\\ana\\AppData\\Local\\Temp", "ok", "ok"},
        {"C:\\Users\\ana\\x\\..\\y", "cleanup policy requires normalized path roots",
         "cleanup policy requires normalized path roots"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check_automatic_root(c.path, home)), c.automatic) << c.path;
        EXPECT_EQ(outcome(check_custom_root(c.path, home)), c.custom) << c.path;
    }
}

// A custom root above the home folder would own the home folder with everything in it.
TEST(RootPolicy, CustomRootsThatContainTheHomeFolderAreRefusedAsIt) {
    const filesystem::WindowsPath home = "C:\\Users\\ana";
    const std::string home_custom = "custom cleanup cannot own the user home directory";
    const std::pair<const char*, std::string> cases[] = {
        {"C:\\Users", home_custom},
        {"c:/USERS/", home_custom},
        {"C:\\", home_custom},
        {"\\\\?\\C:\\Users", home_custom},
        {"C:\\Users\\an", "ok"},  // a name that begins like the home folder's is not above it
        {"C:\\Users\\bob", "ok"},
        {"D:\\", "ok"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(outcome(check_custom_root(path, home)), expected) << path;
}

// A root above the home folder would own the home folder with everything in it, whoever named it:
// a catalogue root comes from the environment (a temporary folder set to the users folder) and is
// refused as a custom root is.
TEST(RootPolicy, RootsThatContainTheHomeFolderAreRefusedForEveryRule) {
    const filesystem::WindowsPath home = "C:\\Users\\ana";
    const std::string home_auto = "automatic cleanup cannot own the user home directory";
    const std::string home_custom = "custom cleanup cannot own the user home directory";
    struct Case {
        const char* path;
        std::string automatic;
        std::string custom;
    };
    const Case cases[] = {
        {"C:\\Users", home_auto, home_custom},
        {"c:/USERS/", home_auto, home_custom},
        {"C:\\", home_auto, home_custom},
        {"\\\\?\\C:\\Users", home_auto, home_custom},
        {"C:\\Users\\ana", home_auto, home_custom},
        {"C:\\Users\\an", "ok", "ok"},
        {"C:\\Users\\bob", "ok", "ok"},
        {"C:\\Users\\ana\\AppData\\Local\\Temp", "ok", "ok"},
        {"D:\\", "ok", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check_automatic_root(c.path, home)), c.automatic) << c.path;
        EXPECT_EQ(outcome(check_custom_root(c.path, home)), c.custom) << c.path;
    }
}

// What a rule meets below its roots: repository metadata anywhere, and below the home folder
// whatever the path test of the rule's kind of owner protects, is never the rule's. A catalogue
// rule is held to the automatic test, which protects the developer folders too.
TEST(RootPolicy, CustomRulesAreWithheldFromProtectedEntries) {
    CleanupRule custom;
    custom.category = RuleCategory::Custom;
    custom.policy_home = filesystem::WindowsPath("C:\\Users\\ana");
    CleanupRule without_home = custom;
    without_home.policy_home.reset();
    CleanupRule catalogue = custom;
    catalogue.category = RuleCategory::System;
    struct Case {
        const char* path;
        bool custom;
        bool without_home;
        bool catalogue;
    };
    const Case cases[] = {
        {"C:\\Users\\ana\\.ssh\\id_rsa", true, false, true},
        {"C:\\Users\\ana\\OneDrive\\notes.docx", true, false, true},
        {"C:\\Users\\ana\\OneDrive - Contoso\\notes.docx", true, false, true},
        {"C:\\Users\\ana\\projects\\app\\.git\\config", true, true, true},
        {"C:\\Users\\ana\\code\\app\\.GIT\\objects\\pack\\p.pack", true, true, true},
        {"C:\\Users\\ana\\Library\\Mail\\inbox.db", true, false, true},
        {"C:\\Users\\ana\\Library\\Caches\\com.apple.bird\\x", true, false, true},
        {"C:\\Users\\ana", true, false, true},
        {"C:\\Work\\repo\\.hg\\store\\data.i", true, true, true},
        {"D:\\.svn\\wc.db", true, true, true},
        {"C:\\Users\\ana\\projects\\app\\config", false, false, true},
        {"C:\\Users\\ana\\Documents\\thesis.docx", false, false, false},
        {"C:\\Users\\ana\\Library\\Caches\\other\\x", false, false, false},
        {"C:\\Users\\ana\\code\\app\\.github\\ci.yml", false, false, true},
        {"C:\\Users\\bob\\.ssh\\id_rsa", false, false, false},
        {"C:\\Users\\ana\\x\\..\\.ssh\\id_rsa", true, false, true},  // unreadable below home: kept
    };
    for (const auto& c : cases) {
        const filesystem::WindowsPath path(c.path);
        EXPECT_EQ(withholds_from_rule(custom, path), c.custom) << c.path;
        EXPECT_EQ(withholds_from_rule(without_home, path), c.without_home) << c.path;
        EXPECT_EQ(withholds_from_rule(catalogue, path), c.catalogue) << c.path;
    }
}

// A catalogue rule is withheld from the credentials, synchronised and version-controlled work below
// the home folder as a custom rule is, under the home folder as configured and as resolved, and
// from repository metadata anywhere; what its own roots hold (a temporary folder, a NuGet cache)
// stays its own.
TEST(RootPolicy, CatalogueRulesAreWithheldFromProtectedEntriesToo) {
    CleanupRule catalogue;
    catalogue.category = RuleCategory::System;
    catalogue.policy_home = filesystem::WindowsPath("C:\\Users\\ana");
    catalogue.resolved_policy_home = filesystem::WindowsPath("C:\\Profiles\\ana");
    CleanupRule without_home;
    without_home.category = RuleCategory::Development;
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Users\\ana\\.ssh\\id_rsa", true},
        {"C:\\Profiles\\ana\\.ssh\\id_rsa", true},
        {"C:\\Users\\ana\\Documents\\..\\.ssh\\id_rsa", true},
        {"C:\\Users\\ana\\.gnupg\\pubring.kbx", true},
        {"C:\\Users\\ana\\code\\app\\.git\\HEAD", true},
        {"C:\\Users\\ana\\Dropbox\\notes.txt", true},
        {"C:\\Users\\ana\\AppData\\Local\\Temp\\work\\.git\\HEAD", true},
        {"C:\\Users\\ana\\.cargo\\git\\checkouts\\dep\\abc\\.git\\config", true},
        {"C:\\Users", false},  // above home: no entry of a root the checks accept
        {"C:\\Users\\ana\\AppData\\Local\\Temp\\old.tmp", false},
        {"C:\\Users\\ana\\.local\\share\\nuget\\v3-cache\\pkg\\a.nupkg", false},
        {"C:\\Users\\ana\\.cargo\\git\\checkouts\\dep\\abc\\src\\lib.rs", false},
        {"C:\\Profiles\\ana\\AppData\\Local\\Temp\\old.tmp", false},
        {"C:\\Users\\bob\\.ssh\\id_rsa", false},
    };
    for (const auto& [path, withheld] : cases) EXPECT_EQ(withholds_from_rule(catalogue, filesystem::WindowsPath(path)), withheld) << path;
    EXPECT_TRUE(withholds_from_rule(without_home, filesystem::WindowsPath("D:\\Temp\\repo\\.svn\\wc.db")));
    EXPECT_FALSE(withholds_from_rule(without_home, filesystem::WindowsPath("C:\\Users\\ana\\.ssh\\id_rsa")));
}

// The repository clones a catalogue cache keeps at its fixed place below the profile (Cargo's git
// checkouts, pre-commit's hook repositories) are the cache's, metadata included. Repository metadata
// stays withheld everywhere else: directly in the clone-cache root (the cache itself a working
// repository), above the clone-cache root, in a root an environment variable
// names, from a custom rule given the same root, and where the names do not stay below the root.
TEST(RootPolicy, AClonesCacheBelowTheProfileOwnsItsRepositoryMetadata) {
    const filesystem::WindowsPath cargo("C:\\Users\\ana\\.cargo\\git");
    const filesystem::WindowsPath hooks("C:\\Users\\ana\\.cache\\pre-commit");
    const filesystem::WindowsPath temp("C:\\Users\\ana\\AppData\\Local\\Temp");
    CleanupRule cache;
    cache.category = RuleCategory::Development;
    cache.roots = {cargo, hooks, temp};
    cache.clone_cache_roots = {cargo, hooks};
    cache.policy_home = filesystem::WindowsPath("C:\\Users\\ana");
    cache.resolved_policy_home = filesystem::WindowsPath("C:\\Profiles\\ana");
    CleanupRule custom = cache;
    custom.category = RuleCategory::Custom;
    struct Case {
        const char* path;
        bool cache;
        bool custom;
    };
    const Case cases[] = {
        {"C:\\Users\\ana\\.cargo\\git\\checkouts\\dep\\abc\\.git\\config", false, true},
        {"c:\\users\\ANA\\.Cargo\\GIT\\db\\dep\\.GIT\\objects\\pack\\p.pack", false, true},
        {"\\\\?\\C:\\Users\\ana\\.cargo\\git\\checkouts\\dep\\abc\\.git", false, true},
        {"C:\\Users\\ana\\.cache\\pre-commit\\repo1a2b\\.git\\HEAD", false, true},
        {"C:\\Users\\ana\\.cache\\pre-commit\\repo1a2b\\vendor\\.hg\\store", false, true},
        {"C:\\Users\\ana\\.cargo\\git\\checkouts\\dep\\abc\\src\\lib.rs", false, false},
        // The cache itself a working repository: the metadata directly in its root is no clone's.
        {"C:\\Users\\ana\\.cache\\pre-commit\\.git", true, true},
        {"C:\\Users\\ana\\.cache\\pre-commit\\.git\\HEAD", true, true},
        {"c:\\users\\ana\\.CARGO\\git\\.Hg", true, true},
        {"C:\\Users\\ana\\.cache\\pre-commit\\db.db", false, false},
        {"C:\\Users\\ana\\AppData\\Local\\Temp\\work\\.git\\HEAD", true, true},
        {"C:\\Users\\ana\\.cargo\\.git\\HEAD", true, true},
        {"C:\\Users\\ana\\.cargo\\git\\..\\..\\code\\app\\.git\\HEAD", true, true},
        {"C:\\Users\\ana\\.cargo\\git\\..\\.git\\HEAD", true, true},
        {"C:\\Users\\ana\\code\\app\\.git\\HEAD", true, true},
        {"C:\\Users\\ana\\.ssh\\id_rsa", true, true},
        {"C:\\Profiles\\ana\\.cargo\\git\\checkouts\\dep\\abc\\.git\\config", true, true},
    };
    for (const auto& c : cases) {
        const filesystem::WindowsPath path(c.path);
        EXPECT_EQ(withholds_from_rule(cache, path), c.cache) << c.path;
        EXPECT_EQ(withholds_from_rule(custom, path), c.custom) << c.path;
    }
}

// What a measure that counts everything below a root (the scan's directory aggregate) must leave
// out to offer what the rule deletes: nothing, the repository metadata names, or more than names
// show (then only an entry-by-entry walk agrees).
TEST(RootPolicy, WhatThePolicyMayKeepBelowARoot) {
    const filesystem::WindowsPath home("C:\\Users\\ana");
    const filesystem::WindowsPath own("C:\\Users\\ana\\.cache\\app.quillfern.desktop");
    auto rule = [&](RuleCategory category, std::vector<filesystem::WindowsPath> clones) {
        CleanupRule out;
        out.category = category;
        out.clone_cache_roots = std::move(clones);
        out.policy_home = home;
        out.application_folders = {own};
        return out;
    };
    using enum WithheldBelow;
    const auto cargo = rule(RuleCategory::Development, {"C:\\Users\\ana\\.cargo\\git"});
    struct Case {
        const char* label;
        CleanupRule rule;
        const char* root;
        WithheldBelow expected;
    };
    const Case cases[] = {
        // Its clones' metadata is the rule's, its own (the cache itself a working repository) not.
        {"a clone-cache root", cargo, "C:\\Users\\ana\\.cargo\\git", Unsettled},
        {"below a clone-cache root", cargo, "C:\\Users\\ana\\.cargo\\git\\db", Nothing},
        {"a root no clone-cache root holds", rule(RuleCategory::System, {}), "C:\\Users\\ana\\AppData\\Local\\Temp", RepositoryMetadata},
        {"a root on another drive", rule(RuleCategory::System, {}), "D:\\cache", RepositoryMetadata},
        {"a custom rule", rule(RuleCategory::Custom, {"C:\\Users\\ana\\.cargo\\git"}), "C:\\Users\\ana\\.cargo\\git", RepositoryMetadata},
        {"above a clone-cache root", cargo, "C:\\Users\\ana\\.cargo", Unsettled},
        {"a root holding the application's folder", rule(RuleCategory::Development, {"C:\\Users\\ana\\.cache"}), "C:\\Users\\ana\\.cache", Unsettled},
        {"a root in the application's folder", rule(RuleCategory::Development, {"C:\\Users\\ana\\.cache"}),
         "C:\\Users\\ana\\.cache\\app.quillfern.desktop\\x", Unsettled},
        {"a root in repository metadata", rule(RuleCategory::System, {}), "D:\\repo\\.git\\objects", Unsettled},
        {"Library, whose third name decides", rule(RuleCategory::Development, {"C:\\Users\\ana\\Library\\Caches"}),
         "C:\\Users\\ana\\Library\\Caches", Unsettled},
        {"a folder of Library's caches", rule(RuleCategory::Development, {"C:\\Users\\ana\\Library\\Caches"}),
         "C:\\Users\\ana\\Library\\Caches\\tool", Nothing},
        {"the home folder", rule(RuleCategory::Development, {"C:\\Users\\ana"}), "C:\\Users\\ana", Unsettled},
        {"the users folder", rule(RuleCategory::System, {}), "C:\\Users", Unsettled},
    };
    for (const auto& c : cases) EXPECT_EQ(withheld_below(c.rule, filesystem::WindowsPath(c.root)), c.expected) << c.label;
    EXPECT_EQ(std::vector<std::string_view>(repository_metadata_names().begin(), repository_metadata_names().end()),
              (std::vector<std::string_view>{".git", ".hg", ".bzr", ".svn"}));
}

// The application's own folders (its data, history, logs, runtime files) are no rule's, built-in or
// custom: a root in them is refused, one above them is taken without them.
TEST(RootPolicy, TheApplicationsOwnFoldersAreNoRulesAndNoRoot) {
    const std::vector<filesystem::WindowsPath> own{"C:\\Users\\ana\\AppData\\Local\\app.quillfern.desktop",
                                                   "C:\\Profiles\\ana\\AppData\\Local\\app.quillfern.desktop",
                                                   "C:\\Users\\ana\\AppData\\Roaming\\app.quillfern.desktop"};
    CleanupRule custom;
    custom.category = RuleCategory::Custom;
    custom.policy_home = filesystem::WindowsPath("C:\\Users\\ana");
    custom.application_folders = own;
    CleanupRule catalogue = custom;
    catalogue.category = RuleCategory::System;
    const std::string refused = "cleanup cannot own the application's own data";
    struct Case {
        const char* path;
        bool withheld;  // from either rule
        bool holds;     // removing it as a whole would remove an own folder
        std::string root;
    };
    const Case cases[] = {
        {"C:\\Users\\ana\\AppData\\Local\\app.quillfern.desktop\\history.json", true, false, refused},
        {"C:\\Users\\ana\\AppData\\Local\\app.quillfern.desktop\\runtime\\instance.lock", true, false, refused},
        {"c:\\users\\ANA\\appdata\\local\\APP.QUILLFERN.DESKTOP\\logs", true, false, refused},
        {"\\\\?\\C:\\Users\\ana\\AppData\\Local\\app.quillfern.desktop\\.history.lock", true, false, refused},
        {"C:\\Users\\ana\\AppData\\Local\\app.quillfern.desktop", true, true, refused},
        {"C:\\Profiles\\ana\\AppData\\Local\\app.quillfern.desktop\\settings.json", true, false, refused},
        {"C:\\Users\\ana\\AppData\\Roaming\\app.quillfern.desktop\\settings.json", true, false, refused},
        {"C:\\Users\\ana\\AppData\\Local", false, true, "ok"},
        {"C:\\Profiles", false, true, "ok"},
        {"C:\\Users\\ana\\AppData\\Local\\app.quillfern.desktop2\\x.tmp", false, false, "ok"},
        {"C:\\Users\\ana\\AppData\\Local\\app.quillfern\\x.tmp", false, false, "ok"},
        {"C:\\Users\\ana\\AppData\\Local\\Temp\\x.tmp", false, false, "ok"},
    };
    for (const auto& c : cases) {
        const filesystem::WindowsPath path(c.path);
        EXPECT_EQ(withholds_from_rule(custom, path), c.withheld) << c.path;
        EXPECT_EQ(withholds_from_rule(catalogue, path), c.withheld) << c.path;
        EXPECT_EQ(holds_application_folder(catalogue, path), c.holds) << c.path;
        EXPECT_EQ(outcome(check_application_root(path, own)), c.root) << c.path;
    }
}

// A home folder reached through a link (C:\Users\ana -> C:\Profiles\ana): what the custom path
// test protects is protected under either name.
TEST(RootPolicy, CustomRulesAreWithheldFromTheResolvedHomeFolderToo) {
    CleanupRule custom;
    custom.category = RuleCategory::Custom;
    custom.policy_home = filesystem::WindowsPath("C:\\Users\\ana");
    custom.resolved_policy_home = filesystem::WindowsPath("C:\\Profiles\\ana");
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Profiles\\ana\\.ssh\\id_rsa", true},
        {"C:\\Users\\ana\\.ssh\\id_rsa", true},
        {"c:\\PROFILES\\ana\\onedrive\\notes.docx", true},
        {"C:\\Profiles\\ana", true},
        {"C:\\Profiles\\ana\\AppData\\Local\\Temp\\x.tmp", false},
        {"C:\\Profiles\\bob\\.ssh\\id_rsa", false},
        {"C:\\Profiles\\ana2\\.ssh\\id_rsa", false},
    };
    for (const auto& [path, withheld] : cases) EXPECT_EQ(withholds_from_rule(custom, filesystem::WindowsPath(path)), withheld) << path;
}

TEST(RootPolicy, ComponentsBelowHome) {
    const filesystem::WindowsPath home = "C:\\Users\\ana";
    using Components = std::vector<std::string>;
    EXPECT_EQ(home_relative_components("C:\\Users\\ana\\AppData\\Local", home).value(), (Components{"AppData", "Local"}));
    EXPECT_EQ(home_relative_components("C:\\Users\\ana", home).value(), Components{});
    EXPECT_EQ(home_relative_components("C:\\Users\\anabel", home).value(), std::nullopt);
    // A name that is not Unicode (an unpaired surrogate) cannot be checked.
    const auto lone_surrogate = filesystem::WindowsPath::from_utf16(u"C:\\Users\\ana\\\xD800x");
    auto components = home_relative_components(lone_surrogate, home);
    ASSERT_FALSE(components);
    EXPECT_EQ(components.error(), "cleanup policy requires Unicode path roots");
}

}  // namespace
}  // namespace quillfern::core::cleanup::rules::root_validation::root_policy_test
