/*
 * Decodes a buffer of chained, variable-length directory records into a map from entry name to
 * file identity. Each record is checked in a fixed order: its fixed part, then its name, then the
 * offset to the next one, so a field is read only after its bytes are known to lie in the buffer.
 * The walk moves strictly forward and stops at a zero offset or at the first malformed record.
 */
#include "platform/windows/directory_identity_records.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/file_id_both_dir_info.hpp"

#include <string>

namespace quillfern::platform::windows::directory_identity {

namespace record = win32::file_id_both_dir_info;

namespace {

// Builds the value byte by byte, lowest byte first, so alignment does not matter: bytes 34 12 give
// 0x1234. The caller must have checked that the range lies in the buffer.
std::uint64_t read_le(std::span<const std::byte> buffer, std::size_t offset, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(buffer[offset + i]) << (8 * i);
    return value;
}

}  // namespace

std::string_view record_error_message(RecordError error) {
    switch (error) {
        case RecordError::HeaderExceedsBuffer: return "directory identity record header exceeds the native buffer";
        case RecordError::NameExceedsBuffer: return "directory identity record name exceeds the native buffer";
        case RecordError::InvalidOffset: return "directory identity record offset is invalid";
    }
    // Reached only by a value outside the enumerators.
    return "directory identity record offset is invalid";
}

std::optional<RecordError> parse_identity_records(std::span<const std::byte> buffer, std::uint32_t volume_serial_number,
                                                  core::storage::DirectoryEntryIdentities& identities) {
    const std::uint64_t size = buffer.size();
    std::uint64_t offset = 0;
    for (;;) {
        // The whole fixed part (sizeof the record) must lie inside the buffer.
        if (size < record::record_size || offset > size - record::record_size) return RecordError::HeaderExceedsBuffer;
        const std::uint64_t name_length = read_le(buffer, offset + record::file_name_length, 4);
        // The sum cannot wrap: it is 64 bits wide, the offset is within the buffer and the length
        // came from 4 bytes. Offset and length must be even because the name is read as 2-byte
        // units.
        if (offset + record::file_name + name_length > size || offset % 2 != 0 || name_length % 2 != 0)
            return RecordError::NameExceedsBuffer;
        const std::uint64_t next = read_le(buffer, offset + record::next_entry_offset, 4);
        const auto file_id = static_cast<std::int64_t>(read_le(buffer, offset + record::file_id, 8));
        // The length is in bytes, so 10 bytes make 5 units.
        std::u16string units(static_cast<std::size_t>(name_length / 2), u'\0');
        for (std::size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(read_le(buffer, offset + record::file_name + 2 * i, 2));
        std::string name = core::shared::unicode::from_utf16(units);  // lossless (WTF-8)
        // The insertion comes before the offset check below, so a record with a bad link still
        // leaves its own entry in the map.
        if (name != "." && name != "..") identities.insert_or_assign(std::move(name), core::storage::DirectoryEntryIdentity{volume_serial_number, file_id});
        if (next == 0) return std::nullopt;
        // A step of at least one fixed part rules out overlapping headers and endless loops.
        // Whether a whole record fits at the new offset is checked at the top of the next round.
        if (next < record::record_size || offset + next > size - 1) return RecordError::InvalidOffset;
        offset += next;
    }
}

}  // namespace quillfern::platform::windows::directory_identity
