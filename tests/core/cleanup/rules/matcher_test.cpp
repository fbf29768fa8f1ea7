/*
 * Checks how a tree of cleanup matchers is judged against a path and its metadata, and how it is
 * scored, bounded in depth and hashed. Small builders make leaf and branch matchers as plain
 * values, and a fixed clock makes file ages exact. The evaluation table feeds them through
 * matches, one row per rule or boundary. The later tests need no file system entry: they work on
 * the matcher tree alone, through specificity, max_depth_limit and write_digest.
 */
#include "core/cleanup/rules/matcher.hpp"

#include "core/filesystem/attributes.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::rules::matcher::matcher_test {
namespace {

using Kind = CleanupMatcherKind;
using filesystem::EntryMetadata;
using filesystem::WindowsPath;

// Builds a matcher without children. A kind reads either the strings or the number, so the
// defaults let a row give just the part it needs.
CompiledMatcher leaf(Kind kind, std::vector<std::string> values = {}, std::uint64_t number = 0) {
    return {.kind = kind, .values = std::move(values), .number = number, .items = {}};
}
// Builds a matcher whose meaning comes from its children, which it holds by value, so trees nest
// freely inside a table row.
CompiledMatcher tree(Kind kind, std::vector<CompiledMatcher> items) {
    return {.kind = kind, .values = {}, .number = 0, .items = std::move(items)};
}

// Fixed rather than read from the clock, because the age rows test boundaries one second apart. As
// nanoseconds it is 1.8e18, which still fits a signed 64-bit count.
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr std::uint64_t day = 86'400;

// A negative argument gives a time after now: -10 is ten seconds in the future, which the table
// expects both age matchers to reject, even older-than 0 days.
std::uint64_t file_time_seconds_ago(std::int64_t seconds) {
    const auto unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return filesystem::metadata::file_time_of_unix_ns(unix_ns - seconds * 1'000'000'000);
}

// The defaults describe a one-byte ordinary file modified at now, so rows about names, depth or
// segments can leave metadata out.
EntryMetadata file(std::uint64_t size = 1, std::int64_t seconds_ago = 0) {
    return {.attributes = filesystem::file_attribute::archive, .reparse_tag = 0, .size = size,
            .last_write_time = file_time_seconds_ago(seconds_ago)};
}

struct Case {
    const char* label;
    CompiledMatcher matcher;
    const char* entry;
    EntryMetadata metadata;
    bool expected;
};

// Pins the edges of each rule. Letter case is folded for ASCII only, so the two cases of an
// accented letter differ. An age of exactly 3 days is older, not newer; one second less is newer.
// A day count of ~0 must match nothing, though its product with 86,400 exceeds 64 bits. An empty
// any-of is false and an empty all-of true.
TEST(Matcher, EvaluationTable) {
    const EntryMetadata directory{.attributes = filesystem::file_attribute::directory, .reparse_tag = 0, .size = 0,
                                  .last_write_time = file_time_seconds_ago(0)};
    // Carries no directory attribute, so when file-only rejects it the cause is the reparse point
    // and not the directory test.
    const EntryMetadata file_link{.attributes = filesystem::file_attribute::reparse_point,
                                  .reparse_tag = filesystem::reparse_tag::symlink, .size = 0,
                                  .last_write_time = file_time_seconds_ago(0)};
    const auto glob = [](const char* pattern) { return leaf(Kind::NameGlob, {pattern}); };
    const std::int64_t three_days = 3 * day;
    const Case cases[] = {
        {"glob *.TMP lower", glob("*.TMP"), "C:\\r\\a.tmp", file(), true},
        {"glob *.TMP mixed", glob("*.TMP"), "C:\\r\\A.Tmp", file(), true},
        {"glob *.TMP longer", glob("*.TMP"), "C:\\r\\a.tmpx", file(), false},
        {"glob ab*c exact", glob("ab*c"), "C:\\r\\abc", file(), true},
        {"glob ab*c run", glob("ab*c"), "C:\\r\\abxxc", file(), true},
        {"glob backtrack", glob("*a*b"), "C:\\r\\xaxab", file(), true},
        {"glob lone star", glob("*"), "C:\\r\\anything.at.all", file(), true},
        {"glob ? needs one", glob("a?"), "C:\\r\\a", file(), false},
        {"glob ? is one scalar", glob("?"), "C:\\r\\\xC3\xA9", file(), true},
        {"glob non-ASCII case", glob("\xC3\xA9"), "C:\\r\\\xC3\x89", file(), false},
        {"glob stars in a row", glob("a***"), "C:\\r\\a", file(), true},
        {"glob no patterns", leaf(Kind::NameGlob), "C:\\r\\a", file(), false},
        {"glob cut-short pattern", glob("a\xE2"), "C:\\r\\ab", file(), false},
        {"name equals folds ASCII", leaf(Kind::NameEquals, {"Cache"}), "C:\\r\\CACHE", file(), true},
        {"name equals whole name", leaf(Kind::NameEquals, {"Cache"}), "C:\\r\\Caches", file(), false},
        {"name of invalid UTF-8", leaf(Kind::NameEquals, {"a"}), "C:\\r\\\xFF", file(), false},
        {"extension .Log", leaf(Kind::ExtensionIn, {".Log"}), "C:\\r\\x.log", file(), true},
        {"extension of dotfile", leaf(Kind::ExtensionIn, {"bashrc"}), "C:\\r\\.bashrc", file(), false},
        {"extension last dot", leaf(Kind::ExtensionIn, {"gz"}), "C:\\r\\archive.tar.gz", file(), true},
        {"extension not inner", leaf(Kind::ExtensionIn, {"tar"}), "C:\\r\\archive.tar.gz", file(), false},
        {"segment below root", leaf(Kind::PathSegmentIn, {"cache"}), "C:\\root\\a\\Cache\\b", file(), true},
        {"segment whole name", leaf(Kind::PathSegmentIn, {"cache"}), "C:\\root\\a\\caches\\b", file(), false},
        {"segment root not tested", leaf(Kind::PathSegmentIn, {"root"}), "C:\\root\\a", file(), false},
        {"segment outside root", leaf(Kind::PathSegmentIn, {"cache"}), "D:\\cache\\a", file(), true},
        {"depth 1 child", leaf(Kind::MaxDepth, {}, 1), "C:\\root\\a", file(), true},
        {"depth 1 grandchild", leaf(Kind::MaxDepth, {}, 1), "C:\\root\\a\\b", file(), false},
        {"depth 0 root", leaf(Kind::MaxDepth, {}, 0), "C:\\ROOT", directory, true},
        {"depth outside root", leaf(Kind::MaxDepth, {}, 9), "D:\\x", file(), false},
        {"older exactly N days", leaf(Kind::OlderThanDays, {}, 3), "C:\\r\\f", file(1, three_days), true},
        {"newer exactly N days", leaf(Kind::NewerThanDays, {}, 3), "C:\\r\\f", file(1, three_days), false},
        {"newer just under", leaf(Kind::NewerThanDays, {}, 3), "C:\\r\\f", file(1, three_days - 1), true},
        {"older huge days", leaf(Kind::OlderThanDays, {}, ~0ull), "C:\\r\\f", file(1, three_days), false},
        {"future rejects older", leaf(Kind::OlderThanDays, {}, 0), "C:\\r\\f", file(1, -10), false},
        {"future rejects newer", leaf(Kind::NewerThanDays, {}, 9), "C:\\r\\f", file(1, -10), false},
        {"larger 0 empty", leaf(Kind::LargerThanBytes, {}, 0), "C:\\r\\f", file(0), false},
        {"larger 0 one byte", leaf(Kind::LargerThanBytes, {}, 0), "C:\\r\\f", file(1), true},
        {"smaller strict", leaf(Kind::SmallerThanBytes, {}, 5), "C:\\r\\f", file(5), false},
        {"file-only file", leaf(Kind::FileOnly), "C:\\r\\f", file(), true},
        {"file-only directory", leaf(Kind::FileOnly), "C:\\r\\d", directory, false},
        {"file-only link", leaf(Kind::FileOnly), "C:\\r\\l", file_link, false},
        {"not not", tree(Kind::Not, {tree(Kind::Not, {glob("*.tmp")})}), "C:\\r\\a.tmp", file(), true},
        {"not", tree(Kind::Not, {glob("*.tmp")}), "C:\\r\\a.tmp", file(), false},
        {"any-of empty", tree(Kind::AnyOf, {}), "C:\\r\\a", file(), false},
        {"all-of empty", tree(Kind::AllOf, {}), "C:\\r\\a", file(), true},
        {"all-of one rejects", tree(Kind::AllOf, {leaf(Kind::FileOnly), glob("*.log")}), "C:\\r\\a.tmp", file(), false},
    };
    for (const auto& c : cases) {
        // Rows other than the glob ones run under C:\root, so those with entries in C:\r lie
        // outside the root and show that name, age, size and type tests do not depend on it.
        // Max-depth does: D:\x fails even with a limit of 9. A new row whose label starts with
        // "glob" gets the other root.
        const WindowsPath root = std::string_view(c.label).starts_with("glob") ? "C:\\r" : "C:\\root";
        EXPECT_EQ(matches(root, WindowsPath(c.entry), c.metadata, c.matcher, now), c.expected) << c.label;
    }
}

// The depth limit is an upper bound on how deep a match can lie, so it may be too generous but
// must not be too small, or entries that match would be missed.
TEST(Matcher, SpecificityAndDepthLimit) {
    const auto glob = leaf(Kind::NameGlob, {"*"});
    const auto depth = [](std::uint64_t n) { return leaf(Kind::MaxDepth, {}, n); };
    EXPECT_EQ(specificity(tree(Kind::AllOf, {leaf(Kind::FileOnly), glob, depth(1)})), 15);
    EXPECT_EQ(specificity(tree(Kind::AnyOf, {glob, leaf(Kind::All)})), 2);
    // An empty any-of scores the same as one that holds a match-all child.
    EXPECT_EQ(specificity(tree(Kind::AnyOf, {})), 2);
    EXPECT_EQ(specificity(tree(Kind::Not, {glob})), 5);
    // The score stops at 65,535, the largest unsigned 16-bit value, instead of wrapping to a small
    // one.
    EXPECT_EQ(specificity(tree(Kind::AllOf, std::vector<CompiledMatcher>(20'000, glob))), 65'535);

    EXPECT_EQ(max_depth_limit(depth(3)), 3u);
    // All children must hold, so the tightest limit wins: 2 out of 4 and 2. The glob sets no limit
    // and is ignored.
    EXPECT_EQ(max_depth_limit(tree(Kind::AllOf, {glob, depth(4), depth(2)})), 2u);
    EXPECT_EQ(max_depth_limit(tree(Kind::AllOf, {glob})), std::nullopt);
    // One child is enough here, so the loosest limit counts, 4 rather than 2. A single child
    // without a limit, as in the next check, removes the bound altogether.
    EXPECT_EQ(max_depth_limit(tree(Kind::AnyOf, {depth(4), depth(2)})), 4u);
    EXPECT_EQ(max_depth_limit(tree(Kind::AnyOf, {depth(4), glob})), std::nullopt);
    EXPECT_EQ(max_depth_limit(tree(Kind::AnyOf, {})), std::nullopt);
    // Negating a depth of at most 1 accepts the entries that lie deeper, so no upper bound is
    // left.
    EXPECT_EQ(max_depth_limit(tree(Kind::Not, {depth(1)})), std::nullopt);
}

// Spells out the byte layout by hand, so a change in field order, width or labels fails here even
// if the encoder stays consistent with itself.
TEST(Matcher, DigestEncodingBytes) {
    // all-of [name-glob ["*.tmp"], max-depth 2, not all]
    const auto matcher = tree(Kind::AllOf, {leaf(Kind::NameGlob, {"*.tmp"}), leaf(Kind::MaxDepth, {}, 2),
                                            tree(Kind::Not, {leaf(Kind::All)})});
    std::string expected;
    // Appends eight bytes, lowest first: 3 becomes 03 followed by seven zero bytes.
    const auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The length goes before the text, so neighbouring strings cannot run together and give two
    // different matchers the same bytes.
    const auto label = [&](std::string_view text) { u64(text.size()); expected += text; };
    label("all-of"), u64(3);
    // Lists write their count before their items, while max-depth writes its bare number and not
    // writes its one child with no count. The whole encoding comes to 107 bytes.
    label("name-glob"), u64(1), label("*.tmp");
    label("max-depth"), u64(2);
    label("not"), label("all");

    shared::Blake3Hasher written;
    write_digest(written, matcher);
    // The hasher is fed piecewise and the expected bytes in one call; BLAKE3 gives the same digest
    // for the same bytes however they are split.
    EXPECT_EQ(written.finalize(), shared::blake3(expected));
}

}  // namespace
}  // namespace quillfern::core::cleanup::rules::matcher::matcher_test
