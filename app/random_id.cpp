/*
 * Builds a random UUID by drawing 16 bytes from OpenSSL, overwriting the six fixed bits and
 * printing the rest as hexadecimal.
 */
#include "app/random_id.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace quillfern::app {

std::string random_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the system's secure random generator failed");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so 0xFF turns into 0xBF and this group starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

}  // namespace quillfern::app
