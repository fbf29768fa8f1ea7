#pragma once
// Root templates resolved against the running system: the controlled variable becomes the
// user's or the system's folder and the segments are appended. Nothing is cached; every call
// reads the environment afresh.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/filesystem/windows_path.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::rules {

// What template resolution reads of the system, answered by the platform layer.
class RootEnvironment {
public:
    virtual ~RootEnvironment() = default;
    // The process environment variable, its name compared ignoring case; absent when unset.
    virtual std::optional<std::string> variable(std::string_view name) const = 0;
    // The current user's temporary folder as the system reports it (usually ending in "\").
    virtual filesystem::WindowsPath temp_directory() const = 0;
};

// A probe with every `pathExists` template replaced by the path it resolves to (in `path`).
struct ApplicabilityProbe {
    ProbeKind kind = ProbeKind::AnyRootExists;
    filesystem::WindowsPath path;                  // pathExists
    std::string identifier;                        // applicationVersion
    std::vector<std::string> values;               // identifiers, names or values
    std::optional<std::string> minimum;
    std::optional<std::string> maximum_exclusive;
    std::vector<ApplicabilityProbe> items;         // anyOf, allOf; `not` holds its one item here
    bool operator==(const ApplicabilityProbe&) const = default;
};

namespace declarative_catalog {

std::expected<filesystem::WindowsPath, std::string> resolve_controlled_variable(const RootEnvironment& environment,
                                                                                std::string_view name);
std::expected<filesystem::WindowsPath, std::string> resolve_root_template(const RootEnvironment& environment,
                                                                          std::string_view template_text);
std::expected<ApplicabilityProbe, std::string> resolve_applicability_paths(const RootEnvironment& environment,
                                                                           const DeclarativeApplicabilitySource& probe,
                                                                           std::string_view rule_id);

// The concrete roots of one root source: the resolved template of a static root; for a
// child-directory root, every accepted plain subfolder of the resolved folder (sorted by name)
// joined with each suffix. A missing folder yields no roots.
std::expected<std::vector<filesystem::WindowsPath>, std::string> expand_root(const RootEnvironment& environment,
                                                                               const DeclarativeRootSource& root);
// The name filter of child-directory roots.
bool accepts_child_directory(const DeclarativeRootSource& root, std::string_view name);

}  // namespace declarative_catalog
}  // namespace quillfern::core::cleanup::rules
