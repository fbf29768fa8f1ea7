// Rule file decoding: source text to the decoded record or the exact error. Section tables hold
// the text of one section of an otherwise sound rule file (placed right after the plain keys) and
// give error positions relative to that section as "line:column^carets message"; the whole-file
// tables give them absolutely. Accepted cases name the record members they expect.
#include "core/cleanup/rules/declarative_schema.hpp"

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace declarative_schema_test {

using namespace quillfern::core::cleanup::rules;
using declarative_schema::decode_rule_source;

namespace {

// Checks `decode_rule_source` from both sides: what an accepted TOML text decodes to, and the
// exact position, caret run and wording of the error for a refused one. `rule_with` and
// `replacing` build rule files from one sound file, so a case made with them differs from it only
// in the part under test. `check` runs a table of `Case` rows, comparing either JSON members or
// the string that `summarize` makes of the rendered error. Two further tests pin the rendering
// character by character and hand the accepted texts to a Python script. Expected positions depend
// on the line layout of these shared strings.
const std::string head =
    "id = \"system.crash-dumps\"\n"
    "schema_version = 3\n"
    "rule_version = 1\n"
    "platform = \"windows\"\n"
    "category = \"system\"\n"
    "risk = \"safe\"\n"
    "default_selected = false\n"
    "required_stopped_processes = []\n";
constexpr int head_lines = 8;

// One sound text per section, appended by `rule_with` in this order. Each opens with its own table
// header, so it can follow any other section without its keys falling into that section's table.
// Together with `head` they form the file that `SoundRuleFileDecodes` expects to decode.
const std::vector<std::pair<std::string, std::string>> default_sections{
    {"applicability", "[[applicability]]\nkind = \"anyRootExists\"\n"},
    {"roots", "[[roots]]\ntemplate = \"${local_app_data}/CrashDumps\"\n"},
    {"matcher", "[matcher]\nkind = \"all\"\n"},
    {"execution", "[execution]\nkind = \"deleteMatchingContents\"\nrequires_app_close = false\n"},
    {"verification",
     "[verification]\nlifecycle = \"verified\"\nevidence = \"Dumps are written again.\"\nverified_at = \"2026-07-18\"\n"
     "verified_platform = \"windows\"\n"},
};

// A sound rule file whose sections `keys` are replaced by `text`, placed right after the plain keys.
std::string rule_with(std::initializer_list<std::string_view> keys, std::string_view text) {
    std::string out = head + std::string(text);
    // The header of the next section needs a line of its own. With an empty `text` the last
    // character is the newline that ends `head`, so nothing is added.
    if (!out.empty() && out.back() != '\n') out += '\n';
    // Skips the named sections, because `text` takes their place: a `[matcher]` given twice would
    // clash, and a second `[[roots]]` would add another root. A name that matches no section, such
    // as the empty string, keeps all five defaults.
    for (const auto& [name, section] : default_sections)
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) out += section;
    return out;
}
std::string rule_with(std::string_view key, std::string_view text) {
    // The braces select the initializer-list overload, which the language prefers for a braced
    // argument. Passing plain `key` would make this function call itself without end.
    return rule_with({key}, text);
}

// `text` with one of its lines replaced (or removed when `line` is empty).
std::string replacing(std::string text, std::string_view old_line, std::string_view line) {
    // The newline in the search ties the match to the end of a line, so `rule_version = 1` does
    // not match `rule_version = 10`. The start is not tied: `platform = "windows"` also ends the
    // `verified_platform` line, and the right one is found only because `head` comes first.
    auto at = text.find(std::string(old_line) + "\n");
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns a string. If the line is absent, the test is marked as failed and the
    // text comes back unchanged.
    EXPECT_NE(at, std::string::npos) << old_line;
    // The old newline is replaced along with the line, hence the + 1. An empty `line` therefore
    // removes the line completely and moves the later ones up by one instead of leaving a blank
    // line behind.
    if (at != std::string::npos) text.replace(at, old_line.size() + 1, line.empty() ? "" : std::string(line) + "\n");
    return text;
}
std::string rule_replacing(std::string_view old_line, std::string_view line) {
    return replacing(rule_with("", ""), old_line, line);
}

// One row of a table. `expected` carries either kind of outcome and its first character tells
// which, so a row cannot ask for both.
struct Case {
    // Appears only in failure messages, where it is what identifies the row among the others of
    // its table.
    std::string name;
    // The complete source handed to the decoder, not just the section the row is about. That is
    // why the section tables need a line offset when their positions are compared.
    std::string text;
    // Accepted: a JSON object whose members the decoded record must hold. Refused: the error as
    // "line:column^carets message".
    std::string expected;
    // An error summary starts with a line number, so a leading brace can only mean JSON. The brace
    // has to be the very first character; a row with a space before it would be treated as a
    // refusal.
    bool accepted() const { return expected.starts_with("{"); }
};

// "line:column^carets message" from the five rendered lines, the line made relative.
std::string summarize(const std::string& rendered, int line_offset) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Takes one line per newline. After the newline that ends the message, `at` equals the size
    // and the loop stops, so no empty sixth entry is added.
    while (at < rendered.size()) {
        auto end = rendered.find('\n', at);
        lines.push_back(rendered.substr(at, end - at));
        at = end + 1;
    }
    // Guards the fixed indexes used below. A message that itself contained a line break would also
    // end up here, since it would give more than five lines.
    if (lines.size() != 5) return "not five lines: " + rendered;
    // Both stay 0 if the heading is worded differently. The result then cannot match a row,
    // because the columns in the tables start at 1.
    int line = 0, column = 0;
    std::sscanf(lines[0].c_str(), "TOML parse error at line %d, column %d", &line, &column);
    auto carets = std::count(lines[3].begin(), lines[3].end(), '^');
    // Measured from the bar and not from the start of the line, because the gutter grows with the
    // number of digits in the line number. With the bar at index 3 and the first caret at index 12
    // this gives 12 - 3 - 1 = 8, where the 1 stands for the space after the bar.
    auto caret_column = lines[3].find('^') - lines[3].find('|') - 1;
    // Ties the drawing to the number in the heading, so rows need to state the column only once. A
    // caret line without carets fails here too: `find` returns `npos`, and the wrapped difference
    // becomes a negative number when cast to int.
    if (static_cast<int>(caret_column) != column) return "carets not under the column: " + rendered;
    // Only the line is made relative. Columns need no correction, because sections are inserted as
    // whole lines.
    return std::to_string(line - line_offset) + ":" + std::to_string(column) + "^" + std::to_string(carets) + " " + lines[4];
}

