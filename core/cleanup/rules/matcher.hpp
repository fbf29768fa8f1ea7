#pragma once
// Evaluation of a rule's compiled matcher on one entry below a rule root, the two measures the
// scan plan takes from it (specificity and depth limit) and its digest encoding. Matchers are
// immutable; evaluation keeps no state and may run on several threads at once. Name tests
// compare ignoring ASCII case only.
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/digest.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillfern::core::cleanup::rules::matcher {

using CompiledMatcher = CleanupMatcher;

// Age tests read the system clock at each call.
bool matches(const filesystem::WindowsPath& rule_root, const filesystem::WindowsPath& entry,
             const filesystem::EntryMetadata& metadata, const CompiledMatcher& matcher);
// The same, with the current time given.
bool matches(const filesystem::WindowsPath& rule_root, const filesystem::WindowsPath& entry,
             const filesystem::EntryMetadata& metadata, const CompiledMatcher& matcher,
             std::chrono::system_clock::time_point now);

// "*" any run of characters, "?" exactly one; other characters compare ignoring ASCII case.
// Both texts are UTF-8; characters are Unicode scalar values.
bool glob_matches(std::string_view pattern, std::string_view name);

// How narrowly the matcher selects: higher is more specific (saturates at 65535).
std::uint16_t specificity(const CompiledMatcher& matcher);
// The deepest level below the rule root the matcher can accept, when it has one.
std::optional<std::uint64_t> max_depth_limit(const CompiledMatcher& matcher);

// The variant's label in the digest encoding: "all", "file-only", "name-equals", ...
std::string_view kind_label(CleanupMatcherKind kind);
// Appends the matcher's encoding: the label, then its values, number or items.
void write_digest(shared::Blake3Hasher& hasher, const CompiledMatcher& matcher);

}  // namespace quillfern::core::cleanup::rules::matcher
