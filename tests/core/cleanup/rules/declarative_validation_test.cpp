// Rule validation: each case changes one thing of a sound rule and names the message it must get
// ("" when the rule passes). Cases run through the whole per-rule validation, so each message is
// also shown to come in its place of the check order.
#include "core/cleanup/rules/declarative_validation.hpp"
#include "core/cleanup/rules/root_validation.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace declarative_validation_test {

using namespace quillfern::core::cleanup::rules;
using namespace quillfern::core::cleanup::rules::declarative_schema;

namespace {

// Builds a root with one fixed path. `kind` keeps its default, which the validation reads as
// static: the later case that adds a suffix to such a root expects the message about a static
// root. `rebuildable` defaults to false, so a case that depends on a verified root has to pass
// true or set the flag afterwards.
DeclarativeRootSource root(std::string template_text, bool rebuildable = false) {
    DeclarativeRootSource out;
    out.template_text = std::move(template_text);
    out.verified_rebuildable = rebuildable;
    return out;
}

// Starts from `root()` and turns the result into a child-directory root. The order is names,
// prefixes, suffixes, and the three lists have the same type, so swapped arguments would still
// compile. `verified_rebuildable` stays false here; cases that need it set it on the finished
// root.
DeclarativeRootSource children(std::string template_text, std::vector<std::string> names, std::vector<std::string> prefixes,
                               std::vector<std::string> suffixes) {
    auto out = root(std::move(template_text));
    out.kind = DeclarativeRootKind::ChildDirectories;
    out.child_names = std::move(names);
    out.child_prefixes = std::move(prefixes);
    out.suffixes = std::move(suffixes);
    return out;
}

// `number` is the numeric parameter of whichever kind is built: days for `OlderThan`, levels for
// `MaxDepth`. Kinds without one pass 0 to reach the later parameters, as in
// `matcher(MatcherKind::AllOf, 0, {}, {...})`.
DeclarativeMatcherSource matcher(MatcherKind kind, std::uint64_t number = 0, std::vector<std::string> values = {},
                                 std::vector<DeclarativeMatcherSource> items = {}) {
    // The struct takes its values before its number, the reverse of this helper's parameters.
    // Aggregate initialization goes by position, so a new field in the struct must be matched
    // here.
    return DeclarativeMatcherSource{kind, std::move(values), number, std::move(items)};
}

// Fills the fields that list and nested probes use. The identifier, version bounds and path
// template keep their defaults, so helpers for those kinds set them on the returned object.
DeclarativeApplicabilitySource probe(ProbeKind kind, std::vector<std::string> values = {}, std::vector<DeclarativeApplicabilitySource> items = {}) {
    DeclarativeApplicabilitySource out;
    out.kind = kind;
    out.values = std::move(values);
    out.items = std::move(items);
    return out;
}

// The baseline that the table cases modify. It has to pass unchanged, which the first case of the
// first test confirms; otherwise its own fault could hide the one a case adds. The matcher and the
// selection flags keep their defaults. The default matcher counts as broad, which is why the root
// ends in `CrashDumps`, a name accepted as a cache segment.
DeclarativeRuleSource sound_rule() {
    DeclarativeRuleSource rule;
    rule.id = "system.crash-dumps";
    rule.schema_version = 3;
    rule.rule_version = 1;
    rule.platform = SourcePlatform::Windows;
    rule.category = SourceCategory::System;
    rule.risk = SourceRisk::Safe;
    rule.applicability = {probe(ProbeKind::AnyRootExists)};
    // Swapping this root for one without a cache-like name makes the rule fail unless the case
    // also narrows the matcher or verifies the root. `${temp}` alone, for example, gets the
    // broad-matcher message.
    rule.roots = {root("${local_app_data}/CrashDumps")};
    // The references stay empty, which is allowed. The verified platform must equal
    // `rule.platform`, so a case that changes one of them without the other tests the mismatch.
    rule.verification = {SourceLifecycle::Verified, "Dumps are written again.", "2026-07-18", SourcePlatform::Windows, {}};
    return rule;
}

// Moves the platform, the verified platform and the root together. Changing the platform alone
// would leave a mismatched verification and a `${local_app_data}` root that macOS does not have.
// It overwrites `roots`, so a case with its own root must call this first and assign the root
// afterwards.
void make_macos(DeclarativeRuleSource& rule) {
    rule.platform = SourcePlatform::Macos;
    rule.verification.verified_platform = SourcePlatform::Macos;
    rule.roots = {root("${user_library}/Caches/Vendor")};
}

// Derives the path from the rule's own fields, so it agrees with whatever a case put there. The
// baseline gives `windows/system/system.crash-dumps.toml`. An invalid ID goes into the path
// unescaped, and the expected messages repeat it in that form.
std::string path_of(const DeclarativeRuleSource& rule) {
    using quillfern::core::shared::wire_name;
    return std::string(wire_name(rule.platform)) + "/" + std::string(wire_name(rule.category)) + "/" + rule.id + ".toml";
}

// One table row. `change` edits a fresh copy of the baseline, and since it may replace the entire
// rule, a case can also start from `partial_downloads()`.
struct Case {
    std::string name;
    std::function<void(DeclarativeRuleSource&)> change;
    std::string message;  // "" when the rule passes
    std::string path = "";  // the file path when it is not the rule's own
};

// Runs a table through `validate_rule`. The rule is rebuilt for each row, so changes do not leak
// from one case to the next, and a failed expectation does not stop the remaining rows.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto rule = sound_rule();
        c.change(rule);
        // The path is computed after the change. Computed before it, a case with a new ID,
        // platform or category would also carry a stale path and could get the path message
        // instead of its own.
        auto checked = validate_rule(c.path.empty() ? path_of(rule) : c.path, rule);
        // Success is mapped to the empty string, so one comparison covers both directions: a rule
        // that passes although a message was expected fails here, and so does a rule refused
        // although it should pass. The whole message must match, not a part of it.
        EXPECT_EQ(checked ? "" : checked.error(), c.message) << c.name;
    }
}

// Yields `stem0` up to `stem(count-1)`, for instance `Cache0` to `Cache63` for 64. The entries
// differ from one another, so a case at a count limit does not run into the duplicate check
// instead.
std::vector<std::string> numbered(std::string_view stem, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(stem) + std::to_string(i));
    return out;
}

// Two prefixes that differ in their first letter. Messages about root expansion start with a
// capital and the other messages about a rule with a lower-case letter, and since messages are
// compared exactly, the two constants cannot replace each other.
const std::string rule_id = "declarative rule system.crash-dumps ";
const std::string expansion = "Declarative rule system.crash-dumps ";

