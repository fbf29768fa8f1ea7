/*
 * Builds the list of project rules for one platform and keeps the process's copy, which
 * is_catalog_rule searches through load_catalog.
 */
#include "core/cleanup/cleaners/project_artifact_catalog.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

std::expected<CatalogRules, std::string> build_catalog(std::span<const ProjectRuleFile> sources, std::string_view platform) {
    // The parser takes a vector, so the span is copied. One parse error fails the whole build,
    // even if it concerns a rule of another platform.
    auto parsed = project_artifact_schema::parse_catalog(std::vector<ProjectRuleFile>(sources.begin(), sources.end()));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    CatalogRules kept;
    for (auto& rule : *parsed)
        if (std::find(rule.platforms.begin(), rule.platforms.end(), platform) != rule.platforms.end()) kept.push_back(std::move(rule));
    return kept;
}

// A failure is kept like a success: later calls return the same error text without parsing again.
std::expected<const CatalogRules*, std::string> load_catalog() {
    // A function-local static: initialised exactly once, other first readers wait for it.
    static const std::expected<CatalogRules, std::string> catalog = build_catalog(catalog_sources(), running_platform);
    if (!catalog) return std::unexpected(catalog.error());
    return &*catalog;
}

bool is_catalog_rule(std::string_view rule_id) {
    auto catalog = load_catalog();
    if (!catalog) return false;
    const auto& rules = **catalog;
    return std::any_of(rules.begin(), rules.end(), [&](const ProjectArtifactRuleSource& rule) { return rule.id == rule_id; });
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
