/*
 * Tests the TOML reader and two functions that turn its results into message text. parse_toml()
 * yields a tree whose keys and values carry byte spans into the source, or an error with a message
 * and a span. describe_found() names a value for type messages, and render_positioned() turns
 * source, span and message into a diagnostic with line, column and carets. Spans are plain
 * offsets, so they only mean something together with the text that was parsed.
 */
#include "core/cleanup/rules/toml_document.hpp"

#include <gtest/gtest.h>

namespace toml_document_test {

using namespace quillfern::core::cleanup::rules;

namespace {

// Spans are half-open byte ranges: start is included, end is not, so {7, 11} covers four bytes.
std::string_view slice(std::string_view text, Span span) {
    return text.substr(span.start, span.end - span.start);
}

// A parse failure is recorded without stopping the test, and an empty value is returned, so
// callers that index entries need input that parses.
TomlValue parsed(std::string_view text) {
    auto document = parse_toml(text);
    EXPECT_TRUE(document.has_value()) << text << "\n" << (document ? "" : document.error().message);
    return document ? *document : TomlValue{};
}

}  // namespace

TEST(TomlDocument, EntriesInByteOrderOfTheirKeys) {
    auto document = parsed("b = 1\n\"\xC3\xA9\" = 2\na = 3\n_ = 4\nB = 5\n[t]\nz = 1\ny = 2\n");
    std::vector<std::string> keys;
    for (const auto& entry : document.entries) keys.push_back(entry.key);
    // Bytes compare as unsigned values: B is 0x42, _ is 0x5F, a is 0x61, t is 0x74, and the key
    // starting with 0xC3 comes last. Nested tables are sorted as well, so y precedes z.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a", "b", "t", "\xC3\xA9"}));
    EXPECT_EQ(document.entries[4].value.entries[0].key, "y");
}

TEST(TomlDocument, KeysAndValuesCarryTheirByteSpans) {
    const std::string text =
        "name = \"\xC3\xA9t\xC3\xA9\"  # comment\n"  // multi-byte text before and inside the value
        "list = [1, { a = 2 }]\n"
        "long = \"\"\"one\ntwo\"\"\"\n"
        "dotted.key = 1.5\n"
        "[table]  # header comment\n"
        "when = 1979-05-27\n"
        "[[array]]\n";
    auto document = parsed(text);
    auto entry = [&](std::string_view key) -> const TomlEntry& {
        for (const auto& e : document.entries)
            if (e.key == key) return e;
        throw std::runtime_error("no entry");
    };
    EXPECT_EQ(document.span, (Span{0, 0}));
    EXPECT_EQ(slice(text, entry("name").key_span), "name");
    EXPECT_EQ(slice(text, entry("name").value.span), "\"\xC3\xA9t\xC3\xA9\"");
    EXPECT_EQ(slice(text, entry("list").value.span), "[1, { a = 2 }]");
    EXPECT_EQ(slice(text, entry("list").value.items[1].span), "{ a = 2 }");
    EXPECT_EQ(slice(text, entry("list").value.items[1].entries[0].value.span), "2");
    EXPECT_EQ(slice(text, entry("long").value.span), "\"\"\"one\ntwo\"\"\"");
    EXPECT_EQ(entry("long").value.text, "one\ntwo");
    EXPECT_EQ(slice(text, entry("dotted").value.entries[0].value.span), "1.5");
    EXPECT_EQ(slice(text, entry("table").value.span), "[table]");  // the header alone
    EXPECT_EQ(entry("table").value.entries[0].value.kind, TomlKind::DateTime);
    EXPECT_EQ(slice(text, entry("table").value.entries[0].value.span), "1979-05-27");
    EXPECT_EQ(slice(text, entry("array").value.items[0].span), "[[array]]");
}

TEST(TomlDocument, ByteOrderMarkKeepsSpansOnTheirBytes) {
    // The literal is split because a and b are hex digits and would otherwise be read as part of
    // the \xBF escape. The mark's three bytes count in the offsets, so the key has span {3, 5}.
    const std::string text = "\xEF\xBB\xBF" "ab = \"\xC3\xA9\"\n";
    auto document = parsed(text);
    ASSERT_EQ(document.entries.size(), 1u);
    EXPECT_EQ(slice(text, document.entries[0].key_span), "ab");
    EXPECT_EQ(slice(text, document.entries[0].value.span), "\"\xC3\xA9\"");
}

TEST(TomlDocument, KeyDefinedTwiceIsADuplicateKey) {
    // A key counts as the same however it is written: bare or quoted, dotted, in an inline table
    // or as a table header.
    for (std::string_view text : {"a = 1\na = 2\n", "[t]\n[t]\n", "x = { a = 1, a = 2 }\n", "a.b = 1\na.b = 2\n", "a = 1\n[a]\n",
                                  "a = 1\n\"a\" = 2\n"}) {
        auto document = parse_toml(text);
        ASSERT_FALSE(document.has_value()) << text;
        EXPECT_EQ(document.error().message, "duplicate key") << text;
    }
}

TEST(TomlDocument, SyntaxErrorsKeepTheReadersMessageAndPosition) {
    const std::string text = "a = 1\nb = [1, 2\n";
    auto document = parse_toml(text);
    ASSERT_FALSE(document.has_value());
    EXPECT_NE(document.error().message.find("array"), std::string::npos) << document.error().message;
    // The first line fills bytes 0 to 5, so an offset of 6 or more places the error at or after
    // the start of the second line, where the array opens.
    EXPECT_GE(document.error().span.start, 6u);
}

TEST(TomlDocument, FoundValuesNamedAsInTypeMessages) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(v = "plain")", R"(string "plain")"},
        {R"(v = "q\"b\\n\nt\tc\u0001d\u007f")", R"(string "q\"b\\n\nt\tc\u{1}d\u{7f}")"},
        {R"(v = "é")", "string \"\xC3\xA9\""},
        {"v = -5", "integer `-5`"},
        {"v = 3.0", "floating point `3.0`"},
        {"v = 7.5", "floating point `7.5`"},
        {"v = 1e-7", "floating point `0.0000001`"},
        {"v = 2e20", "floating point `200000000000000000000.0`"},
        {"v = -0.0", "floating point `-0.0`"},
        {"v = inf", "floating point `inf`"},
        {"v = true", "boolean `true`"},
        {"v = 1979-05-27", "map"},
        {"v = 07:32:00", "map"},
        {"v = 1979-05-27T07:32:00Z", "map"},
        {"v = [1]", "sequence"},
        {"v = {}", "map"},
    };
    for (const auto& [text, named] : cases) {
        auto document = parsed(text);
        ASSERT_EQ(document.entries.size(), 1u) << text;
        EXPECT_EQ(describe_found(document.entries[0].value), named) << text;
    }
}

