#pragma once
// The FILE_ID_BOTH_DIR_INFO record that GetFileInformationByHandleEx writes for the classes
// FileIdBothDirectoryInfo and FileIdBothDirectoryRestartInfo: records follow each other in the
// caller's buffer, each starting on an 8-byte boundary, linked by NextEntryOffset (0 on the last).
// All fields are little-endian.
//
//   offset size field
//        0    4 NextEntryOffset      bytes from this record to the next; 0 for the last
//        4    4 FileIndex            0 on NTFS
//        8    8 CreationTime         file times (100 ns since 1601-01-01)
//       16    8 LastAccessTime
//       24    8 LastWriteTime
//       32    8 ChangeTime
//       40    8 EndOfFile            logical size
//       48    8 AllocationSize       bytes allocated on disk
//       56    4 FileAttributes
//       60    4 FileNameLength       bytes (UTF-16 code units times 2)
//       64    4 EaSize               the reparse tag when FileAttributes has the reparse-point bit
//       68    1 ShortNameLength      bytes
//       70   24 ShortName            UTF-16, 8.3 form
//       96    8 FileId               signed 64-bit file id
//      104    - FileName             UTF-16, FileNameLength bytes, not terminated
// sizeof(FILE_ID_BOTH_DIR_INFO) is 112 (the name's first unit included, padded to 8).
// Kept free of other headers: the record parser is built on its own for fuzzing.
#include <cstddef>
#include <cstdint>

namespace quillfern::platform::win32::file_id_both_dir_info {

inline constexpr std::size_t next_entry_offset = 0;
inline constexpr std::size_t file_index = 4;
inline constexpr std::size_t creation_time = 8;
inline constexpr std::size_t last_access_time = 16;
inline constexpr std::size_t last_write_time = 24;
inline constexpr std::size_t change_time = 32;
inline constexpr std::size_t end_of_file = 40;
inline constexpr std::size_t allocation_size = 48;
inline constexpr std::size_t file_attributes = 56;
inline constexpr std::size_t file_name_length = 60;
inline constexpr std::size_t ea_size = 64;
inline constexpr std::size_t short_name_length = 68;
inline constexpr std::size_t short_name = 70;
inline constexpr std::size_t short_name_bytes = 24;
inline constexpr std::size_t file_id = 96;
inline constexpr std::size_t file_name = 104;
inline constexpr std::size_t record_size = 112;
inline constexpr std::size_t alignment = 8;

// The bytes a record with a name of `name_bytes` takes, up to the next 8-byte boundary.
constexpr std::size_t aligned_record_bytes(std::size_t name_bytes) {
    return (file_name + name_bytes + alignment - 1) / alignment * alignment;
}

}  // namespace quillfern::platform::win32::file_id_both_dir_info
