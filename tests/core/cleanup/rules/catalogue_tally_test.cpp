// Re-derives the published figures of the two embedded catalogues from the embedded files
// themselves, so that a slip in the rule table shows up as a changed figure.
#include "core/cleanup/rules/declarative_validation.hpp"
#include "core/cleanup/rules/embedded_rule_files.hpp"
#include "core/cleanup/rules/root_template.hpp"
#include "core/shared/web_address.hpp"
#include "core/shared/wire_enum.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace catalogue_tally_test {

using namespace quillfern::core::cleanup::rules;
using quillfern::core::shared::wire_name;

namespace {

// Figures of one platform, several of which split the same total. Static and child roots add up to
// roots, matching_contents and whole_root add up to rules, and so do the three probe counters. The
// closing counters are subsets of the counter they are named after. A change to one figure
// therefore usually needs a matching change in its partner.
struct Tally {
    std::size_t rules = 0;
    std::map<std::string, std::size_t> per_category;
    std::size_t roots = 0, static_roots = 0, child_roots = 0, rebuildable_roots = 0, most_roots_in_one_rule = 0;
    std::map<std::string, std::size_t> roots_per_variable;
    std::size_t matching_contents = 0, matching_contents_closing = 0, whole_root = 0, whole_root_closing = 0;
    std::size_t root_probe_alone = 0, any_of_then_roots = 0, other_probes = 0;
    std::size_t all_matchers = 0;
    std::map<std::uint32_t, std::size_t> rule_versions;
    // risk, default, recommendation ("-" when the key is absent)
    std::map<std::string, std::size_t> selections;
    std::set<std::string> ids;
    std::size_t references = 0, rules_without_references = 0;
    // Start values for a minimum and a maximum over text: "9999" sorts after any four-digit year
    // below it, and the empty string before everything, so the first rule replaces both.
    std::string first_date = "9999", last_date;
};

bool inventory_probe(const DeclarativeApplicabilitySource& probe) {
    return probe.kind == ProbeKind::ApplicationInstalled || probe.kind == ProbeKind::ExecutableAvailable;
}

// Walks the embedded files of one platform, decodes each and adds it to the counters. Checks on
// single files are made here too, so a test that calls this twice repeats them for both platforms.
Tally tally(std::string_view platform) {
    Tally t;
    for (const auto& file : embedded_rule_files()) {
        // The slash makes the whole folder name count, so a folder that merely begins with the
        // platform name is not taken in.
        if (!file.path.starts_with(std::string(platform) + "/")) continue;
        auto decoded = declarative_schema::decode_rule_source(file.text);
        // ASSERT macros need a function that returns void, so a file that fails to decode is
        // reported here and then skipped by hand before the result is dereferenced.
        EXPECT_TRUE(decoded.has_value()) << file.path;
        if (!decoded) continue;
        const auto& rule = *decoded;
        ++t.rules;
        t.ids.insert(rule.id);
        ++t.per_category[std::string(wire_name(rule.category))];
        t.roots += rule.roots.size();
        t.most_roots_in_one_rule = std::max(t.most_roots_in_one_rule, rule.roots.size());
        // Roots of any kind other than Static are counted as child roots. The rebuildable flag is
        // added as 0 or 1 independently of the kind.
        for (const auto& root : rule.roots) {
            (root.kind == DeclarativeRootKind::Static ? t.static_roots : t.child_roots)++;
            t.rebuildable_roots += root.verified_rebuildable;
            auto parsed = declarative_schema::parse_root_template(root.template_text);
            EXPECT_TRUE(parsed.has_value()) << root.template_text;
            if (parsed) ++t.roots_per_variable[std::string(wire_name(parsed->variable))];
        }
        // Added as 0 or 1 to the closing counter of whichever execution kind the rule has.
        const bool closes = rule.execution.requires_app_close;
        if (rule.execution.kind == ExecutionKind::DeleteWholeRoot) {
            ++t.whole_root;
            t.whole_root_closing += closes;
        } else {
            ++t.matching_contents;
            t.matching_contents_closing += closes;
        }
        const auto& probes = rule.applicability;
        // Sorts the applicability into three forms. The size tests come first because they guard
        // probes[0] and back(). Requiring two items also keeps the all_of range from being empty,
        // which would count as true. An any-of of ApplicationInstalled followed by AnyRootExists
        // lands in the second form; an any-of holding AnyRootExists alone lands in other_probes.
        if (probes.size() == 1 && probes[0].kind == ProbeKind::AnyRootExists) {
            ++t.root_probe_alone;
        } else if (probes.size() == 1 && probes[0].kind == ProbeKind::AnyOf && probes[0].items.size() >= 2 &&
                   probes[0].items.back().kind == ProbeKind::AnyRootExists &&
                   std::all_of(probes[0].items.begin(), probes[0].items.end() - 1, inventory_probe)) {
            ++t.any_of_then_roots;
        } else {
            ++t.other_probes;
        }
        t.all_matchers += rule.matcher.kind == MatcherKind::All;
        ++t.rule_versions[rule.rule_version];
        // Three states: the outer test asks whether the key is present, the inner one reads its
        // value. An explicit false gives "no", an absent key "-".
        std::string recommendation = rule.recommended_selected ? (*rule.recommended_selected ? "yes" : "no") : "-";
        // Builds keys such as "safe optional yes", so one map covers the combination of all three
        // settings.
        ++t.selections[std::string(wire_name(rule.risk)) + (rule.default_selected ? " default " : " optional ") + recommendation];
        t.references += rule.verification.references.size();
        t.rules_without_references += rule.verification.references.empty();
        // Text comparison matches calendar order, because the dates are written year first with
        // fixed widths.
        t.first_date = std::min(t.first_date, rule.verification.verified_at);
        t.last_date = std::max(t.last_date, rule.verification.verified_at);
        // Ties the file's place to its content: a browser rule for Windows must lie in
        // windows/browser/ and be named after its id. Changing an id or category means moving the
        // file.
        EXPECT_EQ(file.path, std::string(platform) + "/" + std::string(wire_name(rule.category)) + "/" + rule.id + ".toml");
    }
    return t;
}

}  // namespace

