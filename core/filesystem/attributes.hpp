#pragma once
// Windows file attribute bits, reparse tags and file times, as the file system reports them.
#include <cstdint>

namespace quillfern::core::filesystem {

namespace file_attribute {
inline constexpr std::uint32_t readonly = 0x1;
inline constexpr std::uint32_t hidden = 0x2;
inline constexpr std::uint32_t system = 0x4;
inline constexpr std::uint32_t directory = 0x10;
inline constexpr std::uint32_t archive = 0x20;
inline constexpr std::uint32_t normal = 0x80;
inline constexpr std::uint32_t temporary = 0x100;
inline constexpr std::uint32_t sparse_file = 0x200;
inline constexpr std::uint32_t reparse_point = 0x400;
inline constexpr std::uint32_t compressed = 0x800;
inline constexpr std::uint32_t offline = 0x1000;
inline constexpr std::uint32_t not_content_indexed = 0x2000;
inline constexpr std::uint32_t encrypted = 0x4000;
inline constexpr std::uint32_t recall_on_open = 0x40000;
inline constexpr std::uint32_t recall_on_data_access = 0x400000;

// Links, junctions and every other reparse point, offline files and cloud placeholders whose
// content would have to be recalled: what validated path access refuses (0x441400).
inline constexpr std::uint32_t refused_on_validated_paths = reparse_point | offline | recall_on_open | recall_on_data_access;
// Offline files and recall placeholders (0x441000).
inline constexpr std::uint32_t needs_recall = offline | recall_on_open | recall_on_data_access;
// The bits SetFileAttributesW may change.
inline constexpr std::uint32_t settable =
    readonly | hidden | system | archive | normal | temporary | offline | not_content_indexed;
}  // namespace file_attribute

namespace reparse_tag {
inline constexpr std::uint32_t mount_point = 0xA0000003;  // junctions and volume mount points
inline constexpr std::uint32_t symlink = 0xA000000C;
inline constexpr std::uint32_t af_unix = 0x80000023;
inline constexpr std::uint32_t lx_fifo = 0x80000024;
inline constexpr std::uint32_t lx_chr = 0x80000025;
inline constexpr std::uint32_t lx_blk = 0x80000026;
inline constexpr std::uint32_t name_surrogate_bit = 0x20000000;

constexpr bool is_name_surrogate(std::uint32_t tag) { return (tag & name_surrogate_bit) != 0; }
}  // namespace reparse_tag

// A symbolic link or junction: a reparse point whose tag carries the name-surrogate bit.
constexpr bool is_name_surrogate_reparse_point(std::uint32_t attributes, std::uint32_t tag) {
    return (attributes & file_attribute::reparse_point) != 0 && reparse_tag::is_name_surrogate(tag);
}

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01 (UTC).
inline constexpr std::uint64_t file_time_unix_epoch = 116'444'736'000'000'000ULL;

}  // namespace quillfern::core::filesystem
