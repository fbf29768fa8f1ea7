#pragma once
// The production catalogue of clean-up rules: the embedded rules of the running platform after
// the catalogue checks, and the per-request registry that puts a request's custom rules behind it.
#include "core/cleanup/requests.hpp"
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillfern::core::cleanup::rules {

// In loader order (category wire name, then id); every rule's roots absolute and pairwise
// non-overlapping.
struct CleanupRuleCatalog {
    std::vector<CleanupRule> rules;
};

using cleanup::CustomCleanupRule;

// The catalogue checks over compiled rules, in order; the first failure is the message.
std::expected<CleanupRuleCatalog, std::string> check_catalog(std::vector<CleanupRule> rules);
// The embedded catalogue: loaded, checked, its digest logged.
std::expected<CleanupRuleCatalog, std::string> compile_catalog(filesystem::FileSystem& files, const RootEnvironment& environment);
// The catalogue (when standard rules are included) followed by the compiled custom rules, in the
// order given (custom::check_rule_count, whose roots are checked through `platform`). A catalogue
// that cannot be compiled fails as the operation; the custom rules fail as that check says.
std::expected<std::vector<CleanupRule>, shared::CoreError> registry_for_request(filesystem::FileSystem& files, const RootEnvironment& environment,
                                                                                const core::filesystem::FilesystemPort& platform,
                                                                                std::span<const CustomCleanupRule> custom_rules,
                                                                                bool include_standard_rules);
// 64 lower-case hex digits of BLAKE3 over each rule's identity, versions, category, lifecycle,
// evidence and verified date; nothing machine-dependent enters it.
std::string catalog_metadata_digest(std::span<const CleanupRule> rules);

namespace validation {

// The per-rule checks of the catalogue; `seen_ids` collects the ids checked so far.
std::expected<void, std::string> check_catalog_rule(const CleanupRule& rule, std::unordered_set<std::string>& seen_ids);

}  // namespace validation
}  // namespace quillfern::core::cleanup::rules
