/*
 * Checks how WindowsPath splits path text into prefix, root and components, and what the
 * operations resting on that split return. Most tests walk a table of literal inputs and expected
 * values and stream the input into the failure message, so a broken row can be found by its path.
 * Results are compared as exact text, so letter case and the kind of separator count.
 */
#include "core/filesystem/windows_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace windows_path_test {

using namespace quillfern::core::filesystem;

namespace {

// Copies the text of each component into an owned string, so a whole path can be compared with a
// list of literals in one expectation.
std::vector<std::string> component_texts(const WindowsPath& path) {
    std::vector<std::string> out;
    for (const auto& c : path.components()) out.emplace_back(c.text);
    return out;
}

}  // namespace

// Being absolute takes more than a root or a prefix alone: `\Windows` has a root but no drive,
// `C:a.txt` has a drive but no root, and neither is absolute.
TEST(WindowsPath, PrefixRootAndAbsoluteForms) {
    struct Case {
        const char* path;
        std::optional<PrefixKind> prefix;
        bool has_root;
        bool absolute;
        std::vector<std::string> components;
    };
    // Plain paths drop empty and inner `.` parts, so `C:/a//b/./c/` ends in a, b, c, while a
    // leading `.` stays. Verbatim paths keep `.` and treat `/` as an ordinary character, which
    // makes `b/c` one component. `\\server\share` lists a root nobody typed; `\\?\C:` has a root
    // too but lists only its prefix.
    const Case cases[] = {
        {R"(C:\Users\Ann)", PrefixKind::Disk, true, true, {"C:", "\\", "Users", "Ann"}},
        {"C:a.txt", PrefixKind::Disk, false, false, {"C:", "a.txt"}},
        {"C:", PrefixKind::Disk, false, false, {"C:"}},
        {R"(\\?\C:\x)", PrefixKind::VerbatimDisk, true, true, {R"(\\?\C:)", "\\", "x"}},
        {R"(\\?\C:)", PrefixKind::VerbatimDisk, true, true, {R"(\\?\C:)"}},
        {R"(\\?\UNC\server\share\dir)", PrefixKind::VerbatimUnc, true, true, {R"(\\?\UNC\server\share)", "\\", "dir"}},
        {R"(\\?\Volume{1}\x)", PrefixKind::Verbatim, true, true, {R"(\\?\Volume{1})", "\\", "x"}},
        {R"(\\server\share\dir)", PrefixKind::Unc, true, true, {R"(\\server\share)", "\\", "dir"}},
        {R"(\\server\share)", PrefixKind::Unc, true, true, {R"(\\server\share)", "\\"}},
        {"//server/share/dir", PrefixKind::Unc, true, true, {"//server/share", "\\", "dir"}},
        {R"(\\.\PhysicalDrive0)", PrefixKind::DeviceNs, true, true, {R"(\\.\PhysicalDrive0)", "\\"}},
        {R"(\Windows)", std::nullopt, true, false, {"\\", "Windows"}},
        {R"(reports\old.log)", std::nullopt, false, false, {"reports", "old.log"}},
        {R"(.\a)", std::nullopt, false, false, {".", "a"}},
        {"C:/a//b/./c/", PrefixKind::Disk, true, true, {"C:", "\\", "a", "b", "c"}},
        {R"(C:\a\..\b)", PrefixKind::Disk, true, true, {"C:", "\\", "a", "..", "b"}},
        {R"(\\?\C:\a\.\b/c)", PrefixKind::VerbatimDisk, true, true, {R"(\\?\C:)", "\\", "a", ".", "b/c"}},
        {"", std::nullopt, false, false, {}},
    };
    for (const auto& c : cases) {
        WindowsPath path(c.path);
        auto prefix = path.prefix();
        EXPECT_EQ(prefix ? std::optional(prefix->kind) : std::nullopt, c.prefix) << c.path;
        EXPECT_EQ(path.has_root(), c.has_root) << c.path;
        EXPECT_EQ(path.is_absolute(), c.absolute) << c.path;
        EXPECT_EQ(component_texts(path), c.components) << c.path;
    }
    EXPECT_EQ(WindowsPath(R"(\\?\UNC\srv\sh\x)").prefix()->second, "sh");
    // The drive letter comes back in upper case whatever the text holds; a share has none.
    EXPECT_EQ(WindowsPath(R"(c:\x)").drive_letter(), 'C');
    EXPECT_EQ(WindowsPath(R"(\\?\d:\x)").drive_letter(), 'D');
    EXPECT_EQ(WindowsPath(R"(\\server\share)").drive_letter(), std::nullopt);
}

