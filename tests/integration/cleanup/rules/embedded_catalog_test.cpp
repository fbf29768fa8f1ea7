// The embedded rule catalogue as the running program gets it: loading, compilation, the checks
// of the production catalogue, its digest and the per-request registry, on sandbox machines.
#include "core/cleanup/rules/embedded_rule_files.hpp"
#include "core/cleanup/rules/rule_catalog.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "core/shared/wire_enum.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/windows/root_environment.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>

namespace embedded_catalog_test {

using namespace quillfern::core::cleanup::rules;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::windows::ProcessRootEnvironment;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;

namespace {

// Holds a log capture with the threshold lowered to Debug for one scope. The two catalogue log
// lines compared below are read through it. It has to exist before the call that logs, since the
// capture sees only what is written during its lifetime.
class DebugCapture {
public:
    // The capture member is already constructed when this body runs, so it is in place before
    // Debug output is switched on.
    DebugCapture() { qlog::set_threshold(qlog::Level::Debug); }
    // Runs before the capture member is destroyed. It sets Info outright and not the level found
    // on entry, so a scope nested inside one with another threshold would end at Info.
    ~DebugCapture() { qlog::set_threshold(qlog::Level::Info); }
    qlog::ScopedCapture capture;
};

// Keeps the catalogue's order, so comparing two results checks the sequence of rules as well as
// their presence.
std::vector<std::string> ids(const std::vector<CleanupRule>& rules) {
    std::vector<std::string> out;
    for (const auto& rule : rules) out.push_back(rule.id);
    return out;
}

// Builds a machine from the given options, compiles the catalogue while that machine exists and
// returns the digest as a plain string, so digests from different machines can be compared after
// both are gone.
std::string digest_on(SandboxMachine::Options options) {
    SandboxMachine machine(std::move(options));
    auto catalog = compile_catalog(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{});
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    // The expectation above is not fatal, so a failed compilation still reaches this line. The
    // empty string stands for "no digest", and the test has already been marked as failed by then.
    return catalog ? catalog_metadata_digest(catalog->rules) : "";
}

}  // namespace

// Pins the whole Windows catalogue: its size, its order, the two log lines it writes, the form of
// the digest and where the roots lie. Adding or removing an embedded rule file changes the counts
// here and in the other tests that use them.
TEST(EmbeddedCatalogue, WindowsRulesInCatalogueOrderWithTheirLogLines) {
    SandboxMachine machine;
    DebugCapture debug;
    auto catalog = compile_catalog(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{});
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    const auto order = ids(catalog->rules);
    // Fatal, because the positional reads below rely on the size. The same 87 appears in both
    // expected log lines and in the registry test.
    ASSERT_EQ(order.size(), 87u);
    EXPECT_EQ(order.front(), "ai.huggingface-xet-cache");
    EXPECT_EQ(order.at(1), "app.adobe-media-cache");
    EXPECT_EQ(order.back(), "system.user-temp");

    // The order is the category wire name, then the id: the embedded Windows paths in that order.
    std::vector<std::pair<std::string, std::string>> expected;
    // Derives the expected order from the file paths alone, without the compiled rules, so the
    // comparison does not depend on the code under test.
    for (const auto& file : embedded_rule_files()) {
        if (!file.path.starts_with("windows/")) continue;
        // The category sits between the 8 characters of "windows/" and the next slash. In
        // "windows/system/system.crash-dumps.toml" that slash is at index 14, so the length is 14
        // - 8 = 6 and the result is "system".
        auto category = file.path.substr(8, file.path.find('/', 8) - 8);
        auto id = file.path.substr(file.path.rfind('/') + 1);
        // Drops the 5 characters of ".toml": "system.crash-dumps.toml" becomes
        // "system.crash-dumps".
        expected.emplace_back(std::string(category), std::string(id.substr(0, id.size() - 5)));
    }
    // Pairs compare by category first and by id only within one category, which is the order the
    // catalogue has to show.
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(order.at(i), expected[i].second) << i;

    // Computed from the same rules, so the logged digest is checked against a recomputation and
    // not against a fixed hash that each edit of a rule's metadata would break.
    const auto digest = catalog_metadata_digest(catalog->rules);
    // The source count covers the files of both platforms, macOS ones included, while the active
    // count covers only the rules for Windows: 205 files read, 87 rules kept. Comparing whole
    // vectors also proves that the line is written exactly once.
    EXPECT_EQ(debug.capture->matching("cleanup_declarative_catalog_loaded"),
              std::vector<std::string>{"cleanup_declarative_catalog_loaded platform=windows source_count=205 active_rule_count=87"});
    EXPECT_EQ(debug.capture->matching("cleanup_rule_catalog_compiled"),
              std::vector<std::string>{"cleanup_rule_catalog_compiled rule_count=87 schema_version=3 metadata_digest=" + digest});
    // 32 hash bytes written as two hexadecimal digits each give 64 characters; the next check
    // requires lower case.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Every root lies on the sandbox's drive, under the user's folders or the program data.
    const auto profile = machine.profile();
    // The trailing backslash in the program data prefix demands something below that folder: the
    // bare folder, or a sibling whose name merely begins the same way, would not pass.
    for (const auto& rule : catalog->rules)
        for (const auto& root : rule.roots)
            EXPECT_TRUE(quillfern::core::filesystem::path_identity::path_is_within(root, profile) ||
                        root.text().starts_with(R"(C:\ProgramData\)"))
                << rule.id << " " << root.text();
}

// Two machines with different user names have different profile paths and so different roots, yet
// the digest must agree. It can therefore identify a catalogue across machines.
TEST(EmbeddedCatalogue, DigestIgnoresWhereTheMachineKeepsItsFolders) {
    SandboxMachine::Options other;
    other.user = "bob";
    const auto first = digest_on({});
    EXPECT_EQ(first, digest_on(other));

    // Only the metadata enters it: roots do not, evidence does.
    SandboxMachine machine;
    // Compiled on a third machine with default options, so it can be compared with the digest
    // taken from the first one.
    auto catalog = compile_catalog(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{});
    ASSERT_TRUE(catalog.has_value());
    auto rules = catalog->rules;
    // Changes two fields on a copy and expects the digest to stand still: neither the roots nor
    // the processes that must be stopped are part of it.
    rules.front().roots.clear();
    rules.front().required_stopped_processes.push_back("x.exe");
    EXPECT_EQ(catalog_metadata_digest(rules), first);
    // A single added space is enough to change the digest, so evidence is hashed as written,
    // without trimming.
    rules.front().evidence += " ";
    EXPECT_NE(catalog_metadata_digest(rules), first);
}

// Fixes the exact bytes that are hashed. A change in field order, integer width or byte order, or
// a separator put between fields, changes the digest and fails here.
TEST(EmbeddedCatalogue, DigestByteLayout) {
    CleanupRule rule;
    rule.id = "a.b";
    rule.schema_version = 3;
    // 258 is 0x0102, chosen because its two low bytes differ: little-endian it is 02 01 00 00, so
    // a big-endian or one-byte encoding would show. A small number such as 3 would not tell one
    // byte from four as clearly.
    rule.rule_version = 258;
    rule.category = RuleCategory::Browser;
    rule.lifecycle = SourceLifecycle::Verified;
    // The outer spaces must turn up unchanged in the hashed bytes.
    rule.evidence = " e ";
    rule.verified_at = "2026-07-18";
    using namespace std::string_literals;
    // The fields follow each other with no separator or length. The s suffix is needed on the
    // number parts: it keeps the embedded zero bytes, where a conversion from a plain literal
    // would stop at the first one. "windows" stands twice, before the category and at the very
    // end, although this test sets no platform on the rule.
    const std::string one = "a.b"s + "\x03\0\0\0"s + "\x02\x01\0\0"s + "windows" + "browser" + "verified" + " e " + "2026-07-18" + "windows";
    namespace shared = quillfern::core::shared;
    EXPECT_EQ(catalog_metadata_digest(std::vector<CleanupRule>{rule}), shared::hex_lower(shared::blake3(one)));
    // Rules are simply appended to one another. No count is written between or before them, and
    // two rules with the same id are both hashed, since duplicates are a matter for check_catalog.
    EXPECT_EQ(catalog_metadata_digest(std::vector<CleanupRule>{rule, rule}), shared::hex_lower(shared::blake3(one + one)));
    // No rules means no bytes, so the digest is the hash of empty input and not an empty string.
    EXPECT_EQ(catalog_metadata_digest(std::vector<CleanupRule>{}), shared::hex_lower(shared::blake3(std::string_view())));
}

// A folder variable that does not resolve makes the rules that use it unavailable, for that
// request only; the catalogue and every other rule stay usable.
TEST(EmbeddedCatalogue, AnUnresolvableRootMakesOnlyItsRulesUnavailable) {
    SandboxMachine machine;
    ProcessRootEnvironment environment;
    // Collects the ids of the rules that carry a reason, in catalogue order. A rule counts as
    // available exactly when it has none.
    auto unavailable = [](const CleanupRuleCatalog& catalog) {
        std::vector<std::string> out;
        for (const auto& rule : catalog.rules)
            if (rule.unavailable_reason) out.push_back(rule.id);
        return out;
    };
    // The baseline with all variables present. Without it, rules that were already unavailable on
    // this machine could be mistaken for an effect of the missing variable.
    auto whole = compile_catalog(*quillfern::core::filesystem::file_system(), environment);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_TRUE(unavailable(*whole).empty());

    machine.set_environment("USERPROFILE", std::nullopt);
    // Started after the first compilation, so the counts below cover only the compilation without
    // the home folder.
    qlog::ScopedCapture capture;
    auto without_home = compile_catalog(*quillfern::core::filesystem::file_system(), environment);
    ASSERT_TRUE(without_home.has_value()) << without_home.error();
    // Unavailable rules stay in the list at their old position; they are marked and not dropped.
    // The lookups below dereference their result at once and depend on this fatal check.
    ASSERT_EQ(ids(without_home->rules), ids(whole->rules));
    const auto home_rules = unavailable(*without_home);
    ASSERT_FALSE(home_rules.empty());
    // Together with the check above it, this demands a real split: some rules lose their roots,
    // but not the whole catalogue.
    EXPECT_LT(home_rules.size(), without_home->rules.size());
    const auto& xet = *std::ranges::find(without_home->rules, "ai.huggingface-xet-cache", &CleanupRule::id);
    // The reason names the rule itself, so the text can be shown or logged alone. The log line
    // further down repeats it word for word after "reason=".
    EXPECT_EQ(xet.unavailable_reason, "Declarative rule ai.huggingface-xet-cache: failed to resolve the current user's home directory");
    EXPECT_TRUE(xet.roots.empty());
    EXPECT_FALSE(xet.applicability.empty());  // the probes keep their shape
    // The counterpart: this rule's roots do not depend on USERPROFILE, so it keeps them and has no
    // reason.
    const auto& adobe = *std::ranges::find(without_home->rules, "app.adobe-media-cache", &CleanupRule::id);
    EXPECT_EQ(adobe.unavailable_reason, std::nullopt);
    EXPECT_FALSE(adobe.roots.empty());
    // One line for each unavailable rule, no more: 5 such rules would have to give 5 lines.
    EXPECT_EQ(capture->matching("cleanup_rule_unavailable rule_id=").size(), home_rules.size());
    EXPECT_EQ(capture->matching("cleanup_rule_unavailable rule_id=ai.huggingface-xet-cache reason=Declarative rule "
                                "ai.huggingface-xet-cache: failed to resolve the current user's home directory")
                  .size(),
              1u);

    // The same environment object is used again and must see the new value. If it, or the compiled
    // catalogue, remembered the failure, the rules would stay unavailable after the variable came
    // back.
    machine.set_environment("USERPROFILE", machine.profile().text());
    auto restored = compile_catalog(*quillfern::core::filesystem::file_system(), environment);
    ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(unavailable(*restored).empty());
}

// All embedded files are parsed and validated before the platform is chosen, so a defect in a
// macOS file stops a Windows load too. The first outcome is also final for a loader object.
TEST(EmbeddedCatalogue, ABrokenMacosFileFailsTheWindowsLoadForGood) {
    SandboxMachine machine;
    const std::string broken = "macos/system/system.user-temp.toml";
    std::atomic<int> parses = 0;
    bool fixed = false;
    // The loader gets its files from this callback, which lets the test damage one entry and count
    // how often the files are asked for. The counter and the flag are captured by reference, so
    // later changes reach the callback.
    declarative_catalog::DeclarativeCatalogLoader loader([&] {
        ++parses;
        auto entries = declarative_catalog::embedded_rule_entries();
        // A key without a value at the start of the text is a syntax error in TOML whatever
        // follows it, so the failure arises in parsing and not in validation.
        for (auto& entry : entries)
            if (entry.path == broken && !fixed) entry.text.insert(0, "id = \n");
        return entries;
    });
    auto first = loader.load(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{});
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().starts_with("declarative rule " + broken + " has invalid TOML: ")) << first.error();
    // From here the callback would deliver sound text. The second load must still fail with the
    // same message, which shows that the kept result is returned and the files are not read again.
    fixed = true;
    auto second = loader.load(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), first.error());
    // Two loads, one call of the callback: the failure is cached just as a success would have to
    // be.
    EXPECT_EQ(parses, 1);
    // The number of files is known even though the load failed, so it does not depend on the
    // parsed rules.
    EXPECT_EQ(loader.source_count(), 205u);

    // A macOS file that decodes but fails validation fails the same way.
    declarative_catalog::DeclarativeCatalogLoader invalid([&] {
        auto entries = declarative_catalog::embedded_rule_entries();
        // The 13 is the length of the text being replaced, risk = "safe" with its quotes. The file
        // must contain that text: otherwise find returns npos and replace throws.
        for (auto& entry : entries)
            if (entry.path == broken) entry.text.replace(entry.text.find("risk = \"safe\""), 13, "risk = \"recoverable\"");
        return entries;
    });
    // A new loader is needed, since the first one holds on to its own failure. Only the rule id is
    // looked for in the message, so the wording of the validation may change without breaking this
    // test.
    auto refused = invalid.load(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("system.user-temp"), std::string::npos) << refused.error();
}

