// Project-artifact rule files: reading (shape) and validation (values). Each validation case
// changes one thing of a sound rule and names the message it must get ("" when it passes), so
// every message is also shown in its place of the check order.
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_schema.hpp"
#include "core/shared/web_address.hpp"

#include <functional>
#include <map>
#include <set>
#include <gtest/gtest.h>

namespace project_artifact_schema_test {

using namespace quillfern::core::cleanup::cleaners;
namespace schema = quillfern::core::cleanup::cleaners::project_artifact_schema;

namespace {

// The base text that the tests below edit. The reader cases find their place in it by exact text,
// line breaks included, so rewording a line here also means changing the edits that search for it.
// It holds one artifact of each kind, which lets the cases reach the fields of both, and names
// only windows, which the last test needs to get an empty macos catalogue.
constexpr std::string_view sound_file = R"(id = "project.node"
schema_version = 1
rule_version = 1
platforms = ["windows"]
category = "development"
risk = "recoverable"
default_selected = false

[match]
file_names_any = ["package.json"]

[[artifacts]]
kind = "relativeDirectory"
path = "node_modules"

[[artifacts]]
kind = "descendantDirectory"
name = "__pycache__"
max_depth = 32

[verification]
lifecycle = "verified"
evidence = ["https://docs.npmjs.com/cli/v10/configuring-npm/folders"]
verified_at = "2026-07-31"
)";

// Parses the text anew on each call, so a case may change its copy freely without touching the
// next one. The check is an EXPECT because the ASSERT macros of GoogleTest return without a value
// and cannot stand in a function that returns one.
ProjectArtifactRuleSource sound_rule() {
    auto rule = schema::parse_rule_source(sound_file);
    EXPECT_TRUE(rule.has_value()) << rule.error();
    return *rule;
}

// The fields are set by position: kind, path, name, depth. A relative directory leaves the name
// empty and the depth 0, a descendant directory leaves the path empty.
ProjectArtifactSource relative(std::string path) { return {ProjectArtifactKind::RelativeDirectory, std::move(path), {}, 0}; }
// Also serves as the expected value when the python rule of the real catalogue is compared further
// down, so its empty path has to match what the reader leaves there.
ProjectArtifactSource descendant(std::string name, std::uint64_t depth) {
    return {ProjectArtifactKind::DescendantDirectory, {}, std::move(name), depth};
}

// One row of the validation table: the change is applied to a fresh sound rule, and the message is
// compared in full, not as a part of the text.
struct ValidationCase {
    std::string name;
    // Takes the rule by reference, since the change has to reach the very object that is validated
    // afterwards.
    std::function<void(ProjectArtifactRuleSource&)> change;
    std::string message;  // after "node.toml: "; empty when the rule passes
};

}  // namespace

