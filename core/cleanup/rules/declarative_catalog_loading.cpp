/*
 * Turns decoded rule files into the rules that scanning uses. The loader parses its table once
 * under a once-flag and keeps the running platform's rules in sorted order. It then compiles a
 * fresh copy of them at every load, because roots depend on the environment and on the folders
 * present at that moment. A path that cannot be resolved leaves its rule in the result with a
 * reason, while a platform mismatch ends the whole load. The free load function shares one loader
 * across the process.
 */
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/cleanup/rules/embedded_rule_files.hpp"
#include "core/cleanup/rules/root_template.hpp"
#include "core/shared/log.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::rules::declarative_catalog {

namespace {

constexpr std::string_view catalog_loading_log_target = "quillfern_core::cleanup::rules::declarative_catalog";

std::string platform_mismatch(SourcePlatform platform) {
    return "declarative rule platform " + std::string(shared::wire_name(platform)) + " does not match the current build target";
}

// The probe's shape without resolved paths, for a rule that is unavailable anyway.
ApplicabilityProbe probe_without_paths(const DeclarativeApplicabilitySource& probe) {
    // The template text is the one field not carried over. The list of items starts empty and the
    // recursion below fills it, so the tree keeps its nesting.
    ApplicabilityProbe out{probe.kind, {}, probe.identifier, probe.values, probe.minimum, probe.maximum_exclusive, {}};
    for (const auto& item : probe.items) out.items.push_back(probe_without_paths(item));
    return out;
}

// A root the catalogue writes below the home folder: its place is fixed by the profile and the
// catalogue's names, not by a variable the environment may point anywhere.
bool is_fixed_place_below_home(const DeclarativeRootSource& root) {
    auto parsed = declarative_schema::parse_root_template(root.template_text);
    // A template that does not parse counts as not fixed, and so does the bare home folder, which
    // has no segments.
    return parsed && parsed->variable == RootVariable::Home && !parsed->segments.empty();
}

}  // namespace

// Converts the tree node by node, using the enumerator's number as the index into the table, so
// the table must follow the order of MatcherKind: OlderThan is 5 and finds OlderThanDays at index
// 5.
CleanupMatcher convert_matcher(const DeclarativeMatcherSource& matcher) {
    static constexpr CleanupMatcherKind kinds[] = {
        CleanupMatcherKind::All,           CleanupMatcherKind::NameEquals,      CleanupMatcherKind::NameGlob,
        CleanupMatcherKind::ExtensionIn,   CleanupMatcherKind::PathSegmentIn,   CleanupMatcherKind::OlderThanDays,
        CleanupMatcherKind::LargerThanBytes, CleanupMatcherKind::SmallerThanBytes, CleanupMatcherKind::MaxDepth,
        CleanupMatcherKind::AllOf,         CleanupMatcherKind::AnyOf,           CleanupMatcherKind::Not,
    };
    // Stops the build when a kind is added to one list and not the other. It compares lengths, so
    // two swapped entries would still compile.
    static_assert(std::size(kinds) == shared::WireNames<MatcherKind>::names.size());
    CleanupMatcher out{kinds[static_cast<std::size_t>(matcher.kind)], matcher.values, matcher.number, {}};
    for (const auto& item : matcher.items) out.items.push_back(convert_matcher(item));
    return out;
}

// With no default label, a compiler can warn about a category that lacks a case; the final return
// covers a value outside the enumeration.
RuleCategory rule_category(SourceCategory category) {
    switch (category) {
    case SourceCategory::System: return RuleCategory::System;
    case SourceCategory::Browser: return RuleCategory::Browser;
    case SourceCategory::Application: return RuleCategory::Application;
    case SourceCategory::Development: return RuleCategory::Development;
    case SourceCategory::Ai: return RuleCategory::Ai;
    case SourceCategory::Container: return RuleCategory::Container;
    }
    return RuleCategory::System;
}