// Compiles single sources without the loader, to check how optional keys, matchers and the
// platform guard carry over from the parsed file to the rule.
TEST(EmbeddedCatalogue, CompilingOneSource) {
    SandboxMachine machine;
    ProcessRootEnvironment environment;
    auto sources = declarative_schema::parse_sources(declarative_catalog::embedded_rule_entries());
    ASSERT_TRUE(sources.has_value()) << sources.error();
    // Returns a copy, so a test can alter a source without touching the parsed list. An unknown
    // path records a failure and gives an empty source, so the cause is reported before the checks
    // that then fail.
    auto find = [&](std::string_view path) {
        for (const auto& entry : *sources)
            if (entry.path == path) return entry.rule;
        ADD_FAILURE() << path;
        return DeclarativeRuleSource{};
    };

    auto crash_dumps = declarative_catalog::compile_source(*quillfern::core::filesystem::file_system(), environment, find("windows/system/system.crash-dumps.toml"));
    ASSERT_TRUE(crash_dumps.has_value());
    EXPECT_TRUE(crash_dumps->default_selected);
    EXPECT_TRUE(crash_dumps->recommended_selected);  // no key: follows the default
    EXPECT_EQ(crash_dumps->category, RuleCategory::System);
    // The root template is resolved against this machine's profile, so the expected path is built
    // from it and not written out.
    EXPECT_EQ(crash_dumps->roots, std::vector<WindowsPath>{WindowsPath(machine.profile().text() + R"(\AppData\Local\CrashDumps)")});

    auto uv = declarative_catalog::compile_source(*quillfern::core::filesystem::file_system(), environment, find("windows/development/dev.uv-cache.toml"));
    ASSERT_TRUE(uv.has_value());
    // The two selection flags differ here, so the recommended one comes from the source's own key;
    // in the rule above it was absent and took the default's value.
    EXPECT_FALSE(uv->default_selected);
    EXPECT_TRUE(uv->recommended_selected);
    EXPECT_EQ(uv->execution_kind, ExecutionKind::DeleteWholeRoot);
    EXPECT_TRUE(uv->requires_app_close);
    EXPECT_EQ(uv->category, RuleCategory::Development);

    // The three conditions must keep the order of the file: age first, then extension, then depth.
    // AllOf means an entry has to meet all three, so a partial download younger than 7 days is not
    // matched.
    auto partial = declarative_catalog::compile_source(*quillfern::core::filesystem::file_system(), environment, find("windows/system/system.stale-partial-downloads.toml"));
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->matcher.kind, CleanupMatcherKind::AllOf);
    ASSERT_EQ(partial->matcher.items.size(), 3u);
    EXPECT_EQ(partial->matcher.items[0].kind, CleanupMatcherKind::OlderThanDays);
    EXPECT_EQ(partial->matcher.items[0].number, 7u);
    EXPECT_EQ(partial->matcher.items[1].kind, CleanupMatcherKind::ExtensionIn);
    EXPECT_EQ(partial->matcher.items[2].kind, CleanupMatcherKind::MaxDepth);

    // Only the verification platform is changed; the rule is otherwise the one that compiled
    // above. A Windows rule verified on macOS is therefore refused just as a macOS file is, and
    // with the same message.
    auto verified_elsewhere = find("windows/system/system.crash-dumps.toml");
    verified_elsewhere.verification.verified_platform = SourcePlatform::Macos;
    EXPECT_EQ(declarative_catalog::compile_source(*quillfern::core::filesystem::file_system(), environment, verified_elsewhere).error(),
              "declarative rule platform macos does not match the current build target");
    // A genuine macOS source passed in directly is refused as well, so compile_source guards
    // itself and does not rely on the loader having filtered the list.
    EXPECT_EQ(declarative_catalog::compile_source(*quillfern::core::filesystem::file_system(), environment, find("macos/system/system.user-temp.toml")).error(),
              "declarative rule platform macos does not match the current build target");
}

