/*
 * Wraps the BLAKE3 C library in an incremental hasher and builds length-framed digests on it.
 * Integers are first turned into little-endian bytes, so a digest does not depend on the host's
 * byte order, and then join text and raw bytes in update(), which feeds the hidden library state
 * that finalize() reads.
 */
#include "core/shared/digest.hpp"

#include <blake3.h>

namespace quillfern::core::shared {

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
    Blake3Hasher hasher;
    // Replaces the plain mode set by the constructor, so it has to run before any update.
    blake3_hasher_init_derive_key_raw(&hasher.state_->hasher, context.data(), context.size());
    return hasher;
}
// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from hasher
// holds no state: only assign to it or destroy it.
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
    return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view bytes) {
    blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
    return *this;
}

Blake3Hasher& Blake3Hasher::update_u8(std::uint8_t value) { return update(std::span<const std::uint8_t>(&value, 1)); }

Blake3Hasher& Blake3Hasher::update_u32_le(std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes{};
    // 0x01020304 goes in as 04 03 02 01.
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return update(bytes);
}

Blake3Hasher& Blake3Hasher::update_label(std::string_view text) {
    update_u64_le(text.size());
    return update(text);
}

Blake3Hasher& Blake3Hasher::update_u64_le(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return update(bytes);
}

// Leaves the state as it was, so more updates and another finalize may follow.
Digest Blake3Hasher::finalize() const {
    Digest out{};
    blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
    return out;
}

Digest blake3(std::span<const std::uint8_t> bytes) { return Blake3Hasher().update(bytes).finalize(); }
Digest blake3(std::string_view bytes) { return Blake3Hasher().update(bytes).finalize(); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first: 0x0A gives "0a".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// The domain goes in without a length; only fields are framed.
DomainDigest::DomainDigest(std::string_view domain) { hasher_.update(domain); }

DomainDigest& DomainDigest::field(std::string_view bytes) {
    // The length keeps field boundaries in the hash: "ab", "c" and "a", "bc" give different input.
    hasher_.update_u64_le(bytes.size());
    hasher_.update(bytes);
    return *this;
}

DomainDigest& DomainDigest::field(std::span<const std::uint8_t> bytes) {
    hasher_.update_u64_le(bytes.size());
    hasher_.update(bytes);
    return *this;
}

DomainDigest& DomainDigest::field_u64(std::uint64_t value) {
    // The length of the value below, so this equals field() over its eight little-endian bytes.
    hasher_.update_u64_le(8);
    hasher_.update_u64_le(value);
    return *this;
}

}  // namespace quillfern::core::shared
