/*
 * Turns a JSON value into text; dump throws on invalid UTF-8, and that becomes the error value.
 */
#include "app/commands/json.hpp"

namespace quillfern::app::commands::encode {

std::expected<std::string, std::string> to_text(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace quillfern::app::commands::encode