// The roots the catalogue writes below the home folder are clone-cache roots, whose repository
// clones are the rule's; a root from any other variable (the temporary folder, the application-data
// folders the environment names) is none.
TEST(EmbeddedCatalogue, CloneCacheRootsAreTheCataloguesFixedPlacesBelowTheProfile) {
    SandboxMachine machine;
    ProcessRootEnvironment environment;
    auto sources = declarative_schema::parse_sources(declarative_catalog::embedded_rule_entries());
    ASSERT_TRUE(sources.has_value()) << sources.error();
    // Expected paths are joined to this text, so each entry in the table starts with a backslash.
    const std::string home = machine.profile().text();
    struct Case {
        const char* file;
        // The order counts, since the vectors are compared as a whole: it must follow the order of
        // the roots in the rule file. An empty list means that the rule has no such root.
        std::vector<std::string> clone_cache_roots;  // below the home folder
    };
    const Case cases[] = {
        {"windows/development/dev.cargo-cache.toml", {R"(\.cargo\registry\cache)", R"(\.cargo\registry\src)", R"(\.cargo\git)", R"(\.rustup\downloads)"}},
        {"windows/development/dev.user-tool-cache.toml",
         {R"(\.bun\install\cache)", R"(\.cache\node\corepack)", R"(\.node-gyp)", R"(\.pyenv\pyenv-win\install_cache)",
          R"(\.cache\ruff)", R"(\.cache\mypy)", R"(\.cache\pre-commit)", R"(\.cache\puppeteer)", R"(\.cache\selenium)"}},
        {"windows/system/system.user-temp.toml", {}},
        {"windows/system/system.crash-dumps.toml", {}},
    };
    for (const auto& c : cases) {
        // The projection returns a view of each entry's path, so the search compares text without
        // copying. The fatal check that follows is needed before the result is dereferenced.
        const auto found = std::ranges::find(*sources, std::string_view(c.file), [](const auto& entry) -> std::string_view { return entry.path; });
        ASSERT_NE(found, sources->end()) << c.file;
        auto rule = declarative_catalog::compile_source(*quillfern::core::filesystem::file_system(), environment, found->rule);
        ASSERT_TRUE(rule.has_value()) << c.file;
        // With the home C:\Users\alice, the entry \.cargo\git becomes C:\Users\alice\.cargo\git.
        std::vector<WindowsPath> expected;
        for (const auto& below : c.clone_cache_roots) expected.emplace_back(home + below);
        EXPECT_EQ(rule->clone_cache_roots, expected) << c.file;
    }
}

