#include "core/cleanup/rules/root_validation.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::rules::root_validation {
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

// What a custom rule meets below its roots: repository metadata anywhere, and below the home folder
// whatever the custom path test protects, is never the rule's.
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
    };
    const Case cases[] = {
        {"C:\\Users\\ana\\.ssh\\id_rsa", true, false},
        {"C:\\Users\\ana\\OneDrive\\notes.docx", true, false},
        {"C:\\Users\\ana\\OneDrive - Contoso\\notes.docx", true, false},
        {"C:\\Users\\ana\\projects\\app\\.git\\config", true, true},
        {"C:\\Users\\ana\\code\\app\\.GIT\\objects\\pack\\p.pack", true, true},
        {"C:\\Users\\ana\\Library\\Mail\\inbox.db", true, false},
        {"C:\\Users\\ana\\Library\\Caches\\com.apple.bird\\x", true, false},
        {"C:\\Users\\ana", true, false},
        {"C:\\Work\\repo\\.hg\\store\\data.i", true, true},
        {"D:\\.svn\\wc.db", true, true},
        {"C:\\Users\\ana\\projects\\app\\config", false, false},
        {"C:\\Users\\ana\\Documents\\thesis.docx", false, false},
        {"C:\\Users\\ana\\Library\\Caches\\other\\x", false, false},
        {"C:\\Users\\ana\\code\\app\\.github\\ci.yml", false, false},
        {"C:\\Users\\bob\\.ssh\\id_rsa", false, false},
        {"C:\\Users\\ana\\x\\..\\.ssh\\id_rsa", true, false},  // unreadable below home: kept
    };
    for (const auto& c : cases) {
        const filesystem::WindowsPath path(c.path);
        EXPECT_EQ(withholds_from_rule(custom, path), c.custom) << c.path;
        EXPECT_EQ(withholds_from_rule(without_home, path), c.without_home) << c.path;
        EXPECT_FALSE(withholds_from_rule(catalogue, path)) << c.path;
    }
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
}  // namespace quillfern::core::cleanup::rules::root_validation
