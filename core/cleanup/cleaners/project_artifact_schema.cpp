/*
 * Turns the text of project rule files into checked, sorted rule records. parse_catalog drives it:
 * parse_rule_source reads the TOML and fills a record through the field tables, then
 * validate_rule_source judges the values, and the first failure in any file ends the call. Shape
 * and value checks are kept apart, so a validator can rely on the record's types but on nothing
 * about its contents. The functions share no changing state; the field tables are constant, and
 * each result owns its strings.
 */
#include "core/cleanup/cleaners/project_artifact_schema.hpp"

#include "core/cleanup/rules/field_decoding.hpp"
#include "core/cleanup/rules/toml_document.hpp"
#include "core/shared/web_address.hpp"
#include "core/shared/wire_enum.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace quillfern::core::shared {
// The names stand in the order of the enumerators, so a new kind needs its name at the same
// position. They start with a small letter, unlike the tags in artifact_union that the TOML reader
// is given, so the two sets of strings must not be swapped.
template <>
struct WireNames<cleanup::cleaners::ProjectArtifactKind> {
    static constexpr std::array<std::string_view, 2> names{"relativeDirectory", "descendantDirectory"};
};
}  // namespace quillfern::core::shared

namespace quillfern::core::cleanup::cleaners::project_artifact_schema {

namespace {

using namespace rules::decoding;
using rules::TomlValue;

using Match = ProjectMatchSource;
// The flag is false on all four fields because a match table may leave out any list. A missing
// list stays empty, and validate_marker_spec later decides which empty lists are acceptable.
const std::array<Field<Match>, 4> match_fields{{
    {"file_names_any", false, [](const TomlValue& v, Match& r) { return assign(r.file_names_any, decode_text_list(v)); }},
    {"file_suffixes_any", false, [](const TomlValue& v, Match& r) { return assign(r.file_suffixes_any, decode_text_list(v)); }},
    {"relative_paths_all", false, [](const TomlValue& v, Match& r) { return assign(r.relative_paths_all, decode_text_list(v)); }},
    {"relative_paths_any", false, [](const TomlValue& v, Match& r) { return assign(r.relative_paths_any, decode_text_list(v)); }},
}};

using Artifact = ProjectArtifactSource;
// The variants follow the order of the ProjectArtifactKind enumerators. Each lists just its own
// fields, all marked true, so the fields of the other kind keep their defaults: a relative
// directory leaves name empty and max_depth at 0.
const TaggedUnion<Artifact, ProjectArtifactKind> artifact_union{
    "ProjectArtifactSource",
    {
        {"RelativeDirectory", {{"path", true, [](const TomlValue& v, Artifact& r) { return assign(r.path, decode_text(v)); }}}},
        {"DescendantDirectory",
         {{"name", true, [](const TomlValue& v, Artifact& r) { return assign(r.name, decode_text(v)); }},
          {"max_depth", true,
           [](const TomlValue& v, Artifact& r) {
               // Any u64 passes here on purpose of range: the limit of 1 to max_descendant_depth
               // belongs to validate_artifact_spec, which answers with its own message prefixed by
               // the file name.
               return assign(r.max_depth, decode_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"));
           }}}},
    },
};

using Verification = ProjectVerificationSource;
const std::array<Field<Verification>, 3> verification_fields{{
    {"lifecycle", true, [](const TomlValue& v, Verification& r) { return assign(r.lifecycle, decode_text(v)); }},
    {"evidence", true, [](const TomlValue& v, Verification& r) { return assign(r.evidence, decode_text_list(v)); }},
    {"verified_at", true, [](const TomlValue& v, Verification& r) { return assign(r.verified_at, decode_text(v)); }},
}};

using Rule = ProjectArtifactRuleSource;
// All ten fields are marked true, so none falls back to the defaults of the struct. The nested
// tables reuse match_fields and verification_fields, which therefore have to be defined above this
// one.
const std::array<Field<Rule>, 10> rule_fields{{
    {"id", true, [](const TomlValue& v, Rule& r) { return assign(r.id, decode_text(v)); }},
    {"schema_version", true, [](const TomlValue& v, Rule& r) { return assign(r.schema_version, decode_u32(v)); }},
    {"rule_version", true, [](const TomlValue& v, Rule& r) { return assign(r.rule_version, decode_u32(v)); }},
    {"platforms", true, [](const TomlValue& v, Rule& r) { return assign(r.platforms, decode_text_list(v)); }},
    {"category", true, [](const TomlValue& v, Rule& r) { return assign(r.category, decode_text(v)); }},
    {"risk", true, [](const TomlValue& v, Rule& r) { return assign(r.risk, decode_text(v)); }},
    {"default_selected", true, [](const TomlValue& v, Rule& r) { return assign(r.default_selected, decode_flag(v)); }},
    {"match", true,
     [](const TomlValue& v, Rule& r) { return assign(r.match, decode_record<Match>(v, "ProjectMatchSource", fields_of(match_fields))); }},
    {"artifacts", true,
     [](const TomlValue& v, Rule& r) {
         return assign(r.artifacts, decode_list<Artifact>(v, [](const TomlValue& item) { return decode_tagged(item, artifact_union, true); }));
     }},
    {"verification", true,
     [](const TomlValue& v, Rule& r) {
         return assign(r.verification, decode_record<Verification>(v, "ProjectVerificationSource", fields_of(verification_fields)));
     }},
}};

std::string failure(std::string_view file_name, std::string_view message) {
    std::string text(file_name);
    text += ": ";
    text += message;
    return text;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }
// Compares character ranges instead of calling the C library, so the answer does not depend on the
// locale, and a negative char from a UTF-8 byte is simply no match.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A hyphen may stand inside a token but not at either end: "node-modules" passes, "-node" and
// "node-" do not. The empty test comes first because front and back need at least one character.
bool is_id_token(std::string_view token) {
    if (token.empty() || token.front() == '-' || token.back() == '-') return false;
    return std::all_of(token.begin(), token.end(), [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
}

// Checks the dot-separated tokens after the prefix one at a time. For "project.node.cache" it
// tests "node", then "cache", and finds no further dot. "project.node." fails, because removing
// "node." leaves an empty token, which is_id_token refuses.
bool is_rule_id(std::string_view id) {
    constexpr std::string_view prefix = "project.";
    if (!id.starts_with(prefix)) return false;
    std::string_view rest = id.substr(prefix.size());
    if (rest.empty()) return false;
    for (;;) {
        auto dot = rest.find('.');
        // When there is no further dot, find gives npos and substr then takes the whole rest, so
        // the last token is checked before the next line ends the loop.
        if (!is_id_token(rest.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

// Needs the leading dot and at least one character after it: ".sln" passes, "." and "sln" do not.
// Further dots are allowed, as in ".a.b".
bool is_marker_suffix(std::string_view suffix) {
    return suffix.size() > 1 && suffix.front() == '.' && suffix.find_first_of("/\\") == std::string_view::npos;
}

std::optional<std::string> check_relative_path(std::string_view file_name, std::string_view subject, std::string_view value) {
    if (is_normalized_relative_path(value)) return std::nullopt;
    return failure(file_name, std::string(subject) + " must be a normalized relative path");
}

}  // namespace

// Both steps can fail, and both errors are rendered against the same text so that the message can
// show a position. A decoding error may carry no span, in which case a default one is used. No
// file name is added here, since this function does not know it; parse_catalog adds it.
std::expected<ProjectArtifactRuleSource, std::string> parse_rule_source(std::string_view text) {
    auto document = rules::parse_toml(text);
    if (!document) return std::unexpected(rules::render_positioned(text, document.error().span, document.error().message));
    auto rule = decode_record<Rule>(*document, "ProjectArtifactRuleSource", fields_of(rule_fields));
    if (!rule) return std::unexpected(rules::render_positioned(text, rule.error().span.value_or(rules::Span{}), rule.error().message));
    return std::move(*rule);
}

// Splits at both kinds of slash and judges each piece, without touching the disk. "target/debug"
// passes; "/target", "C:target", "./target" and "a/../b" fail. A ".." is refused at any position
// because it could lead out of the project root.
bool is_normalized_relative_path(std::string_view value) {
    if (value.empty() || is_separator(value.front())) return false;
    if (value.size() >= 2 && is_ascii_letter(value[0]) && value[1] == ':') return false;
    bool first = true;
    std::size_t start = 0;
    while (start < value.size()) {
        auto end = value.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view piece = value.substr(start, end - start);
        start = end + 1;
        // Skipping empty pieces means doubled and trailing separators do not count as pieces, so
        // "a//b" and "a/" are accepted.
        if (piece.empty()) continue;
        if (piece == "..") return false;
        if (piece == "." && first) return false;
        first = false;
    }
    return true;
}

// Stricter than is_normalized_relative_path: the value must name one entry directly inside a
// folder, so a separator is refused at any position. The subject only words the message, which
// lets marker names and descendant names share the check.
std::optional<std::string> validate_path_component(std::string_view file_name, std::string_view subject, std::string_view value) {
    const bool drive_qualified = value.size() > 2 && is_ascii_letter(value[0]) && value[1] == ':';
    if (value.empty() || value == "." || value == ".." || value.find_first_of("/\\") != std::string_view::npos || drive_qualified)
        return failure(file_name, std::string(subject) + " must be one safe path component");
    return std::nullopt;
}

// A rule has to name at least one marker file name or suffix. The required relative paths narrow a
// match and cannot stand alone, so a table holding only relative_paths_all fails here.
std::optional<std::string> validate_marker_spec(std::string_view file_name, const ProjectMatchSource& match) {
    for (const auto& name : match.file_names_any)
        if (auto failed = validate_path_component(file_name, "marker file name", name)) return failed;
    if (match.file_names_any.empty() && match.file_suffixes_any.empty())
        return failure(file_name, "at least one marker file name or suffix is required");
    for (const auto& suffix : match.file_suffixes_any)
        if (!is_marker_suffix(suffix)) return failure(file_name, "marker suffix must be a single extension-like suffix");
    for (const auto* list : {&match.relative_paths_all, &match.relative_paths_any})
        for (const auto& path : *list)
            if (auto failed = check_relative_path(file_name, "required project path", path)) return failed;
    return std::nullopt;
}

// Answers with a key as well as a verdict, so validate_rule_source can find duplicates without
// comparing records. The kind leads the key, which keeps a relative path and a descendant name of
// the same text apart. The depth is part of it too: "descendant:build:3" and "descendant:build:5"
// are different definitions.
std::expected<std::string, std::string> validate_artifact_spec(std::string_view file_name, const ProjectArtifactSource& artifact) {
    if (artifact.kind == ProjectArtifactKind::RelativeDirectory) {
        if (auto failed = check_relative_path(file_name, "artifact path", artifact.path)) return std::unexpected(std::move(*failed));
        return "relative:" + artifact.path;
    }
    if (auto failed = validate_path_component(file_name, "descendant directory name", artifact.name))
        return std::unexpected(std::move(*failed));
    if (artifact.max_depth < 1 || artifact.max_depth > max_descendant_depth)
        return std::unexpected(failure(file_name, "descendant max_depth must be between 1 and " + std::to_string(max_descendant_depth)));
    return "descendant:" + artifact.name + ":" + std::to_string(artifact.max_depth);
}

// Checks the form first, then the calendar. For "2023-02-29" the year is no leap year, February
// has 28 days, and day 29 fails; "2024-02-29" passes.
bool is_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(text[i])) return false;
    // Safe to subtract '0' without a further test, because the loop above has already refused any
    // non-digit at these positions.
    auto number = [&](std::size_t at, std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
        return value;
    };
    const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
    // Has to come before the table lookup below, where a month of 0 or 13 would index outside the
    // twelve entries.
    if (month < 1 || month > 12) return false;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    constexpr std::array<unsigned, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned length = month == 2 && leap ? 29 : lengths[month - 1];
    return day >= 1 && day <= length;
}

// Runs the checks from the identity of the rule down to its evidence and stops at the first
// failure, so a file with several mistakes reports one at a time. Category, risk, schema version
// and lifecycle each accept a single value, so supporting another means changing this function.
std::optional<std::string> validate_rule_source(std::string_view file_name, const ProjectArtifactRuleSource& rule) {
    if (!is_rule_id(rule.id)) return failure(file_name, "project rule id must start with project. and use lowercase ASCII tokens");
    if (rule.schema_version != 1) return failure(file_name, "unsupported schema_version " + std::to_string(rule.schema_version));
    if (rule.rule_version == 0) return failure(file_name, "rule_version must be positive");
    if (rule.platforms.empty() ||
        !std::all_of(rule.platforms.begin(), rule.platforms.end(), [](const std::string& p) { return p == "macos" || p == "windows"; }))
        return failure(file_name, "platforms must contain only macos or windows");
    // A set drops repeats, so a smaller size shows a duplicate: {"windows", "windows"} gives 1
    // against 2.
    if (std::set<std::string>(rule.platforms.begin(), rule.platforms.end()).size() != rule.platforms.size())
        return failure(file_name, "platforms must not contain duplicates");
    if (rule.category != "development" || rule.risk != "recoverable")
        return failure(file_name, "project artifacts must use category development and risk recoverable");
    if (rule.default_selected) return failure(file_name, "project artifact rules must remain opt-in");
    if (auto failed = validate_marker_spec(file_name, rule.match)) return failed;
    if (rule.artifacts.empty()) return failure(file_name, "at least one artifact directory is required");
    std::set<std::string> keys;
    for (const auto& artifact : rule.artifacts) {
        auto key = validate_artifact_spec(file_name, artifact);
        if (!key) return std::move(key.error());
        // insert reports false in second when the key is already there. Moving the key is fine, as
        // it is not read again.
        if (!keys.insert(std::move(*key)).second) return failure(file_name, "duplicate artifact directory definition");
    }
    const auto& verification = rule.verification;
    if (verification.lifecycle != "verified") return failure(file_name, "verification.lifecycle must be verified");
    if (verification.evidence.empty() ||
        !std::all_of(verification.evidence.begin(), verification.evidence.end(),
                     [](const std::string& link) { return link.starts_with("https://"); }))
        return failure(file_name, "verification.evidence must contain HTTPS sources");
    for (const auto& link : verification.evidence)
        if (!shared::web_address::has_host_after_https_scheme(link))
            return failure(file_name, "verification.evidence source without a host name: " + link);
    if (!is_calendar_date(verification.verified_at)) return failure(file_name, "verification.verified_at must use YYYY-MM-DD");
    return std::nullopt;
}

// All or nothing: one bad file yields no catalogue, even if the others are sound. The two errors
// are handled differently on purpose of form: a parse error still needs the file name, while a
// validation message already carries it.
std::expected<std::vector<ProjectArtifactRuleSource>, std::string> parse_catalog(const std::vector<ProjectRuleFile>& sources) {
    std::vector<ProjectArtifactRuleSource> rules;
    rules.reserve(sources.size());
    std::set<std::string, std::less<>> ids;
    for (const auto& source : sources) {
        auto rule = parse_rule_source(source.text);
        if (!rule) return std::unexpected(failure(source.file_name, rule.error()));
        if (auto failed = validate_rule_source(source.file_name, *rule)) return std::unexpected(std::move(*failed));
        // The id is copied into the set before the rule is moved into the list, so the order of
        // these two steps matters.
        if (!ids.insert(rule->id).second) return std::unexpected(failure(source.file_name, "duplicate project rule id " + rule->id));
        rules.push_back(std::move(*rule));
    }
    // The ids are unique by now, so the result does not depend on the order of the sources. Order
    // has meaning beyond looks: the artifact scan lets the earlier rule win when two name the same
    // directory.
    std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rules;
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifact_schema
