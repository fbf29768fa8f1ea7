// Source selections: the validation table with its limits, membership by comparison key in both
// modes, and the check that chosen sources still exist.
#include "core/cleanup/source_selection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfern::core::cleanup::source_selection_test {
namespace {

using Mode = CleanupSourceSelectionMode;
using filesystem::WindowsPath;

// Reduces a validation to one string, "ok" or the diagnostic, so that a table can compare both
// outcomes. Rules a and b count as selected unless the caller passes another set.
std::string outcome(const std::vector<CleanupSourceSelection>& selections, std::unordered_set<std::string> selected = {"a", "b"}) {
    auto index = validate_source_selections(selected, selections);
    return index ? "ok" : index.error().diagnostic;
}

// Rule ids run from r0 upward and match those made by ids. The same paths repeat in each
// selection, which is allowed because paths need to be unique just within one selection.
std::vector<CleanupSourceSelection> many(std::size_t selections, std::size_t paths_each) {
    std::vector<CleanupSourceSelection> out;
    for (std::size_t s = 0; s < selections; ++s) {
        CleanupSourceSelection selection{"r" + std::to_string(s), Mode::Include, {}};
        for (std::size_t p = 0; p < paths_each; ++p) selection.paths.push_back("C:\\s" + std::to_string(p));
        out.push_back(std::move(selection));
    }
    return out;
}

std::unordered_set<std::string> ids(std::size_t count) {
    std::unordered_set<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.insert("r" + std::to_string(i));
    return out;
}

// The cases show which message a request gets. Relative, rooted and drive-relative paths share one
// message with duplicates, so the text does not tell the two causes apart. Duplicates are found by
// comparison key, which ignores letter case, slash direction and a trailing separator.
TEST(SourceSelections, ValidationRefusesInOrder) {
    const std::string not_unique = "cleanup source paths must be unique absolute paths";
    struct Case {
        const char* label;
        std::vector<CleanupSourceSelection> selections;
        std::string expected;
    };
    const Case cases[] = {
        {"none", {}, "ok"},
        {"unselected rule", {{"c", Mode::Include, {"C:\\x"}}}, "a cleanup source selection references an unselected rule"},
        {"no path", {{"a", Mode::Include, {}}}, "a cleanup source selection must contain at least one path"},
        {"relative", {{"a", Mode::Include, {"x\\y", "x\\y"}}}, not_unique},
        {"rooted without drive", {{"a", Mode::Include, {"\\Users"}}}, not_unique},
        {"drive relative", {{"a", Mode::Include, {"C:x"}}}, not_unique},
        {"letter case", {{"a", Mode::Include, {"C:\\Cache\\x", "c:\\cache\\X"}}}, not_unique},
        {"slashes and trailing separator", {{"a", Mode::Include, {"C:/cache/x", "C:\\cache\\x\\"}}}, not_unique},
        {"one path in two rules", {{"a", Mode::Include, {"C:\\x"}}, {"b", Mode::Exclude, {"C:\\x"}}}, "ok"},
        {"a rule twice", {{"a", Mode::Include, {"C:\\x"}}, {"a", Mode::Exclude, {"C:\\y"}}},
         "the cleanup request contains duplicate source selections"},
        {"UNC and verbatim", {{"a", Mode::Include, {"\\\\server\\share\\x", "\\\\?\\C:\\x"}}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.selections), c.expected) << c.label;
    // With no rule selected, even a well-formed selection is refused.
    EXPECT_EQ(outcome({{"a", Mode::Include, {"C:\\x"}}}, {}), "a cleanup source selection references an unselected rule");
}

// Both limits are inclusive: 256 selections, and 4,096 paths over the whole request. The ids
// passed alongside cover the generated rules, so the unselected-rule check cannot answer first.
TEST(SourceSelections, CountLimits) {
    EXPECT_EQ(outcome(many(256, 1), ids(256)), "ok");
    EXPECT_EQ(outcome(many(257, 1), ids(257)), "the cleanup request contains too many source selections");
    EXPECT_EQ(outcome(many(16, 256), ids(16)), "ok");  // 4,096 paths
    auto over = many(16, 256);
    // Brings the request to 4,097 paths in 17 selections, far below the selection limit, so it is
    // the path limit that refuses it.
    over.push_back({"r16", Mode::Include, {"C:\\one-more"}});
    EXPECT_EQ(outcome(over, ids(17)), "the cleanup request contains too many source paths");
}

// The same path is listed under both modes, so the two rules must give opposite answers for it.
TEST(SourceSelections, MembershipAndResolution) {
    auto index = validate_source_selections({"inc", "exc"}, std::vector<CleanupSourceSelection>{
                                                                {"inc", Mode::Include, {"C:\\Cache\\A"}},
                                                                {"exc", Mode::Exclude, {"C:\\Cache\\A"}},
                                                            });
    ASSERT_TRUE(index) << index.error().diagnostic;
    // A rule without a selection yields null, so callers have to test the pointer before using it.
    // The two lookups below dereference directly because their rules were just validated.
    ASSERT_EQ(index->get("missing"), nullptr);
    const auto& include = *index->get("inc");
    const auto& exclude = *index->get("exc");
    // Slashes, letter case, a trailing separator and the verbatim prefix make no difference to
    // membership.
    EXPECT_TRUE(path_set_contains(include, WindowsPath("c:/cache/a/")));
    EXPECT_TRUE(path_set_contains(include, WindowsPath("\\\\?\\C:\\CACHE\\a")));
    EXPECT_FALSE(path_set_contains(include, WindowsPath("C:\\Cache\\B")));
    // In exclude mode the listed path is outside the set, and an unlisted one such as B is inside.
    EXPECT_FALSE(path_set_contains(exclude, WindowsPath("C:\\cache\\a")));
    EXPECT_TRUE(path_set_contains(exclude, WindowsPath("C:\\Cache\\B")));

    // The first path is the chosen source in another spelling, which must still count as present.
    const std::vector<WindowsPath> found{"C:\\CACHE\\a", "C:\\Cache\\B"};
    EXPECT_TRUE(apply_source_selection_rule_sources(include, found));
    EXPECT_TRUE(apply_source_selection_rule_sources(exclude, found));
    const std::vector<WindowsPath> gone{"C:\\Cache\\B"};
    // Also in exclude mode: the user chose a source that no longer exists.
    EXPECT_EQ(apply_source_selection_rule_sources(exclude, gone).error(), "a selected cleanup source is no longer available");
    // An empty list of found sources is a failure as well, not a selection with nothing to do.
    EXPECT_EQ(apply_source_selection_rule_sources(include, {}).error(), "a selected cleanup source is no longer available");
}

}  // namespace
}  // namespace quillfern::core::cleanup::source_selection_test
