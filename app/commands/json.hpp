#pragma once
// JSON decoding and encoding of command arguments and results. Include only from command sources:
// it brings in nlohmann-json.
//
// Decoding (`decode`) is the core's strict record reader; its failures never leave the decoding
// call (see `ArgumentReader`).
#include "core/shared/json_decode.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace quillfern::app::commands {
namespace decode = core::shared::json_decode;
}

namespace quillfern::app::commands::encode {

// Compact JSON text (separators "," and ":" only) or the serialiser's failure text.
std::expected<std::string, std::string> to_text(const nlohmann::ordered_json& value);

}  // namespace quillfern::app::commands::encode
