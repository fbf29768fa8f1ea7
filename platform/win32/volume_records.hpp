#pragma once
// The byte layouts of the volume queries that DeviceIoControl answers on a volume handle: the
// file-layout stream (FSCTL_QUERY_FILE_LAYOUT) and the change journal (FSCTL_QUERY_USN_JOURNAL,
// FSCTL_READ_USN_JOURNAL). Every field is little-endian; offsets are from the start of each
// structure. Kept free of other headers: the page parsers are built on their own for fuzzing.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillfern::platform::win32 {

namespace fsctl {
inline constexpr std::uint32_t query_file_layout = 0x00090277;  // FSCTL_QUERY_FILE_LAYOUT
inline constexpr std::uint32_t query_usn_journal = 0x000900F4;  // FSCTL_QUERY_USN_JOURNAL
inline constexpr std::uint32_t read_usn_journal = 0x000900BB;   // FSCTL_READ_USN_JOURNAL
}  // namespace fsctl

// QUERY_FILE_LAYOUT_INPUT (32 bytes): NumberOfPairs 0, Flags 4, FilterType 8, Reserved 12,
// filter 16..31.
namespace layout_input {
inline constexpr std::size_t size = 32;
inline constexpr std::size_t flags = 4;
inline constexpr std::uint32_t restart = 0x1;
inline constexpr std::uint32_t include_names = 0x2;
inline constexpr std::uint32_t include_streams = 0x4;
inline constexpr std::uint32_t include_streams_with_no_clusters_allocated = 0x20;
}  // namespace layout_input

// QUERY_FILE_LAYOUT_OUTPUT, the page header.
namespace layout_page {
inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t file_entry_count = 0;
inline constexpr std::size_t first_file_offset = 4;
}  // namespace layout_page

// FILE_LAYOUT_ENTRY.
namespace layout_entry {
inline constexpr std::size_t size = 40;
inline constexpr std::size_t version = 0;
inline constexpr std::size_t next_file_offset = 4;
inline constexpr std::size_t flags = 8;
inline constexpr std::size_t file_attributes = 12;
inline constexpr std::size_t file_reference = 16;
inline constexpr std::size_t first_name_offset = 24;
inline constexpr std::size_t first_stream_offset = 28;
}  // namespace layout_entry

// FILE_LAYOUT_NAME_ENTRY.
namespace layout_name {
inline constexpr std::size_t header_size = 24;
inline constexpr std::size_t next_name_offset = 0;
inline constexpr std::size_t flags = 4;
inline constexpr std::size_t parent_reference = 8;
inline constexpr std::size_t file_name_length = 16;
inline constexpr std::size_t file_name = 24;
inline constexpr std::uint32_t primary = 0x1;  // FILE_LAYOUT_NAME_ENTRY_PRIMARY
inline constexpr std::uint32_t dos = 0x2;      // FILE_LAYOUT_NAME_ENTRY_DOS
}  // namespace layout_name

// STREAM_LAYOUT_ENTRY.
namespace layout_stream {
inline constexpr std::size_t header_size = 48;
inline constexpr std::size_t version = 0;
inline constexpr std::size_t next_stream_offset = 4;
inline constexpr std::size_t allocation_size = 16;
inline constexpr std::size_t end_of_file = 24;
inline constexpr std::size_t attribute_type_code = 36;
inline constexpr std::size_t stream_identifier_length = 44;
inline constexpr std::size_t stream_identifier = 48;
inline constexpr std::uint32_t data_attribute = 0x80;  // $DATA
}  // namespace layout_stream

// USN_JOURNAL_DATA_V2 (80 bytes; its first 56 bytes are USN_JOURNAL_DATA_V0).
namespace usn_journal_data {
inline constexpr std::size_t size_v0 = 56;
inline constexpr std::size_t size_v2 = 80;
inline constexpr std::size_t journal_id = 0;
inline constexpr std::size_t first_usn = 8;
inline constexpr std::size_t next_usn = 16;
inline constexpr std::size_t lowest_valid_usn = 24;
inline constexpr std::size_t max_usn = 32;
inline constexpr std::size_t maximum_size = 40;
inline constexpr std::size_t allocation_delta = 48;
inline constexpr std::size_t min_supported_major_version = 56;
inline constexpr std::size_t max_supported_major_version = 58;
}  // namespace usn_journal_data

// READ_USN_JOURNAL_DATA_V1 (48 bytes).
namespace read_usn_input {
inline constexpr std::size_t size = 48;
inline constexpr std::size_t start_usn = 0;
inline constexpr std::size_t reason_mask = 8;
inline constexpr std::size_t return_only_on_close = 12;
inline constexpr std::size_t timeout = 16;
inline constexpr std::size_t bytes_to_wait_for = 24;
inline constexpr std::size_t journal_id = 32;
inline constexpr std::size_t min_major_version = 40;
inline constexpr std::size_t max_major_version = 42;
}  // namespace read_usn_input

// A page of FSCTL_READ_USN_JOURNAL: the next USN (8 bytes), then USN_RECORD_V2 records, each
// starting on an 8-byte boundary.
namespace usn_record {
inline constexpr std::size_t page_header_size = 8;
inline constexpr std::size_t header_size = 60;
inline constexpr std::size_t record_length = 0;
inline constexpr std::size_t major_version = 4;
inline constexpr std::size_t minor_version = 6;
inline constexpr std::size_t file_reference = 8;
inline constexpr std::size_t parent_reference = 16;
inline constexpr std::size_t usn = 24;
inline constexpr std::size_t time_stamp = 32;
inline constexpr std::size_t reason = 40;
inline constexpr std::size_t source_info = 44;
inline constexpr std::size_t security_id = 48;
inline constexpr std::size_t file_attributes = 52;
inline constexpr std::size_t file_name_length = 56;
inline constexpr std::size_t file_name_offset = 58;
}  // namespace usn_record

// USN_REASON_* bits.
namespace usn_reason {
inline constexpr std::uint32_t data_overwrite = 0x1;
inline constexpr std::uint32_t data_extend = 0x2;
inline constexpr std::uint32_t data_truncation = 0x4;
inline constexpr std::uint32_t file_create = 0x100;
inline constexpr std::uint32_t file_delete = 0x200;
inline constexpr std::uint32_t rename_old_name = 0x1000;
inline constexpr std::uint32_t rename_new_name = 0x2000;
inline constexpr std::uint32_t basic_info_change = 0x8000;
inline constexpr std::uint32_t close = 0x80000000;
}  // namespace usn_reason

// Little-endian access to a byte buffer; the caller has checked the bounds.
inline std::uint64_t read_le(std::span<const std::byte> buffer, std::size_t offset, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(buffer[offset + i]) << (8 * i);
    return value;
}
inline std::uint32_t read_u32(std::span<const std::byte> buffer, std::size_t offset) {
    return static_cast<std::uint32_t>(read_le(buffer, offset, 4));
}
inline std::uint64_t read_u64(std::span<const std::byte> buffer, std::size_t offset) { return read_le(buffer, offset, 8); }
inline std::int64_t read_i64(std::span<const std::byte> buffer, std::size_t offset) {
    return static_cast<std::int64_t>(read_le(buffer, offset, 8));
}
inline void write_le(std::span<std::byte> buffer, std::size_t offset, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) buffer[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace quillfern::platform::win32