// Starts from a rule that passes and breaks it in one way, or in two where the precedence of the
// checks matters. With two defects, the expected message tells which check has to come first.
TEST(CatalogueChecks, EachCheckInItsPlace) {
    // Builds a new rule on each call that satisfies all the checks, so a rejection comes from the
    // change made to it and nothing else.
    auto sound = [] {
        CleanupRule rule;
        rule.id = "system.crash-dumps";
        rule.category = RuleCategory::System;
        rule.schema_version = 3;
        rule.rule_version = 1;
        rule.applicability = {ApplicabilityProbe{}};
        rule.evidence = "Dumps are written again.";
        rule.verified_at = "2026-07-18";
        rule.lifecycle = SourceLifecycle::Verified;
        rule.roots = {WindowsPath(R"(C:\Data)")};
        return rule;
    };
    struct Case {
        std::string name;
        // Edits the fresh rule in place. Several cases plant a second defect that a later check
        // would report.
        std::function<void(CleanupRule&)> change;
        std::string message;  // "" when accepted
    };
    const std::string prefix = "cleanup rule system.crash-dumps ";
    // The paired defects fix the order schema, version, id, and then default selection, probe,
    // high impact, lifecycle, evidence, date, roots. Blank text counts as missing, the ideographic
    // space U+3000 included. Roots are compared by whole components, without regard to case or a
    // trailing backslash: C:\B\x and C:\b overlap in either order, C:\Data and C:\Database do not.
    // C:Data has a drive but no root directory and so is not absolute.
    const std::vector<Case> cases{
        {"sound", [](CleanupRule&) {}, ""},
        {"schema", [](CleanupRule& r) { r.schema_version = 2; r.rule_version = 0; }, prefix + "uses an unsupported schema version"},
        {"version", [](CleanupRule& r) { r.rule_version = 0; r.id = "X"; }, "cleanup rule X must have a positive version"},
        {"id", [](CleanupRule& r) { r.id = "System.x"; }, "cleanup rule System.x has an invalid ID"},
        {"empty id", [](CleanupRule& r) { r.id = ""; }, "cleanup rule  has an invalid ID"},
        {"default not safe", [](CleanupRule& r) { r.default_selected = true; r.risk = SourceRisk::Recoverable; r.applicability.clear(); },
         prefix + "is not safe and cannot be selected by default"},
        {"no probe", [](CleanupRule& r) { r.applicability.clear(); r.risk = SourceRisk::HighImpact; }, prefix + "has no applicability probe"},
        {"high impact", [](CleanupRule& r) { r.risk = SourceRisk::HighImpact; r.lifecycle = SourceLifecycle::Candidate; },
         "high-impact cleanup rule system.crash-dumps must use a dedicated cleaner"},
        {"candidate", [](CleanupRule& r) { r.lifecycle = SourceLifecycle::Candidate; r.evidence.clear(); },
         "unverified or disabled rule system.crash-dumps cannot enter the production catalog"},
        {"disabled", [](CleanupRule& r) { r.lifecycle = SourceLifecycle::Disabled; },
         "unverified or disabled rule system.crash-dumps cannot enter the production catalog"},
        {"deprecated passes", [](CleanupRule& r) { r.lifecycle = SourceLifecycle::Deprecated; }, ""},
        {"blank evidence", [](CleanupRule& r) { r.evidence = " \u3000\t"; r.verified_at.clear(); }, prefix + "has no verification evidence"},
        {"blank date", [](CleanupRule& r) { r.verified_at = " "; r.roots = {WindowsPath("x")}; }, prefix + "has no verification date"},
        {"relative root", [](CleanupRule& r) { r.roots.push_back(WindowsPath(R"(C:Data)")); }, prefix + "contains a non-absolute root at index 1"},
        {"nested, other case", [](CleanupRule& r) { r.roots.push_back(WindowsPath(R"(c:\data\Cache)")); },
         prefix + "contains overlapping roots at indexes 0 and 1"},
        {"outer after inner", [](CleanupRule& r) { r.roots = {WindowsPath(R"(C:\A)"), WindowsPath(R"(C:\B\x)"), WindowsPath(R"(C:\b)")}; },
         prefix + "contains overlapping roots at indexes 1 and 2"},
        {"identical", [](CleanupRule& r) { r.roots.push_back(WindowsPath(R"(C:\Data\)")); }, prefix + "contains overlapping roots at indexes 0 and 1"},
        {"shared prefix only", [](CleanupRule& r) { r.roots.push_back(WindowsPath(R"(C:\Database)")); }, ""},
        {"no roots", [](CleanupRule& r) { r.roots.clear(); }, ""},
    };
    for (const auto& c : cases) {
        auto rule = sound();
        c.change(rule);
        auto checked = check_catalog({rule});
        // An accepted rule is turned into an empty string, so one comparison covers both outcomes,
        // and the case name identifies the table row on failure.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.message) << c.name;
    }

    // Both rules share the id and the root. The message about the id shows that this check comes
    // before the one for ownership.
    auto second = sound();
    EXPECT_EQ(check_catalog({sound(), second}).error(), "Duplicate cleanup rule ID: system.crash-dumps");
    second.id = "system.other";
    // The same folder in another case still counts as the same root. Neither rule sets a priority,
    // so both have the default and nothing decides which of them owns the folder.
    second.roots = {WindowsPath(R"(c:\data)")};
    EXPECT_EQ(check_catalog({sound(), second}).error(),
              "scan plan ownership conflict: system.crash-dumps and system.other use the same root and priority");
}

