#include "core/shared/unicode.hpp"

#include <gtest/gtest.h>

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

}  // namespace unicode_test