TEST(CatalogueTally, Windows) {
    const auto t = tally("windows");
    EXPECT_EQ(t.rules, 87u);
    // Whole maps are compared, so a new category fails as well as a changed count. The six values
    // add up to the 87 rules.
    EXPECT_EQ(t.per_category, (std::map<std::string, std::size_t>{
                                  {"ai", 1}, {"application", 34}, {"browser", 17}, {"container", 1}, {"development", 28}, {"system", 6}}));
    EXPECT_EQ(t.roots, 418u);
    EXPECT_EQ(t.static_roots, 379u);
    EXPECT_EQ(t.child_roots, 39u);
    EXPECT_EQ(t.rebuildable_roots, 39u);
    EXPECT_EQ(t.most_roots_in_one_rule, 23u);
    // The five values add up to the 418 roots; a template that failed to parse would be missing
    // here.
    EXPECT_EQ(t.roots_per_variable, (std::map<std::string, std::size_t>{
                                        {"local_app_data", 242}, {"roaming_app_data", 141}, {"home", 30}, {"program_data", 4}, {"temp", 1}}));
    EXPECT_EQ(t.matching_contents, 77u);
    EXPECT_EQ(t.matching_contents_closing, 62u);
    EXPECT_EQ(t.whole_root, 10u);
    EXPECT_EQ(t.whole_root_closing, 6u);
    EXPECT_EQ(t.root_probe_alone, 25u);
    EXPECT_EQ(t.any_of_then_roots, 62u);
    // Zero means that each rule has one of the two known forms: 25 + 62 = 87.
    EXPECT_EQ(t.other_probes, 0u);
    EXPECT_EQ(t.all_matchers, 74u);
    EXPECT_EQ(t.rule_versions, (std::map<std::uint32_t, std::size_t>{{1, 60}, {2, 21}, {3, 5}, {9, 1}}));
    // Rules selected by default carry no recommendation key, and no recoverable rule is selected
    // by default.
    EXPECT_EQ(t.selections, (std::map<std::string, std::size_t>{{"safe default -", 25},
                                                                 {"safe optional yes", 26},
                                                                 {"safe optional -", 1},
                                                                 {"recoverable optional yes", 7},
                                                                 {"recoverable optional -", 28}}));
    // Bounds and not exact values: a rule may be verified again on another day inside the range
    // without changing this test.
    EXPECT_GE(t.first_date, "2026-07-17");
    EXPECT_LE(t.last_date, "2026-08-21");
    EXPECT_EQ(t.references, 150u);
}

