#pragma once
// Thin wrappers around file-system and volume calls that the storage and duplicate code need.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "platform/win32/volume_devices.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quillfern::platform::windows::native_io {

using core::filesystem::IoResult;
using core::filesystem::WindowsPath;

// The bytes a file occupies on disk; its logical size when that cannot be read.
std::uint64_t compressed_file_size(const WindowsPath& path, const core::filesystem::EntryMetadata& metadata);
// The final path of an open handle (\\?\...), or the operating-system error.
IoResult<WindowsPath> final_path_name(const core::filesystem::FileHandle& handle);

// The volume of a root whose first component is a drive prefix (X: or \\?\X:) followed by the
// root separator; the letter is upper-cased.
struct DriveLetterVolumePaths {
    WindowsPath device_path;  // \\.\C:
    WindowsPath drive_root;   // C:\ (letter upper-cased)
};
std::optional<DriveLetterVolumePaths> drive_letter_volume_paths(const WindowsPath& root);

// The display text of a system error ("Access is denied. (os error 5)").
std::string error_text(const core::shared::IoError& error);

// GetVolumeInformationW's file-system name is NTFS (any casing); fails with the error text, or
// "filesystem name is not terminated".
std::expected<bool, std::string> is_ntfs_volume(const WindowsPath& drive_root);

// The first 16 bytes of the BLAKE3 digest of the volume GUID path of the drive root (cut at its
// NUL, ASCII lower-cased); fails with the error text, or "volume GUID is not terminated".
std::expected<std::array<std::uint8_t, 16>, std::string> stable_volume_identity(const WindowsPath& drive_root);

// CreateFileW on the volume device: GENERIC_READ, sharing read, write and delete, OPEN_EXISTING.
IoResult<win32::VolumeHandle> open_volume_device(const WindowsPath& device_path);

// The file index of the entry itself (no rights, backup semantics, links not followed).
IoResult<std::uint64_t> file_index(const WindowsPath& path);

struct UsnJournalState {
    std::uint64_t journal_id = 0;
    std::int64_t lowest_valid_cursor = 0;
    std::int64_t next_cursor = 0;
};
struct UsnQueryError {
    std::string text;
    std::uint32_t error_code = 0;  // the Windows error code; 0 when the answer itself was unusable
};
// FSCTL_QUERY_USN_JOURNAL with the checks of its answer.
std::expected<UsnJournalState, UsnQueryError> query_usn_journal(win32::VolumeHandle& volume);

}  // namespace quillfern::platform::windows::native_io
