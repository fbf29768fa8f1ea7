#pragma once
// Per-rule narrowing of a clean-up to some of the sources the scan listed: the request's
// selections checked once per execution and indexed by rule id, the membership test rule
// execution and the cleaners apply to each source, and the check that every chosen source still
// exists among the sources found now. Paths compare by their comparison keys.
#include "core/cleanup/requests.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillfern::core::cleanup {

inline constexpr std::size_t max_source_selections = 256;
inline constexpr std::size_t max_source_selection_paths = 4096;
inline constexpr std::string_view source_no_longer_available_message = "a selected cleanup source is no longer available";

using ComparisonKeySet = std::unordered_set<std::string>;

struct ResolvedSourceSelection {
    ComparisonKeySet keys;  // at least one
    CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include;
};

// The resolved selection of each rule that has one. Read-only once built.
class RuleIndex {
public:
    // False when the rule already has a selection.
    bool insert(std::string rule_id, ResolvedSourceSelection selection);
    // The rule's selection, or null.
    const ResolvedSourceSelection* get(std::string_view rule_id) const;
    std::size_t size() const { return selections_.size(); }

private:
    std::unordered_map<std::string, ResolvedSourceSelection> selections_;
};

// Refuses too many selections or paths, a selection of a rule that is not selected, an empty one,
// paths that are not absolute or not unique within their selection, and two selections of a rule:
// each as invalid input with the reason the screen explains (sending the request again cannot help).
std::expected<RuleIndex, shared::CoreError> validate_source_selections(const std::unordered_set<std::string>& selected_rule_ids,
                                                                 std::span<const CleanupSourceSelection> selections);

// Include: the path is listed; exclude: it is not.
bool path_set_contains(const ResolvedSourceSelection& selection, const filesystem::WindowsPath& path);

// Adds the comparison key of every path.
void extend_comparison_keys(std::span<const filesystem::WindowsPath> paths, ComparisonKeySet& keys);

// Every chosen path must be among the found sources (whatever the mode).
std::expected<void, std::string> check_selection_resolved(const ResolvedSourceSelection& selection,
                                                          const ComparisonKeySet& found_keys);
// The same over the sources a rule's measurement saw.
std::expected<void, std::string> apply_source_selection_rule_sources(const ResolvedSourceSelection& selection,
                                                                     std::span<const filesystem::WindowsPath> seen_sources);

}  // namespace quillfern::core::cleanup
