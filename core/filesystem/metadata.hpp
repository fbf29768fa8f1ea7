#pragma once
// Pure helpers over file-system facts that every subsystem must compute the same way:
// content-free identity digests of entries and directories, Unix times of Windows file times,
// and the log-safe label that log lines use instead of a path.
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/saturating.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfern::core::filesystem {

// What a caller read for one entry, without following a link.
struct EntryMetadata {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;
    std::uint64_t size = 0;
    std::uint64_t last_write_time = 0;  // Windows file time
};

}  // namespace quillfern::core::filesystem

namespace quillfern::core::filesystem::metadata {

using shared::Digest;

inline constexpr std::string_view entry_digest_domain = "quillfern.filesystem.metadata.entry.v1";
inline constexpr std::string_view directory_digest_domain = "quillfern.filesystem.metadata.directory.v1";

struct EntryIdentity {
    std::vector<std::uint8_t> name_key;  // UTF-16LE code units of the entry's file name
    Digest digest{};
};

struct UnixTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// A Windows file time as time since the Unix epoch; absent before the epoch.
std::optional<UnixTime> unix_time_of_file_time(std::uint64_t file_time);
// The Windows file time of a Unix time in whole seconds (negative before the epoch) and the
// nanoseconds past them, as file systems keep it. A time a file time cannot hold is clamped to
// the nearest one it can: 1601-01-01 at the earliest, 2^63 - 1 (in the year 30828) at the latest,
// so a time far in the future still lies in the future.
std::uint64_t file_time_of_unix_time(std::int64_t seconds, std::uint32_t nanoseconds);
// The same for a Unix time in nanoseconds (before the epoch: negative input).
std::uint64_t file_time_of_unix_ns(std::int64_t unix_ns);

// UTF-16LE bytes of the path's file name (empty when it has none).
std::vector<std::uint8_t> name_key(const WindowsPath& path);

// Absent when the last-write time lies before 1970-01-01.
std::optional<EntryIdentity> entry_identity_digest(const WindowsPath& path, const EntryMetadata& metadata,
                                                   const std::optional<Digest>& parent_digest);
// Order-independent digest over the children (consumed: they are sorted in place).
Digest directory_identity_digest(std::vector<EntryIdentity> children);

std::string digest_hex(const Digest& digest);

std::optional<std::uint64_t> modified_at_ms(const EntryMetadata& metadata);
// Milliseconds since the Unix epoch; 0 when the clock reads a time before it.
std::uint64_t now_unix_ms();

std::string display_path(const WindowsPath& path);

// The file name (or "volume-root"), "#" and the first 12 hex digits of the BLAKE3 digest of
// the whole path text as passed.
std::string path_log_label(const WindowsPath& path);

std::uint64_t saturating_total_bytes(std::span<const std::uint64_t> allocated_bytes);

// The allocated bytes of a duplicate group, summed without overflow (stays at 2^64 - 1).
template <typename Group>
    requires requires(const Group& group) { group.entries.begin()->allocated_bytes; }
std::uint64_t saturating_total_bytes(const Group& group) {
    std::uint64_t total = 0;
    for (const auto& entry : group.entries) total = shared::saturating_add(total, entry.allocated_bytes);
    return total;
}

}  // namespace quillfern::core::filesystem::metadata
