/*
 * Sets out when two Windows paths count as the same place and how one path is placed below
 * another. Comparison is textual, through a key that folds letter case and unifies separators and
 * prefixes; nothing is looked up on disk. Equality, containment and root stripping agree with that
 * key, while display text and relative paths keep the letter case the caller used.
 */
#include "core/filesystem/path_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace path_identity_test {

using namespace quillfern::core::filesystem;
using namespace quillfern::core::filesystem::path_identity;

// The verbatim prefix is removed, with its UNC part recognized in either case and turned back into
// two backslashes. The device path keeps its own prefix.
TEST(PathIdentity, DisplayPath) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(\\?\unc\server\share)", R"(\\server\share)"},
        {R"(\\?\UNC\server\share\dir)", R"(\\server\share\dir)"},
        {R"(\\?\C:\)", R"(C:\)"},
        {R"(\\?\C:\dir)", R"(C:\dir)"},
        {R"(C:\x)", R"(C:\x)"},
        {R"(\\.\PhysicalDrive0)", R"(\\.\PhysicalDrive0)"},
    };
    for (const auto& [path, display] : cases) EXPECT_EQ(display_path(path), display) << path;
    std::u16string lone{u'C', u':', u'\\', char16_t(0xDC01)};
    // Display text can lose information: an unpaired surrogate turns into U+FFFD, so the path
    // cannot be rebuilt from it.
    EXPECT_EQ(display_path(WindowsPath::from_utf16(lone)), "C:\\\xEF\xBF\xBD");
}

// Trailing separators go, except the one that makes a drive root, so "C:" and "C:\" keep different
// keys. Dots, doubled separators inside the path and short names such as PROGRA~1 stay as written,
// because resolving them would change which text is compared or need the disk.
TEST(PathIdentity, ComparisonKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:/Users/Ann/", R"(c:\users\ann)"},
        {R"(\\?\c:\users\ann)", R"(c:\users\ann)"},
        {"C:", "c:"},
        {R"(C:\)", R"(c:\)"},
        {R"(C:\\)", R"(c:\)"},
        {R"(\\\)", ""},
        {"", ""},
        {R"(C:\Data\.)", R"(c:\data\.)"},
        {R"(C:\a\\b\..\PROGRA~1)", R"(c:\a\\b\..\progra~1)"},
        {R"(\\?\UNC\Server\Share\X)", R"(\\server\share\x)"},
        {"C:\\\xC3\x84RGER", "c:\\\xC3\xA4rger"},
        // Names fold as the file system folds them: every sigma (the file system takes the final
        // one for the same letter) becomes U+03C3, and U+0130, which it keeps apart from i, stays.
        {"C:\\\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "c:\\\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x83"},
        {"C:\\\xC4\xB0X", "c:\\\xC4\xB0x"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(comparison_key(path), key) << path;
}

// Two spellings that lead to the same folder through a "." are still unequal here, so callers that
// need them to match must resolve the path first.
TEST(PathIdentity, PathsEqual) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {R"(C:\Data)", R"(C:\Data\)", true},
        {R"(C:\Data)", R"(C:\Data\.)", false},
        {R"(C:\Data)", R"(\\?\c:\DATA)", true},
        {"C:\\\xC3\x84RGER", "c:\\\xC3\xA4rger", true},
        {"C:\\\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "C:\\\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82", true},
        // Names a folder holds side by side are different places; the spellings of one name are one.
        {"C:\\Dups\\\u212Aey.txt", "C:\\Dups\\key.txt", false},  // KELVIN SIGN
        {"C:\\Dups\\Stra\u00DFe", "C:\\Dups\\Stra\u1E9Ee", false},
        {"C:\\Dups\\\u2126", "C:\\Dups\\\u03C9", false},  // OHM SIGN
        {"C:\\Dups\\\u212B", "C:\\Dups\\\u00E5", false},  // ANGSTROM SIGN
        {"C:\\Dups\\\u0130", "C:\\Dups\\i", false},
        {"C:\\Dups\\\u03C3\u03C2", "C:\\DUPS\\\u03A3\u03A3", true},
        {"C:\\Dups\\\u0131", "C:\\dups\\I", true},
        {"C:", R"(C:\)", false},
        {R"(C:\a)", R"(D:\a)", false},
    };
    for (const auto& [a, b, equal] : cases) EXPECT_EQ(paths_equal(a, b), equal) << a << " vs " << b;
}

// A root matches at component borders, which is why C:\DataOld is not inside C:\Data although the
// text begins the same. A path counts as within itself. The root "\" covers "\x" and the empty
// path, but not "C:".
TEST(PathIdentity, Containment) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {R"(C:\Data\Sub)", R"(C:\Data)", true},
        {R"(C:\Data\Sub)", R"(C:\)", true},
        {R"(C:\DataOld)", R"(C:\Data)", false},
        {R"(C:\Data)", R"(C:\Data)", true},
        {R"(D:\)", R"(C:\)", false},
        {R"(\\?\C:\DATA\x)", R"(c:/data/)", true},
        {R"(\x)", R"(\)", true},
        {"", R"(\)", true},
        {"C:", R"(\)", false},
    };
    for (const auto& [path, root, within] : cases) EXPECT_EQ(path_is_within(path, root), within) << path << " in " << root;
}

// The remainder is cut from the comparison key and is therefore in lower case: fit for matching,
// not for showing. A path equal to its root gives no value, unlike the containment check, which
// accepts it.
TEST(PathIdentity, StripRoot) {
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {R"(C:\Data\Sub\File.TXT)", R"(C:\Data)", R"(sub\file.txt)"},
        {R"(C:\Data\Sub\File.TXT)", R"(C:\)", R"(data\sub\file.txt)"},
        {R"(C:\Data)", R"(C:\Data)", std::nullopt},
        {R"(C:\)", R"(C:\)", std::nullopt},
        {R"(C:\DataOld\x)", R"(C:\Data)", std::nullopt},
        {R"(D:\Data\x)", R"(C:\)", std::nullopt},
    };
    for (const auto& [path, root, rest] : cases) EXPECT_EQ(strip_root(path, root), rest) << path << " below " << root;
}

// Root and path are matched without regard to case or prefix, but the result keeps the path's own
// spelling, "Sub\File.TXT" where strip_root gives "sub\file.txt". Extra separators at the end of
// the root do not matter.
TEST(PathIdentity, RelativePathWithin) {
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {R"(C:\Data\Sub\File.TXT)", R"(c:\data)", R"(Sub\File.TXT)"},
        {R"(C:\Data\Sub\File.TXT)", R"(C:\)", R"(Data\Sub\File.TXT)"},
        {R"(\\?\C:\Data\Sub)", R"(C:\Data\\)", "Sub"},
        {R"(C:\Data)", R"(C:\Data)", std::nullopt},
        {R"(C:\Other\x)", R"(C:\Data)", std::nullopt},
        {R"(\\?\UNC\srv\share\a\b)", R"(\\srv\share)", R"(a\b)"},
    };
    for (const auto& [path, root, relative] : cases) {
        // The path is turned into optional text so that a missing result can be compared with the
        // table's empty value without dereferencing it.
        auto got = relative_path_within(path, root);
        EXPECT_EQ(got ? std::optional(got->text()) : std::nullopt, relative) << path << " within " << root;
    }
}

}  // namespace path_identity_test
