#pragma once
// The user's own clean-up rules: each one checked against the limits of the custom scope and
// compiled into a rule of the category custom that scanning and execution treat like a catalogue
// rule. Failures are plain texts for the caller to report.
#include "core/cleanup/requests.hpp"
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillfern::core::cleanup::rules::custom {

inline constexpr std::size_t max_rules = 20;
inline constexpr std::uint32_t supported_schema_version = 1;
inline constexpr std::size_t max_id_bytes = 64;
inline constexpr std::size_t max_name_characters = 80;
inline constexpr std::size_t max_roots = 8;
inline constexpr std::size_t max_name_patterns = 16;
inline constexpr std::size_t max_pattern_characters = 80;
inline constexpr std::uint64_t max_age_days = 3650;
// The prefix of a compiled custom rule's id, before the user's id.
inline constexpr std::string_view compiled_id_prefix = "custom.";

// The compiled rules in input order, or the failure text of the first rule that fails (the later
// ones are not examined). More than `max_rules` fails before any rule is looked at.
std::expected<std::vector<CleanupRule>, std::string> check_rule_count(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                                      std::span<const CustomCleanupRule> rules);

// One rule checked and compiled; its id joins `seen_ids` once it is known to be unique. Each root
// goes through the custom-root check (rule_execution::validate_custom_root); a root within another
// retained root is dropped.
std::expected<CleanupRule, std::string> validate_rules(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                       const CustomCleanupRule& rule, std::unordered_set<std::string>& seen_ids);

// The error of a request whose rules could not be compiled (`diagnostic`, the failure of the
// registry holding `rules`). A failure of the user's rules themselves is InvalidInput, so that the
// screen says what to change: for a root that names no folder the reason of
// filesystem::folder_refusal, for a root that is or holds a guarded folder ProtectedItem, for a
// root reached through a link none (the command layer names the link). A root that cannot be
// checked for another reason, and any failure that is not the rules' (the catalogue, the known
// folders), stays OperationFailed.
shared::CoreError request_error(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                std::span<const CustomCleanupRule> rules, std::string diagnostic);

}  // namespace quillfern::core::cleanup::rules::custom
