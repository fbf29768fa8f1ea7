#pragma once
// The project-artifact rules carried inside the program (rules/projects, embedded at build time),
// loaded once per process: every file is read and validated, and the rules of the running
// platform are kept in id order. A failed load leaves no rule at all, only the error text.
#include "core/cleanup/cleaners/project_artifact_schema.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

// The platform name as rule files write it.
inline constexpr std::string_view running_platform = "windows";

// The embedded files, one per rule, in byte order of their file names.
std::span<const ProjectRuleFile> catalog_sources();

using CatalogRules = std::vector<ProjectArtifactRuleSource>;

// Reads and validates every source, then keeps those whose platforms name `platform`.
std::expected<CatalogRules, std::string> build_catalog(std::span<const ProjectRuleFile> sources, std::string_view platform);

// The process's catalogue: loaded on first use (concurrent first readers wait for it), then read
// without locks. The list stays valid until the process ends.
std::expected<const CatalogRules*, std::string> load_catalog();

// True when the id is, byte for byte, the id of a loaded rule; false for every id after a failed load.
bool is_catalog_rule(std::string_view rule_id);

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
