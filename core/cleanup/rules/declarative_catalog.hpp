#pragma once
// Root templates resolved against the running system: the controlled variable becomes the
// user's or the system's folder and the segments are appended. Nothing is cached; every call
// reads the environment afresh.
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/cleanup/rules/declarative_validation.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::filesystem {
class FileSystem;
}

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
std::expected<std::vector<filesystem::WindowsPath>, std::string> expand_root(filesystem::FileSystem& files, const RootEnvironment& environment,
                                                                               const DeclarativeRootSource& root);
// The name filter of child-directory roots.
bool accepts_child_directory(const DeclarativeRootSource& root, std::string_view name);

// The platform this build runs on; only its rules are compiled.
inline constexpr SourcePlatform running_platform = SourcePlatform::Windows;

CleanupMatcher convert_matcher(const DeclarativeMatcherSource& matcher);
RuleCategory rule_category(SourceCategory category);
// The rule as scanning and execution use it: roots expanded, probe paths resolved, the platform
// fields checked against the running platform and dropped. A root or probe path that cannot be
// resolved on this machine does not fail: the rule comes back without roots and with its
// `unavailable_reason` ("Declarative rule <id>: <why>"). Only a platform mismatch fails.
std::expected<CleanupRule, std::string> compile_source(filesystem::FileSystem& files, const RootEnvironment& environment, DeclarativeRuleSource source);

// One table of rule files, decoded and validated once (both platforms), of which the running
// platform's rules are compiled afresh at every load. The outcome of the first parse, a failure
// included, is kept for the life of the object.
class DeclarativeCatalogLoader {
public:
    using Table = std::function<std::vector<RuleFileEntry>()>;
    explicit DeclarativeCatalogLoader(Table table);

    // Every rule of the running platform, an unavailable one included (logged at warning level as
    // "cleanup_rule_unavailable rule_id= reason="); fails only when the table does not parse or a
    // rule is of another platform.
    std::expected<std::vector<CleanupRule>, std::string> load(filesystem::FileSystem& files, const RootEnvironment& environment);
    // The number of files in the table (known once parsed).
    std::size_t source_count();

private:
    void parse_sources();

    Table table_;
    std::once_flag parsed_;
    std::size_t source_count_ = 0;
    std::expected<std::vector<DeclarativeRuleSource>, std::string> sources_;
};

// The embedded rule files as validation takes them.
std::vector<RuleFileEntry> embedded_rule_entries();
// The process-wide loader over the embedded rule files.
std::expected<std::vector<CleanupRule>, std::string> load(filesystem::FileSystem& files, const RootEnvironment& environment);

}  // namespace declarative_catalog
}  // namespace quillfern::core::cleanup::rules
