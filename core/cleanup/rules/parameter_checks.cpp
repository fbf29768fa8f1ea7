// Parameter checks of the parts the decoder only type-checks: the expansion fields of each root,
// the applicability probes and the matcher, with their nesting.
#include "core/cleanup/rules/declarative_validation.hpp"

#include "core/shared/unicode.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::rules::declarative_schema {

namespace {

// Limits the recursion of the probe and matcher checks. Depth 8 still passes and 9 is refused,
// counted from the depth the caller passes in: starting at 1 allows eight levels, starting at 0
// nine.
constexpr std::size_t max_depth = 8;
// One limit for value lists, root expansion lists and the items of a nested probe or matcher; 64
// entries pass and 65 are refused.
constexpr std::size_t max_list = 64;

// The expansion messages begin with a capital letter.
std::unexpected<std::string> refuse_expansion(std::string_view id, std::string_view what) {
    return std::unexpected("Declarative rule " + std::string(id) + " " + std::string(what));
}

bool starts_with_white_space(std::string_view text) {
    // Trimming yields a view into the same text, so a moved start pointer means that white space
    // was removed in front. The function below compares the end pointers in the same way.
    return !text.empty() && shared::unicode::trim_white_space(text).data() != text.data();
}
bool ends_with_white_space(std::string_view text) {
    auto trimmed = shared::unicode::trim_white_space(text);
    return !text.empty() && trimmed.data() + trimmed.size() != text.data() + text.size();
}

// A ".." piece would lead out of the directory the value is appended to, and a colon has a special
// meaning in Windows paths, for drives and alternate streams. One bad piece is enough to refuse
// the whole value.
bool has_bad_component(std::string_view value) {
    auto pieces = suffix_segments(value);
    return std::any_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
        return piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos;
    });
}

// Looks for both slashes whatever the platform, so a rule is judged the same way everywhere.
bool has_path_separator(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

// Executable or process names: the value-list checks, then no path separators.
Check validate_probe_names(std::string_view id, std::string_view label, const std::vector<std::string>& names, std::string_view refusal) {
    if (auto checked = validate_value_counts(id, label, names); !checked) return checked;
    if (std::any_of(names.begin(), names.end(), [](const auto& name) { return has_path_separator(name); })) return refuse_rule(id, refusal);
    return {};
}

}  // namespace

// A static root must leave all expansion fields unset. Any other kind needs at least one suffix
// and exactly one way to choose children: all of them, or names and prefixes. The shape is settled
// first, then the list sizes, then the single values, so the first problem in that order gives the
// message.
Check validate_root_expansion(std::string_view id, const DeclarativeRootSource& root) {
    const bool has_filters = !root.child_names.empty() || !root.child_prefixes.empty();
    if (root.kind == DeclarativeRootKind::Static) {
        // The fields are refused, not ignored, so a rule cannot carry settings that have no
        // effect.
        if (root.include_all_children || has_filters || !root.suffixes.empty())
            return refuse_expansion(id, "gives expansion fields to a static root");
        return {};
    }
    if (root.include_all_children) {
        if (has_filters) return refuse_expansion(id, "combines all-child expansion with redundant filters");
        if (root.suffixes.empty()) return refuse_expansion(id, "has an incomplete child-directory root");
    } else if (root.suffixes.empty() || !has_filters) {
        // Here all-child expansion is off, so without a name or prefix nothing would select a
        // child.
        return refuse_expansion(id, "has an incomplete child-directory root");
    }
    if (root.child_names.size() > max_list || root.child_prefixes.size() > max_list || root.suffixes.size() > max_list)
        return refuse_expansion(id, "exceeds root expansion limits");
    // The two flags say whether separators and trailing white space are allowed. A child name is
    // one complete component, so it may have neither.
    if (auto checked = validate_expansion_values(id, "child name", root.child_names, false, false); !checked) return checked;
    // A prefix is only the start of a name, so it may end in a space: "Profile " is valid and can
    // stand for "Profile 1".
    if (auto checked = validate_expansion_values(id, "child prefix", root.child_prefixes, false, true); !checked) return checked;
    // A suffix may span several levels, such as "Cache/Data", so separators are allowed inside it,
    // though not at either end.
    return validate_expansion_values(id, "root suffix", root.suffixes, true, false);
}

