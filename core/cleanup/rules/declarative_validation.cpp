/*
 * Turns the text of rule files into validated rules, or stops with one message. parse_sources
 * decodes each entry and hands it to validate_rule, which settles schema version, ID and path
 * first, so that later messages can name the rule by its ID, and then calls the narrower checks.
 * Matcher breadth is worked out before the root loop, because it decides whether a root needs the
 * extra location check. Calls share no state: each list that must be free of duplicates gets its
 * own SeenValues. IDs are compared across the set only after every entry has passed.
 */
#include "core/cleanup/rules/declarative_validation.hpp"

#include "core/shared/unicode.hpp"
#include "core/shared/web_address.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace quillfern::core::cleanup::rules::declarative_schema {

namespace {

constexpr std::uint32_t schema_version = 3;
constexpr std::size_t max_id_bytes = 128;
constexpr std::size_t max_text_bytes = 256;
constexpr std::size_t max_references = 8;
constexpr std::size_t max_roots = 32;
constexpr std::size_t max_probes = 64;

using shared::wire_name;

std::unexpected<std::string> refuse(std::string message) {
    return std::unexpected(std::move(message));
}

std::string rule_says(std::string_view id, std::string_view what) {
    return "declarative rule " + std::string(id) + " " + std::string(what);
}

// The ID doubles as a file name in the path validate_rule expects, so upper case is refused as
// well: `a.b-1` passes and `A.b-1` fails.
bool is_valid_id(std::string_view id) {
    return !id.empty() && id.size() <= max_id_bytes && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// The limit counts the trimmed bytes, so 256 letters with spaces around them pass, and a value of
// spaces alone fails as empty. A caller that refuses outer white space must also call is_trimmed,
// as validate_process_names does.
Check bounded_text(std::string_view value, std::string_view label) {
    auto trimmed = shared::unicode::trim_white_space(value);
    if (trimmed.empty() || trimmed.size() > max_text_bytes)
        return refuse(std::string(label) + " is empty or exceeds " + std::to_string(max_text_bytes) + " bytes");
    return {};
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // UTF-8 writes these as 0xC2 followed by 0x80 to 0x9F, so U+0085 arrives as C2 85, while
        // C2 A0, the no-break space, is not counted. The length test keeps a final 0xC2 from
        // reading past the end.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;  // U+0080..U+009F
    }
    return false;
}

bool is_trimmed(std::string_view text) {
    return shared::unicode::trim_white_space(text) == text;
}

bool SeenValues::insert(std::string_view value) {
    // Only the lowered copy is stored, so `Foo.exe` after `foo.EXE` yields false.
    return seen_.insert(shared::unicode::ascii_lower(value)).second;
}

bool is_valid_verification_date(std::string_view date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
    // Must come before the conversion below, which subtracts '0' from each character without
    // looking at it.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_ascii_digit(date[i])) return false;
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (date[i] - '0');
        return value;
    };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 2020 || month < 1 || month > 12) return false;
    // 2024-02-29 passes, since 2024 divides by 4 and not by 100. 2100-02-29 fails, since 2100
    // divides by 100 but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day >= 1 && day <= last;
}

Check validate_references(std::string_view id, const std::vector<std::string>& references) {
    if (references.size() > max_references) return refuse(rule_says(id, "exceeds the verification reference limit"));
    SeenValues seen;
    for (const auto& reference : references) {
        if (reference.size() < 8 || reference.size() > 1024 || !reference.starts_with("https://") ||
            shared::unicode::contains_white_space(reference) || has_control_character(reference) || !seen.insert(reference))
            return refuse(rule_says(id, "contains an invalid verification reference"));
        if (!shared::web_address::has_host_after_https_scheme(reference))
            return refuse(rule_says(id, "contains a verification reference without a host name: " + reference));
    }
    return {};
}

Check validate_process_names(const DeclarativeRuleSource& rule) {
    const auto& names = rule.required_stopped_processes;
    // True in the two contradictory cases: no names although the app must close, or names although
    // it need not.
    if (names.empty() == rule.execution.requires_app_close)
        return refuse(rule_says(rule.id, "has inconsistent app-close behavior and process names"));
    SeenValues seen;
    for (const auto& name : names) {
        if (auto bounded = bounded_text(name, "process name"); !bounded) return bounded;
        // A slash would make the entry a path, and a comma could join two names, so `a.exe,b.exe`
        // is refused.
        if (!is_trimmed(name) || has_control_character(name) || name.find_first_of("/\\,\"") != std::string::npos)
            return refuse(rule_says(rule.id, "process names must be individual executable names"));
        if (!seen.insert(name)) return refuse(rule_says(rule.id, "contains a duplicate process name"));
    }
    return {};
}

