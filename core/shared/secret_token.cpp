/*
 * Draws a secret as hex text from OpenSSL's random generator and compares two tokens by content
 * without an early exit.
 */
#include "core/shared/secret_token.hpp"

#include "core/shared/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <span>

namespace quillfern::core::shared {

std::expected<std::string, IoError> generate_secret_token() {
    std::array<unsigned char, secret_token_bytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::unexpected(IoError::built(IoCategory::Other));
    std::string token = hex_lower(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    // Unlike a plain memset of a dying array, this wipe is not optimised away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

bool token_matches(std::string_view presented, std::string_view expected) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal sizes must be
    // refused first.
    if (expected.empty() || presented.size() != expected.size()) return false;
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quillfern::core::shared
