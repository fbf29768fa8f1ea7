/*
 * Checks how user-written cleanup rules are limited, compiled and matched, on a sandbox machine
 * that holds a C:\Work folder. Most tests take one valid rule, change a field or two, and compare
 * either the diagnostic of the first failing limit or the compiled result. Text outcomes come from
 * check_rule_count, which takes a whole list, while tests that look inside a compiled rule call
 * validate_rules with the set of identifiers seen so far. Some of these pass the compiled matcher
 * to matcher::matches to see which files it accepts. The last test joins custom rules to the
 * catalogue. A root has to exist in the sandbox before a rule naming it is compiled.
 */
#include "core/cleanup/rules/custom_rules.hpp"

#include "core/cleanup/rules/matcher.hpp"
#include "core/cleanup/rules/rule_catalog.hpp"
#include "core/filesystem/path_identity.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/windows/root_environment.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace custom_rules_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::rules;
using quillfern::core::filesystem::WindowsPath;
using quillfern::tests::SandboxMachine;

namespace {

// The fixture creates this folder, so a rule that names it passes the root check.
constexpr std::string_view work = R"(C:\Work)";

// Passes every limit as it stands, so a failure after one change can be put down to that change.
// Tests that put several rules in one list must pass different ids, because a repeated identifier
// fails the list. The size limits keep their defaults.
CustomCleanupRule valid_rule(std::string id = "logs") {
    CustomCleanupRule rule;
    rule.schema_version = 1;
    rule.id = std::move(id);
    rule.name = "Old logs";
    rule.roots = {std::string(work)};
    rule.name_patterns = {"*.log"};
    rule.modified_time = AnyModifiedTime{};
    rule.recursive = true;
    return rule;
}

// Folds success and failure into one string, so that a table can expect either: "ok" when the
// whole list compiles, otherwise the diagnostic of the error.
std::string outcome(std::span<const CustomCleanupRule> rules) {
    // Despite its name, this call checks each rule in full and not just how many there are; the
    // per-field diagnostics expected below come through it.
    auto compiled = custom::check_rule_count(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rules);
    return compiled ? "ok" : compiled.error().diagnostic;
}

// The change is applied to a fresh valid rule on each call, so cases cannot affect one another.
// The span points at the local rule, which outlives the call that reads it.
std::string outcome_of(const std::function<void(CustomCleanupRule&)>& change) {
    auto rule = valid_rule();
    change(rule);
    return outcome(std::span(&rule, 1));
}

class CustomRules : public ::testing::Test {
protected:
    // The machine member is constructed before this body runs, so the folder can be made here.
    // GoogleTest builds a new fixture for each test, so folders added by one test belong to that
    // test's own machine.
    CustomRules() { machine.make_directory(work); }
    SandboxMachine machine;
};

}  // namespace