TEST(TomlDocument, RenderingCountsColumnsInCharactersAndCaretsInBytes) {
    struct Case {
        std::string_view name;
        std::string text;
        Span span;
        std::string rendered;
    };
    const std::string twelve_lines = "a = 1\nb = 1\nc = 1\nd = 1\ne = 1\nf = 1\ng = 1\nh = 1\ni = 1\nj = 1\nk = 1\nabc = xyz\n";
    // An empty span still gets one caret. In the {25, 26} row 25 bytes precede the value, but
    // three of them are second bytes of é, so 22 characters come before it and the column is 23.
    // In the {4, 15} row the line ends at byte 9, which leaves 5 carets.
    const Case cases[] = {
        {"empty text", "", {0, 0}, "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing\n"},
        {"start of the file", "id = 1\n", {0, 0}, "TOML parse error at line 1, column 1\n  |\n1 | id = 1\n  | ^\nmissing\n"},
        {"two-digit line number", twelve_lines, {twelve_lines.size() - 4, twelve_lines.size() - 1},
         "TOML parse error at line 12, column 7\n   |\n12 | abc = xyz\n   |       ^^^\nmissing\n"},
        // "é" is one character and two bytes: the value of four bytes gets four carets.
        {"multi-byte value", "risk = \"\xC3\xA9\"\n", {7, 11},
         "TOML parse error at line 1, column 8\n  |\n1 | risk = \"\xC3\xA9\"\n  |        ^^^^\nmissing\n"},
        {"multi-byte text before the column", "r = [{ t = \"\xC3\xA9\xC3\xA9\xC3\xA9\", k = 5 }]\n", {25, 26},
         "TOML parse error at line 1, column 23\n  |\n1 | r = [{ t = \"\xC3\xA9\xC3\xA9\xC3\xA9\", k = 5 }]\n"
         "  |                       ^\nmissing\n"},
        // A span running over the end of its line is clipped to the line.
        {"clipped to the line", "s = \"\"\"ab\ncd\"\"\"\n", {4, 15},
         "TOML parse error at line 1, column 5\n  |\n1 | s = \"\"\"ab\n  |     ^^^^^\nmissing\n"},
        {"position at a line feed", "a = [\n", {5, 6}, "TOML parse error at line 1, column 6\n  |\n1 | a = [\n  |      ^\nmissing\n"},
        {"position after the last line", "a = 1\n", {6, 6}, "TOML parse error at line 2, column 1\n  |\n2 | \n  | ^\nmissing\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_positioned(c.text, c.span, "missing"), c.rendered) << c.name;
}

}  // namespace toml_document_test
