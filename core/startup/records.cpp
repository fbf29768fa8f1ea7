/*
 * Turns a camelCase wire name into its capitalised form, changing just an ASCII first letter:
 * "accessDenied" becomes "AccessDenied".
 */
#include "core/startup/records.hpp"

namespace quillfern::core::startup {

std::string capitalised(std::string_view wire_name) {
    std::string out(wire_name);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace quillfern::core::startup