// Overlap can only be judged on real paths. Compiling the source succeeds, and the conflict is
// reported by check_catalog, so a caller has to run both steps.
TEST(CatalogueChecks, OverlapFoundAfterTemplatesResolve) {
    SandboxMachine machine;
    DeclarativeRuleSource source;
    source.id = "app.vendor-cache";
    source.schema_version = 3;
    source.rule_version = 1;
    source.applicability = {DeclarativeApplicabilitySource{}};
    source.roots.resize(2);
    // Both templates start from the same variable and use forward slashes; once resolved, the
    // second folder lies inside the first.
    source.roots[0].template_text = "${local_app_data}/Vendor";
    source.roots[1].template_text = "${local_app_data}/Vendor/Cache";
    // Filled by position: lifecycle, evidence, date and platform. The platform must be Windows, or
    // compile_source would refuse the rule before the overlap could be seen.
    source.verification = {SourceLifecycle::Verified, "Rebuilt on start.", "2026-07-18", SourcePlatform::Windows, {}};
    auto rule = declarative_catalog::compile_source(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{}, source);
    ASSERT_TRUE(rule.has_value()) << rule.error();
    EXPECT_EQ(check_catalog({*rule}).error(), "cleanup rule app.vendor-cache contains overlapping roots at indexes 0 and 1");
}

