#include "core/shared/wire_enum.hpp"

namespace quillfern::core::shared {

std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& accepted) {
    std::string out = "unknown variant `";
    out += name;
    out += "`, expected ";
    auto quoted = [](std::string_view text) { return "`" + std::string(text) + "`"; };
    if (accepted.empty()) {
        out = "unknown variant `" + std::string(name) + "`, there are no variants";
    } else if (accepted.size() == 1) {
        out += quoted(accepted[0]);
    } else if (accepted.size() == 2) {
        out += quoted(accepted[0]) + " or " + quoted(accepted[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < accepted.size(); ++i) {
            if (i > 0) out += ", ";
            out += quoted(accepted[i]);
        }
    }
    return out;
}

}  // namespace quillfern::core::shared
