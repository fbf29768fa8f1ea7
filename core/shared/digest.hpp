#pragma once
// BLAKE3 hashing and the domain-separated digests used for ids, revisions and labels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::core::shared {

using Digest = std::array<std::uint8_t, 32>;

// Incremental BLAKE3 (default, unkeyed mode).
class Blake3Hasher {
public:
    Blake3Hasher();
    // Key-derivation mode: the context string names the purpose, as BLAKE3's derive_key does.
    static Blake3Hasher derive_key(std::string_view context);
    ~Blake3Hasher();
    Blake3Hasher(Blake3Hasher&&) noexcept;
    Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

    Blake3Hasher& update(std::span<const std::uint8_t> bytes);
    Blake3Hasher& update(std::string_view bytes);
    Blake3Hasher& update_u8(std::uint8_t value);
    Blake3Hasher& update_u32_le(std::uint32_t value);
    Blake3Hasher& update_u64_le(std::uint64_t value);
    // A u64 little-endian byte length, then the bytes.
    Blake3Hasher& update_label(std::string_view text);
    Digest finalize() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

Digest blake3(std::span<const std::uint8_t> bytes);
Digest blake3(std::string_view bytes);

// Each byte as two lower-case hex digits, no separator; empty input gives "".
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(const Digest& digest) { return hex_lower(std::span<const std::uint8_t>(digest)); }

// A digest over a domain string naming its purpose and version, then fields each
// prefixed by their length as an unsigned 64-bit little-endian integer.
class DomainDigest {
public:
    explicit DomainDigest(std::string_view domain);
    DomainDigest& field(std::string_view bytes);
    DomainDigest& field(std::span<const std::uint8_t> bytes);
    DomainDigest& field_u64(std::uint64_t value);  // an 8-byte field
    Digest finish() const { return hasher_.finalize(); }
    std::string hex() const { return hex_lower(finish()); }

private:
    Blake3Hasher hasher_;
};

}  // namespace quillfern::core::shared