// An absent parent and an empty one differ: `a` has the parent "", while `C:\` and `C:` have none.
// A final `..` is not resolved, so it gives no file name but still has a parent.
TEST(WindowsPath, FileNameAndParent) {
    struct Case {
        const char* path;
        std::optional<std::string> file_name;
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {R"(C:\Data\report.txt)", "report.txt", R"(C:\Data)"},
        {R"(C:\Data\)", "Data", R"(C:\)"},
        {R"(C:\Data\.)", "Data", R"(C:\)"},
        {R"(C:\Data\..)", std::nullopt, R"(C:\Data)"},
        {R"(C:\a\.\b)", "b", R"(C:\a)"},
        {R"(C:\)", std::nullopt, std::nullopt},
        {"C:", std::nullopt, std::nullopt},
        {"C:a.txt", "a.txt", "C:"},
        {"a", "a", ""},
        {R"(\\server\share\x)", "x", R"(\\server\share\)"},
        {R"(\\server\share)", std::nullopt, std::nullopt},
        {R"(\\?\C:\x)", "x", R"(\\?\C:\)"},
        {R"(\\?\C:\x\.)", std::nullopt, R"(\\?\C:\x)"},
        {R"(\\?\UNC\server\share)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        WindowsPath path(c.path);
        auto name = path.file_name();
        EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.file_name) << c.path;
        auto parent = path.parent();
        EXPECT_EQ(parent ? std::optional(parent->text()) : std::nullopt, c.parent) << c.path;
        // The chain of ancestors, taken from one parse, is the chain of parents.
        std::vector<std::string> parents{path.text()};
        // Starts from the path itself, as ancestors() does: `C:\a\.\b` gives itself, `C:\a` and
        // `C:\`.
        for (auto up = path.parent(); up; up = up->parent()) parents.push_back(up->text());
        std::vector<std::string> chain;
        for (const auto& ancestor : path.ancestors()) chain.push_back(ancestor.text());
        EXPECT_EQ(chain, parents) << c.path;
    }
    // Only the first entry keeps the trailing separator as typed. The last keeps its own because
    // `C:` without it would mean a drive-relative path.
    std::vector<WindowsPath> chain = WindowsPath(R"(C:\Users\name\Documents\)").ancestors();
    std::vector<WindowsPath> expected{R"(C:\Users\name\Documents\)", R"(C:\Users\name)", R"(C:\Users)", R"(C:\)"};
    EXPECT_EQ(chain, expected);
}