// The one rule in these tests that may use `${home}/Downloads` as its root. The ID, the risk, the
// minimum age, the extension set and the depth all count: the cases change them one at a time and
// expect the Downloads policy to refuse the result.
DeclarativeRuleSource partial_downloads() {
    auto rule = sound_rule();
    rule.id = "system.stale-partial-downloads";
    rule.risk = SourceRisk::Recoverable;
    rule.roots = {root("${home}/Downloads")};
    // Cases reach into this list by index: `items[0]` is the age, `items[1]` the extensions and
    // `items[2]` the depth. Reordering the items would make those cases edit the wrong matcher.
    // `.download` is written with a dot and the others without, and the policy accepts this
    // mixture.
    rule.matcher = matcher(MatcherKind::AllOf, 0, {},
                           {matcher(MatcherKind::OlderThan, 7), matcher(MatcherKind::ExtensionIn, 0, {"crdownload", ".download", "partial", "part"}),
                            matcher(MatcherKind::MaxDepth, 3)});
    return rule;
}

}  // namespace

// Some rows carry two faults to fix the order of checks. Schema version 2 together with the ID
// `Bad` must report the schema, so that check precedes the ID check. The ID `foo` is valid, so
// with the path `windows/system/Foo.toml` the rule gets as far as the path comparison, which
// distinguishes case.
TEST(DeclarativeRuleValidation, IdentitySelectionVerificationCountsAndProcesses) {
    // Rows come in pairs on either side of a limit, with lengths counted in bytes. The evidence
    // row at the limit has a blank, a tab and a three-byte ideographic space around 256 letters,
    // 261 bytes in total, and passes because trimming precedes the length check. The 33-root row
    // appends 32 roots to the baseline's one. Resizing the probes adds default-built ones, so
    // those must be valid and may repeat. References, roots and process names, in contrast, are
    // compared for duplicates without regard to case.
    check({
        {"sound rule", [](auto&) {}, ""},
        {"schema version before the id", [](auto& r) { r.schema_version = 2; r.id = "Bad"; },
         "declarative rule windows/system/Bad.toml must use schema version 3"},
        {"rule version 0", [](auto& r) { r.rule_version = 0; }, "declarative rule windows/system/system.crash-dumps.toml must have a positive version"},
        {"id with a capital before the path", [](auto& r) { r.id = "Foo"; }, "declarative rule windows/system/Foo.toml has an invalid ID"},
        {"path differing from the id", [](auto& r) { r.id = "foo"; },
         "declarative rules must use platform/category/ID.toml paths: windows/system/Foo.toml -> windows/system/foo.toml",
         "windows/system/Foo.toml"},
        {"path of another category", [](auto&) {},
         "declarative rules must use platform/category/ID.toml paths: windows/browser/system.crash-dumps.toml -> "
         "windows/system/system.crash-dumps.toml",
         "windows/browser/system.crash-dumps.toml"},
        {"id of 128 bytes", [](auto& r) { r.id = std::string(128, 'a'); }, ""},
        {"id of 129 bytes", [](auto& r) { r.id = std::string(129, 'a'); },
         "declarative rule windows/system/" + std::string(129, 'a') + ".toml has an invalid ID"},
        {"id with a blank", [](auto& r) { r.id = "a b"; }, "declarative rule windows/system/a b.toml has an invalid ID"},
        {"automatic safe rule", [](auto& r) { r.default_selected = true; }, ""},
        {"automatic rule not recommended", [](auto& r) { r.default_selected = true; r.recommended_selected = false; },
         rule_id + "cannot disable the interactive recommendation for an automatic rule"},
        {"automatic recoverable rule", [](auto& r) { r.default_selected = true; r.risk = SourceRisk::Recoverable; },
         rule_id + "has an unsafe default risk"},
        {"recommended recoverable rule with an unverified root", [](auto& r) { r.recommended_selected = true; r.risk = SourceRisk::Recoverable; },
         rule_id + "must verify every rebuildable root before recommending recoverable cleanup"},
        {"recommended recoverable rule with verified roots",
         [](auto& r) { r.recommended_selected = true; r.risk = SourceRisk::Recoverable; r.roots[0].verified_rebuildable = true; }, ""},
        {"recommended high-impact rule", [](auto& r) { r.recommended_selected = true; r.risk = SourceRisk::HighImpact; }, ""},
        {"candidate lifecycle", [](auto& r) { r.verification.lifecycle = SourceLifecycle::Candidate; },
         rule_id + "has a lifecycle that is not allowed in production"},
        {"deprecated lifecycle", [](auto& r) { r.verification.lifecycle = SourceLifecycle::Deprecated; }, ""},
        {"verified on the other platform", [](auto& r) { r.verification.verified_platform = SourcePlatform::Macos; },
         rule_id + "has a mismatched verification platform"},
        {"evidence of 256 bytes after trimming", [](auto& r) { r.verification.evidence = " \t" + std::string(256, 'e') + "\xE3\x80\x80"; }, ""},
        {"evidence of 257 bytes", [](auto& r) { r.verification.evidence = std::string(257, 'e'); },
         "verification evidence is empty or exceeds 256 bytes"},
        {"blank evidence", [](auto& r) { r.verification.evidence = " \xC2\xA0 "; }, "verification evidence is empty or exceeds 256 bytes"},
        {"eight references", [](auto& r) { r.verification.references = numbered("https://example.org/", 8); }, ""},
        {"nine references", [](auto& r) { r.verification.references = numbered("https://example.org/", 9); },
         rule_id + "exceeds the verification reference limit"},
        {"bare https scheme", [](auto& r) { r.verification.references = {"https://"}; },
         rule_id + "contains a verification reference without a host name: https://"},
        {"unencrypted scheme", [](auto& r) { r.verification.references = {"http://example.org"}; },
         rule_id + "contains an invalid verification reference"},
        {"reference with a blank", [](auto& r) { r.verification.references = {"https://example.org/a b"}; },
         rule_id + "contains an invalid verification reference"},
        {"references equal but for case", [](auto& r) { r.verification.references = {"https://example.org/A", "https://EXAMPLE.org/a"}; },
         rule_id + "contains an invalid verification reference"},
        {"leap day", [](auto& r) { r.verification.verified_at = "2024-02-29"; }, ""},
        {"no roots", [](auto& r) { r.roots.clear(); }, rule_id + "must have 1-32 roots"},
        {"32 roots", [](auto& r) { r.roots.clear(); for (auto& t : numbered("${local_app_data}/Cache", 32)) r.roots.push_back(root(t)); }, ""},
        {"33 roots", [](auto& r) { for (auto& t : numbered("${local_app_data}/Cache", 32)) r.roots.push_back(root(t)); },
         rule_id + "must have 1-32 roots"},
        {"no probes", [](auto& r) { r.applicability.clear(); }, rule_id + "must have 1-64 applicability probes"},
        {"64 probes", [](auto& r) { r.applicability.resize(64); }, ""},
        {"65 probes", [](auto& r) { r.applicability.resize(65); }, rule_id + "must have 1-64 applicability probes"},
        {"macOS variable on Windows", [](auto& r) { r.roots = {root("${user_library}/Caches/x")}; },
         rule_id + "uses path variable ${user_library}, which is not available on windows"},
        {"the same template on macOS", [](auto& r) { make_macos(r); r.roots = {root("${user_library}/Caches/x")}; }, ""},
        {"Windows variable on macOS", [](auto& r) { make_macos(r); r.roots = {root("${local_app_data}/Cache")}; },
         rule_id + "uses path variable ${local_app_data}, which is not available on macos"},
        {"malformed template", [](auto& r) { r.roots = {root("${local_app_data}\\Cache")}; },
         "root templates must use `/` separators: ${local_app_data}\\Cache"},
        {"templates equal but for case", [](auto& r) { r.roots.push_back(root("${local_app_data}/crashdumps")); },
         rule_id + "contains a duplicate root"},
        {"templates differing by a segment", [](auto& r) { r.roots.push_back(root("${local_app_data}/CrashDumps/x")); }, ""},
        {"app close without processes", [](auto& r) { r.execution.requires_app_close = true; },
         rule_id + "has inconsistent app-close behavior and process names"},
        {"processes without app close", [](auto& r) { r.required_stopped_processes = {"Code.exe"}; },
         rule_id + "has inconsistent app-close behavior and process names"},
        {"processes with app close", [](auto& r) { r.execution.requires_app_close = true; r.required_stopped_processes = {"Code.exe", "chrome.exe"}; },
         ""},
        {"processes equal but for case",
         [](auto& r) { r.execution.requires_app_close = true; r.required_stopped_processes = {"Code.exe", "code.EXE"}; },
         rule_id + "contains a duplicate process name"},
        {"process given as a path",
         [](auto& r) { r.execution.requires_app_close = true; r.required_stopped_processes = {"C:\\Apps\\code.exe"}; },
         rule_id + "process names must be individual executable names"},
        {"two processes joined by a comma",
         [](auto& r) { r.execution.requires_app_close = true; r.required_stopped_processes = {"a.exe,b.exe"}; },
         rule_id + "process names must be individual executable names"},
        {"process with a leading blank", [](auto& r) { r.execution.requires_app_close = true; r.required_stopped_processes = {" a.exe"}; },
         rule_id + "process names must be individual executable names"},
        {"blank process", [](auto& r) { r.execution.requires_app_close = true; r.required_stopped_processes = {"  "}; },
         "process name is empty or exceeds 256 bytes"},
    });
}

