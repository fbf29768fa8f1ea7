/*
 * Writes a decoded rule as JSON text, building nested values first and joining them in one object
 * at the end. It uses the ordered JSON type, so keys come out in the order they are inserted.
 * Matchers and probes are written recursively, with the key names chosen by their kind.
 */
#include "core/cleanup/rules/declarative_schema.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::cleanup::rules::declarative_schema {

namespace {

using Json = nlohmann::ordered_json;
using shared::wire_name;

// Keeps the key in the output when nothing is set: an unset recommendation becomes null, a written
// false becomes false.
template <typename T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Unlike matchers and probes, a root is written with the same keys whatever its kind, so a static
// root also shows its empty child lists.
Json root_json(const DeclarativeRootSource& root) {
    return Json{{"template", root.template_text},
                {"kind", wire_name(root.kind)},
                {"child_names", root.child_names},
                {"child_prefixes", root.child_prefixes},
                {"include_all_children", root.include_all_children},
                {"suffixes", root.suffixes},
                {"verified_rebuildable", root.verified_rebuildable}};
}

Json matcher_json(const DeclarativeMatcherSource& matcher) {
    // Inserted before the switch so that the kind is the first key.
    Json out{{"kind", wire_name(matcher.kind)}};
    switch (matcher.kind) {
    case MatcherKind::All: break;
    case MatcherKind::NameEquals:
    case MatcherKind::NameGlob:
    case MatcherKind::ExtensionIn:
    case MatcherKind::PathSegmentIn: out["values"] = matcher.values; break;
    // The shared number gets its key back from the kind: olderThan with 30 gives
    // {"kind":"olderThan","days":30}.
    case MatcherKind::OlderThan: out["days"] = matcher.number; break;
    case MatcherKind::LargerThan:
    case MatcherKind::SmallerThan: out["bytes"] = matcher.number; break;
    case MatcherKind::MaxDepth: out["depth"] = matcher.number; break;
    case MatcherKind::AllOf:
    case MatcherKind::AnyOf:
        // Creating the array before the loop makes an empty list appear as [] instead of leaving
        // the key out.
        out["items"] = Json::array();
        for (const auto& item : matcher.items) out["items"].push_back(matcher_json(item));
        break;
    // Needs at least one item, since front on an empty vector is undefined. Decoding stores the
    // item of a not here; a record built by hand must do the same.
    case MatcherKind::Not: out["item"] = matcher_json(matcher.items.front()); break;
    }
    return out;
}

Json probe_json(const DeclarativeApplicabilitySource& probe) {
    Json out{{"kind", wire_name(probe.kind)}};
    switch (probe.kind) {
    case ProbeKind::AnyRootExists: break;
    case ProbeKind::PathExists: out["template"] = probe.template_text; break;
    case ProbeKind::ApplicationInstalled: out["identifiers"] = probe.values; break;
    case ProbeKind::ExecutableAvailable: out["names"] = probe.values; break;
    case ProbeKind::ApplicationVersion:
        out["identifier"] = probe.identifier;
        // An application version has the same two bounds as a system version, plus the identifier
        // written above.
        [[fallthrough]];
    case ProbeKind::SystemVersion:
        out["minimum"] = optional_json(probe.minimum);
        out["maximum_exclusive"] = optional_json(probe.maximum_exclusive);
        break;
    case ProbeKind::FileSystemIn:
    case ProbeKind::CapabilityAvailable:
    case ProbeKind::ProcessRunning: out["values"] = probe.values; break;
    case ProbeKind::AnyOf:
    case ProbeKind::AllOf:
        out["items"] = Json::array();
        for (const auto& item : probe.items) out["items"].push_back(probe_json(item));
        break;
    // The same precondition as for matchers: a not holds its item at the front of the list.
    case ProbeKind::Not: out["item"] = probe_json(probe.items.front()); break;
    }
    return out;
}

}  // namespace

std::string to_json_text(const DeclarativeRuleSource& rule) {
    // Starting from an explicit array gives [] for a rule without probes, where a default Json
    // would give null.
    Json applicability = Json::array();
    for (const auto& probe : rule.applicability) applicability.push_back(probe_json(probe));
    Json roots = Json::array();
    for (const auto& root : rule.roots) roots.push_back(root_json(root));
    const auto& verification = rule.verification;
    // The library reads a braced list as an object when its elements are pairs starting with a
    // string, which is how the nested execution and verification parts become objects.
    Json out{
        {"id", rule.id},
        {"schema_version", rule.schema_version},
        {"rule_version", rule.rule_version},
        {"platform", wire_name(rule.platform)},
        {"category", wire_name(rule.category)},
        {"risk", wire_name(rule.risk)},
        {"default_selected", rule.default_selected},
        {"recommended_selected", optional_json(rule.recommended_selected)},
        {"required_stopped_processes", rule.required_stopped_processes},
        {"applicability", applicability},
        {"roots", roots},
        {"matcher", matcher_json(rule.matcher)},
        {"execution", {{"kind", wire_name(rule.execution.kind)}, {"requires_app_close", rule.execution.requires_app_close}}},
        {"verification",
         {{"lifecycle", wire_name(verification.lifecycle)},
          {"evidence", verification.evidence},
          {"verified_at", verification.verified_at},
          {"verified_platform", wire_name(verification.verified_platform)},
          {"references", verification.references}}},
    };
    // Without arguments dump writes one compact line, and it throws if a string is not valid
    // UTF-8.
    return out.dump();
}

}  // namespace quillfern::core::cleanup::rules::declarative_schema