void check(const std::vector<Case>& cases, int line_offset) {
    // A failed ASSERT leaves this function at once, so the remaining rows of the table are not
    // run. A failed EXPECT goes on with the next member or row.
    for (const auto& c : cases) {
        auto decoded = decode_rule_source(c.text);
        if (c.accepted()) {
            // The operands after `<<` are evaluated only when the assertion fails, so `error()` is
            // not called on a result that holds a record.
            ASSERT_TRUE(decoded.has_value()) << c.name << "\n" << decoded.error().render();
            // Going through JSON lets a row name just the members it is about. The members it does
            // name are compared whole, nested arrays and objects included, so a row about `roots`
            // has to spell out every member of each root.
            auto record = nlohmann::json::parse(declarative_schema::to_json_text(*decoded));
            auto expected = nlohmann::json::parse(c.expected);
            // The order of members within a row is free, since JSON objects are compared by key. A
            // member that the record lacks reads as null here and so fails against any other
            // expected value.
            for (const auto& [key, value] : expected.items())
                EXPECT_EQ(record[key], value) << c.name << ": " << key;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.name;
            // The whole string has to match, so a change of wording, of position or of the length
            // of the caret run each fails the row.
            EXPECT_EQ(summarize(decoded.error().render(), line_offset), c.expected) << c.name;
        }
    }
}

std::string root_json(std::string_view template_text, std::string_view rest = "") {
    // Starts from the values expected for a root that gives only its `template`. The closing brace
    // is left off because both exits below add it. `template_text` is inserted without escaping,
    // so it must not contain a quote or a backslash.
    std::string out = R"({"template":")" + std::string(template_text) + R"(","kind":"static","child_names":[],"child_prefixes":[],)" +
                      R"("include_all_children":false,"suffixes":[],"verified_rebuildable":false)";
    // `rest` replaces defaults by appending later members of the same name
    if (!rest.empty()) {
        auto object = nlohmann::json::parse(out + "}");
        // A member in `rest` overwrites the default of the same name, and a list replaces the old
        // list instead of extending it. Passing only `suffixes` changes that list and leaves the
        // other six members at their defaults.
        object.update(nlohmann::json::parse(rest));
        return object.dump();
    }
    return out + "}";
}

// A bad value in a root is reported at its own place: in `kind = "Static"` the value starts at
// column 8 and is 8 characters long with its quotes, hence `8^8`. A missing field has no place of
// its own, so the table is marked instead: the 9 characters of the `[[roots]]` header, or all 19
// of the inline table.
const std::vector<Case>& root_cases() {
    // A positional array fills the fields in declaration order. Trailing values may be left out
    // and an eighth is ignored, but an empty array is refused. A date counts as a map in the type
    // errors. Columns count characters and not bytes: in the row with multi-byte text the two-byte
    // letter takes one column, which puts the `5` at column 35 and not 36.
    static const std::vector<Case> cases{
        {"template alone gives a static root", rule_with("roots", "[[roots]]\ntemplate = \"${local_app_data}/x\"\n"),
         R"({"roots":[)" + root_json("${local_app_data}/x") + "]}"},
        {"kind in other letter case", rule_with("roots", "[[roots]]\ntemplate = \"${a}\"\nkind = \"Static\"\n"),
         "3:8^8 unknown variant `Static`, expected `static` or `childDirectories`"},
        {"kind in other word separation", rule_with("roots", "[[roots]]\ntemplate = \"${a}\"\nkind = \"child_directories\"\n"),
         "3:8^19 unknown variant `child_directories`, expected `static` or `childDirectories`"},
        {"static root with child selectors decodes",
         rule_with("roots",
                   "[[roots]]\ntemplate = \"${a}\"\nsuffixes = [\"Cache\"]\nchild_names = [\"n\", \"n\"]\nchild_prefixes = [\"p\"]\n"
                   "include_all_children = true\n"),
         R"({"roots":[)" +
             root_json("${a}", R"({"child_names":["n","n"],"child_prefixes":["p"],"include_all_children":true,"suffixes":["Cache"]})") +
             "]}"},
        {"childDirectories without selectors or suffixes decodes",
         rule_with("roots", "[[roots]]\nkind = \"childDirectories\"\nsuffixes = []\ntemplate = \"${a}\"\nverified_rebuildable = true\n"),
         R"({"roots":[)" + root_json("${a}", R"({"kind":"childDirectories","verified_rebuildable":true})") + "]}"},
        {"key in other letter case", rule_with("roots", "[[roots]]\nTemplate = \"${a}\"\n"),
         "2:1^8 unknown field `Template`, expected one of `template`, `kind`, `child_names`, `child_prefixes`, "
         "`include_all_children`, `suffixes`, `verified_rebuildable`"},
        {"flag given as a string", rule_with("roots", "[[roots]]\ntemplate = \"${a}\"\nverified_rebuildable = \"true\"\n"),
         "3:24^6 invalid type: string \"true\", expected a boolean"},
        {"list given as a string", rule_with("roots", "[[roots]]\ntemplate = \"${a}\"\nsuffixes = \"Cache\"\n"),
         "3:12^7 invalid type: string \"Cache\", expected a sequence"},
        {"list element of another type", rule_with("roots", "[[roots]]\ntemplate = \"${a}\"\nchild_names = [\"a\", 7]\n"),
         "3:21^1 invalid type: integer `7`, expected a string"},
        {"empty roots array decodes", rule_with("roots", "roots = []\n"), R"({"roots":[]})"},
        {"missing template although every other key is there",
         rule_with("roots",
                   "[[roots]]\nkind = \"childDirectories\"\nchild_names = []\nchild_prefixes = []\ninclude_all_children = true\n"
                   "suffixes = [\"a\"]\nverified_rebuildable = true\n"),
         "1:1^9 missing field `template`"},
        {"second root reports at its own table",
         rule_with("roots", "[[roots]]\ntemplate = \"${a}\"\n[[roots]]\nkind = \"static\"\n"), "3:1^9 missing field `template`"},
        {"inline root table", rule_with("roots", "roots = [{ kind = \"static\" }]\n"), "1:10^19 missing field `template`"},
        {"positional form takes defaults for trailing values",
         rule_with("roots", "roots = [[\"${a}\", \"childDirectories\", [\"n\"], [], false, [\"Cache\"]]]\n"),
         R"({"roots":[)" + root_json("${a}", R"({"kind":"childDirectories","child_names":["n"],"suffixes":["Cache"]})") + "]}"},
        {"positional form ignores surplus values",
         rule_with("roots", "roots = [[\"${a}\", \"static\", [], [], false, [], true, \"surplus\"]]\n"),
         R"({"roots":[)" + root_json("${a}", R"({"verified_rebuildable":true})") + "]}"},
        {"empty positional form", rule_with("roots", "roots = [[]]\n"),
         "1:10^2 invalid length 0, expected struct DeclarativeRootSource with 7 elements"},
        {"positional value of a wrong type", rule_with("roots", "roots = [[\"${a}\", 5]]\n"), "1:19^1 wanted string or table"},
        {"multi-byte text before the bad value", rule_with("roots", "roots = [{ template = \"\xC3\xA9\", kind = 5 }]\n"),
         "1:35^1 wanted string or table"},
        {"root given as a string", rule_with("roots", "roots = [\"${a}\"]\n"),
         "1:10^6 invalid type: string \"${a}\", expected struct DeclarativeRootSource"},
        {"root given as a date", rule_with("roots", "roots = [1979-05-27]\n"),
         "1:10^10 invalid type: map, expected struct DeclarativeRootSource"},
        {"roots given as a table", rule_with("roots", "[roots]\ntemplate = \"${a}\"\n"), "1:1^7 invalid type: map, expected a sequence"},
    };
    // The table is a function-local static, so the reference stays valid for the whole run, and
    // the last test relies on that when it keeps pointers to all the tables. The rows are built on
    // the first call, from inside a test, when the strings they are made from already exist.
    return cases;
}