// Calls `validate_references` directly, so no other part of a rule has to be set up. The rejected
// addresses cover a missing host, a single-label host, empty labels, labels that begin or end with
// a hyphen, user information, an IPv6 literal, and ports that are empty, zero, non-numeric or
// above 65535.
TEST(DeclarativeRuleValidation, AReferenceMustNameAHost) {
    // Addresses that pass the scheme, length and blank checks but point nowhere.
    const std::vector<std::string> without_host{
        "https://",
        "https:///x",
        "https:////docs.example.org/",
        "https://?q=cache",
        "https://#cache",
        "https://:443/",
        "https://localhost/",
        "https://example/",
        "https://.example.org/",
        "https://example.org./",
        "https://docs..example.org/",
        "https://-docs.example.org/",
        "https://docs-.example.org/",
        "https://docs_cache.example.org/",
        "https://user@example.org/",
        "https://@example.org/",
        "https://example.org:/",
        "https://example.org:0/",
        "https://example.org:65536/",
        "https://example.org:80a/",
        "https://[::1]/",
        "https://" + std::string(64, 'a') + ".example.org/",
    };
    // A sound address precedes the bad one in the list, so the check has to go beyond the first
    // entry, and the message has to quote the entry that failed.
    for (const auto& address : without_host) {
        auto checked = validate_references("system.crash-dumps", {"https://example.org/a", address});
        // `ASSERT` rather than `EXPECT`, because the next line reads `error()`, which must not be
        // read from a successful result. The first address wrongly accepted therefore ends the
        // test.
        ASSERT_FALSE(checked) << address;
        EXPECT_EQ(checked.error(), rule_id + "contains a verification reference without a host name: " + address);
    }
    const std::vector<std::string> with_host{
        "https://example.org",
        "https://example.org/",
        "https://docs.example.org/guide/cache.html#clear",
        "https://example.org?q=1",
        "https://example.org:8443/a",
        "https://xn--bcher-kva.example/",
        "https://a.b.c.d.example.org/",
        "https://" + std::string(63, 'a') + ".example.org/",
    };
    // Addresses are checked one at a time, so the duplicate check and the limit of eight
    // references cannot affect the result.
    for (const auto& address : with_host) EXPECT_TRUE(validate_references("system.crash-dumps", {address})) << address;
    // The checks the format names come first: a plain web scheme keeps its own message.
    EXPECT_EQ(validate_references("system.crash-dumps", {"http://"}).error(), rule_id + "contains an invalid verification reference");
}

// A date needs the exact `YYYY-MM-DD` shape, must exist in the calendar and must lie within the
// accepted years. The tested edges are 2020-01-01 and 2099-12-31, both accepted.
TEST(DeclarativeRuleValidation, VerificationDates) {
    for (std::string_view date : {"2024-02-29", "2026-07-18", "2020-01-01", "2099-12-31"}) EXPECT_TRUE(is_valid_verification_date(date)) << date;
    // 2000-02-29 is a real leap day and fails for its year alone, while 2023-02-29 fails because
    // the day does not exist. `2026-01-1a` has the right length but a letter in the day, and
    // `2026-4-01` and `2026-01-011` are one character too short and one too long.
    for (std::string_view date : {"2023-02-29", "2100-02-29", "2019-12-31", "2026-13-01", "2026-04-31", "2026-4-01", "2000-02-29",
                                  "2026-00-10", "2026-01-00", "2026/01/01", "2026-01-1a", "2026-01-011"})
        EXPECT_FALSE(is_valid_verification_date(date)) << date;
}

