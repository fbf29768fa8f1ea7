#pragma once
// The safety policy every declarative rule passes before it may be loaded: identity and file
// layout, selection against risk, verification record, counts, applicability probes, roots and
// their locations, matcher, whole-root deletion and application closing. Every check returns
// nothing or one message; the first message ends the validation of the whole set.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/cleanup/rules/root_template.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillfern::core::cleanup::rules {

// One embedded rule file: its path ("platform/category/id.toml") and its TOML text.
struct RuleFileEntry {
    std::string path;
    std::string text;
};

struct ValidatedRule {
    DeclarativeRuleSource rule;
    std::string path;
};

// A root location as the policies see it: a variable and its segments (owned, since child
// suffix patterns add segments of their own).
struct RootPattern {
    RootVariable variable = RootVariable::Home;
    std::vector<std::string> segments;
};

namespace declarative_schema {

using Check = std::expected<void, std::string>;

// A refusal of the rule `id`: "declarative rule <id> <what>".
inline std::unexpected<std::string> refuse_rule(std::string_view id, std::string_view what) {
    return std::unexpected("declarative rule " + std::string(id) + " " + std::string(what));
}

// Decodes and validates every entry in order, then refuses an id used twice on one platform.
std::expected<std::vector<ValidatedRule>, std::string> parse_sources(std::span<const RuleFileEntry> entries);
Check validate_rule(std::string_view path, const DeclarativeRuleSource& rule);

Check validate_references(std::string_view id, const std::vector<std::string>& references);
bool is_valid_verification_date(std::string_view date);
Check validate_process_names(const DeclarativeRuleSource& rule);

// Locations.
std::vector<RootPattern> root_patterns(const DeclarativeRootSource& root, const ParsedRootTemplate& parsed);
std::vector<RootPattern> child_suffix_patterns(const ParsedRootTemplate& parsed, const std::vector<std::string>& suffixes);
bool is_personal_home_folder(std::string_view segment);
bool has_protected_segment(const RootPattern& pattern);
bool has_cache_segment(const RootPattern& pattern);
bool is_app_data_location(std::span<const RootPattern> patterns);
bool is_explicit_cache_location(const RootPattern& pattern);
bool reaches_outside_cache(std::span<const RootPattern> patterns);
bool is_broad(const DeclarativeMatcherSource& matcher);
Check validate_root_ownership(std::string_view id, const ParsedRootTemplate& parsed);
Check reject_downloads_root(const DeclarativeRuleSource& rule, const ParsedRootTemplate& parsed);
Check validate_broad_matcher_location(const DeclarativeRuleSource& rule, const DeclarativeRootSource& root,
                                      const ParsedRootTemplate& parsed);
Check validate_whole_root(const DeclarativeRuleSource& rule);

// Parameters.
Check validate_root_expansion(std::string_view id, const DeclarativeRootSource& root);
Check validate_expansion_values(std::string_view id, std::string_view label, const std::vector<std::string>& values,
                                bool separators_allowed, bool trailing_white_space_allowed);
Check validate_probes(std::string_view id, SourcePlatform platform, const DeclarativeApplicabilitySource& probe, std::size_t depth);
Check validate_value_counts(std::string_view id, std::string_view label, const std::vector<std::string>& values);
Check validate_version_probe(std::string_view id, const std::optional<std::string>& minimum,
                             const std::optional<std::string>& maximum_exclusive);
Check validate_matcher(std::string_view id, const DeclarativeMatcherSource& matcher, std::size_t depth);
Check validate_matcher_values(std::string_view id, const std::vector<std::string>& values, bool glob);

// Shared conventions: a value whose trimmed form is 1 to 256 bytes, else
// "<label> is empty or exceeds 256 bytes".
Check bounded_text(std::string_view value, std::string_view label);
// U+0000..U+001F and U+007F..U+009F.
bool has_control_character(std::string_view text);
bool is_trimmed(std::string_view text);

// Values seen so far in one list, compared ignoring ASCII case.
class SeenValues {
public:
    // False when an equal value was seen before.
    bool insert(std::string_view value);

private:
    std::unordered_set<std::string> seen_;
};

}  // namespace declarative_schema
}  // namespace quillfern::core::cleanup::rules