// Checks the values one by one and stops at the first refusal. An empty list passes, which
// validate_root_expansion needs because names or prefixes may be absent. Messages quote the value,
// unlike those of validate_value_counts.
Check validate_expansion_values(std::string_view id, std::string_view label, const std::vector<std::string>& values,
                                bool separators_allowed, bool trailing_white_space_allowed) {
    SeenValues seen;
    for (const auto& value : values) {
        if (auto bounded = bounded_text(value, label); !bounded) return bounded;
        // Slashes at the ends are refused even where separators are allowed, so "Cache/Data"
        // passes and "/Cache" or "Cache/" does not. front() and back() need non-empty text at this
        // point.
        const bool invalid = starts_with_white_space(value) || (!trailing_white_space_allowed && ends_with_white_space(value)) ||
                             value.front() == '/' || value.front() == '\\' || value.back() == '/' || value.back() == '\\' ||
                             has_bad_component(value) || (!separators_allowed && has_path_separator(value));
        if (invalid) return refuse_expansion(id, "contains an invalid " + std::string(label) + ": " + value);
        if (!seen.insert(value)) return refuse_expansion(id, "contains a duplicate " + std::string(label) + ": " + value);
    }
    return {};
}

// Unlike the expansion lists, this one must hold at least one value, since a probe without values
// would have nothing to look for.
Check validate_value_counts(std::string_view id, std::string_view label, const std::vector<std::string>& values) {
    if (values.empty() || values.size() > max_list)
        return refuse_rule(id, "has an invalid number of " + std::string(label) + " values");
    SeenValues seen;
    for (const auto& value : values) {
        if (auto bounded = bounded_text(value, label); !bounded) return bounded;
        if (!is_trimmed(value) || has_control_character(value)) return refuse_rule(id, "has an invalid " + std::string(label));
        if (!seen.insert(value)) return refuse_rule(id, "contains a duplicate " + std::string(label));
    }
    return {};
}

// Either bound may be absent, but not both. Each one present is checked by itself for its
// characters.
Check validate_version_probe(std::string_view id, const std::optional<std::string>& minimum,
                             const std::optional<std::string>& maximum_exclusive) {
    if (!minimum && !maximum_exclusive) return refuse_rule(id, "version probe has no range");
    // The loop goes over pointers to the optionals to avoid copying them, hence the double
    // dereference below: one for the pointer, one for the optional.
    for (const auto* bound : {&minimum, &maximum_exclusive}) {
        if (!*bound) continue;
        const auto& text = **bound;
        if (auto bounded = bounded_text(text, "version"); !bounded) return bounded;
        const bool form = std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
        });
        // The allowed characters alone would let words through, so a digit is required too:
        // "1.2-beta" passes, "beta" and "1.2 beta" do not.
        if (!form || std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refuse_rule(id, "has an invalid version");
    }
    return {};
}

