#include "core/shared/unicode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace unicode_test {

using namespace quillfern::core::shared::unicode;

TEST(Unicode, Utf16RoundTripKeepsUnpairedSurrogates) {
    const std::u16string samples[] = {
        u"", u"plain", u"\u00C4rger", u"\U0001F600", std::u16string(1, char16_t(0xD800)),
        std::u16string{u'a', char16_t(0xDC00), u'b'}, std::u16string{char16_t(0xDBFF), char16_t(0xD800)},
    };
    for (const auto& sample : samples) EXPECT_EQ(to_utf16(from_utf16(sample)), sample);
    EXPECT_EQ(from_utf16(u"\U0001F600"), "\xF0\x9F\x98\x80");  // a pair is one 4-byte sequence
}

TEST(Unicode, LossyConversionReplacesSurrogatesAndBadBytes) {
    std::string lone = from_utf16(std::u16string{u'x', char16_t(0xD800)});
    EXPECT_FALSE(is_valid_utf8(lone));
    EXPECT_EQ(to_utf8_lossy(lone), "x\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_TRUE(is_valid_utf8("\xC3\x84rger"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));  // overlong
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));  // truncated
}

TEST(Unicode, FullLowerCaseMapping) {
    EXPECT_EQ(to_lower_full("\xC3\x84RGER"), "\xC3\xA4rger");
    // Final sigma at the end of a word, ordinary sigma inside it.
    EXPECT_EQ(to_lower_full("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3"), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82");
    // U+0130 maps to two code points.
    EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");
    EXPECT_EQ(to_lower_full(from_utf16(std::u16string{u'A', char16_t(0xD800)})), "a\xEF\xBF\xBD");
}

TEST(Unicode, NameCaseKeyFoldsLikeAnUpcaseTable) {
    EXPECT_EQ(name_case_key("readme.TXT"), name_case_key("README.txt"));
    EXPECT_EQ(name_case_key("\xC3\xA4"), name_case_key("\xC3\x84"));
    EXPECT_NE(name_case_key("stra\xC3\x9F" "e"), name_case_key("STRASSE"));  // no one-to-many folding
    EXPECT_EQ(utf16_length("a\U0001F600"), 3u);
}

TEST(Unicode, NameFoldKeyKeepsApartWhatTheUpcaseTableKeepsApart) {
    // Every code point of the plane: two get the same fold key exactly when the up-case table
    // gives them the same key, so a path key never joins two names a folder can hold side by side.
    std::map<std::string, std::string> case_key_of_fold;
    std::map<std::string, std::string> fold_of_case_key;
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string text = from_utf16(std::u16string(1, static_cast<char16_t>(cp)));
        const std::string fold = name_fold_key(text);
        const std::string key = name_case_key(text);
        EXPECT_EQ(case_key_of_fold.try_emplace(fold, key).first->second, key) << std::hex << static_cast<std::uint32_t>(cp);
        EXPECT_EQ(fold_of_case_key.try_emplace(key, fold).first->second, fold) << std::hex << static_cast<std::uint32_t>(cp);
    }

    const std::tuple<const char*, const char*, bool> cases[] = {
        {"k", "\u212A", false},                  // KELVIN SIGN
        {"K", "\u212A", false},
        {"\u00DF", "\u1E9E", false},            // sharp s, capital sharp s
        {"\u03C9", "\u2126", false},            // omega, OHM SIGN
        {"\u00E5", "\u212B", false},            // a with ring, ANGSTROM SIGN
        {"i", "\u0130", false},                  // dotted capital I
        {"README.txt", "readme.TXT", true},
        {"\u00C4rger", "\u00E4RGER", true},
        {"\u03A3\u03C3\u03C2", "\u03C3\u03C3\u03C3", true},  // capital, small and final sigma
        {"i", "\u0131", true},                   // dotless i: the table maps it to I
        {"s", "\u017F", true},                   // long s
        {"\U00010400", "\U00010428", false},     // outside the plane: not folded
    };
    for (const auto& [a, b, same] : cases) {
        EXPECT_EQ(name_fold_key(a) == name_fold_key(b), same) << a << " / " << b;
        EXPECT_EQ(name_case_key(a) == name_case_key(b), same) << a << " / " << b;
    }
    EXPECT_EQ(name_fold_key("C:\\Users\\ANN\\\u00C4rger.TXT"), "c:\\users\\ann\\\u00E4rger.txt");
    EXPECT_EQ(name_fold_key("\u03A3\u039F\u03A6\u039F\u03A3"), "\u03C3\u03BF\u03C6\u03BF\u03C3");
    EXPECT_EQ(name_fold_key(from_utf16(std::u16string{u'A', char16_t(0xD800)})), "a\xED\xA0\x80");
}

}  // namespace unicode_test
