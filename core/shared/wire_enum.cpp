/*
 * Builds the text that reports a name outside a closed enumeration, with the list wording kept
 * apart so it can be used alone.
 */
#include "core/shared/wire_enum.hpp"

namespace quillfern::core::shared {

std::string expected_names(const std::vector<std::string_view>& names) {
    auto quoted = [](std::string_view text) { return "`" + std::string(text) + "`"; };
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    // Three or more names end up here, and so does an empty list, which unknown_variant_message
    // answers before calling.
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& accepted) {
    if (accepted.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
    return "unknown variant `" + std::string(name) + "`, expected " + expected_names(accepted);
}

}  // namespace quillfern::core::shared
