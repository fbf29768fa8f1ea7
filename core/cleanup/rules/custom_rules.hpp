#pragma once
// The user's own clean-up rules: each one checked against the limits of the custom scope and
// compiled into a rule of the category custom that scanning and execution treat like a catalogue
// rule. A rule that breaks a limit is refused as invalid input with the reason naming the limit, so
// that the screen says what to change.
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

// The compiled rules in input order, or the failure of the first rule that fails (the later ones
// are not examined). More than `max_rules` fails before any rule is looked at.
std::expected<std::vector<CleanupRule>, shared::CoreError> check_rule_count(filesystem::FileSystem& files,
                                                                            const core::filesystem::FilesystemPort& platform,
                                                                            std::span<const CustomCleanupRule> rules);

// One rule checked and compiled; its id joins `seen_ids` once it is known to be unique. Each root
// goes through the custom-root check (rule_execution::judge_custom_root); a root within another
// retained root is dropped. A refused root is invalid input: for a root that names no folder with
// the reason of filesystem::folder_refusal, for a root that is or holds a guarded folder with
// ProtectedItem, for a root reached through a link with none (the command layer names the link).
// A root that cannot be checked for another reason, and unreadable known folders, fail as the
// operation.
std::expected<CleanupRule, shared::CoreError> validate_rules(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                             const CustomCleanupRule& rule, std::unordered_set<std::string>& seen_ids);

}  // namespace quillfern::core::cleanup::rules::custom