const std::string verification_head = "[verification]\nlifecycle = \"verified\"\nverified_platform = \"windows\"\n";

// Decoding looks at types and names, not at meaning: `2026-02-30`, `2019-13-1` and an evidence of
// one space all pass because they are strings. An unquoted date is refused, although it is a real
// one, because TOML gives it a type of its own.
const std::vector<Case>& verification_cases() {
    // `references` is the one field that may be left out, in both forms: four positional values
    // decode and three do not. Of several missing fields the first declared is named, so
    // `verification_head` alone reports `evidence` although `verified_at` is missing too. A bad
    // value goes before a missing field: the `Verified` row has no evidence either, yet the
    // variant is reported.
    static const std::vector<Case> cases{
        {"references left out",
         rule_with("verification", verification_head + "evidence = \" \"\nverified_at = \"2026-02-30\"\n"),
         R"({"verification":{"lifecycle":"verified","evidence":" ","verified_at":"2026-02-30","verified_platform":"windows","references":[]}})"},
        {"every field, candidate lifecycle",
         rule_with("verification",
                   "[verification]\nreferences = [\"https://a\", \"http://b\"]\nverified_platform = \"macos\"\nlifecycle = \"candidate\"\n"
                   "verified_at = \"2019-13-1\"\nevidence = \"e\"\n"),
         R"({"verification":{"lifecycle":"candidate","evidence":"e","verified_at":"2019-13-1","verified_platform":"macos","references":["https://a","http://b"]}})"},
        {"unquoted date", rule_with("verification", verification_head + "evidence = \"e\"\nverified_at = 2026-07-18\n"),
         "5:15^10 invalid type: map, expected a string"},
        {"lifecycle in other letter case",
         rule_with("verification", "[verification]\nlifecycle = \"Verified\"\n"),
         "2:13^10 unknown variant `Verified`, expected one of `candidate`, `verified`, `stable`, `deprecated`, `disabled`"},
        {"extra key", rule_with("verification", verification_head + "evidence = \"e\"\nverified_at = \"2026-07-18\"\nnote = 1\n"),
         "6:1^4 unknown field `note`, expected one of `lifecycle`, `evidence`, `verified_at`, `verified_platform`, `references`"},
        {"first missing field in declaration order", rule_with("verification", verification_head),
         "1:1^14 missing field `evidence`"},
        {"missing lifecycle reported before the others", rule_with("verification", "verification = {}\n"),
         "1:16^2 missing field `lifecycle`"},
        {"positional form", rule_with("verification", "verification = [\"verified\", \"e\", \"2026-07-18\", \"windows\"]\n"),
         R"({"verification":{"lifecycle":"verified","evidence":"e","verified_at":"2026-07-18","verified_platform":"windows","references":[]}})"},
        {"positional form with three values", rule_with("verification", "verification = [\"verified\", \"e\", \"2026-07-18\"]\n"),
         "1:16^31 invalid length 3, expected struct DeclarativeVerificationSource with 5 elements"},
        {"verification given as a string", rule_with("verification", "verification = \"verified\"\n"),
         "1:16^10 invalid type: string \"verified\", expected struct DeclarativeVerificationSource"},
        {"verification given as a date-time", rule_with("verification", "verification = 2026-07-18T10:00:00\n"),
         "1:16^19 invalid type: map, expected struct DeclarativeVerificationSource"},
    };
    return cases;
}

// The `kind` key selects the variant wherever it stands in the table. A bad tag of the outermost
// matcher is marked at its value, as in `2:8^11` for `OlderThan`. An error in the fields of the
// variant, at any depth, is marked at the outermost matcher, so the wrong tag `Not` inside `item`
// gives `1:1^9`, the length of `[matcher]`.
const std::vector<Case>& matcher_cases() {
    // In the positional form the tag comes first and is not counted: `["olderThan", 7, 8]` has
    // length 2 where 1 is expected. Unlike for roots, surplus values are refused. `all` differs
    // between the forms: as a table it ignores further keys, as an array it refuses a value. A
    // date passes as a map and so only lacks `kind`. Empty lists and zero limits decode, and
    // 9223372036854775807 is 2^63 - 1, the top of the signed 64-bit range.
    static const std::vector<Case> cases{
        {"kind written last", rule_with("matcher", "[matcher]\ndays = 7\nkind = \"olderThan\"\n"),
         R"({"matcher":{"kind":"olderThan","days":7}})"},
        {"all ignores further keys", rule_with("matcher", "[matcher]\nkind = \"all\"\ndays = 7\nnote = [1, \"x\"]\n"),
         R"({"matcher":{"kind":"all"}})"},
        {"strict variant refuses a further key", rule_with("matcher", "[matcher]\nkind = \"olderThan\"\ndays = 7\nnote = 1\n"),
         "1:1^9 unknown field `note`, expected `days`"},
        {"tag in other letter case", rule_with("matcher", "[matcher]\nkind = \"OlderThan\"\n"),
         "2:8^11 unknown variant `OlderThan`, expected one of `all`, `nameEquals`, `nameGlob`, `extensionIn`, `pathSegmentIn`, "
         "`olderThan`, `largerThan`, `smallerThan`, `maxDepth`, `allOf`, `anyOf`, `not`"},
        {"tag that is not a string", rule_with("matcher", "[matcher]\nkind = 5\n"),
         "2:8^1 invalid type: integer `5`, expected variant identifier"},
        {"unknown tag reported before an unknown key", rule_with("matcher", "[matcher]\naaa = 1\nkind = \"older_than\"\n"),
         "3:8^12 unknown variant `older_than`, expected one of `all`, `nameEquals`, `nameGlob`, `extensionIn`, `pathSegmentIn`, "
         "`olderThan`, `largerThan`, `smallerThan`, `maxDepth`, `allOf`, `anyOf`, `not`"},
        {"no tag", rule_with("matcher", "[matcher]\nKind = \"all\"\n"), "1:1^9 missing field `kind`"},
        {"not without item", rule_with("matcher", "[matcher]\nkind = \"not\"\n"), "1:1^9 missing field `item`"},
        {"empty lists and zero parameters decode",
         rule_with("matcher",
                   "[matcher]\nkind = \"allOf\"\nitems = [{ kind = \"nameGlob\", values = [] }, { kind = \"olderThan\", days = 0 }, "
                   "{ kind = \"smallerThan\", bytes = 0 }, { kind = \"maxDepth\", depth = 0 }, { kind = \"anyOf\", items = [] }]\n"),
         R"({"matcher":{"kind":"allOf","items":[{"kind":"nameGlob","values":[]},{"kind":"olderThan","days":0},)"
         R"({"kind":"smallerThan","bytes":0},{"kind":"maxDepth","depth":0},{"kind":"anyOf","items":[]}]}})"},
        {"largest 64-bit size", rule_with("matcher", "[matcher]\nkind = \"largerThan\"\nbytes = 9223372036854775807\n"),
         R"({"matcher":{"kind":"largerThan","bytes":9223372036854775807}})"},
        {"negative days", rule_with("matcher", "[matcher]\nkind = \"olderThan\"\ndays = -1\n"),
         "1:1^9 invalid value: integer `-1`, expected u64"},
        {"negative depth", rule_with("matcher", "matcher = { kind = \"maxDepth\", depth = -1 }\n"),
         "1:11^33 invalid value: integer `-1`, expected usize"},
        {"fractional days", rule_with("matcher", "[matcher]\nkind = \"olderThan\"\ndays = 7.5\n"),
         "1:1^9 invalid type: floating point `7.5`, expected u64"},
        {"value list with an integer", rule_with("matcher", "[matcher]\nkind = \"extensionIn\"\nvalues = [\"log\", 1]\n"),
         "1:1^9 invalid type: integer `1`, expected a string"},
        {"unknown key in the second item is reported at the whole matcher",
         rule_with("matcher",
                   "[matcher]\nkind = \"anyOf\"\nitems = [\n  { kind = \"all\" },\n  { kind = \"olderThan\", days = 1, note = 2 },\n]\n"),
         "1:1^9 unknown field `note`, expected `days`"},
        {"bad nested tag is reported at the whole matcher",
         rule_with("matcher", "[matcher]\nkind = \"not\"\nitem = { kind = \"Not\" }\n"),
         "1:1^9 unknown variant `Not`, expected one of `all`, `nameEquals`, `nameGlob`, `extensionIn`, `pathSegmentIn`, "
         "`olderThan`, `largerThan`, `smallerThan`, `maxDepth`, `allOf`, `anyOf`, `not`"},
        {"sub-table header for a nested matcher",
         rule_with("matcher", "[matcher]\nkind = \"not\"\n[matcher.item]\nvalues = [\"a\"]\nkind = \"nameEquals\"\n"),
         R"({"matcher":{"kind":"not","item":{"kind":"nameEquals","values":["a"]}}})"},
        {"positional form", rule_with("matcher", "matcher = [\"olderThan\", 7]\n"), R"({"matcher":{"kind":"olderThan","days":7}})"},
        {"positional forms nested",
         rule_with("matcher", "matcher = [\"allOf\", [[\"pathSegmentIn\", [\"Cache\"]], { kind = \"not\", item = [\"all\"] }]]\n"),
         R"({"matcher":{"kind":"allOf","items":[{"kind":"pathSegmentIn","values":["Cache"]},{"kind":"not","item":{"kind":"all"}}]}})"},
        {"positional form without the value", rule_with("matcher", "matcher = [\"olderThan\"]\n"),
         "1:11^13 invalid length 0, expected struct variant DeclarativeMatcherSource::OlderThan with 1 element"},
        {"positional all with a value", rule_with("matcher", "matcher = [\"all\", 1]\n"),
         "1:11^10 invalid length 1, expected 0 elements in sequence"},
        {"positional form with two values", rule_with("matcher", "matcher = [\"olderThan\", 7, 8]\n"),
         "1:11^19 invalid length 2, expected 1 element in sequence"},
        {"positional tag that is not a string", rule_with("matcher", "matcher = [5]\n"),
         "1:12^1 invalid type: integer `5`, expected variant identifier"},
        {"empty positional form", rule_with("matcher", "matcher = []\n"), "1:11^2 missing field `kind`"},
        {"matcher given as an integer", rule_with("matcher", "matcher = 5\n"),
         "1:11^1 invalid type: integer `5`, expected internally tagged enum DeclarativeMatcherSource"},
        {"matcher given as a date", rule_with("matcher", "matcher = 1979-05-27\n"), "1:11^10 missing field `kind`"},
    };
    return cases;
}

// Neither kind has a default for `requires_app_close`, so a rule that leaves it out is refused and
// not given a value silently. As with matchers, a problem with the flag is marked at the whole
// table: 11 carets for the `[execution]` header, 52 for the inline table.
const std::vector<Case>& execution_cases() {
    // The tag is judged before the fields. The rows with `DeleteWholeRoot` and `delete-whole-root`
    // have no flag either, but report the unknown variant. Names match exactly, letter case
    // included, so one lower-case `r` in `deleteWholeroot` is enough for a refusal.
    static const std::vector<Case> cases{
        {"kind alone", rule_with("execution", "[execution]\nkind = \"deleteWholeRoot\"\n"),
         "1:1^11 missing field `requires_app_close`"},
        {"other kind alone", rule_with("execution", "[execution]\nkind = \"deleteMatchingContents\"\n"),
         "1:1^11 missing field `requires_app_close`"},
        {"flag given as a string", rule_with("execution", "[execution]\nkind = \"deleteWholeRoot\"\nrequires_app_close = \"true\"\n"),
         "1:1^11 invalid type: string \"true\", expected a boolean"},
        {"flag given as an integer", rule_with("execution", "execution = { kind = \"deleteWholeRoot\", requires_app_close = 1 }\n"),
         "1:13^52 invalid type: integer `1`, expected a boolean"},
        {"kind written after the flag", rule_with("execution", "[execution]\nrequires_app_close = true\nkind = \"deleteWholeRoot\"\n"),
         R"({"execution":{"kind":"deleteWholeRoot","requires_app_close":true}})"},
        {"tag in other letter case", rule_with("execution", "[execution]\nkind = \"deleteWholeroot\"\nrequires_app_close = true\n"),
         "2:8^17 unknown variant `deleteWholeroot`, expected `deleteMatchingContents` or `deleteWholeRoot`"},
        {"tag with a capital", rule_with("execution", "[execution]\nkind = \"DeleteWholeRoot\"\n"),
         "2:8^17 unknown variant `DeleteWholeRoot`, expected `deleteMatchingContents` or `deleteWholeRoot`"},
        {"tag with hyphens", rule_with("execution", "[execution]\nkind = \"delete-whole-root\"\n"),
         "2:8^19 unknown variant `delete-whole-root`, expected `deleteMatchingContents` or `deleteWholeRoot`"},
        {"further key", rule_with("execution", "[execution]\nkind = \"deleteWholeRoot\"\nrequires_app_close = false\nnote = \"x\"\n"),
         "1:1^11 unknown field `note`, expected `requires_app_close`"},
        {"execution given as a string", rule_with("execution", "execution = \"deleteWholeRoot\"\n"),
         "1:13^17 invalid type: string \"deleteWholeRoot\", expected internally tagged enum DeclarativeExecutionSource"},
        {"positional form", rule_with("execution", "execution = [\"deleteWholeRoot\", false]\n"),
         R"({"execution":{"kind":"deleteWholeRoot","requires_app_close":false}})"},
        {"positional form without the flag", rule_with("execution", "execution = [\"deleteMatchingContents\"]\n"),
         "1:13^26 invalid length 0, expected struct variant DeclarativeExecutionSource::DeleteMatchingContents with 1 element"},
        {"positional form with a further value", rule_with("execution", "execution = [\"deleteWholeRoot\", true, 1]\n"),
         "1:13^28 invalid length 2, expected 1 element in sequence"},
        {"empty positional form", rule_with("execution", "execution = []\n"), "1:13^2 missing field `kind`"},
    };
    return cases;
}

// The common end of the unknown variant messages for probes; a row puts the rejected name in front
// of it. The order of the names is part of the expected text, so a new kind of probe has to be
// added at the place where the decoder lists it.
const std::string twelve_probe_kinds =
    "expected one of `anyRootExists`, `pathExists`, `applicationInstalled`, `executableAvailable`, `applicationVersion`, "
    "`systemVersion`, `fileSystemIn`, `capabilityAvailable`, `processRunning`, `anyOf`, `allOf`, `not`";

const std::vector<Case>& probe_cases() {
    // Version bounds may be left out of a table and then decode to null, while an empty string is
    // kept as it is. In the positional form they have to be present: `["applicationVersion",
    // "app"]` has 1 of 3 elements and `["systemVersion"]` 0 of 2. An array given as the `item` of
    // `not` is read as one positional probe, so its first entry is taken for the tag, which
    // explains the complaint about a map.
    static const std::vector<Case> cases{
        {"anyRootExists ignores further keys", rule_with("applicability", "[[applicability]]\nkind = \"anyRootExists\"\ntemplate = 5\n"),
         R"({"applicability":[{"kind":"anyRootExists"}]})"},
        {"pathExists without template", rule_with("applicability", "[[applicability]]\nkind = \"pathExists\"\n"),
         "1:1^17 missing field `template`"},
        {"pathExists with a further key",
         rule_with("applicability", "[[applicability]]\nkind = \"pathExists\"\ntemplate = \"${a}\"\nnames = []\n"),
         "1:1^17 unknown field `names`, expected `template`"},
        {"applicationVersion with a further key",
         rule_with("applicability", "[[applicability]]\nkind = \"applicationVersion\"\nidentifier = \"x\"\nmaximum = \"2\"\n"),
         "1:1^17 unknown field `maximum`, expected one of `identifier`, `minimum`, `maximum_exclusive`"},
        {"kind in other letter case", rule_with("applicability", "[[applicability]]\nkind = \"AnyOf\"\n"),
         "2:8^7 unknown variant `AnyOf`, " + twelve_probe_kinds},
        {"kind in other word separation", rule_with("applicability", "[[applicability]]\nitems = 3\nkind = \"any_of\"\n"),
         "3:8^8 unknown variant `any_of`, " + twelve_probe_kinds},
        {"kind that is not a string", rule_with("applicability", "[[applicability]]\nkind = []\n"),
         "2:8^2 invalid type: sequence, expected variant identifier"},
        {"no kind", rule_with("applicability", "[[applicability]]\nidentifiers = [\"a\"]\n"), "1:1^17 missing field `kind`"},
        {"bounds are optional",
         rule_with("applicability",
                   "[[applicability]]\nkind = \"applicationVersion\"\nidentifier = \"app\"\n[[applicability]]\nkind = \"systemVersion\"\n"
                   "[[applicability]]\nkind = \"systemVersion\"\nmaximum_exclusive = \"\"\n"),
         R"({"applicability":[{"kind":"applicationVersion","identifier":"app","minimum":null,"maximum_exclusive":null},)"
         R"({"kind":"systemVersion","minimum":null,"maximum_exclusive":null},{"kind":"systemVersion","minimum":null,"maximum_exclusive":""}]})"},
        {"anyOf with no items", rule_with("applicability", "[[applicability]]\nkind = \"anyOf\"\nitems = []\n"),
         R"({"applicability":[{"kind":"anyOf","items":[]}]})"},
        {"identifiers given as a string",
         rule_with("applicability", "[[applicability]]\nkind = \"applicationInstalled\"\nidentifiers = \"app\"\n"),
         "1:1^17 invalid type: string \"app\", expected a sequence"},
        {"identifiers holding an integer",
         rule_with("applicability", "[[applicability]]\nkind = \"applicationInstalled\"\nidentifiers = [\"app\", 7]\n"),
         "1:1^17 invalid type: integer `7`, expected a string"},
        {"error two levels down is reported at the enclosing top-level probe",
         rule_with("applicability",
                   "[[applicability]]\nkind = \"anyRootExists\"\n[[applicability]]\nkind = \"anyOf\"\n"
                   "items = [{ kind = \"allOf\", items = [{ kind = \"pathExists\" }] }]\n"),
         "3:1^17 missing field `template`"},
        {"nested kind error is reported at the top-level probe",
         rule_with("applicability", "[[applicability]]\nkind = \"not\"\nitem = { kind = \"nope\" }\n"),
         "1:1^17 unknown variant `nope`, " + twelve_probe_kinds},
        {"not whose item is an array of probes",
         rule_with("applicability",
                   "[[applicability]]\nkind = \"not\"\nitem = [{ kind = \"anyRootExists\" }, { kind = \"anyRootExists\" }]\n"),
         "1:1^17 invalid type: map, expected variant identifier"},
        {"the embedded shapes and nesting",
         rule_with("applicability",
                   "[[applicability]]\nkind = \"anyOf\"\nitems = [\n"
                   "  { kind = \"applicationInstalled\", identifiers = [\"Vendor.App\", \"app\"] },\n"
                   "  { kind = \"executableAvailable\", names = [\"app.exe\"] },\n"
                   "  { kind = \"not\", item = { kind = \"processRunning\", values = [\"app.exe\"] } },\n"
                   "  { kind = \"allOf\", items = [{ kind = \"fileSystemIn\", values = [\"NTFS\"] }, "
                   "{ kind = \"capabilityAvailable\", values = [\"x\"] }] },\n"
                   "  { kind = \"anyRootExists\" },\n]\n"),
         R"({"applicability":[{"kind":"anyOf","items":[{"kind":"applicationInstalled","identifiers":["Vendor.App","app"]},)"
         R"({"kind":"executableAvailable","names":["app.exe"]},{"kind":"not","item":{"kind":"processRunning","values":["app.exe"]}},)"
         R"({"kind":"allOf","items":[{"kind":"fileSystemIn","values":["NTFS"]},{"kind":"capabilityAvailable","values":["x"]}]},)"
         R"({"kind":"anyRootExists"}]}]})"},
        {"positional forms",
         rule_with("applicability",
                   "applicability = [[\"applicationVersion\", \"app\", \"1.0\", \"2.0\"], [\"pathExists\", \"${a}\"], [\"anyRootExists\"]]\n"),
         R"({"applicability":[{"kind":"applicationVersion","identifier":"app","minimum":"1.0","maximum_exclusive":"2.0"},)"
         R"({"kind":"pathExists","template":"${a}"},{"kind":"anyRootExists"}]})"},
        {"positional form with too few values", rule_with("applicability", "applicability = [[\"applicationVersion\", \"app\"]]\n"),
         "1:18^29 invalid length 1, expected struct variant DeclarativeApplicabilitySource::ApplicationVersion with 3 elements"},
        {"positional form without optional bounds", rule_with("applicability", "applicability = [[\"systemVersion\"]]\n"),
         "1:18^17 invalid length 0, expected struct variant DeclarativeApplicabilitySource::SystemVersion with 2 elements"},
        {"positional anyRootExists with a value", rule_with("applicability", "applicability = [[\"anyRootExists\", 1]]\n"),
         "1:18^20 invalid length 1, expected 0 elements in sequence"},
        {"positional form with surplus values", rule_with("applicability", "applicability = [[\"pathExists\", \"${a}\", 2]]\n"),
         "1:18^25 invalid length 2, expected 1 element in sequence"},
        {"empty positional form", rule_with("applicability", "applicability = [[]]\n"), "1:18^2 missing field `kind`"},
        {"probe given as a string", rule_with("applicability", "applicability = [\"anyRootExists\"]\n"),
         "1:18^15 invalid type: string \"anyRootExists\", expected internally tagged enum DeclarativeApplicabilitySource"},
    };
    return cases;
}

// The common end of the unknown field messages at the top level of a rule file. It has to list the
// same keys in the same order as the decoder, so a key added to the record also belongs here.
const std::string fourteen_keys =
    "expected one of `id`, `schema_version`, `rule_version`, `platform`, `category`, `risk`, `default_selected`, "
    "`recommended_selected`, `required_stopped_processes`, `applicability`, `roots`, `matcher`, `execution`, `verification`";

// Part of the rule record itself and the conventions every record shares; positions absolute.
const std::vector<Case>& rule_file_cases() {
    static const std::vector<Case> cases{
        {"optional keys left out", rule_replacing("required_stopped_processes = []", ""),
         R"({"recommended_selected":null,"required_stopped_processes":[],"id":"system.crash-dumps","schema_version":3,)"
         R"("rule_version":1,"platform":"windows","category":"system","risk":"safe","default_selected":false})"},
        {"values that validation refuses decode",
         replacing(replacing(rule_with({"applicability", "roots"}, "applicability = []\nroots = []\n"), "schema_version = 3",
                             "schema_version = 4\nrecommended_selected = true"),
                   "rule_version = 1", "rule_version = 0"),
         R"({"schema_version":4,"recommended_selected":true,"applicability":[],"roots":[]})"},
        {"recommendation turned off",
         rule_replacing("default_selected = false", "default_selected = false\nrecommended_selected = false"),
         R"({"recommended_selected":false})"},
        {"missing keys reported in declaration order", replacing(rule_with("verification", ""), "id = \"system.crash-dumps\"", ""),
         "1:1^1 missing field `id`"},
        {"empty file", "", "1:1^1 missing field `id`"},
        {"only comments", "# a rule\n# nothing else\n", "1:1^1 missing field `id`"},
        {"unknown key reported before a missing one", "id = \"x\"\nnote = 1\n", "2:1^4 unknown field `note`, " + fourteen_keys},
        {"key in other letter case", rule_replacing("id = \"system.crash-dumps\"", "ID = \"system.crash-dumps\""),
         "1:1^2 unknown field `ID`, " + fourteen_keys},
        {"unknown table is refused", rule_with("", "[extra]\nvalue = 1\n"), "9:2^5 unknown field `extra`, " + fourteen_keys},
        {"risk in other letter case", rule_replacing("risk = \"safe\"", "risk = \"HighImpact\""),
         "6:8^12 unknown variant `HighImpact`, expected one of `safe`, `recoverable`, `highImpact`"},
        {"unknown category", rule_replacing("category = \"system\"", "category = \"games\""),
         "5:12^7 unknown variant `games`, expected one of `system`, `browser`, `application`, `development`, `ai`, `container`"},
        {"of two bad values the one whose key sorts first",
         replacing(rule_with("applicability", "applicability = [5]\n"), "risk = \"safe\"", "risk = \"unsafe\""),
         "9:18^1 invalid type: integer `5`, expected internally tagged enum DeclarativeApplicabilitySource"},
        {"negative rule version", rule_replacing("rule_version = 1", "rule_version = -1"),
         "3:16^2 invalid value: integer `-1`, expected u32"},
        {"rule version beyond 32 bits", rule_replacing("rule_version = 1", "rule_version = 4294967296"),
         "3:16^10 invalid value: integer `4294967296`, expected u32"},
        {"integer literal beyond 64 bits is refused by the reader",
         rule_replacing("rule_version = 1", "rule_version = 99999999999999999999"),
         "3:36^1 Error while parsing decimal integer: '99999999999999999999' is not representable in 64 bits"},
        {"largest rule version", rule_replacing("rule_version = 1", "rule_version = 4294967295"), R"({"rule_version":4294967295})"},
        {"float rule version", rule_replacing("rule_version = 1", "rule_version = 1.0"),
         "3:16^3 invalid type: floating point `1.0`, expected u32"},
        {"string rule version", rule_replacing("rule_version = 1", "rule_version = \"1\""),
         "3:16^3 invalid type: string \"1\", expected u32"},
        {"flag given as a string", rule_replacing("default_selected = false", "default_selected = \"true\""),
         "7:20^6 invalid type: string \"true\", expected a boolean"},
        {"platform in other letter case", rule_replacing("platform = \"windows\"", "platform = \"Windows\""),
         "4:12^9 unknown variant `Windows`, expected `macos` or `windows`"},
        {"platform as a one-entry table", rule_replacing("platform = \"windows\"", "platform = { windows = {} }"),
         R"({"platform":"windows"})"},
        {"platform as a one-entry table of an empty array", rule_replacing("platform = \"windows\"", "platform = { macos = [] }"),
         R"({"platform":"macos"})"},
        {"platform as an empty table", rule_replacing("platform = \"windows\"", "platform = {}"),
         "4:12^2 wanted exactly 1 element, found 0 elements"},
        {"platform as a table of two entries", rule_replacing("platform = \"windows\"", "platform = { windows = {}, macos = {} }"),
         "4:12^28 wanted exactly 1 element, more than 1 element"},
        {"platform table naming an unknown platform", rule_replacing("platform = \"windows\"", "platform = { linux = {} }"),
         "4:12^14 unknown variant `linux`, expected `macos` or `windows`"},
        {"platform table with a non-empty table", rule_replacing("platform = \"windows\"", "platform = { windows = { a = 1 } }"),
         "4:24^9 expected empty table"},
        {"platform table with a non-empty array", rule_replacing("platform = \"windows\"", "platform = { windows = [1] }"),
         "4:24^3 expected empty array"},
        {"platform table with a string", rule_replacing("platform = \"windows\"", "platform = { windows = \"x\" }"),
         "4:24^3 expected table, found string"},
        {"platform table with a date", rule_replacing("platform = \"windows\"", "platform = { windows = 2026-01-01 }"),
         "4:24^10 expected table, found datetime"},
        {"platform as an integer", rule_replacing("platform = \"windows\"", "platform = 1"), "4:12^1 wanted string or table"},
        {"key defined twice", rule_replacing("risk = \"safe\"", "risk = \"safe\"\nrisk = \"safe\""), "7:8^1 duplicate key"},
        {"dotted keys and inline tables describe the same tables",
         rule_with("matcher", "matcher.kind = \"nameEquals\"\nmatcher.values = [\"a\"]\n"),
         R"({"matcher":{"kind":"nameEquals","values":["a"]}})"},
        {"multi-byte value", rule_replacing("platform = \"windows\"", "platform = { windows = \"\xC3\xA9\" }"),
         "4:24^4 expected table, found string"},
    };
    return cases;
}

}  // namespace