// A second path with its own prefix replaces the base, a rooted one keeps only the base's prefix,
// and others are appended. `C:` plus `b` gets no separator, since `C:\b` would be a different
// place.
TEST(WindowsPath, JoinFollowsWindowsRules) {
    struct Case {
        const char* base;
        const char* more;
        const char* joined;
    };
    // On a verbatim base the added part is normalised while joining: `..` removes a component, `.`
    // vanishes and `/` becomes `\`. Dots and slashes already in the base stay as they are.
    const Case cases[] = {
        {R"(C:\a)", "b", R"(C:\a\b)"},
        {R"(C:\a\)", "b", R"(C:\a\b)"},
        {"C:", "b", "C:b"},
        {R"(C:\a)", R"(\b)", R"(C:\b)"},
        {R"(C:\a)", R"(D:\b)", R"(D:\b)"},
        {R"(C:\a)", "D:b", "D:b"},
        {R"(\\server\share\x)", R"(\y)", R"(\\server\share\y)"},
        {R"(\\?\C:\a)", R"(..\b)", R"(\\?\C:\b)"},
        {R"(\\?\C:\a)", R"(.\b\c)", R"(\\?\C:\a\b\c)"},
        {R"(\\?\C:\a)", "b", R"(\\?\C:\a\b)"},
        {R"(\\?\C:\a\)", "b", R"(\\?\C:\a\b)"},
        {R"(\\?\C:\)", "b", R"(\\?\C:\b)"},
        {R"(\\?\C:)", "b", R"(\\?\C:\b)"},
        {R"(\\?\C:\a\\b)", "c", R"(\\?\C:\a\b\c)"},
        {R"(\\?\C:\a\.\..)", "b", R"(\\?\C:\a\.\..\b)"},
        {R"(\\?\C:\a/b)", "c", R"(\\?\C:\a/b\c)"},
        {R"(\\?\C:\a)", "b/c", R"(\\?\C:\a\b\c)"},
        {R"(\\?\C:\a)", "..", R"(\\?\C:\)"},
        {R"(\\?\C:\a)", ".", R"(\\?\C:\a)"},
        {R"(\\?\UNC\server\share)", "b", R"(\\?\UNC\server\share\b)"},
        {R"(\\?\UNC\server\share\)", "b", R"(\\?\UNC\server\share\b)"},
        {R"(\\?\Volume{1}\x)", "y", R"(\\?\Volume{1}\x\y)"},
        {"", "a", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(WindowsPath(c.base).join(c.more).text(), c.joined) << c.base << " + " << c.more;
}

TEST(WindowsPath, AbsoluteAgainstCurrentDirectory) {
    struct Case {
        const char* path;
        const char* cwd;
        const char* absolute;
    };
    // The current directory supplies what the path lacks: `\Temp\x` takes only the drive of
    // `D:\work`. `C:a.txt` lands inside `C:\dir` because the drives match; `d:a.txt` does not
    // match and goes to the root of its own drive.
    const Case cases[] = {
        {R"(reports\old.log)", R"(C:\Users\Ann)", R"(C:\Users\Ann\reports\old.log)"},
        {R"(\Temp\x)", R"(D:\work)", R"(D:\Temp\x)"},
        {"C:a.txt", R"(C:\dir)", R"(C:\dir\a.txt)"},
        {"d:a.txt", R"(C:\dir)", R"(d:\a.txt)"},
        {"C:", R"(C:\dir)", R"(C:\dir)"},
        {R"(E:\x)", R"(C:\dir)", R"(E:\x)"},
        {"", R"(C:\dir)", R"(C:\dir)"},
    };
    for (const auto& c : cases) EXPECT_EQ(absolute_against(c.path, c.cwd).text(), c.absolute) << c.path;
}

TEST(WindowsPath, SameComponentsIsExact) {
    EXPECT_TRUE(same_components(R"(C:\a\b\)", "C:/a//b"));
    EXPECT_TRUE(same_components(R"(\\srv\sh\x)", "//srv/sh/x"));
    // Letter case counts here, even in the drive letter that drive_letter() would fold.
    EXPECT_FALSE(same_components(R"(C:\a)", R"(C:\A)"));
    EXPECT_FALSE(same_components(R"(C:\a)", R"(c:\a)"));
    EXPECT_FALSE(same_components(R"(C:\a)", R"(\\?\C:\a)"));
}

TEST(WindowsPath, Utf16RoundTrip) {
    // 0xD800 is a surrogate without its partner, which UTF-16 forbids but a Windows file name can
    // hold. It must survive the round trip unchanged; only the lossy conversion turns it into
    // U+FFFD, the bytes EF BF BD.
    std::u16string units{u'C', u':', u'\\', char16_t(0xD800), u'x'};
    WindowsPath path = WindowsPath::from_utf16(units);
    EXPECT_EQ(path.to_utf16(), units);
    EXPECT_EQ(path.to_utf8_lossy(), "C:\\\xEF\xBF\xBDx");
}

}  // namespace windows_path_test
