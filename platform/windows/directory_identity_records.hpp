#pragma once
// Reading the FILE_ID_BOTH_DIR_INFO records of one listing buffer into entry identities, with
// strict bounds checks: nothing outside the buffer is ever read, whatever the buffer holds.
// Kept free of error-value and file-system headers: it is also built on its own for fuzzing.
#include "core/storage/directory_entry_identity.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quillfern::platform::windows::directory_identity {

enum class RecordError {
    HeaderExceedsBuffer,  // "directory identity record header exceeds the native buffer"
    NameExceedsBuffer,    // "directory identity record name exceeds the native buffer"
    InvalidOffset,        // "directory identity record offset is invalid"
};

std::string_view record_error_message(RecordError error);

// Walks the records from offset 0 and inserts name -> {volume serial, file id} for every entry
// but "." and ".." (a repeated name replaces the earlier one). Entries read before a malformed
// record stay inserted.
std::optional<RecordError> parse_identity_records(std::span<const std::byte> buffer, std::uint32_t volume_serial_number,
                                                  core::storage::DirectoryEntryIdentities& identities);

}  // namespace quillfern::platform::windows::directory_identity