TEST(DeclarativeRuleDecoding, SoundRuleFileDecodes) {
    // The empty section name matches nothing, so this is the sound file with no change. The tables
    // build nearly all their rows from the same parts, so when this test fails together with
    // others, it is the one to look at first.
    auto decoded = decode_rule_source(rule_with("", ""));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().render();
    EXPECT_EQ(decoded->id, "system.crash-dumps");
    // The member is named `template_text` because `template` is a keyword in C++; the rule file
    // and the JSON text both use `template`.
    EXPECT_EQ(decoded->roots.at(0).template_text, "${local_app_data}/CrashDumps");
    EXPECT_EQ(decoded->verification.lifecycle, SourceLifecycle::Verified);
    // The outer parentheses are needed, because the preprocessor would otherwise split the macro
    // arguments at the comma inside the braces.
    EXPECT_EQ(decoded->execution, (DeclarativeExecutionSource{ExecutionKind::DeleteMatchingContents, false}));
    auto copy = *decoded;  // records copy deeply
    EXPECT_EQ(copy, *decoded);
}

// This and the next four tests pass the length of `head`, since their rows count lines from the
// start of the inserted section.
TEST(DeclarativeRuleDecoding, Roots) { check(root_cases(), head_lines); }
TEST(DeclarativeRuleDecoding, Verification) { check(verification_cases(), head_lines); }
TEST(DeclarativeRuleDecoding, Matchers) { check(matcher_cases(), head_lines); }
TEST(DeclarativeRuleDecoding, Execution) { check(execution_cases(), head_lines); }
TEST(DeclarativeRuleDecoding, ApplicabilityProbes) { check(probe_cases(), head_lines); }
TEST(DeclarativeRuleDecoding, RuleFileAndConventions) { check(rule_file_cases(), 0); }