// Tests the parser alone, so a template can be accepted here that a whole rule may not use. The
// messages also fix the order of its checks: `${home}/a//b` is refused for its form after the
// variable, before its empty segment is looked at, whereas `${home}/` gets as far as the segment
// check.
TEST(DeclarativeRuleValidation, RootTemplates) {
    // Hides the namespace-level `Case` inside this test, since a parser case needs a text and a
    // result and no rule to change.
    struct Case {
        std::string text;
        std::string outcome;  // variable and segments joined by "|", or the message
    };
    // Two limits are tested on both sides. The segments a to z and 1 to 6 make 26 + 6 = 32 and
    // pass, and one more fails. `${home}/` takes 8 bytes, so 1016 letters make exactly 1024 and
    // pass, while 1017 make 1025 and get the same message as an empty text, a leading blank or a
    // backslash.
    const std::vector<Case> cases{
        {"${temp}", "temp"},
        {"${local_app_data}/Google/Chrome/User Data", "local_app_data|Google|Chrome|User Data"},
        {"${home}/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/1/2/3/4/5/6",
         "home|a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r|s|t|u|v|w|x|y|z|1|2|3|4|5|6"},
        {"${home}/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/1/2/3/4/5/6/7",
         "root template contains an invalid path segment: ${home}/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/1/2/3/4/5/6/7"},
        {"", "root templates must use `/` separators: "},
        {" ${home}/x", "root templates must use `/` separators:  ${home}/x"},
        {"${home}\\x", "root templates must use `/` separators: ${home}\\x"},
        {"${home}/" + std::string(1017, 'a'), "root templates must use `/` separators: ${home}/" + std::string(1017, 'a')},
        {"${home}/" + std::string(1016, 'a'), "home|" + std::string(1016, 'a')},
        {"home/x", "root templates must start with a controlled variable: home/x"},
        {"${home", "root templates must start with a controlled variable: ${home"},
        {"${HOME}/x", "root template uses an unauthorized variable: HOME"},
        {"${}/x", "root template uses an unauthorized variable: "},
        {"${home}x", "root templates may contain only one leading variable: ${home}x"},
        {"${home}/${temp}", "root templates may contain only one leading variable: ${home}/${temp}"},
        {"${home}/a//b", "root templates may contain only one leading variable: ${home}/a//b"},
        {"${home}/", "root template contains an invalid path segment: ${home}/"},
        {"${home}/a/../b", "root template contains an invalid path segment: ${home}/a/../b"},
        {"${home}/a/./b", "root template contains an invalid path segment: ${home}/a/./b"},
        {"${home}/C:x", "root template contains an invalid path segment: ${home}/C:x"},
        {"${home}/ a", "root template contains an invalid path segment: ${home}/ a"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_root_template(c.text);
        // Success and failure are both reduced to one string, so a single comparison serves the
        // whole table. `${temp}` becomes `temp` with no bar, which also shows that a bare variable
        // has no segments.
        std::string outcome;
        if (parsed) {
            outcome = std::string(quillfern::core::shared::wire_name(parsed->variable));
            for (auto segment : parsed->segments) outcome += "|" + std::string(segment);
        } else {
            outcome = parsed.error();
        }
        // The label is cut to 60 characters because two of the templates are more than a thousand
        // bytes long. The compared strings stay whole.
        EXPECT_EQ(outcome, c.outcome) << c.text.substr(0, 60);
    }
}

// Decides which folders a rule may claim and how much it may delete there. Home alone is refused
// with its own message although its matcher is still the broad default, so the ownership checks
// come before the broad-matcher check.
TEST(DeclarativeRuleValidation, ProtectedLocationsAndOwnership) {
    // Replaces the default matcher with a narrow one, so that a row about ownership is not decided
    // by the broad-matcher check. `${temp}` shows the difference: it passes with this matcher and
    // is refused without it.
    auto non_broad = [](DeclarativeRuleSource& r) { r.matcher = matcher(MatcherKind::OlderThan, 7); };
    // A broad matcher needs a cache-like name in the path or a verified root in a rule that is not
    // automatic. `Vendor/App` passes when verified, fails when unverified, and fails again when
    // verified but selected by default. A protected name outweighs a cache name, so
    // `Vendor/Cookies/Cache` is refused. Verification does not help below `${temp}` either.
    // Whole-root deletion adds conditions of its own, and a folder such as `WER/Temp` is refused
    // for it even when verified.
    check({
        {"home alone", [](auto& r) { r.roots = {root("${home}")}; }, rule_id + "cannot own the user home directory"},
        {"Library alone passes ownership", [&](auto& r) { make_macos(r); non_broad(r); r.roots = {root("${user_library}")}; }, ""},
        {"temp alone with a narrow matcher", [&](auto& r) { non_broad(r); r.roots = {root("${temp}")}; }, ""},
        {"temp alone with a broad matcher", [](auto& r) { r.roots = {root("${temp}")}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${temp}"},
        {"documents folder", [&](auto& r) { non_broad(r); r.roots = {root("${home}/Documents/Cache")}; }, rule_id + "cannot own protected user content"},
        {"desktop folder", [&](auto& r) { non_broad(r); r.roots = {root("${home}/desktop")}; }, rule_id + "cannot own protected user content"},
        {"protected home folder", [&](auto& r) { non_broad(r); r.roots = {root("${home}/OneDrive - Contoso/x")}; },
         rule_id + "cannot own protected user content"},
        {"home cache folder", [](auto& r) { r.roots = {root("${home}/.cache/pip")}; }, ""},
        {"repository metadata anywhere", [](auto& r) { r.roots = {root("${local_app_data}/Vendor/.Git/Cache")}; },
         rule_id + "cannot own repository metadata"},
        {"protected Library folder", [&](auto& r) { make_macos(r); non_broad(r); r.roots = {root("${user_library}/Mail/x")}; },
         rule_id + "cannot own protected Library content"},
        {"Library caches", [](auto& r) { make_macos(r); r.roots = {root("${user_library}/Caches/x")}; }, ""},
        {"Downloads with a narrow matcher", [&](auto& r) { non_broad(r); r.roots = {root("${home}/Downloads")}; },
         rule_id + "cannot use Downloads as a general cleanup root"},
        {"the partial-download rule", [](auto& r) { r = partial_downloads(); }, ""},
        {"partial downloads six days old", [](auto& r) { r = partial_downloads(); r.matcher.items[0].number = 6; },
         "declarative rule system.stale-partial-downloads does not meet the Downloads safety policy"},
        {"partial downloads with another extension", [](auto& r) { r = partial_downloads(); r.matcher.items[1].values.push_back("tmp"); },
         "declarative rule system.stale-partial-downloads does not meet the Downloads safety policy"},
        {"partial downloads four levels deep", [](auto& r) { r = partial_downloads(); r.matcher.items[2].number = 4; },
         "declarative rule system.stale-partial-downloads does not meet the Downloads safety policy"},
        {"partial downloads under another id", [](auto& r) { r = partial_downloads(); r.id = "system.downloads"; },
         "declarative rule system.downloads does not meet the Downloads safety policy"},
        {"partial downloads with a safe risk", [](auto& r) { r = partial_downloads(); r.risk = SourceRisk::Safe; },
         "declarative rule system.stale-partial-downloads does not meet the Downloads safety policy"},
        {"Downloads written in other case is not the Downloads root", [&](auto& r) { non_broad(r); r.roots = {root("${home}/downloads")}; }, ""},
        {"broad matcher on a verified application folder", [](auto& r) { r.roots = {root("${local_app_data}/Vendor/App", true)}; }, ""},
        {"broad matcher on an unverified application folder", [](auto& r) { r.roots = {root("${local_app_data}/Vendor/App")}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${local_app_data}/Vendor/App"},
        {"broad matcher on a verified folder of an automatic rule",
         [](auto& r) { r.default_selected = true; r.roots = {root("${local_app_data}/Vendor/App", true)}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${local_app_data}/Vendor/App"},
        {"broad matcher on a cache folder", [](auto& r) { r.roots = {root("${local_app_data}/Vendor/App/Cache")}; }, ""},
        {"broad matcher on a log folder", [](auto& r) { r.roots = {root("${local_app_data}/Vendor/App/logs")}; }, ""},
        {"broad matcher on a protected name", [](auto& r) { r.roots = {root("${local_app_data}/Vendor/Cookies/Cache")}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${local_app_data}/Vendor/Cookies/Cache"},
        {"broad matcher on error reports", [](auto& r) { r.roots = {root("${program_data}/Microsoft/Windows/WER/ReportQueue")}; }, ""},
        {"broad matcher above error reports", [](auto& r) { r.roots = {root("${program_data}/Microsoft/Windows")}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${program_data}/Microsoft/Windows"},
        {"broad matcher on the user cache folder alone", [](auto& r) { make_macos(r); r.roots = {root("${darwin_user_cache}")}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${darwin_user_cache}"},
        {"broad matcher below the user cache folder", [](auto& r) { make_macos(r); r.roots = {root("${darwin_user_cache}/x")}; }, ""},
        {"child roots with a cache suffix in an automatic rule",
         [](auto& r) {
             // An automatic rule gets no benefit from a verified root, so this row can pass only
             // through its suffixes.
             r.default_selected = true;
             // `User Data` is not a cache name, so the decision rests on what the suffixes append
             // to each child. In `Code Cache/js` the cache name is the first component, not the
             // last, and that is enough. The next row swaps in `Preferences` and is refused.
             r.roots = {children("${local_app_data}/Google/Chrome/User Data", {"Default"}, {"Profile "}, {"Cache", "Code Cache/js"})};
         },
         ""},
        {"child roots with another suffix in an automatic rule",
         [](auto& r) { r.default_selected = true; r.roots = {children("${local_app_data}/Google/Chrome/User Data", {"Default"}, {}, {"Preferences"})}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${local_app_data}/Google/Chrome/User Data"},
        {"child roots with another suffix, verified, not automatic",
         [](auto& r) {
             // The same suffix was refused in the automatic rule above. Here `default_selected`
             // keeps its default, so the verified flag set on the next line can make up for the
             // missing cache name.
             r.roots = {children("${local_app_data}/Google/Chrome/User Data", {"Default"}, {}, {"Preferences"})};
             r.roots[0].verified_rebuildable = true;
         },
         ""},
        {"whole-root deletion of a verified application folder",
         [](auto& r) { r.execution.kind = ExecutionKind::DeleteWholeRoot; r.roots = {root("${roaming_app_data}/Vendor/App", true)}; }, ""},
        {"whole-root deletion of child roots",
         [](auto& r) {
             // The suffix is cache-like and the rule is not automatic, which leaves the root's
             // kind as the reason for refusal: whole-root deletion needs a static root.
             r.execution.kind = ExecutionKind::DeleteWholeRoot;
             r.roots = {children("${local_app_data}/Vendor", {"App"}, {}, {"Cache"})};
             // Set so that a missing verification cannot be what refuses the rule, since the same
             // message covers that condition too.
             r.roots[0].verified_rebuildable = true;
         },
         rule_id + "may delete whole roots only for non-default, rebuildable static roots with an all matcher"},
        {"whole-root deletion with a glob matcher",
         [](auto& r) {
             // The root is static, verified and named `Cache`, so the matcher set below is the one
             // condition left unmet.
             r.execution.kind = ExecutionKind::DeleteWholeRoot;
             r.roots = {root("${local_app_data}/Vendor/App/Cache", true)};
             // A `*` glob covers the same names as `All`, yet whole-root deletion asks for the
             // `All` kind itself and does not accept an equivalent.
             r.matcher = matcher(MatcherKind::NameGlob, 0, {"*"});
         },
         rule_id + "may delete whole roots only for non-default, rebuildable static roots with an all matcher"},
        {"whole-root deletion in an automatic rule",
         [](auto& r) { r.default_selected = true; r.execution.kind = ExecutionKind::DeleteWholeRoot; r.roots[0].verified_rebuildable = true; },
         rule_id + "may delete whole roots only for non-default, rebuildable static roots with an all matcher"},
        {"whole-root deletion below temp",
         [](auto& r) { r.execution.kind = ExecutionKind::DeleteWholeRoot; r.roots = {root("${temp}/x", true)}; },
         rule_id + "uses a broad matcher outside an explicit cache root: ${temp}/x"},
        {"whole-root deletion of error reports",
         [](auto& r) { r.execution.kind = ExecutionKind::DeleteWholeRoot; r.roots = {root("${program_data}/Microsoft/Windows/WER/Temp", true)}; },
         rule_id + "may not delete the whole root: ${program_data}/Microsoft/Windows/WER/Temp"},
        {"whole-root deletion below the user cache folder",
         [](auto& r) { make_macos(r); r.execution.kind = ExecutionKind::DeleteWholeRoot; r.roots = {root("${darwin_user_cache}/x", true)}; },
         rule_id + "may not delete the whole root: ${darwin_user_cache}/x"},
    });

    // Selection checks come first in a whole rule; the Downloads policy alone also refuses an
    // automatic partial-download rule.
    auto automatic = partial_downloads();
    // `partial_downloads()` has a recoverable risk, so in `validate_rule` this flag would end in
    // the unsafe-default-risk message before the Downloads policy is reached. Calling the policy
    // function directly is what makes its own refusal visible.
    automatic.default_selected = true;
    // The spelling matters: the lower-case `${home}/downloads` in the table above is not taken for
    // the Downloads root. The result is dereferenced below without a check, which relies on this
    // fixed template being well formed.
    auto downloads = parse_root_template("${home}/Downloads");
    EXPECT_EQ(reject_downloads_root(automatic, *downloads).error(),
              "declarative rule system.stale-partial-downloads does not meet the Downloads safety policy");
}

// Tests the two predicates behind the broad-matcher message separately: whether a matcher can take
// in nearly anything, and whether a path segment marks a cache, log or dump folder.
TEST(DeclarativeRuleValidation, BroadMatchersAndCacheSegments) {
    // Composites follow their logic. `AllOf` with one narrow item is narrow, because that item
    // limits the rest, and with no items it is broad, because nothing limits it. `AnyOf` is broad
    // as soon as one item is. `Not` counts as broad even around a narrow matcher, since it selects
    // whatever that one leaves out. In a glob list a single wide pattern such as `?*` is enough,
    // while an empty pattern does not make the list broad.
    const std::pair<DeclarativeMatcherSource, bool> matchers[] = {
        {matcher(MatcherKind::All), true},
        {matcher(MatcherKind::Not, 0, {}, {matcher(MatcherKind::OlderThan, 1)}), true},
        {matcher(MatcherKind::NameGlob, 0, {"*.tmp", "?*"}), true},
        {matcher(MatcherKind::NameGlob, 0, {"*.tmp", ""}), false},
        {matcher(MatcherKind::AllOf), true},
        {matcher(MatcherKind::AllOf, 0, {}, {matcher(MatcherKind::OlderThan, 1), matcher(MatcherKind::All)}), false},
        {matcher(MatcherKind::AnyOf, 0, {}, {matcher(MatcherKind::OlderThan, 1), matcher(MatcherKind::All)}), true},
        {matcher(MatcherKind::MaxDepth, 1), false},
    };
    // The label gives just the kind, which the two `NameGlob` rows share, as do the two `AllOf`
    // rows. Their expected values are opposite, so a failure still tells which row it was.
    for (const auto& [m, broad] : matchers) EXPECT_EQ(is_broad(m), broad) << quillfern::core::shared::wire_name(m.kind);

    // Leading dots and underscores do not matter, nor does case. A name that merely ends in cache
    // counts, as `GPUCache` does, but for logs and temporary folders the rest must be the word
    // itself: `__Logs` and `._tmp` count, `mylog` and `temps` do not.
    const std::pair<std::string, bool> segments[] = {{"._Cache", true}, {".cache", true}, {"GPUCache", true}, {"__Logs", true},
                                                    {"._tmp", true},   {"mylog", false},  {"temps", false},   {"CrashDumps", true}};
    // The pattern is built by hand with one segment below home, so the answer depends on that
    // segment alone and not on the template parser.
    for (const auto& [segment, cache] : segments)
        EXPECT_EQ(has_cache_segment(RootPattern{RootVariable::Home, {segment}}), cache) << segment;
}

// Covers the parameters of child expansion, probes and matchers. The helpers below turn a single
// value into the `change` function of a row, which keeps the table to one line per value.
TEST(DeclarativeRuleValidation, ExpansionProbeAndMatcherParameters) {
    // The value is captured by copy because the returned function runs later, inside `check`, when
    // the parameter `r` no longer exists. A capture by reference would dangle.
    auto with_root = [](DeclarativeRootSource r) { return [r](DeclarativeRuleSource& rule) { rule.roots = {r}; }; };
    // Names and prefixes are empty on purpose: a root that selects all children may not filter
    // them as well, though it still needs a suffix. Rows that add a name or clear the suffixes
    // first assign this object to the rule and edit the copy, so the shared one stays sound.
    auto all_children = children("${local_app_data}/Vendor", {}, {}, {"Cache"});
    all_children.include_all_children = true;
    // Replaces the whole probe list, including the baseline's `AnyRootExists`, so the given probe
    // is the only one checked.
    auto with_probe = [](DeclarativeApplicabilitySource p) { return [p](DeclarativeRuleSource& rule) { rule.applicability = {p}; }; };
    // Builds a version probe that is complete except for its range. The identifier is filled in so
    // that a refusal can come only from the bounds. `std::nullopt` leaves a bound out, and at
    // least one of the two must be given.
    auto version = [](std::optional<std::string> minimum, std::optional<std::string> maximum) {
        auto p = probe(ProbeKind::ApplicationVersion);
        p.identifier = "Vendor.App";
        p.minimum = std::move(minimum);
        p.maximum_exclusive = std::move(maximum);
        return p;
    };
    // `depth` counts the `Not` wrappers and not the probe at the centre, so `nested(8)` is nine
    // probes in all and is the deepest form accepted. `nested(9)` exceeds the limit.
    auto nested = [](std::size_t depth) {
        auto p = probe(ProbeKind::AnyRootExists);
        // Each pass wraps the probe built so far as the single item of a new one, so the chain
        // grows outwards from the leaf.
        for (std::size_t i = 0; i < depth; ++i) p = probe(ProbeKind::Not, {}, {p});
        return p;
    };
    // The same construction for matchers, with `AllOf` as the wrapper and the same limit of eight.
    // The result is still broad, which the baseline's `CrashDumps` root permits.
    auto nested_matcher = [](std::size_t depth) {
        auto m = matcher(MatcherKind::All);
        for (std::size_t i = 0; i < depth; ++i) m = matcher(MatcherKind::AllOf, 0, {}, {m});
        return m;
    };
    // Leaves the baseline's root in place, so a broad matcher such as a lone `*` can pass, and a
    // refusal points to the matcher's own parameters.
    auto with_matcher = [](DeclarativeMatcherSource m) { return [m](DeclarativeRuleSource& rule) { rule.matcher = m; }; };
    // The template goes through the same parser as a root, so a malformed path probe reports the
    // root-template message. A well-formed one must also use a variable available on the rule's
    // platform.
    auto path_probe = [](std::string t) { auto p = probe(ProbeKind::PathExists); p.template_text = std::move(t); return p; };
    check({
        {"static root with suffixes", [](auto& r) { r.roots[0].suffixes = {"x"}; }, expansion + "gives expansion fields to a static root"},
        {"static root selecting all children", [](auto& r) { r.roots[0].include_all_children = true; },
         expansion + "gives expansion fields to a static root"},
        {"all children with one suffix", with_root(all_children), ""},
        {"all children with a child name", [&](auto& r) { r.roots = {all_children}; r.roots[0].child_names = {"a"}; },
         expansion + "combines all-child expansion with redundant filters"},
        {"all children without suffixes", [&](auto& r) { r.roots = {all_children}; r.roots[0].suffixes.clear(); },
         expansion + "has an incomplete child-directory root"},
        {"prefixes and suffixes", with_root(children("${local_app_data}/Vendor", {}, {"Profile "}, {"Cache"})), ""},
        {"suffixes alone", with_root(children("${local_app_data}/Vendor", {}, {}, {"Cache"})), expansion + "has an incomplete child-directory root"},
        {"64 suffixes", with_root(children("${local_app_data}/Vendor", {"a"}, {}, numbered("Cache", 64))), ""},
        {"65 suffixes", with_root(children("${local_app_data}/Vendor", {"a"}, {}, numbered("Cache", 65))), expansion + "exceeds root expansion limits"},
        {"65 child names", with_root(children("${local_app_data}/Vendor", numbered("a", 65), {}, {"Cache"})),
         expansion + "exceeds root expansion limits"},
        {"child name with a trailing blank", with_root(children("${local_app_data}/Vendor", {"Default "}, {}, {"Cache"})),
         expansion + "contains an invalid child name: Default "},
        {"child prefix with a leading blank", with_root(children("${local_app_data}/Vendor", {}, {" Profile"}, {"Cache"})),
         expansion + "contains an invalid child prefix:  Profile"},
        {"suffixes of two segments", with_root(children("${local_app_data}/Vendor", {"a"}, {}, {"Code Cache/js", "GPU\\Cache"})), ""},
        {"suffix ending in a separator", with_root(children("${local_app_data}/Vendor", {"a"}, {}, {"Cache/"})),
         expansion + "contains an invalid root suffix: Cache/"},
        {"suffix with an empty component", with_root(children("${local_app_data}/Vendor", {"a"}, {}, {"a//Cache"})),
         expansion + "contains an invalid root suffix: a//Cache"},
        {"suffix with a parent component", with_root(children("${local_app_data}/Vendor", {"a"}, {}, {"../Cache"})),
         expansion + "contains an invalid root suffix: ../Cache"},
        {"suffix with a colon", with_root(children("${local_app_data}/Vendor", {"a"}, {}, {"C:Cache"})),
         expansion + "contains an invalid root suffix: C:Cache"},
        {"child name with a separator", with_root(children("${local_app_data}/Vendor", {"a/b"}, {}, {"Cache"})),
         expansion + "contains an invalid child name: a/b"},
        {"child names equal but for case", with_root(children("${local_app_data}/Vendor", {"Default", "default"}, {}, {"Cache"})),
         expansion + "contains a duplicate child name: default"},
        {"child name of 300 bytes", with_root(children("${local_app_data}/Vendor", {std::string(300, 'n')}, {}, {"Cache"})),
         "child name is empty or exceeds 256 bytes"},
        {"eight nested probes", with_probe(nested(8)), ""},
        {"nine nested probes", with_probe(nested(9)), rule_id + "has applicability probes nested too deeply"},
        {"path probe of the other platform", [&](auto& r) { make_macos(r); r.applicability = {path_probe("${program_files}/x")}; },
         rule_id + "uses an applicability path unavailable on this platform"},
        {"malformed path probe", with_probe(path_probe("${home}/a/")), "root template contains an invalid path segment: ${home}/a/"},
        {"tool name with a path", with_probe(probe(ProbeKind::ExecutableAvailable, {"code", "bin/tool"})),
         rule_id + "tool probes must use executable names"},
        {"empty tool name", with_probe(probe(ProbeKind::ExecutableAvailable, {""})), "executable name is empty or exceeds 256 bytes"},
        {"process name with a path", with_probe(probe(ProbeKind::ProcessRunning, {"a\\b.exe"})), rule_id + "process probes must use process names"},
        {"65 identifiers", with_probe(probe(ProbeKind::ApplicationInstalled, numbered("Vendor.App", 65))),
         rule_id + "has an invalid number of application identifier values"},
        {"identifier with a trailing blank", with_probe(probe(ProbeKind::ApplicationInstalled, {"app "})),
         rule_id + "has an invalid application identifier"},
        {"identifiers equal but for case", with_probe(probe(ProbeKind::ApplicationInstalled, {"App", "app"})),
         rule_id + "contains a duplicate application identifier"},
        {"file systems", with_probe(probe(ProbeKind::FileSystemIn, {})), rule_id + "has an invalid number of probe value values"},
        {"anyOf without items", with_probe(probe(ProbeKind::AnyOf)), rule_id + "has invalid applicability probe parameters"},
        {"version with a minimum alone", with_probe(version("1.2", std::nullopt)), ""},
        {"version without a range", with_probe(version(std::nullopt, std::nullopt)), rule_id + "version probe has no range"},
        {"version with a blank", with_probe(version("1 2", std::nullopt)), rule_id + "has an invalid version"},
        {"version without a digit", with_probe(version(std::nullopt, "beta")), rule_id + "has an invalid version"},
        {"version with a pre-release tail", with_probe(version("10", "1.0.0-beta.1")), ""},
        {"minimum above maximum", with_probe(version("3", "2")), ""},
        {"olderThan of 0 days", with_matcher(matcher(MatcherKind::OlderThan, 0)), rule_id + "has invalid matcher parameters"},
        {"olderThan of 1 day", with_matcher(matcher(MatcherKind::OlderThan, 1)), ""},
        {"maxDepth of 0", with_matcher(matcher(MatcherKind::MaxDepth, 0)), rule_id + "has invalid matcher parameters"},
        {"allOf without items", with_matcher(matcher(MatcherKind::AllOf)), rule_id + "has invalid matcher parameters"},
        {"allOf of 65 items",
         with_matcher(matcher(MatcherKind::AllOf, 0, {}, std::vector<DeclarativeMatcherSource>(65, matcher(MatcherKind::OlderThan, 1)))),
         rule_id + "has invalid matcher parameters"},
        {"eight nested matchers", with_matcher(nested_matcher(8)), ""},
        {"nine nested matchers", with_matcher(nested_matcher(9)), rule_id + "has matchers nested too deeply"},
        {"glob of a single star", with_matcher(matcher(MatcherKind::NameGlob, 0, {"*"})), ""},
        {"glob with a double star", with_matcher(matcher(MatcherKind::NameGlob, 0, {"a**"})), rule_id + "name glob does not support `**`"},
        {"glob with a double star and a path", with_matcher(matcher(MatcherKind::NameGlob, 0, {"**/x"})), rule_id + "name matcher cannot contain a path"},
        {"extensions equal but for case", with_matcher(matcher(MatcherKind::ExtensionIn, 0, {"LOG", "log"})),
         rule_id + "contains a duplicate matcher value"},
        {"extensions with and without a dot", with_matcher(matcher(MatcherKind::ExtensionIn, 0, {".log", "log"})), ""},
        {"no matcher values", with_matcher(matcher(MatcherKind::NameEquals)), rule_id + "has an invalid number of matcher values"},
        {"empty matcher value", with_matcher(matcher(MatcherKind::PathSegmentIn, 0, {" "})), "matcher value is empty or exceeds 256 bytes"},
    });
}

// Tests the name lists directly. The first four lines check that case is ignored, that `git`
// without its dot is an ordinary name, and that `Caches` stays open to cleanup.
TEST(DeclarativeRuleValidation, ProtectedNames) {
    using namespace root_validation;
    EXPECT_TRUE(is_repository_metadata_name(".SVN"));
    EXPECT_FALSE(is_repository_metadata_name("git"));
    EXPECT_TRUE(is_protected_user_content_name("Daemon Containers"));
    EXPECT_FALSE(is_protected_user_content_name("Caches"));
    // OneDrive is matched alone or with ` - ` and an account name after it, as in the folders the
    // client creates for organizations.
    for (std::string_view name : {"OneDrive", "onedrive - Contoso", ".SSH", "Saved Games", "VirtualBox VMs", "src"})
        EXPECT_TRUE(is_protected_home_child_name(name)) << name;
    // Near misses that must stay free. `onedrive -` has no name after the hyphen and `OneDriveX`
    // no separator. `.cache` has to be open because a root such as `${home}/.cache/pip` is valid
    // in an earlier test.
    for (std::string_view name : {"onedrive -", "OneDriveX", "sources", ".cache"}) EXPECT_FALSE(is_protected_home_child_name(name)) << name;

    using Segments = std::vector<std::string_view>;
    // Segments are counted from the home folder. A repository name is protected at any depth, as
    // `.hg` in third place shows. `Library` alone is not, which agrees with the ownership case
    // that accepts it. An entry below an open folder can still be protected: `Library/Caches` is
    // free but `com.apple.bird` inside it is not. Under `.local/share`, the path `NuGet/v3-cache`
    // is an exact exception, and one segment more makes it protected again.
    const std::pair<Segments, bool> paths[] = {
        {{}, false},
        {{"Dropbox"}, true},
        {{"x", "y", ".hg"}, true},
        {{"Library"}, false},
        {{"Library", "Mail"}, true},
        {{"Library", "Caches"}, false},
        {{"Library", "Caches", "com.apple.bird"}, true},
        {{"library", "Application Support", "CloudDocs", "x"}, true},
        {{"Library", "Caches", "com.vendor"}, false},
        {{".local", "share"}, true},
        {{".local", "share", "NuGet", "v3-cache"}, false},
        {{".local", "share", "NuGet", "v3-cache", "x"}, true},
        {{".local", "state"}, false},
    };
    // Prints just the number of segments, which several rows share, so a failure may need the
    // expected value as well to identify its row.
    for (const auto& [segments, protected_path] : paths) EXPECT_EQ(is_protected_library_path(segments), protected_path) << segments.size();
}

// Goes from TOML text to checked rules through `parse_sources`. One bad file makes the entire call
// fail, and no partial list is returned.
TEST(DeclarativeRuleValidation, RuleSetsFailAsAWhole) {
    // Produces a small valid file whose path agrees with its contents. The narrow `olderThan`
    // matcher and the `${temp}` root are accepted on both platforms, so one text serves for
    // either. The arguments go into the TOML unescaped and must not contain quotes.
    auto file = [](std::string platform, std::string category, std::string id) {
        // The top-level keys have to stand before the first table header, since TOML assigns a
        // later key to the table above it. The keys `recommended_selected` and
        // `required_stopped_processes` are left out, so the successful parse below also shows that
        // they are optional.
        auto text = "id = \"" + id + "\"\nschema_version = 3\nrule_version = 1\nplatform = \"" + platform + "\"\ncategory = \"" + category +
                    "\"\nrisk = \"safe\"\ndefault_selected = false\n[[applicability]]\nkind = \"anyRootExists\"\n[[roots]]\n"
                    "template = \"${temp}/Vendor\"\n[matcher]\nkind = \"olderThan\"\ndays = 7\n[execution]\nkind = \"deleteMatchingContents\"\n"
                    "requires_app_close = false\n[verification]\nlifecycle = \"verified\"\nevidence = \"e\"\nverified_at = \"2026-07-18\"\n"
                    "verified_platform = \"" + platform + "\"\n";
        return RuleFileEntry{platform + "/" + category + "/" + id + ".toml", text};
    };
    // `a.one` appears on both platforms on purpose: an ID must be unique within a platform, not
    // across them.
    std::vector<RuleFileEntry> sound{file("macos", "system", "a.one"), file("windows", "system", "a.one"), file("windows", "browser", "b.two")};
    auto parsed = parse_sources(sound);
    // Stops the test on failure, because the lines below dereference the result. The size check
    // after it protects the index in the same way.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->size(), 3u);
    // The second result is the second input, so the order of the files is kept. Sorted by path,
    // `windows/browser/b.two.toml` would come before this one.
    EXPECT_EQ((*parsed)[1].path, "windows/system/a.one.toml");
    EXPECT_EQ((*parsed)[1].rule.platform, SourcePlatform::Windows);

    // The faulty file goes last, after three sound ones, so the call has to give up results it has
    // already parsed.
    auto last_bad = sound;
    last_bad.push_back(file("windows", "system", "c.three"));
    last_bad.back().text = "extra = 1\n" + last_bad.back().text;
    EXPECT_EQ(parse_sources(last_bad).error(),
              "declarative rule windows/system/c.three.toml has invalid TOML: TOML parse error at line 1, column 1\n"
              "  |\n1 | extra = 1\n  | ^^^^^\nunknown field `extra`, expected one of `id`, `schema_version`, `rule_version`, "
              "`platform`, `category`, `risk`, `default_selected`, `recommended_selected`, `required_stopped_processes`, "
              "`applicability`, `roots`, `matcher`, `execution`, `verification`\n");

    // The id check across files runs only once every file has passed its own checks.
    auto duplicate = sound;
    // This file is valid by itself: its path matches its category and ID. It clashes only with
    // `windows/system/a.one.toml`, not with the macOS file of the same ID.
    duplicate.push_back(file("windows", "application", "a.one"));
    // Added after the duplicate, so a check that compared IDs while reading would meet the
    // duplicate first and report that instead.
    duplicate.push_back(file("windows", "system", "bad id"));
    EXPECT_EQ(parse_sources(duplicate).error(), "declarative rule windows/system/bad id.toml has an invalid ID");
    // With the invalid file gone, every remaining file passes its own checks and the comparison
    // across files is reached.
    duplicate.pop_back();
    // The message lists the two paths in input order, the earlier file first.
    EXPECT_EQ(parse_sources(duplicate).error(),
              "duplicate declarative rule ID on the same platform: a.one (windows/system/a.one.toml / windows/application/a.one.toml)");
}

}  // namespace declarative_validation_test
