/*
 * Turns a request's per-rule path lists into sets of comparison keys and tests sources against
 * them. validate_source_selections builds the RuleIndex and stops at the first refusal, so a
 * caller gets a complete index or none. Later, path_set_contains decides on one path, and
 * check_selection_resolved compares a whole set with the keys that extend_comparison_keys
 * gathered. Both sides pass through comparison_key, so two spellings with the same key count as
 * one source.
 */
#include "core/cleanup/source_selection.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/saturating.hpp"

namespace quillfern::core::cleanup {

namespace {

using filesystem::WindowsPath;
using filesystem::path_identity::comparison_key;

using shared::CoreErrorReason;

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

std::unexpected<shared::CoreError> refuse(std::string_view message, CoreErrorReason reason) {
    return shared::fail(shared::CoreErrorCode::InvalidInput, std::string(message), reason);
}

constexpr std::string_view not_unique_absolute = "cleanup source paths must be unique absolute paths";

}  // namespace

bool RuleIndex::insert(std::string rule_id, ResolvedSourceSelection selection) {
    // try_emplace leaves the first selection of a rule untouched and reports false for a second
    // one.
    return selections_.try_emplace(std::move(rule_id), std::move(selection)).second;
}

const ResolvedSourceSelection* RuleIndex::get(std::string_view rule_id) const {
    // The map is keyed by std::string without a transparent hash, so the view is copied for the
    // lookup. The pointer returned stays good when further rules are inserted.
    auto found = selections_.find(std::string(rule_id));
    return found == selections_.end() ? nullptr : &found->second;
}

std::expected<RuleIndex, shared::CoreError> validate_source_selections(const std::unordered_set<std::string>& selected_rule_ids,
                                                                       std::span<const CleanupSourceSelection> selections) {
    if (selections.size() > max_source_selections)
        return refuse("the cleanup request contains too many source selections", CoreErrorReason::TooManySources);
    RuleIndex index;
    std::uint64_t path_total = 0;
    for (const auto& selection : selections) {
        if (!selected_rule_ids.contains(selection.rule_id))
            return refuse("a cleanup source selection references an unselected rule", CoreErrorReason::UnselectedRule);
        if (selection.paths.empty())
            return refuse("a cleanup source selection must contain at least one path", CoreErrorReason::EmptySelection);
        // The limit covers all selections together: 4000 paths followed by 97 make 4097, which is
        // refused before those 97 are parsed. Saturating addition keeps the total from wrapping to
        // a small number.
        path_total = shared::saturating_add(path_total, selection.paths.size());
        if (path_total > max_source_selection_paths)
            return refuse("the cleanup request contains too many source paths", CoreErrorReason::TooManySources);
        ResolvedSourceSelection resolved{{}, selection.mode};
        for (const auto& text : selection.paths) {
            const WindowsPath path(text);
            if (!path.is_absolute()) return refuse(not_unique_absolute, CoreErrorReason::RelativePath);
            resolved.keys.insert(comparison_key(path));
        }
        // The set drops repeated keys, so two paths with one key leave 1 key against 2 paths and
        // are refused.
        if (resolved.keys.size() < selection.paths.size()) return refuse(not_unique_absolute, CoreErrorReason::RepeatedSelection);
        if (!index.insert(selection.rule_id, std::move(resolved)))
            return refuse("the cleanup request contains duplicate source selections", CoreErrorReason::RepeatedSelection);
    }
    return index;
}

bool path_set_contains(const ResolvedSourceSelection& selection, const WindowsPath& path) {
    const bool listed = selection.keys.contains(comparison_key(path));
    return selection.mode == CleanupSourceSelectionMode::Include ? listed : !listed;
}

void extend_comparison_keys(std::span<const WindowsPath> paths, ComparisonKeySet& keys) {
    for (const auto& path : paths) keys.insert(comparison_key(path));
}

std::expected<void, std::string> check_selection_resolved(const ResolvedSourceSelection& selection,
                                                          const ComparisonKeySet& found_keys) {
    // Only the chosen keys are walked, so extra sources do no harm: {A, B} passes against {A, B,
    // C} and fails against {A, C}.
    for (const auto& key : selection.keys)
        if (!found_keys.contains(key)) return refuse(source_no_longer_available_message);
    return {};
}

std::expected<void, std::string> apply_source_selection_rule_sources(const ResolvedSourceSelection& selection,
                                                                     std::span<const WindowsPath> seen_sources) {
    ComparisonKeySet found;
    extend_comparison_keys(seen_sources, found);
    return check_selection_resolved(selection, found);
}

}  // namespace quillfern::core::cleanup
