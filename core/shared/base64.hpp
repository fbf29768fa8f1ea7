#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4), without line breaks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::shared::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Only canonical text decodes: a length that is a multiple of four, characters of the standard
// alphabet, "=" only as one or two final characters, and unused bits of the last group zero.
// Anything else (white space included) gives none.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace quillfern::core::shared::base64