// Checks one probe and then, for the combining kinds, each nested one at depth + 1. The first
// failure is passed up unchanged, so the message tells of the innermost cause.
Check validate_probes(std::string_view id, SourcePlatform platform, const DeclarativeApplicabilitySource& probe, std::size_t depth) {
    if (depth > max_depth) return refuse_rule(id, "has applicability probes nested too deeply");
    switch (probe.kind) {
    case ProbeKind::AnyRootExists: return {};
    case ProbeKind::PathExists: {
        auto parsed = parse_root_template(probe.template_text);
        if (!parsed) return std::unexpected(parsed.error());
        // A template can be well formed and still use a variable that the rule's platform lacks,
        // so this is tested after parsing.
        if (!variable_available(parsed->variable, platform)) return refuse_rule(id, "uses an applicability path unavailable on this platform");
        return {};
    }
    case ProbeKind::ApplicationInstalled: return validate_value_counts(id, "application identifier", probe.values);
    case ProbeKind::ExecutableAvailable: return validate_probe_names(id, "executable name", probe.values, "tool probes must use executable names");
    case ProbeKind::ApplicationVersion:
        // The single identifier is wrapped in a list of one, so that it meets the same text checks
        // as the values of an application-installed probe.
        if (auto checked = validate_value_counts(id, "application identifier", {probe.identifier}); !checked) return checked;
        return validate_version_probe(id, probe.minimum, probe.maximum_exclusive);
    case ProbeKind::SystemVersion: return validate_version_probe(id, probe.minimum, probe.maximum_exclusive);
    case ProbeKind::FileSystemIn:
    case ProbeKind::CapabilityAvailable: return validate_value_counts(id, "probe value", probe.values);
    case ProbeKind::ProcessRunning: return validate_probe_names(id, "process name", probe.values, "process probes must use process names");
    case ProbeKind::AnyOf:
    case ProbeKind::AllOf:
        // Only any-of and all-of have their item count checked here; they then share the recursive
        // loop with the negation below.
        if (probe.items.empty() || probe.items.size() > max_list) return refuse_rule(id, "has invalid applicability probe parameters");
        [[fallthrough]];
    case ProbeKind::Not:
        for (const auto& item : probe.items)
            if (auto checked = validate_probes(id, platform, item, depth + 1); !checked) return checked;
        return {};
    }
    return {};
}

// The name-based matchers share these checks, and glob adds the one on "**". Plain name values may
// contain "**", because they are compared literally.
Check validate_matcher_values(std::string_view id, const std::vector<std::string>& values, bool glob) {
    if (values.empty() || values.size() > max_list) return refuse_rule(id, "has an invalid number of matcher values");
    SeenValues seen;
    for (const auto& value : values) {
        if (auto bounded = bounded_text(value, "matcher value"); !bounded) return bounded;
        // Such matchers are compared with a single name, extension or path component, so a value
        // with a separator could not match. Untrimmed text and control characters get the same
        // message.
        if (!is_trimmed(value) || has_control_character(value) || has_path_separator(value))
            return refuse_rule(id, "name matcher cannot contain a path");
        // glob_matches would treat "**" like a single "*", which stays within one name, so a
        // pattern meant to cross directories is refused.
        if (glob && value.find("**") != std::string::npos) return refuse_rule(id, "name glob does not support `**`");
        if (!seen.insert(value)) return refuse_rule(id, "contains a duplicate matcher value");
    }
    return {};
}

// Follows the same pattern as validate_probes: the depth first, then the parameters of the kind,
// then the nested items at depth + 1.
Check validate_matcher(std::string_view id, const DeclarativeMatcherSource& matcher, std::size_t depth) {
    if (depth > max_depth) return refuse_rule(id, "has matchers nested too deeply");
    switch (matcher.kind) {
    case MatcherKind::All: return {};
    case MatcherKind::NameEquals:
    case MatcherKind::ExtensionIn:
    case MatcherKind::PathSegmentIn: return validate_matcher_values(id, matcher.values, false);
    case MatcherKind::NameGlob: return validate_matcher_values(id, matcher.values, true);
    case MatcherKind::OlderThan:
    case MatcherKind::LargerThan:
    case MatcherKind::SmallerThan:
    case MatcherKind::MaxDepth:
        // Zero is refused for all four kinds; a smaller-than limit of 0, for instance, could
        // accept no size at all.
        if (matcher.number == 0) return refuse_rule(id, "has invalid matcher parameters");
        return {};
    case MatcherKind::AllOf:
    case MatcherKind::AnyOf:
        // An empty all-of would accept every entry when evaluated and an empty any-of none, so
        // neither gets through.
        if (matcher.items.empty() || matcher.items.size() > max_list) return refuse_rule(id, "has invalid matcher parameters");
        [[fallthrough]];
    case MatcherKind::Not:
        for (const auto& item : matcher.items)
            if (auto checked = validate_matcher(id, item, depth + 1); !checked) return checked;
        return {};
    }
    return {};
}

}  // namespace quillfern::core::cleanup::rules::declarative_schema