// The source is taken by value, so its strings can be moved into the rule without emptying the
// ones the loader keeps for later loads.
std::expected<CleanupRule, std::string> compile_source(filesystem::FileSystem& files, const RootEnvironment& environment, DeclarativeRuleSource source) {
    if (source.platform != running_platform) return std::unexpected(platform_mismatch(source.platform));
    // The loader filters on the rule's platform but not on this field, so a rule verified on the
    // other platform gets this far and fails the load.
    if (source.verification.verified_platform != running_platform)
        return std::unexpected(platform_mismatch(source.verification.verified_platform));
    // A root or probe path that cannot be resolved here (a folder variable unset, a parent that
    // cannot be listed) makes this one rule unavailable; the rest of the catalogue stays usable.
    CleanupRule rule;
    std::optional<std::string> unresolved;
    for (const auto& root : source.roots) {
        auto expanded = expand_root(files, environment, root);
        if (!expanded) {
            unresolved = "Declarative rule " + source.id + ": " + expanded.error();
            // One failed root is enough to stop: the roots gathered so far are cleared below.
            break;
        }
        // The copy must come before the next statement, which moves the paths out of the expanded
        // list.
        if (is_fixed_place_below_home(root)) rule.clone_cache_roots.insert(rule.clone_cache_roots.end(), expanded->begin(), expanded->end());
        std::move(expanded->begin(), expanded->end(), std::back_inserter(rule.roots));
    }
    for (const auto& probe : source.applicability) {
        auto resolved = resolve_applicability_paths(environment, probe, source.id);
        // The first reason wins, so a root's failure is not overwritten by a probe's. The loop
        // still goes on, which leaves the rule with one probe per source entry.
        if (!resolved && !unresolved) unresolved = resolved.error();
        rule.applicability.push_back(resolved ? std::move(*resolved) : probe_without_paths(probe));
    }
    if (unresolved) {
        rule.roots.clear();
        rule.unavailable_reason = std::move(unresolved);
    }
    rule.matcher = convert_matcher(source.matcher);
    // The id is moved out only here because the messages above still read it.
    rule.id = std::move(source.id);
    rule.required_stopped_processes = std::move(source.required_stopped_processes);
    rule.evidence = std::move(source.verification.evidence);
    rule.verified_at = std::move(source.verification.verified_at);
    rule.lifecycle = source.verification.lifecycle;
    rule.schema_version = source.schema_version;
    rule.rule_version = source.rule_version;
    rule.execution_kind = source.execution.kind;
    rule.requires_app_close = source.execution.requires_app_close;
    rule.default_selected = source.default_selected;
    // An unset recommendation follows the default: unset with a default of true gives true, while
    // a written false stays false.
    rule.recommended_selected = source.recommended_selected.value_or(source.default_selected);
    rule.risk = source.risk;
    rule.category = rule_category(source.category);
    return rule;
}

DeclarativeCatalogLoader::DeclarativeCatalogLoader(Table table) : table_(std::move(table)) {}

// Runs inside call_once, from load or source_count, whichever comes first. An exception leaves the
// flag unset, so the next call tries again; a returned error is stored and not retried.
void DeclarativeCatalogLoader::parse_sources() {
    const auto entries = table_();
    // Counted before validation and the platform filter, so the number covers both platforms and
    // is known even when parsing fails.
    source_count_ = entries.size();
    auto validated = declarative_schema::parse_sources(entries);
    if (!validated) {
        sources_ = std::unexpected(std::move(validated.error()));
        return;
    }
    std::vector<DeclarativeRuleSource> kept;
    for (auto& entry : *validated)
        if (entry.rule.platform == running_platform) kept.push_back(std::move(entry.rule));
    // Sorting by the category's wire name, then by id, makes the order independent of the table.
    // "ai" comes before "system" although System is the smaller enumerator.
    std::sort(kept.begin(), kept.end(), [](const DeclarativeRuleSource& a, const DeclarativeRuleSource& b) {
        auto left = shared::wire_name(a.category), right = shared::wire_name(b.category);
        return left != right ? left < right : a.id < b.id;
    });
    sources_ = std::move(kept);
}

std::size_t DeclarativeCatalogLoader::source_count() {
    std::call_once(parsed_, [this] { parse_sources(); });
    return source_count_;
}

std::expected<std::vector<CleanupRule>, std::string> DeclarativeCatalogLoader::load(filesystem::FileSystem& files, const RootEnvironment& environment) {
    std::call_once(parsed_, [this] { parse_sources(); });
    // The stored error is copied, not moved, since later calls return it again.
    if (!sources_) return std::unexpected(sources_.error());
    std::vector<CleanupRule> rules;
    rules.reserve(sources_->size());
    for (const auto& source : *sources_) {
        auto rule = compile_source(files, environment, source);
        // One failing rule discards the rules compiled before it.
        if (!rule) return std::unexpected(std::move(rule.error()));
        if (rule->unavailable_reason)
            log::warn(catalog_loading_log_target, "cleanup_rule_unavailable rule_id={} reason={}", rule->id, *rule->unavailable_reason);
        rules.push_back(std::move(*rule));
    }
    log::debug(catalog_loading_log_target, "cleanup_declarative_catalog_loaded platform={} source_count={} active_rule_count={}",
               shared::wire_name(running_platform), source_count_, rules.size());
    return rules;
}

std::vector<RuleFileEntry> embedded_rule_entries() {
    std::vector<RuleFileEntry> entries;
    for (const auto& file : embedded_rule_files()) entries.push_back({std::string(file.path), std::string(file.text)});
    return entries;
}

std::expected<std::vector<CleanupRule>, std::string> load(filesystem::FileSystem& files, const RootEnvironment& environment) {
    // Built at the first call, and once even if several threads arrive together.
    static DeclarativeCatalogLoader loader(embedded_rule_entries);
    return loader.load(files, environment);
}

}  // namespace quillfern::core::cleanup::rules::declarative_catalog
