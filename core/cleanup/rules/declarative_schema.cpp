/*
 * Decodes the text of one rule file into a rule record by means of tables that pair TOML keys with
 * small functions writing into the record. Plain records use a field list; matchers, probes and
 * the execution use a tagged union, in which the kind selects the fields that apply. Matchers and
 * probes nest, so their tables and decode functions call each other. An error travels back up as a
 * return value and receives the source text at the entry point, so that it can be rendered with
 * its position.
 */
#include "core/cleanup/rules/declarative_schema.hpp"

#include "core/cleanup/rules/field_decoding.hpp"

#include <limits>

namespace quillfern::core::cleanup::rules::declarative_schema {

namespace {

using namespace decoding;

constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// --- roots ---

using Root = DeclarativeRootSource;
// Every entry holds the key, whether it is required, and the function that stores the value. Apart
// from the template the keys may be left out, in which case the member keeps its default from the
// struct: a root without a kind is Static. The key is "template" but the member is template_text,
// because template is a reserved word in C++.
const std::array<Field<Root>, 7> root_fields{{
    {"template", true, [](const TomlValue& v, Root& r) { return assign(r.template_text, decode_text(v)); }},
    {"kind", false, [](const TomlValue& v, Root& r) { return assign(r.kind, decode_enum<DeclarativeRootKind>(v)); }},
    {"child_names", false, [](const TomlValue& v, Root& r) { return assign(r.child_names, decode_text_list(v)); }},
    {"child_prefixes", false, [](const TomlValue& v, Root& r) { return assign(r.child_prefixes, decode_text_list(v)); }},
    {"include_all_children", false, [](const TomlValue& v, Root& r) { return assign(r.include_all_children, decode_flag(v)); }},
    {"suffixes", false, [](const TomlValue& v, Root& r) { return assign(r.suffixes, decode_text_list(v)); }},
    {"verified_rebuildable", false, [](const TomlValue& v, Root& r) { return assign(r.verified_rebuildable, decode_flag(v)); }},
}};

Decoded<Root> decode_root(const TomlValue& value) {
    return decode_record<Root>(value, "DeclarativeRootSource", fields_of(root_fields));
}

// --- verification ---

using Verification = DeclarativeVerificationSource;
// The references are the one optional part; a rule has to state its lifecycle, evidence, date and
// platform explicitly, so the struct's defaults for those do not stand in for a missing key.
const std::array<Field<Verification>, 5> verification_fields{{
    {"lifecycle", true, [](const TomlValue& v, Verification& r) { return assign(r.lifecycle, decode_enum<SourceLifecycle>(v)); }},
    {"evidence", true, [](const TomlValue& v, Verification& r) { return assign(r.evidence, decode_text(v)); }},
    {"verified_at", true, [](const TomlValue& v, Verification& r) { return assign(r.verified_at, decode_text(v)); }},
    {"verified_platform", true,
     [](const TomlValue& v, Verification& r) { return assign(r.verified_platform, decode_enum<SourcePlatform>(v)); }},
    {"references", false, [](const TomlValue& v, Verification& r) { return assign(r.references, decode_text_list(v)); }},
}};

// --- matchers ---

using Matcher = DeclarativeMatcherSource;
// Declared ahead of its body because the table below needs it for nested matchers, while the body
// needs the table.
Decoded<Matcher> decode_matcher(const TomlValue& value, bool outermost);

// Shared by the four kinds that compare against a list of texts; the kind alone tells later code
// what the texts mean.
Decoded<void> matcher_values(const TomlValue& v, Matcher& r) {
    return assign(r.values, decode_text_list(v));
}
// Days and bytes land in the same number, so it has no meaning without the kind: days = 30 under
// olderThan and bytes = 30 under largerThan both store 30.
Decoded<void> matcher_u64(const TomlValue& v, Matcher& r) {
    return assign(r.number, decode_unsigned(v, u64_max, "u64"));
}
// Nested matchers are decoded with outermost false; the rule's own matcher passes true.
Decoded<void> matcher_items(const TomlValue& v, Matcher& r) {
    return assign(r.items, decode_list<Matcher>(v, [](const TomlValue& item) { return decode_matcher(item, false); }));
}

// The entries stand in the order of MatcherKind and its wire names, and none of them names its
// enumerator, so a new kind belongs at the same place in all three lists. The item of Not goes
// through assign_one into the items list, which is where the JSON writer and the conversion to the
// running rule look for it.
const TaggedUnion<Matcher, MatcherKind> matcher_union{
    "DeclarativeMatcherSource",
    {
        {"All", {}},
        {"NameEquals", {{"values", true, matcher_values}}},
        {"NameGlob", {{"values", true, matcher_values}}},
        {"ExtensionIn", {{"values", true, matcher_values}}},
        {"PathSegmentIn", {{"values", true, matcher_values}}},
        {"OlderThan", {{"days", true, matcher_u64}}},
        {"LargerThan", {{"bytes", true, matcher_u64}}},
        {"SmallerThan", {{"bytes", true, matcher_u64}}},
        // The machine word of the target is 64 bits wide.
        {"MaxDepth", {{"depth", true, [](const TomlValue& v, Matcher& r) { return assign(r.number, decode_unsigned(v, u64_max, "usize")); }}}},
        {"AllOf", {{"items", true, matcher_items}}},
        {"AnyOf", {{"items", true, matcher_items}}},
        {"Not", {{"item", true, [](const TomlValue& v, Matcher& r) { return assign_one(r.items, decode_matcher(v, false)); }}}},
    },
};

// Recursion happens through the table: allOf, anyOf and not come back here for their children, so
// the depth of the calls follows the nesting in the file.
Decoded<Matcher> decode_matcher(const TomlValue& value, bool outermost) {
    return decode_tagged(value, matcher_union, outermost);
}

// --- execution ---

using Execution = DeclarativeExecutionSource;
Decoded<void> execution_flag(const TomlValue& v, Execution& r) {
    return assign(r.requires_app_close, decode_flag(v));
}
// Both kinds require requires_app_close, so a rule cannot leave it out and silently get the
// struct's default of false.
const TaggedUnion<Execution, ExecutionKind> execution_union{
    "DeclarativeExecutionSource",
    {
        {"DeleteMatchingContents", {{"requires_app_close", true, execution_flag}}},
        {"DeleteWholeRoot", {{"requires_app_close", true, execution_flag}}},
    },
};

// --- applicability probes ---

using Probe = DeclarativeApplicabilitySource;
// Declared early for the same reason as decode_matcher: the probe table and this function refer to
// each other.
Decoded<Probe> decode_probe(const TomlValue& value, bool outermost);

// Several kinds share this one list under different keys: identifiers, names or values.
Decoded<void> probe_values(const TomlValue& v, Probe& r) {
    return assign(r.values, decode_text_list(v));
}
// The conversion wraps a decoded text in a set optional and passes an error on as an error. The
// bound stays text here and is not compared with the maximum.
Decoded<void> probe_minimum(const TomlValue& v, Probe& r) {
    return assign(r.minimum, Decoded<std::optional<std::string>>(decode_text(v)));
}
Decoded<void> probe_maximum(const TomlValue& v, Probe& r) {
    return assign(r.maximum_exclusive, Decoded<std::optional<std::string>>(decode_text(v)));
}
Decoded<void> probe_items(const TomlValue& v, Probe& r) {
    return assign(r.items, decode_list<Probe>(v, [](const TomlValue& item) { return decode_probe(item, false); }));
}

// Follows the order of ProbeKind. Both version bounds are optional, and a bound that is not
// written stays unset, which differs from an empty text.
const TaggedUnion<Probe, ProbeKind> probe_union{
    "DeclarativeApplicabilitySource",
    {
        {"AnyRootExists", {}},
        {"PathExists", {{"template", true, [](const TomlValue& v, Probe& r) { return assign(r.template_text, decode_text(v)); }}}},
        {"ApplicationInstalled", {{"identifiers", true, probe_values}}},
        {"ExecutableAvailable", {{"names", true, probe_values}}},
        {"ApplicationVersion",
         {{"identifier", true, [](const TomlValue& v, Probe& r) { return assign(r.identifier, decode_text(v)); }},
          {"minimum", false, probe_minimum},
          {"maximum_exclusive", false, probe_maximum}}},
        {"SystemVersion", {{"minimum", false, probe_minimum}, {"maximum_exclusive", false, probe_maximum}}},
        {"FileSystemIn", {{"values", true, probe_values}}},
        {"CapabilityAvailable", {{"values", true, probe_values}}},
        {"ProcessRunning", {{"values", true, probe_values}}},
        {"AnyOf", {{"items", true, probe_items}}},
        {"AllOf", {{"items", true, probe_items}}},
        {"Not", {{"item", true, [](const TomlValue& v, Probe& r) { return assign_one(r.items, decode_probe(v, false)); }}}},
    },
};

Decoded<Probe> decode_probe(const TomlValue& value, bool outermost) {
    return decode_tagged(value, probe_union, outermost);
}

// --- the rule ---

using Rule = DeclarativeRuleSource;
// Keys that are not required leave their member at its default, here an unset recommendation and
// an empty process list. The nested parts hand over to the tables above, so a problem deep inside
// a probe comes back through the same return path as one in a plain field.
const std::array<Field<Rule>, 14> rule_fields{{
    {"id", true, [](const TomlValue& v, Rule& r) { return assign(r.id, decode_text(v)); }},
    {"schema_version", true, [](const TomlValue& v, Rule& r) { return assign(r.schema_version, decode_u32(v)); }},
    {"rule_version", true, [](const TomlValue& v, Rule& r) { return assign(r.rule_version, decode_u32(v)); }},
    {"platform", true, [](const TomlValue& v, Rule& r) { return assign(r.platform, decode_enum<SourcePlatform>(v)); }},
    {"category", true, [](const TomlValue& v, Rule& r) { return assign(r.category, decode_enum<SourceCategory>(v)); }},
    {"risk", true, [](const TomlValue& v, Rule& r) { return assign(r.risk, decode_enum<SourceRisk>(v)); }},
    {"default_selected", true, [](const TomlValue& v, Rule& r) { return assign(r.default_selected, decode_flag(v)); }},
    {"recommended_selected", false,
     [](const TomlValue& v, Rule& r) -> Decoded<void> {
         // The flag itself: converting the whole expected to an optional would read its has-value state.
         auto flag = decode_flag(v);
         if (!flag) return std::unexpected(std::move(flag.error()));
         // Set only when the key is written, which keeps an explicit false apart from a missing
         // key; compilation replaces the missing one with default_selected.
         r.recommended_selected = *flag;
         return {};
     }},
    {"required_stopped_processes", false,
     [](const TomlValue& v, Rule& r) { return assign(r.required_stopped_processes, decode_text_list(v)); }},
    {"applicability", true,
     [](const TomlValue& v, Rule& r) {
         // Every probe directly in the applicability list counts as outermost; those nested inside
         // it do not.
         return assign(r.applicability, decode_list<Probe>(v, [](const TomlValue& item) { return decode_probe(item, true); }));
     }},
    {"roots", true, [](const TomlValue& v, Rule& r) { return assign(r.roots, decode_list<Root>(v, decode_root)); }},
    {"matcher", true, [](const TomlValue& v, Rule& r) { return assign(r.matcher, decode_matcher(v, true)); }},
    {"execution", true, [](const TomlValue& v, Rule& r) { return assign(r.execution, decode_tagged(v, execution_union, true)); }},
    {"verification", true,
     [](const TomlValue& v, Rule& r) {
         return assign(r.verification,
                       decode_record<Verification>(v, "DeclarativeVerificationSource", fields_of(verification_fields)));
     }},
}};

}  // namespace

// Runs in two stages, TOML syntax first and the record second, and both report failure through the
// same error type.
std::expected<DeclarativeRuleSource, RuleDecodeError> decode_rule_source(std::string_view text) {
    auto document = parse_toml(text);
    // The error owns a copy of the whole text, because the view may not outlive the call and
    // rendering needs the source line.
    if (!document) return std::unexpected(RuleDecodeError{document.error().message, document.error().span, std::string(text)});
    auto rule = decode_record<Rule>(*document, "DeclarativeRuleSource", fields_of(rule_fields));
    // A decoding error may carry no span, in which case a default one takes its place.
    if (!rule) return std::unexpected(RuleDecodeError{rule.error().message, rule.error().span.value_or(Span{}), std::string(text)});
    return std::move(*rule);
}

}  // namespace quillfern::core::cleanup::rules::declarative_schema