// Covers the four combinations that matter: nothing asked for, standard rules alone, too many
// custom rules, and the allowed number of custom rules with invalid content.
TEST(RuleRegistry, CatalogueThenCustomRules) {
    SandboxMachine machine;
    ProcessRootEnvironment environment;
    const auto& platform = quillfern::tests::windows_ports().files;
    // Leaving out the standard rules with no custom ones is a valid request that gives an empty
    // registry, not an error.
    EXPECT_TRUE(registry_for_request(*quillfern::core::filesystem::file_system(), environment, platform, {}, false)->empty());
    EXPECT_EQ(registry_for_request(*quillfern::core::filesystem::file_system(), environment, platform, {}, true)->size(), 87u);
    // The 21 rules are default-constructed and would fail on their schema version too. The message
    // about their number shows that the limit is checked before any single rule.
    std::vector<CustomCleanupRule> custom(21);
    EXPECT_EQ(registry_for_request(*quillfern::core::filesystem::file_system(), environment, platform, custom, false).error().diagnostic, "too many custom cleanup rules");
    // 20 is the largest number accepted. The request now gets past the limit and fails on the
    // content of the rules, so the error moves to the schema version.
    custom.resize(20);
    EXPECT_EQ(registry_for_request(*quillfern::core::filesystem::file_system(), environment, platform, custom, true).error().diagnostic, "unsupported custom cleanup rule schema version");
}

