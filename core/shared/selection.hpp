#pragma once
// The items a request chooses (paths, rules, settings, applications): it must choose at least one,
// and none twice. Such a request is refused for what it asks, whatever is tried again.
#include "core/shared/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillfern::core::shared {

enum class SelectionFault : std::uint8_t { Empty, Repeated };

// The first fault of `items`, each named by `key` (its exact text: names that differ only in case
// are different items); none when the selection is sound.
template <std::ranges::forward_range Items, typename Key = std::identity>
std::optional<SelectionFault> selection_fault(const Items& items, Key key = {}) {
    if (std::ranges::empty(items)) return SelectionFault::Empty;
    std::unordered_set<std::string_view> seen;
    for (const auto& item : items) {
        if (!seen.insert(std::string_view(std::invoke(key, item))).second) return SelectionFault::Repeated;
    }
    return std::nullopt;
}

// The texts a domain gives the two faults of its selections.
struct SelectionTexts {
    std::string_view empty;
    std::string_view repeated;
};

inline std::string_view selection_fault_text(SelectionFault fault, SelectionTexts texts) {
    return fault == SelectionFault::Empty ? texts.empty : texts.repeated;
}

// InvalidInput with the fault's text and its reason, EmptySelection or RepeatedSelection.
inline CoreError selection_refusal(SelectionFault fault, SelectionTexts texts) {
    return CoreError::make(CoreErrorCode::InvalidInput, std::string(selection_fault_text(fault, texts)),
                           fault == SelectionFault::Empty ? CoreErrorReason::EmptySelection : CoreErrorReason::RepeatedSelection);
}

// The refusal of `items`, or nothing when the selection is sound.
template <std::ranges::forward_range Items, typename Key = std::identity>
Status check_selection(const Items& items, SelectionTexts texts, Key key = {}) {
    if (auto fault = selection_fault(items, key)) return std::unexpected(selection_refusal(*fault, texts));
    return {};
}

// The refusal a selection text of a domain stands for, when `text` is one of `texts`.
inline std::optional<CoreError> selection_refusal_for(std::string_view text, SelectionTexts texts) {
    if (text == texts.empty) return selection_refusal(SelectionFault::Empty, texts);
    if (text == texts.repeated) return selection_refusal(SelectionFault::Repeated, texts);
    return std::nullopt;
}

}  // namespace quillfern::core::shared
