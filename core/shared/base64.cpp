/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time. Both
 * directions gather a group in the low 24 bits of an integer, and the decoding table is built from
 * the encoding alphabet at compile time, so the two cannot drift apart.
 */
#include "core/shared/base64.hpp"

#include <array>

namespace quillfern::core::shared::base64 {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    // -1 marks a byte outside the alphabet. "=" is one of them, so padding anywhere but at the end
    // fails the lookup in decode.
    for (auto& value : values) value = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}
constexpr auto values = make_values();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes stay zero, which gives the zero unused bits that decode insists
        // on. The single byte "M" becomes "TQ==".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Only the last group may be short; earlier ones need four alphabet characters.
        const bool last = i + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t value = 0;
            if (j < digits) {
                value = values[static_cast<unsigned char>(text[i + j])];
                if (value < 0) return std::nullopt;
            }
            // Padding positions shift in zeros, so the bytes sit at the same place in a short
            // group as in a full one.
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (digits >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (digits == 4) out.push_back(static_cast<std::uint8_t>(group));
        // Canonical: the bits the padding leaves unused are zero.
        if (digits == 3 && (group & 0xFF) != 0) return std::nullopt;
        // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, though its first
        // byte is the same.
        if (digits == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace quillfern::core::shared::base64
