/*
 * Converts between Windows file times and Unix time, builds identity digests from entry facts, and
 * makes log labels and byte totals. An entry's digest covers its name key, kind, size, write time
 * and optional parent digest; a directory's digest is then taken over its children's digests.
 * Everything that reads a file time goes through unix_time_of_file_time, so a time before 1970
 * gives no result there. The functions share no state.
 */
#include "core/filesystem/metadata.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace quillfern::core::filesystem::metadata {

std::optional<UnixTime> unix_time_of_file_time(std::uint64_t file_time) {
    // Compared as signed, so a value with the top bit set turns negative and is refused like one
    // before 1970. One and a half seconds past the epoch is 15,000,000 ticks, giving 1 second and
    // 500,000,000 nanoseconds.
    auto signed_time = static_cast<std::int64_t>(file_time);
    if (signed_time < static_cast<std::int64_t>(file_time_unix_epoch)) return std::nullopt;
    auto difference = static_cast<std::uint64_t>(signed_time) - file_time_unix_epoch;
    return UnixTime{difference / 10'000'000, static_cast<std::uint32_t>((difference % 10'000'000) * 100)};
}

std::uint64_t file_time_of_unix_time(std::int64_t seconds, std::uint32_t nanoseconds) {
    constexpr __int128 latest = std::numeric_limits<std::int64_t>::max();
    // Worked out in 128 bits because seconds times ten million can overflow 64 bits; the clamp
    // then sees the true value instead of a wrapped one.
    const __int128 ticks = static_cast<__int128>(seconds) * 10'000'000 + nanoseconds / 100 + file_time_unix_epoch;
    return static_cast<std::uint64_t>(std::clamp<__int128>(ticks, 0, latest));
}

std::uint64_t file_time_of_unix_ns(std::int64_t unix_ns) {
    // Floor division keeps times before the epoch on the right 100 ns tick.
    std::int64_t seconds = unix_ns / 1'000'000'000;
    std::int64_t rest = unix_ns % 1'000'000'000;
    // Division truncates toward zero, so -1 ns first gives 0 seconds and rest -1; this makes it -1
    // second and 999,999,999 ns, one tick before the epoch.
    if (rest < 0) {
        seconds -= 1;
        rest += 1'000'000'000;
    }
    return file_time_of_unix_time(seconds, static_cast<std::uint32_t>(rest));
}

std::vector<std::uint8_t> name_key(const WindowsPath& path) {
    std::vector<std::uint8_t> key;
    auto name = path.file_name();
    if (!name) return key;
    // Low byte first, so "A" becomes 41 00 in hex. Letter case is not folded here.
    for (char16_t unit : shared::unicode::to_utf16(*name)) {
        key.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        key.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return key;
}

std::optional<EntryIdentity> entry_identity_digest(const WindowsPath& path, const EntryMetadata& metadata,
                                                   const std::optional<Digest>& parent_digest) {
    auto time = unix_time_of_file_time(metadata.last_write_time);
    if (!time) return std::nullopt;
    EntryIdentity identity{name_key(path), {}};
    // A name-surrogate reparse point counts as a non-directory even when its directory attribute
    // is set.
    bool directory = (metadata.attributes & file_attribute::directory) != 0 &&
                     !is_name_surrogate_reparse_point(metadata.attributes, metadata.reparse_tag);

    // Nanoseconds since the epoch as an unsigned 128-bit little-endian value.
    unsigned __int128 nanoseconds =
        static_cast<unsigned __int128>(time->seconds) * 1'000'000'000u + time->nanoseconds;
    std::array<std::uint8_t, 16> time_bytes{};
    for (std::size_t i = 0; i < 16; ++i) time_bytes[i] = static_cast<std::uint8_t>(nanoseconds >> (8 * i));

    shared::Blake3Hasher hasher;
    // The order and width of these fields define the digest: changing either changes the result
    // for the same entry. The length ahead of the name keeps its bytes from being confused with
    // the fields that follow.
    hasher.update(entry_digest_domain)
        .update_u64_le(identity.name_key.size())
        .update(identity.name_key)
        .update_u8(directory ? 2 : 1)
        .update_u64_le(metadata.size)
        .update(time_bytes);
    // The flag byte keeps an entry without a parent digest distinct from one that has it.
    if (parent_digest) hasher.update_u8(1).update(*parent_digest);
    else hasher.update_u8(0);
    identity.digest = hasher.finalize();
    return identity;
}

Digest directory_identity_digest(std::vector<EntryIdentity> children) {
    std::sort(children.begin(), children.end(), [](const EntryIdentity& a, const EntryIdentity& b) {
        // Sorting by name key, then by digest for equal names, makes the result independent of
        // listing order. The name key serves only this sort; below, only the child digests are
        // hashed.
        if (a.name_key != b.name_key) return a.name_key < b.name_key;  // unsigned bytes, prefix first
        return a.digest < b.digest;
    });
    shared::Blake3Hasher hasher;
    hasher.update(directory_digest_domain).update_u64_le(children.size());
    for (const auto& child : children) hasher.update(child.digest);
    return hasher.finalize();
}

std::string digest_hex(const Digest& digest) { return shared::hex_lower(digest); }

std::optional<std::uint64_t> modified_at_ms(const EntryMetadata& metadata) {
    auto time = unix_time_of_file_time(metadata.last_write_time);
    if (!time) return std::nullopt;
    return time->seconds * 1000 + time->nanoseconds / 1'000'000;
}

std::uint64_t now_unix_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (ns < 0) return 0;
    // Going through a file time cuts the clock to 100 ns ticks and uses the same conversion as
    // modified_at_ms, so both values are on one scale.
    auto time = unix_time_of_file_time(file_time_of_unix_ns(ns));
    if (!time) return 0;
    return time->seconds * 1000 + time->nanoseconds / 1'000'000;
}

std::string display_path(const WindowsPath& path) { return path_identity::display_path(path); }

std::string path_log_label(const WindowsPath& path) {
    auto name = path.file_name();
    std::string name_part = name && !name->empty() ? shared::unicode::to_utf8_lossy(*name) : "volume-root";
    // Hashing the whole path, not just the name, lets labels tell apart files of the same name in
    // different folders.
    shared::Digest digest = shared::blake3(path.to_utf8_lossy());
    return name_part + "#" + shared::hex_lower(std::span<const std::uint8_t>(digest.data(), 6));
}

std::uint64_t saturating_total_bytes(std::span<const std::uint64_t> allocated_bytes) {
    std::uint64_t total = 0;
    // The sum stays at the largest value instead of wrapping to a small one.
    for (std::uint64_t value : allocated_bytes) total = shared::saturating_add(total, value);
    return total;
}

}  // namespace quillfern::core::filesystem::metadata