Check validate_rule(std::string_view path, const DeclarativeRuleSource& rule) {
    const std::string shown_path(path);
    if (rule.schema_version != schema_version)
        return refuse("declarative rule " + shown_path + " must use schema version " + std::to_string(schema_version));
    if (rule.rule_version == 0) return refuse("declarative rule " + shown_path + " must have a positive version");
    if (!is_valid_id(rule.id)) return refuse("declarative rule " + shown_path + " has an invalid ID");
    // Built from the rule's own fields, so moving a file to another category folder without
    // editing its category is refused.
    auto expected_path =
        std::string(wire_name(rule.platform)) + "/" + std::string(wire_name(rule.category)) + "/" + rule.id + ".toml";
    if (path != expected_path)  // three parts equal to these is exactly this text, since none of them holds "/"
        return refuse("declarative rules must use platform/category/ID.toml paths: " + shown_path + " -> " + expected_path);

    const auto& id = rule.id;
    // An unset recommendation follows default_selected, so a default rule fails the second test
    // below only when its file says false explicitly.
    const bool recommended = rule.recommended_selected.value_or(rule.default_selected);
    if (rule.default_selected && rule.risk != SourceRisk::Safe) return refuse(rule_says(id, "has an unsafe default risk"));
    if (rule.default_selected && !recommended)
        return refuse(rule_says(id, "cannot disable the interactive recommendation for an automatic rule"));
    // Default-selected rules are known to be Safe by now, so this concerns rules that are
    // recommended without being selected by default. An empty root list passes here and is refused
    // by the count check further down.
    if (recommended && rule.risk == SourceRisk::Recoverable &&
        !std::all_of(rule.roots.begin(), rule.roots.end(), [](const auto& root) { return root.verified_rebuildable; }))
        return refuse(rule_says(id, "must verify every rebuildable root before recommending recoverable cleanup"));

    const auto& verification = rule.verification;
    if (verification.lifecycle == SourceLifecycle::Candidate || verification.lifecycle == SourceLifecycle::Disabled)
        return refuse(rule_says(id, "has a lifecycle that is not allowed in production"));
    if (verification.verified_platform != rule.platform) return refuse(rule_says(id, "has a mismatched verification platform"));
    if (auto bounded = bounded_text(verification.evidence, "verification evidence"); !bounded) return bounded;
    if (auto references = validate_references(id, verification.references); !references) return references;
    if (!is_valid_verification_date(verification.verified_at)) return refuse(rule_says(id, "has an invalid verification date"));

    if (rule.roots.empty() || rule.roots.size() > max_roots)
        return refuse(rule_says(id, "must have 1-" + std::to_string(max_roots) + " roots"));
    if (rule.applicability.empty() || rule.applicability.size() > max_probes)
        return refuse(rule_says(id, "must have 1-" + std::to_string(max_probes) + " applicability probes"));
    for (const auto& probe : rule.applicability)
        if (auto checked = validate_probes(id, rule.platform, probe, 0); !checked) return checked;

    const bool broad = is_broad(rule.matcher);
    SeenValues templates;
    for (const auto& root : rule.roots) {
        auto parsed = parse_root_template(root.template_text);
        if (!parsed) return refuse(parsed.error());
        if (!variable_available(parsed->variable, rule.platform))
            return refuse(rule_says(id, "uses path variable ${" + std::string(wire_name(parsed->variable)) +
                                            "}, which is not available on " + std::string(wire_name(rule.platform))));
        if (!templates.insert(root.template_text)) return refuse(rule_says(id, "contains a duplicate root"));
        // Suffixes are checked here before validate_broad_matcher_location splits them into
        // segments through root_patterns.
        if (auto checked = validate_root_expansion(id, root); !checked) return checked;
        if (auto checked = validate_root_ownership(id, *parsed); !checked) return checked;
        if (auto checked = reject_downloads_root(rule, *parsed); !checked) return checked;
        if (broad)
            if (auto checked = validate_broad_matcher_location(rule, root, *parsed); !checked) return checked;
    }
    if (auto checked = validate_matcher(id, rule.matcher, 0); !checked) return checked;
    if (auto checked = validate_whole_root(rule); !checked) return checked;
    return validate_process_names(rule);
}

std::expected<std::vector<ValidatedRule>, std::string> parse_sources(std::span<const RuleFileEntry> entries) {
    std::vector<ValidatedRule> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        auto rule = decode_rule_source(entry.text);
        if (!rule) return refuse("declarative rule " + entry.path + " has invalid TOML: " + rule.error().render());
        if (auto checked = validate_rule(entry.path, *rule); !checked) return std::unexpected(checked.error());
        out.push_back(ValidatedRule{std::move(*rule), entry.path});
    }
    // The path is fixed by platform, category and ID, so a clash means one ID under two categories
    // or the same path listed twice. The map's views point into `out`, which must not change while
    // the map is in use.
    std::map<std::pair<SourcePlatform, std::string>, std::string_view> first_path;
    for (const auto& validated : out) {
        auto [at, inserted] = first_path.emplace(std::pair{validated.rule.platform, validated.rule.id}, validated.path);
        if (!inserted)
            return refuse("duplicate declarative rule ID on the same platform: " + validated.rule.id + " (" + std::string(at->second) +
                          " / " + validated.path + ")");
    }
    return out;
}

}  // namespace quillfern::core::cleanup::rules::declarative_schema