TEST(ProjectArtifactSchema, EachCheckGivesItsMessage) {
    // Some rows fix less obvious limits. Artifacts are checked one after another, each for its own
    // form and for a repeat: with t, t and an empty path the repeat is reported, because it is met
    // first. Repeats are compared as written, so target and target/ both stand, as does one name
    // with two depths. The date 2026-7-310 has ten characters like a proper one, so length alone
    // does not decide. 2000 is a leap year and 1900 is not, by the rule of 400.
    const std::vector<ValidationCase> cases{
        {"sound", [](auto&) {}, ""},
        {"id two tokens", [](auto& r) { r.id = "project.a.b-c.d1"; }, ""},
        {"id prefix alone", [](auto& r) { r.id = "project."; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"id upper case", [](auto& r) { r.id = "project.Node"; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"id underscore", [](auto& r) { r.id = "project.node_modules"; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"id leading hyphen", [](auto& r) { r.id = "project.-node"; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"id trailing hyphen", [](auto& r) { r.id = "project.node-"; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"id trailing dot", [](auto& r) { r.id = "project.node."; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"id double dot", [](auto& r) { r.id = "project.a..b"; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"id other prefix", [](auto& r) { r.id = "projects.node"; }, "project rule id must start with project. and use lowercase ASCII tokens"},
        {"schema 2", [](auto& r) { r.schema_version = 2; }, "unsupported schema_version 2"},
        {"rule version 0", [](auto& r) { r.rule_version = 0; }, "rule_version must be positive"},
        {"no platform", [](auto& r) { r.platforms.clear(); }, "platforms must contain only macos or windows"},
        {"capital platform", [](auto& r) { r.platforms = {"Windows", "windows", "windows"}; }, "platforms must contain only macos or windows"},
        {"platform twice", [](auto& r) { r.platforms = {"windows", "windows"}; }, "platforms must not contain duplicates"},
        {"macos only", [](auto& r) { r.platforms = {"macos"}; }, ""},
        {"category", [](auto& r) { r.category = "system"; }, "project artifacts must use category development and risk recoverable"},
        {"risk", [](auto& r) { r.risk = "safe"; }, "project artifacts must use category development and risk recoverable"},
        {"selected", [](auto& r) { r.default_selected = true; }, "project artifact rules must remain opt-in"},
        {"marker with separator", [](auto& r) { r.match.file_names_any = {"app/package.json"}; }, "marker file name must be one safe path component"},
        {"marker drive qualified", [](auto& r) { r.match.file_names_any = {"C:x"}; }, "marker file name must be one safe path component"},
        {"marker dot dot", [](auto& r) { r.match.file_names_any = {".."}; }, "marker file name must be one safe path component"},
        {"no marker", [](auto& r) { r.match = {{}, {}, {"src"}, {}}; }, "at least one marker file name or suffix is required"},
        {"suffix double extension", [](auto& r) { r.match.file_suffixes_any = {".tar.gz"}; }, ""},
        {"suffix without dot", [](auto& r) { r.match.file_suffixes_any = {"csproj"}; }, "marker suffix must be a single extension-like suffix"},
        {"suffix lone dot", [](auto& r) { r.match.file_suffixes_any = {"."}; }, "marker suffix must be a single extension-like suffix"},
        {"suffix separator", [](auto& r) { r.match.file_suffixes_any = {".a\\b"}; }, "marker suffix must be a single extension-like suffix"},
        {"required path parent", [](auto& r) { r.match.relative_paths_any = {"../x"}; }, "required project path must be a normalized relative path"},
        {"no artifact", [](auto& r) { r.artifacts.clear(); }, "at least one artifact directory is required"},
        {"artifact trailing separator", [](auto& r) { r.artifacts = {relative("target/")}; }, ""},
        {"artifact doubled separator", [](auto& r) { r.artifacts = {relative("a//b")}; }, ""},
        {"artifact inner dot", [](auto& r) { r.artifacts = {relative("a/./b")}; }, ""},
        {"artifact empty", [](auto& r) { r.artifacts = {relative("")}; }, "artifact path must be a normalized relative path"},
        {"artifact lone dot", [](auto& r) { r.artifacts = {relative(".")}; }, "artifact path must be a normalized relative path"},
        {"artifact leading dot", [](auto& r) { r.artifacts = {relative("./target")}; }, "artifact path must be a normalized relative path"},
        {"artifact parent", [](auto& r) { r.artifacts = {relative("../target")}; }, "artifact path must be a normalized relative path"},
        {"artifact inner parent", [](auto& r) { r.artifacts = {relative("a/../b")}; }, "artifact path must be a normalized relative path"},
        {"artifact rooted", [](auto& r) { r.artifacts = {relative("/target")}; }, "artifact path must be a normalized relative path"},
        {"artifact drive", [](auto& r) { r.artifacts = {relative("C:target")}; }, "artifact path must be a normalized relative path"},
        {"artifact unc", [](auto& r) { r.artifacts = {relative("\\\\server\\share")}; }, "artifact path must be a normalized relative path"},
        {"descendant bad name", [](auto& r) { r.artifacts = {descendant("a\\b", 4)}; }, "descendant directory name must be one safe path component"},
        {"depth 1", [](auto& r) { r.artifacts = {descendant("x", 1)}; }, ""},
        {"depth 64", [](auto& r) { r.artifacts = {descendant("x", 64)}; }, ""},
        {"depth 0", [](auto& r) { r.artifacts = {descendant("x", 0)}; }, "descendant max_depth must be between 1 and 64"},
        {"depth 65", [](auto& r) { r.artifacts = {descendant("x", 65)}; }, "descendant max_depth must be between 1 and 64"},
        {"same path twice", [](auto& r) { r.artifacts = {relative("target"), relative("target")}; }, "duplicate artifact directory definition"},
        {"with and without separator", [](auto& r) { r.artifacts = {relative("target"), relative("target/")}; }, ""},
        {"descendant two depths", [](auto& r) { r.artifacts = {descendant("__pycache__", 32), descendant("__pycache__", 16)}; }, ""},
        {"own failure before a repeat", [](auto& r) { r.artifacts = {relative("t"), relative("t"), relative("")}; }, "duplicate artifact directory definition"},
        {"lifecycle", [](auto& r) { r.verification.lifecycle = "candidate"; }, "verification.lifecycle must be verified"},
        {"no evidence", [](auto& r) { r.verification.evidence.clear(); }, "verification.evidence must contain HTTPS sources"},
        {"upper-case scheme", [](auto& r) { r.verification.evidence = {"HTTPS://x"}; }, "verification.evidence must contain HTTPS sources"},
        {"plain http", [](auto& r) { r.verification.evidence = {"https://a", "http://b"}; }, "verification.evidence must contain HTTPS sources"},
        {"scheme alone", [](auto& r) { r.verification.evidence = {"https://"}; }, "verification.evidence source without a host name: https://"},
        {"path without a host", [](auto& r) { r.verification.evidence = {"https://docs.example.org/a", "https:///x"}; },
         "verification.evidence source without a host name: https:///x"},
        {"single-label host", [](auto& r) { r.verification.evidence = {"https://docs/"}; }, "verification.evidence source without a host name: https://docs/"},
        {"user name", [](auto& r) { r.verification.evidence = {"https://user@example.org/"}; },
         "verification.evidence source without a host name: https://user@example.org/"},
        {"two sound links", [](auto& r) { r.verification.evidence = {"https://a.example.org/x", "https://b.example.org:8443/y?z#w"}; }, ""},
        {"leap day 2024", [](auto& r) { r.verification.verified_at = "2024-02-29"; }, ""},
        {"leap day 2000", [](auto& r) { r.verification.verified_at = "2000-02-29"; }, ""},
        {"leap day 2025", [](auto& r) { r.verification.verified_at = "2025-02-29"; }, "verification.verified_at must use YYYY-MM-DD"},
        {"leap day 1900", [](auto& r) { r.verification.verified_at = "1900-02-29"; }, "verification.verified_at must use YYYY-MM-DD"},
        {"31 April", [](auto& r) { r.verification.verified_at = "2026-04-31"; }, "verification.verified_at must use YYYY-MM-DD"},
        {"month 13", [](auto& r) { r.verification.verified_at = "2026-13-01"; }, "verification.verified_at must use YYYY-MM-DD"},
        {"month 00", [](auto& r) { r.verification.verified_at = "2026-00-01"; }, "verification.verified_at must use YYYY-MM-DD"},
        {"one-digit month", [](auto& r) { r.verification.verified_at = "2026-7-310"; }, "verification.verified_at must use YYYY-MM-DD"},
    };
    // Each case starts from its own sound rule, so the order of the rows has no effect and any
    // message comes from that row's change alone.
    for (const auto& c : cases) {
        auto rule = sound_rule();
        c.change(rule);
        // The file name passed here is only a label: validation puts it before the message, which
        // is why the comparison below adds "node.toml: " to the expected text.
        auto failed = schema::validate_rule_source("node.toml", rule);
        // An empty optional means that the rule passed. In the other branch value_or("passed")
        // turns a missing failure into a readable mismatch instead of reading an empty optional.
        if (c.message.empty())
            EXPECT_FALSE(failed.has_value()) << c.name << ": " << failed.value_or("");
        else
            EXPECT_EQ(failed.value_or("passed"), "node.toml: " + c.message) << c.name;
    }
}

// Covers what is refused before any value is judged. A failure here comes from parse_rule_source
// and has no file name in front; the depth limits 1 to 64 and the date check belong to the
// validation step.
TEST(ProjectArtifactSchema, TheReaderRefusesEveryUnknownOrMissingShape) {
    // Swaps the first occurrence of a piece of the sound text. If the piece is no longer there,
    // the EXPECT names it and replace then throws std::out_of_range for npos, so a case cannot
    // quietly run on unchanged text.
    auto replaced = [](std::string_view from, std::string_view to) {
        std::string text(sound_file);
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        return text;
    };
    // The first four rows put an unknown key in the top level, [match], an artifact and
    // [verification] in turn. The key name is refused although descendantDirectory has it, so the
    // permitted keys depend on the kind. A depth of -1 already fails in the reader, while 0 would
    // pass it and fail in validation. Without quotes the date is a TOML date and no longer a
    // string, hence the type error.
    const std::vector<std::pair<std::string, std::string>> cases{
        {replaced("default_selected = false\n", "default_selected = false\nextra = 1\n"), "unknown field `extra`"},
        {replaced("file_names_any", "file_names"), "unknown field `file_names`"},
        {replaced("path = \"node_modules\"", "path = \"node_modules\"\nname = \"x\""), "unknown field `name`"},
        {replaced("verified_at = \"2026-07-31\"", "verified_at = \"2026-07-31\"\nnote = \"\""), "unknown field `note`"},
        {replaced("[match]\nfile_names_any = [\"package.json\"]\n", ""), "missing field `match`"},
        {replaced("kind = \"relativeDirectory\"", "kind = \"absoluteDirectory\""), "unknown variant `absoluteDirectory`"},
        {replaced("max_depth = 32", "max_depth = -1"), "invalid value"},
        {replaced("verified_at = \"2026-07-31\"", "verified_at = 2026-07-31"), "invalid type"},
        {replaced("[match]\nfile_names_any = [\"package.json\"]\n", "match = 3\n"), "expected struct ProjectMatchSource"},
    };
    // The expected text is looked for anywhere in the error, so the reader may add a position or
    // other context around it.
    for (const auto& [text, expected] : cases) {
        auto rule = schema::parse_rule_source(text);
        // An ASSERT, because error() may only be read when the result holds no rule.
        ASSERT_FALSE(rule.has_value()) << expected;
        EXPECT_NE(rule.error().find(expected), std::string::npos) << rule.error();
    }
    // Every key of [match] is optional; only the table itself is required.
    auto only_paths = schema::parse_rule_source(replaced("file_names_any = [\"package.json\"]", "relative_paths_all = [\"src\"]"));
    // Shows the border between the two steps: a [match] with nothing but relative_paths_all has a
    // sound shape, and only validation refuses it, since a required path does not count as a
    // marker.
    ASSERT_TRUE(only_paths.has_value()) << only_paths.error();
    EXPECT_EQ(schema::validate_rule_source("node.toml", *only_paths).value_or(""),
              "node.toml: at least one marker file name or suffix is required");
}

// Exercises parse_catalog on small lists, where the order of the files differs from the order of
// the ids and where one file spoils the list.
TEST(ProjectArtifactSchema, TheCatalogueSortsByIdAndRefusesARepeatedIdByTheLaterFile) {
    std::string other(sound_file);
    // 12 is the length of "project.node". The new id sorts before the old one, while its file is
    // handed over second, so the result can only be in the right order if the catalogue sorts.
    other.replace(other.find("project.node"), 12, "project.aaa");
    auto parsed = schema::parse_catalog({{"node.toml", sound_file}, {"aaa.toml", other}});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].id, "project.aaa");

    // Both files are sound on their own and differ only in name; the clash shows once they are
    // read together. The message names again.toml, the second in the list, and not the file that
    // had the id first.
    auto repeated = schema::parse_catalog({{"node.toml", sound_file}, {"again.toml", sound_file}});
    EXPECT_EQ(repeated.error(), "again.toml: duplicate project rule id project.node");
    // The value is missing after the equals sign, so this is not valid TOML. Only the file name at
    // the front is compared, as the rest is the parser's own wording.
    auto unreadable = schema::parse_catalog({{"broken.toml", "id = "}, {"node.toml", sound_file}});
    EXPECT_TRUE(unreadable.error().starts_with("broken.toml: ")) << unreadable.error();
}

// Runs on the real rule files. The counts and the first and last names are fixed here, so adding,
// removing or renaming a rule file means updating this test and the table of links below.
TEST(ProjectArtifactCatalog, LoadsThirtyOneFilesAndKeepsTheThirtyWindowsRulesInIdOrder) {
    auto sources = project_artifacts::catalog_sources();
    ASSERT_EQ(sources.size(), 31u);
    EXPECT_EQ(sources.front().file_name, "autoconf.toml");
    EXPECT_EQ(sources.back().file_name, "zig.toml");
    // parse_catalog does not filter by platform: all 31 files yield a rule here, against the 30
    // that load_catalog keeps for windows.
    auto all = schema::parse_catalog(std::vector<ProjectRuleFile>(sources.begin(), sources.end()));
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_EQ(all->size(), 31u);

    auto loaded = project_artifacts::load_catalog();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The first star unwraps the result, the second follows the pointer it holds. The reference
    // therefore names the shared list itself, which the address comparison below relies on.
    const auto& rules = **loaded;
    ASSERT_EQ(rules.size(), 30u);
    EXPECT_EQ(rules.front().id, "project.autoconf-cache");
    EXPECT_EQ(rules.back().id, "project.zig-build-artifacts");
    EXPECT_TRUE(std::is_sorted(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
    // Gives the index of a rule. For an id that is not in the list it gives rules.size(), which is
    // no valid index, so the lookups with rules[...] below need ids that exist.
    auto position = [&](std::string_view id) {
        return std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; }) - rules.begin();
    };
    // Neighbouring names that differ late: "rails" goes before "react" at the second letter, and
    // "pants" before "pixi" likewise.
    EXPECT_LT(position("project.rails-cache"), position("project.react-native-build-artifacts"));
    EXPECT_LT(position("project.pants-workdir"), position("project.pixi-build-artifacts"));
    EXPECT_EQ(*project_artifacts::load_catalog(), &rules);  // loaded once, the same list every time

    EXPECT_TRUE(project_artifacts::is_catalog_rule("project.node-build-artifacts"));
    // A cocoapods id is not recognised although the table of links lists a cocoapods.toml: the
    // question is answered from the rules kept for this platform, not from all files.
    EXPECT_FALSE(project_artifacts::is_catalog_rule("project.cocoapods-build-artifacts"));
    // The id is compared exactly; a trailing blank is not trimmed.
    EXPECT_FALSE(project_artifacts::is_catalog_rule("project.node-build-artifacts "));

    const auto& python = rules[position("project.python-build-artifacts")];
    EXPECT_EQ(python.match.file_names_any.size(), 6u);
    EXPECT_EQ(python.artifacts.size(), 8u);
    // Index 6 is the seventh of eight artifacts, so this also pins the order in which the file
    // lists them.
    EXPECT_EQ(python.artifacts[6], descendant("__pycache__", 32));
    EXPECT_EQ(python.verification.evidence.size(), 8u);
    const auto& rails = rules[position("project.rails-cache")];
    // The two path lists stay apart: config/application.rb belongs to the all list, the other two
    // paths to the any list. Mixing them up would change which projects match.
    EXPECT_EQ(rails.match.relative_paths_all, std::vector<std::string>{"config/application.rb"});
    EXPECT_EQ(rails.match.relative_paths_any, (std::vector<std::string>{"bin/rails", "config/environment.rb"}));
}

// Reads the raw text of each file beside the parsed rule, because the parser drops comments and
// the evidence sentence is one.
TEST(ProjectArtifactCatalog, EachFileCitesItsCountedLinksAndStatesItsOwnEvidence) {
    // The number of documentation links per file, as the catalogue table counts them.
    const std::map<std::string, std::size_t, std::less<>> links{
        {"autoconf.toml", 1}, {"clojure.toml", 1}, {"cmake.toml", 1},  {"cocoapods.toml", 1},    {"composer.toml", 1},
        {"dotnet.toml", 1},   {"dune.toml", 1},    {"elixir.toml", 4}, {"flutter.toml", 1},      {"godot.toml", 1},
        {"gradle.toml", 1},   {"haskell.toml", 2}, {"jupyter.toml", 1}, {"leiningen.toml", 1},   {"maven.toml", 1},
        {"meson.toml", 1},    {"mill.toml", 1},    {"node.toml", 5},   {"pants.toml", 1},        {"pixi.toml", 1},
        {"python.toml", 8},   {"rails.toml", 1},   {"react-native.toml", 3}, {"rebar.toml", 1},  {"rust.toml", 2},
        {"sbt.toml", 1},      {"swift.toml", 2},   {"terraform.toml", 1}, {"unity.toml", 1},     {"unreal.toml", 2},
        {"zig.toml", 1},
    };
    // Lives outside the loop, so that a sentence is compared with those of all files read before
    // it.
    std::set<std::string> sentences;
    for (const auto& source : project_artifacts::catalog_sources()) {
        SCOPED_TRACE(source.file_name);
        auto rule = schema::parse_rule_source(source.text);
        ASSERT_TRUE(rule.has_value()) << rule.error();
        // Catches a rule file that has no row in the table. It has to come before at(), which
        // would throw for an unknown name.
        ASSERT_TRUE(links.contains(source.file_name));
        // contains() can search with another string type thanks to std::less<>, while at() takes
        // the key type, hence the std::string.
        EXPECT_EQ(rule->verification.evidence.size(), links.at(std::string(source.file_name)));
        // Made anew for each file: a link may not be repeated within one file, but two files may
        // cite the same page.
        std::set<std::string> distinct;
        for (const auto& link : rule->verification.evidence) {
            EXPECT_TRUE(quillfern::core::shared::web_address::has_host_after_https_scheme(link)) << link;
            EXPECT_TRUE(distinct.insert(link).second) << link;
        }
        // The format has no field for prose: the sentence stands as the comment over the links.
        const std::string_view text = source.text;
        // The leading line break makes the search match the key at the start of a line only, not
        // the same word inside a comment. The position found is that of the line break before the
        // key.
        auto links_at = text.find("\nevidence = ");
        ASSERT_NE(links_at, std::string_view::npos);
        // Searches backwards from just before that line break, so it finds the nearest comment
        // line above the links. Of a comment with several lines only the last is taken.
        auto comment_at = text.rfind("\n# ", links_at - 1);
        ASSERT_NE(comment_at, std::string_view::npos);
        // Skips the three characters of the line break, hash and blank, and stops before the line
        // break in front of the key. With comment_at 100 and links_at 150 the sentence starts at
        // 103 and has 47 characters, the last at 149.
        auto sentence = text.substr(comment_at + 3, links_at - comment_at - 3);
        EXPECT_GT(sentence.size(), 40u) << sentence;
        // If another line stood between the comment and the links, the cut text would run across
        // it and hold a line break.
        EXPECT_EQ(sentence.find('\n'), std::string_view::npos) << "no comment line right above the links";
        EXPECT_TRUE(sentences.insert(std::string(sentence)).second) << "evidence shared with another file: " << sentence;
    }
    // Each file has added one new sentence by now, so equal sizes mean that no row of the table is
    // left without a file. The contains() check above covers the other direction.
    EXPECT_EQ(sentences.size(), links.size());
}

// One bad file yields an error for the whole list and not a shorter catalogue, even when the file
// before it is sound.
TEST(ProjectArtifactCatalog, AFailedFileFailsTheWholeCatalogue) {
    // The second file is valid TOML but has only an id, so it fails in the reader for its missing
    // fields.
    std::vector<ProjectRuleFile> sources{{"node.toml", sound_file}, {"bad.toml", "id = \"project.x\"\n"}};
    auto built = project_artifacts::build_catalog(sources, "windows");
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().starts_with("bad.toml: ")) << built.error();
    // Takes only the sound file, whose platforms name windows alone. The result is a success with
    // an empty list, which callers must tell apart from the error above.
    auto macos = project_artifacts::build_catalog(std::span(sources).first(1), "macos");
    ASSERT_TRUE(macos.has_value());
    EXPECT_TRUE(macos->empty());  // read and validated, but not for this platform
}

}  // namespace project_artifact_schema_test