TEST(DeclarativeRuleDecoding, ErrorRendersFiveLinesWithTheSourceLine) {
    auto decoded = decode_rule_source(rule_with("roots", "[[roots]]\ntemplate = \"${local_app_data}/\xC3\x84rger\"\nkind = \"Static\"\n"));
    ASSERT_FALSE(decoded.has_value());
    // Compared in full, because `summarize` does not look at the bare gutter line or the quoted
    // source line. The two-digit line number makes the gutter three characters wide before the
    // bar.
    EXPECT_EQ(decoded.error().render(),
              "TOML parse error at line 11, column 8\n"
              "   |\n"
              "11 | kind = \"Static\"\n"
              "   |        ^^^^^^^^\n"
              "unknown variant `Static`, expected `static` or `childDirectories`\n");
    // `message` holds the last line alone, without the newline that `render` puts after it.
    EXPECT_EQ(decoded.error().message, "unknown variant `Static`, expected `static` or `childDirectories`");

    auto empty = decode_rule_source("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().render(), "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `id`\n");
}

// Every accepted fixture is valid TOML to an independent reader, and the decoded record holds the
// values that reader finds.
TEST(DeclarativeRuleDecoding, AcceptedFixturesAgreeWithAnIndependentReader) {
    quillfern::test::TempDir dir;
    // Names the files and counts them at once. It runs on across all the tables, so no pair of
    // files overwrites another, and its final value is the number of pairs written.
    int written = 0;
    // A new table has to be added here as well as given a test of its own, or its accepted rows
    // will not be compared with the other reader.
    for (const auto* table : {&root_cases(), &verification_cases(), &matcher_cases(), &execution_cases(), &probe_cases(), &rule_file_cases()}) {
        for (const auto& c : *table) {
            // Refused rows have no record to compare, and some of them, such as the one with a
            // duplicate key, are not valid TOML in the first place.
            if (!c.accepted()) continue;
            auto decoded = decode_rule_source(c.text);
            ASSERT_TRUE(decoded.has_value()) << c.name;
            auto stem = dir.path() / std::to_string(written++);
            // Binary mode keeps the newlines and the UTF-8 bytes exactly as the decoder saw them.
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete on disk before the script starts.
            std::ofstream(stem.string() + ".toml", std::ios::binary) << c.text;
            // Shares its stem with the TOML file, so `0.toml` and `0.json` belong together.
            std::ofstream(stem.string() + ".json", std::ios::binary) << declarative_schema::to_json_text(*decoded);
        }
    }
    // The script is looked up from the parent of the test data directory, so moving either of them
    // breaks this path.
    auto script = std::filesystem::path(QUILLFERN_TEST_DATA_DIR).parent_path() / "core" / "cleanup" / "rules" / "toml_oracle.py";
    // Needs an interpreter at exactly this path; the test has no way to skip itself where there is
    // none. The script gets the directory as its only argument.
    quillfern::test::ChildProcess oracle("/usr/bin/python3", {script.string(), dir.path().string()});
    // Gathered to the end before `wait` is called, so that a failing exit code is printed together
    // with everything the script had to say.
    std::string report;
    while (auto line = oracle.read_line()) report += *line + "\n";
    EXPECT_EQ(oracle.wait(), 0) << report;
    // The report has to be this one line and nothing else. Comparing the count also catches a
    // script that exits with success after checking only some of the pairs or none at all.
    EXPECT_EQ(report, "checked " + std::to_string(written) + " fixtures\n");
}

}  // namespace declarative_schema_test