TEST(CatalogueTally, Macos) {
    const auto t = tally("macos");
    EXPECT_EQ(t.rules, 118u);
    EXPECT_EQ(t.per_category, (std::map<std::string, std::size_t>{
                                  {"ai", 1}, {"application", 55}, {"browser", 12}, {"container", 1}, {"development", 39}, {"system", 10}}));
    EXPECT_EQ(t.roots, 394u);
    EXPECT_EQ(t.child_roots, 32u);
    // More than the 32 child roots, so at least 24 static roots carry the flag too.
    EXPECT_EQ(t.rebuildable_roots, 56u);
    EXPECT_EQ(t.most_roots_in_one_rule, 18u);
    EXPECT_EQ(t.roots_per_variable, (std::map<std::string, std::size_t>{{"application_support", 194},
                                                                         {"user_library", 147},
                                                                         {"home", 51},
                                                                         {"darwin_user_cache", 1},
                                                                         {"temp", 1}}));
    EXPECT_EQ(t.matching_contents, 100u);
    EXPECT_EQ(t.matching_contents_closing, 74u);
    EXPECT_EQ(t.whole_root, 18u);
    EXPECT_EQ(t.whole_root_closing, 10u);
    EXPECT_EQ(t.other_probes, 0u);
    EXPECT_EQ(t.all_matchers, 102u);
    // The sole place where a recommendation is explicitly "no"; the five values add up to 118.
    EXPECT_EQ(t.selections, (std::map<std::string, std::size_t>{{"safe default -", 38},
                                                                 {"safe optional yes", 32},
                                                                 {"recoverable optional -", 29},
                                                                 {"recoverable optional yes", 17},
                                                                 {"recoverable optional no", 2}}));
    EXPECT_GE(t.first_date, "2026-07-17");
    EXPECT_LE(t.last_date, "2026-08-21");

    EXPECT_EQ(t.references, 168u);

    std::vector<std::string> shared;
    const auto windows = tally("windows");
    // Checked as a sum over both platforms, so a rule that gains its first reference on either
    // side lowers it.
    EXPECT_EQ(t.rules_without_references + windows.rules_without_references, 15u);
    // set_intersection needs both ranges sorted, which iterating a std::set provides. A rule
    // offered on both platforms is two files with the same id.
    std::set_intersection(t.ids.begin(), t.ids.end(), windows.ids.begin(), windows.ids.end(), std::back_inserter(shared));
    EXPECT_EQ(shared.size(), 48u);
}

// Every rule states its own evidence and cites documentation that names a host: no two rules,
// on either platform, share one sentence, and none is left with generic wording.
TEST(CatalogueTally, EveryRuleHasItsOwnEvidenceAndAddressesWithAHost) {
    // Maps each evidence sentence to the file that used it first, across both platforms.
    std::map<std::string, std::string> sentence_of;
    for (const auto& file : embedded_rule_files()) {
        // Adds the file path to any failure in this pass, including the assertion below that
        // prints no name itself.
        SCOPED_TRACE(file.path);
        auto decoded = declarative_schema::decode_rule_source(file.text);
        ASSERT_TRUE(decoded.has_value());
        const auto& verification = decoded->verification;
        EXPECT_GT(verification.evidence.size(), 40u) << verification.evidence;
        EXPECT_FALSE(verification.evidence.starts_with("The locations of this rule")) << verification.evidence;
        // emplace leaves an existing entry alone, so on a repeat at points to the earlier file and
        // the message names it.
        auto [at, inserted] = sentence_of.emplace(verification.evidence, file.path);
        EXPECT_TRUE(inserted) << "evidence shared with " << at->second;
        for (const auto& reference : verification.references)
            EXPECT_TRUE(quillfern::core::shared::web_address::has_host_after_https_scheme(reference)) << reference;
        EXPECT_TRUE(declarative_schema::validate_references(decoded->id, verification.references));
    }
    // 87 + 118 = 205, one sentence per rule. A repeated sentence would make it smaller, and a new
    // rule means raising it together with the platform's own count.
    EXPECT_EQ(sentence_of.size(), 205u);
}

}  // namespace catalogue_tally_test