// Prints what each Windows rule would touch on a sandbox machine with a few profile folders:
//   build/tests/core_tests --gtest_filter=EmbeddedCatalogue.PrintResolvedRoots
TEST(EmbeddedCatalogue, PrintResolvedRoots) {
    SandboxMachine machine;
    const auto local = machine.profile().text() + R"(\AppData\Local)";
    // The profile folders must exist before the catalogue is compiled, because the roots for each
    // browser or editor profile are derived from the folders found there.
    for (const auto* folder : {R"(\Google\Chrome\User Data\Default)", R"(\Google\Chrome\User Data\Profile 1)",
                               R"(\Mozilla\Firefox\Profiles\abcd.default-release)", R"(\JetBrains\IntelliJIdea2025.2)"})
        machine.make_directory(local + folder);
    auto catalog = compile_catalog(*quillfern::core::filesystem::file_system(), ProcessRootEnvironment{});
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    // Collected in a string first, so the same listing can be searched by the checks and then
    // printed.
    std::ostringstream out;
    using quillfern::core::shared::wire_name;
    for (const auto& rule : catalog->rules) {
        out << rule.id << " (" << wire_name(rule.category) << ", " << wire_name(rule.risk) << ", " << wire_name(rule.execution_kind)
            << (rule.requires_app_close ? ", closes applications" : "") << (rule.default_selected ? ", selected" : "") << ")\n";
        for (const auto& root : rule.roots) out << "    " << root.text() << "\n";
    }
    const auto listing = out.str();
    // The test creates the folder "Profile 1" but no Cache below it. The root is listed all the
    // same, so a root need not exist itself as long as the profile it belongs to does.
    EXPECT_NE(listing.find(local + R"(\Google\Chrome\User Data\Profile 1\Cache)"), std::string::npos);
    EXPECT_NE(listing.find(local + R"(\Mozilla\Firefox\Profiles\abcd.default-release\cache2)"), std::string::npos);
    // The checks above do not end the test, so the listing is printed even when one of them fails,
    // which is when it helps most.
    std::cout << listing;
}

}  // namespace embedded_catalog_test