TEST_F(CustomRules, LimitsInTheirOrder) {
    // The pattern cases share this text, so the diagnostic does not tell which requirement on
    // patterns failed; the case label does.
    const std::string invalid_pattern = "a custom cleanup filename pattern is invalid";
    struct Case {
        std::string label;
        std::function<void(CustomCleanupRule&)> change;
        std::string expected;
    };
    // Limits are tried on both sides: 64 and 65 for the id, 80 and 81 for names and patterns, 8
    // and 9 roots, 16 and 17 patterns, 3650 and 3651 days. Names and patterns are measured after
    // the spaces around them are dropped, and names in characters: 80 two-byte characters take 160
    // bytes and still pass. Roots and patterns are counted as written, so nine copies of one
    // folder are too many although they name a single place.
    const std::vector<Case> cases{
        {"schema 2", [](auto& r) { r.schema_version = 2; }, "unsupported custom cleanup rule schema version"},
        {"id of 64", [](auto& r) { r.id = std::string(64, 'a'); }, "ok"},
        {"id of 65", [](auto& r) { r.id = std::string(65, 'a'); }, "a custom cleanup rule has an invalid identifier"},
        {"empty id", [](auto& r) { r.id.clear(); }, "a custom cleanup rule has an invalid identifier"},
        {"id with _", [](auto& r) { r.id = "a_b"; }, "a custom cleanup rule has an invalid identifier"},
        {"id with .", [](auto& r) { r.id = "a.b"; }, "a custom cleanup rule has an invalid identifier"},
        {"id mixed case and -", [](auto& r) { r.id = "Old-Logs-2"; }, "ok"},
        {"name of 80 in spaces", [](auto& r) { r.name = "  " + std::string(80, 'n') + "\t"; }, "ok"},
        {"name of 80 two-byte characters", [](auto& r) { r.name.clear(); for (int i = 0; i < 80; ++i) r.name += "\xC3\xA9"; }, "ok"},
        {"name of 81", [](auto& r) { r.name = std::string(81, 'n'); }, "a custom cleanup rule has an invalid name"},
        {"name of spaces", [](auto& r) { r.name = " \xE2\x80\x83 "; }, "a custom cleanup rule has an invalid name"},
        {"no roots", [](auto& r) { r.roots.clear(); }, "a custom cleanup rule has an invalid directory count"},
        {"8 roots", [](auto& r) { r.roots.assign(8, std::string(work)); }, "ok"},
        {"9 roots", [](auto& r) { r.roots.assign(9, std::string(work)); }, "a custom cleanup rule has an invalid directory count"},
        {"no patterns", [](auto& r) { r.name_patterns.clear(); }, "a custom cleanup rule has an invalid filename pattern count"},
        {"16 patterns", [](auto& r) { r.name_patterns.assign(16, "*.log"); }, "ok"},
        {"17 patterns", [](auto& r) { r.name_patterns.assign(17, "*.log"); }, "a custom cleanup rule has an invalid filename pattern count"},
        {"pattern **", [](auto& r) { r.name_patterns = {"**.log"}; }, invalid_pattern},
        {"pattern with /", [](auto& r) { r.name_patterns = {"logs/*.txt"}; }, invalid_pattern},
        {"pattern with \\", [](auto& r) { r.name_patterns = {"logs\\*.txt"}; }, invalid_pattern},
        {"pattern of spaces", [](auto& r) { r.name_patterns = {"*.log", "   "}; }, invalid_pattern},
        {"pattern of 81", [](auto& r) { r.name_patterns = {std::string(81, 'p')}; }, invalid_pattern},
        {"pattern of 80 with spaces", [](auto& r) { r.name_patterns = {" " + std::string(80, 'p') + " "}; }, "ok"},
        {"minimum = maximum", [](auto& r) { r.minimum_bytes = 5; r.maximum_bytes = 5; }, "ok"},
        {"minimum > maximum", [](auto& r) { r.minimum_bytes = 6; r.maximum_bytes = 5; }, "custom cleanup size limits are inconsistent"},
        {"older than 3650", [](auto& r) { r.modified_time = OlderThan{3650}; }, "ok"},
        {"older than 3651", [](auto& r) { r.modified_time = OlderThan{3651}; }, "a custom cleanup modification age is invalid"},
        {"older than 0", [](auto& r) { r.modified_time = OlderThan{0}; }, "a custom cleanup modification age is invalid"},
        {"newer than 0", [](auto& r) { r.modified_time = NewerThan{0}; }, "a custom cleanup modification age is invalid"},
        {"newer than 1", [](auto& r) { r.modified_time = NewerThan{1}; }, "ok"},
        // The first failing limit decides: the schema before a bad id, sizes before the age.
        {"schema and id", [](auto& r) { r.schema_version = 0; r.id = "a.b"; }, "unsupported custom cleanup rule schema version"},
        {"size and age", [](auto& r) { r.minimum_bytes = 2; r.maximum_bytes = 1; r.modified_time = OlderThan{0}; },
         "custom cleanup size limits are inconsistent"},
        // Limits are checked before any root is looked at.
        {"age before a missing root", [](auto& r) { r.roots = {R"(C:\Missing)"}; r.modified_time = OlderThan{0}; },
         "a custom cleanup modification age is invalid"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case, each
    // by its label.
    for (const auto& c : cases) EXPECT_EQ(outcome_of(c.change), c.expected) << c.label;
}

TEST_F(CustomRules, RuleCountAndIdentifiers) {
    // An empty list is a success with no compiled rules, not an error.
    EXPECT_EQ(custom::check_rule_count(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, {})->size(), 0u);
    // Twenty-one rules fail before any rule is examined (these would fail their schema check).
    std::vector<CustomCleanupRule> many(21);
    EXPECT_EQ(outcome(many), "too many custom cleanup rules");
    many.resize(20);
    // The 20 rules left by the resize are still default-built and would fail, so each is replaced.
    // The ids r0 to r19 differ because duplicates would be refused.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = valid_rule("r" + std::to_string(i));
    EXPECT_EQ(outcome(many), "ok");

    // Identifiers are compared with case, so "ab" and "AB" may stand in one list, unlike Windows
    // paths, where case is ignored.
    std::vector<CustomCleanupRule> cased{valid_rule("ab"), valid_rule("AB")};
    EXPECT_EQ(outcome(cased), "ok");
    std::vector<CustomCleanupRule> repeated{valid_rule("ab"), valid_rule("ab")};
    EXPECT_EQ(outcome(repeated), "custom cleanup rule identifiers must be unique");
    // The first failing rule ends the request.
    std::vector<CustomCleanupRule> second_bad{valid_rule("a"), valid_rule("b.c")};
    // The valid first rule does not save the request: one bad rule fails the whole list instead of
    // being left out of it.
    EXPECT_EQ(outcome(second_bad), "a custom cleanup rule has an invalid identifier");
}

TEST_F(CustomRules, CompiledRule) {
    auto rule = valid_rule("Old-logs");
    // The spaces around the first pattern are dropped when the rule is compiled; the matcher
    // expected below holds "*.log".
    rule.name_patterns = {"  *.log ", "*.txt"};
    rule.minimum_bytes = 10;
    rule.maximum_bytes = 20;
    rule.modified_time = OlderThan{30};
    rule.recursive = false;
    std::unordered_set<std::string> seen;
    auto compiled = custom::validate_rules(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
    ASSERT_TRUE(compiled) << compiled.error().diagnostic;
    // Compiling adds the identifier to the caller's set, in the user's spelling and without the
    // prefix that the compiled id gets. A set shared between calls is what lets a later rule be
    // recognised as a duplicate.
    EXPECT_TRUE(seen.contains("Old-logs"));
    EXPECT_EQ(compiled->id, "custom.Old-logs");
    ASSERT_EQ(compiled->roots.size(), 1u);
    // Compiled roots carry the extended-length prefix even when the user wrote a plain drive path.
    EXPECT_EQ(compiled->roots[0].text(), R"(\\?\C:\Work)");
    EXPECT_EQ(compiled->category, RuleCategory::Custom);
    EXPECT_EQ(compiled->risk, SourceRisk::Recoverable);
    // Neither flag is set, so a custom rule does not arrive marked as selected or as recommended
    // for selection.
    EXPECT_FALSE(compiled->default_selected);
    EXPECT_FALSE(compiled->recommended_selected);
    EXPECT_EQ(compiled->execution_kind, ExecutionKind::DeleteMatchingContents);
    EXPECT_FALSE(compiled->requires_app_close);
    EXPECT_TRUE(compiled->required_stopped_processes.empty());
    EXPECT_EQ(compiled->schema_version, 3u);
    EXPECT_EQ(compiled->rule_version, 1u);
    EXPECT_EQ(compiled->lifecycle, SourceLifecycle::Verified);
    EXPECT_EQ(compiled->evidence, "user-authored local cleanup rule");
    EXPECT_EQ(compiled->verified_at, "runtime");
    ASSERT_EQ(compiled->applicability.size(), 1u);
    // The single probe is satisfied by any one existing root, so a rule with several roots does
    // not depend on all of them being there.
    EXPECT_EQ(compiled->applicability[0].kind, ProbeKind::AnyRootExists);

    using K = CleanupMatcherKind;
    // The user's limits include their end points but the matcher items are strict, so each bound
    // moves out by one: a minimum of 10 becomes larger than 9, and a maximum of 20 becomes smaller
    // than 21. A rule that is not recursive gets a depth limit of 1. The whole tree is compared,
    // so the order of the items counts too.
    const CleanupMatcher expected{K::AllOf, {}, 0,
                                  {{K::FileOnly, {}, 0, {}},
                                   {K::NameGlob, {"*.log", "*.txt"}, 0, {}},
                                   {K::LargerThanBytes, {}, 9, {}},
                                   {K::SmallerThanBytes, {}, 21, {}},
                                   {K::OlderThanDays, {}, 30, {}},
                                   {K::MaxDepth, {}, 1, {}}}};
    EXPECT_EQ(compiled->matcher, expected);
}

TEST_F(CustomRules, SizeBoundsMatchInclusively) {
    auto rule = valid_rule();
    // These are the two values where moving a bound by one would wrap round: 0 minus 1 would
    // become the largest number, and the largest number plus 1 would become 0. Either would make
    // the matcher refuse ordinary files.
    rule.minimum_bytes = 0;
    rule.maximum_bytes = std::numeric_limits<std::uint64_t>::max();
    std::unordered_set<std::string> seen;
    auto unbounded = custom::validate_rules(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
    ASSERT_TRUE(unbounded);
    // A minimum of 0 adds no size item; the largest maximum stays the largest bound.
    ASSERT_EQ(unbounded->matcher.items.size(), 3u);
    // The size item is at index 2, after the file-only and name items. Any modification time and a
    // recursive search add no items, which leaves three in all.
    EXPECT_EQ(unbounded->matcher.items[2].kind, CleanupMatcherKind::SmallerThanBytes);
    EXPECT_EQ(unbounded->matcher.items[2].number, std::numeric_limits<std::uint64_t>::max());

    // Equal limits become larger than 4 and smaller than 6, so 5 is the one size that can match.
    rule.minimum_bytes = 5;
    rule.maximum_bytes = 5;
    // The first call left the identifier in the set. It is emptied before the same rule is
    // compiled again, so that the rule is not taken for a duplicate of itself.
    seen.clear();
    auto exact = custom::validate_rules(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
    ASSERT_TRUE(exact);
    const WindowsPath root(R"(C:\Work)");
    // Only the size changes between calls; the path and the other metadata stay the same, so a
    // different answer can come only from the size bounds.
    auto size_matches = [&](std::uint64_t size) {
        return matcher::matches(root, WindowsPath(R"(C:\Work\a.log)"), {0x20, 0, size, 0}, exact->matcher);
    };
    EXPECT_FALSE(size_matches(4));
    EXPECT_TRUE(size_matches(5));
    EXPECT_FALSE(size_matches(6));
}

TEST_F(CustomRules, NonRecursiveRuleStaysInItsRoots) {
    auto rule = valid_rule();
    rule.name_patterns = {"*.tmp"};
    rule.recursive = false;
    std::unordered_set<std::string> seen;
    auto compiled = custom::validate_rules(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
    ASSERT_TRUE(compiled);
    const WindowsPath root(R"(C:\Work)");
    // Depth is counted from the root: x.tmp directly in Work is at depth 1 and passes, while
    // sub\x.tmp is at depth 2 and fails although its name fits the pattern.
    EXPECT_TRUE(matcher::matches(root, WindowsPath(R"(C:\Work\x.tmp)"), {0x20, 0, 1, 0}, compiled->matcher));
    EXPECT_FALSE(matcher::matches(root, WindowsPath(R"(C:\Work\sub\x.tmp)"), {0x20, 0, 1, 0}, compiled->matcher));
}

TEST_F(CustomRules, RootsValidatedAndNested) {
    machine.make_directory(R"(C:\Work\Sub)");
    machine.make_directory(R"(C:\Other)");
    // Returns the compiled root texts, or the diagnostic as a single element, so both outcomes
    // compare as lists. The set of seen identifiers is new on each call because every rule built
    // here has the same id.
    auto roots_of = [](std::vector<std::string> roots) {
        auto rule = valid_rule();
        rule.roots = std::move(roots);
        std::unordered_set<std::string> seen;
        auto compiled = custom::validate_rules(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
        std::vector<std::string> texts;
        if (!compiled) return std::vector<std::string>{compiled.error().diagnostic};
        for (const auto& root : compiled->roots) texts.push_back(root.text());
        return texts;
    };
    const std::vector<std::string> just_work{R"(\\?\C:\Work)"};
    // Sub lies inside Work, which already covers it, so only the outer root is kept.
    EXPECT_EQ(roots_of({R"(C:\Work)", R"(C:\Work\Sub)"}), just_work);
    // The outer root wins when it comes second as well. The input says c:\work but the result says
    // C:\Work, so the text is not simply copied from the rule.
    EXPECT_EQ(roots_of({R"(C:\Work\Sub)", R"(c:\work)"}), just_work);
    // Spaces around a root are dropped, and a root that contains no other listed root, nor lies in
    // one, is kept beside the merged pair.
    EXPECT_EQ(roots_of({R"( C:\Other )", R"(C:\Work\Sub)", R"(C:\Work)"}),
              (std::vector<std::string>{R"(\\?\C:\Other)", R"(\\?\C:\Work)"}));

    // The custom-root check's refusal fails the whole rule with its text.
    machine.make_directory(R"(C:\Users\alice\.ssh\keys)");
    EXPECT_EQ(roots_of({R"(C:\Work)", R"(C:\Users\alice\.ssh\keys)"}),
              std::vector<std::string>{"custom cleanup cannot own protected user content"});
    EXPECT_EQ(roots_of({R"(C:\Users\alice)"}), std::vector<std::string>{"custom cleanup cannot own the user home directory"});
    // The path exists but is a file, so the refusal is about its kind and not about a missing
    // root.
    machine.write_file(R"(C:\Work\file.txt)", "x");
    EXPECT_EQ(roots_of({R"(C:\Work\file.txt)"}), std::vector<std::string>{"the custom cleanup root must be a directory"});
}

// A root that contains the home folder (the users folder) would own it: refused with the home
// folder's own text, whichever way it is written; the compiled rule keeps the home folder its roots
// were checked against.
TEST_F(CustomRules, RootsAboveTheHomeFolderAreRefusedAsIt) {
    const std::string home = "custom cleanup cannot own the user home directory";
    // The spellings vary in case, in a trailing separator and in a parent step. C:\Users\alice\..
    // names C:\Users, so it has to be resolved before it is compared with the home folder.
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\Users)", home},
        {R"(c:\users\)", home},
        {R"(C:\)", "cleanup root is a volume root"},  // refused by the platform's root check first
        {R"(C:\Users\alice\..)", home},
        {R"(C:\Work)", "ok"},
    };
    for (const auto& [root, expected] : cases) {
        EXPECT_EQ(outcome_of([&](CustomCleanupRule& rule) {
                      rule.roots = {root};
                      // The same patterns are used for C:\Work, which is accepted, so it is the
                      // place of the root and not the file names that decides.
                      rule.name_patterns = {"id_rsa", "*.docx", "config"};
                  }),
                  expected)
            << root;
    }
    auto rule = valid_rule();
    std::unordered_set<std::string> seen;
    auto compiled = custom::validate_rules(*quillfern::core::filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
    ASSERT_TRUE(compiled) << compiled.error().diagnostic;
    // The home folder is optional in the compiled rule, so its presence is asserted before the
    // next line dereferences it.
    ASSERT_TRUE(compiled->policy_home);
    EXPECT_TRUE(quillfern::core::filesystem::path_identity::paths_equal(*compiled->policy_home, WindowsPath(R"(C:\Users\alice)")));
}

TEST_F(CustomRules, RegistryAppendsCustomRulesAfterTheCatalogue) {
    quillfern::platform::windows::ProcessRootEnvironment environment;
    // The ids are out of alphabetical order on purpose: getting b before a back shows that the
    // request's order is kept and not sorted.
    std::vector<CustomCleanupRule> custom{valid_rule("b"), valid_rule("a")};
    // The last argument chooses whether the catalogue is included; with false, the registry holds
    // just the two custom rules.
    auto only_custom = registry_for_request(*quillfern::core::filesystem::file_system(), environment, quillfern::tests::windows_ports().files, custom, false);
    ASSERT_TRUE(only_custom) << only_custom.error().diagnostic;
    ASSERT_EQ(only_custom->size(), 2u);
    EXPECT_EQ((*only_custom)[0].id, "custom.b");
    EXPECT_EQ((*only_custom)[1].id, "custom.a");
    auto with_catalogue = registry_for_request(*quillfern::core::filesystem::file_system(), environment, quillfern::tests::windows_ports().files, custom, true);
    ASSERT_TRUE(with_catalogue) << with_catalogue.error().diagnostic;
    // The total is 87 catalogue rules plus the 2 custom ones, so adding or removing a catalogue
    // rule means changing this number.
    EXPECT_EQ(with_catalogue->size(), 89u);
    EXPECT_EQ(with_catalogue->back().id, "custom.a");
}

}  // namespace custom_rules_test
