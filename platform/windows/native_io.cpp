/*
 * Turns raw file, volume and journal calls into small checked answers, rejecting replies that
 * cannot be used. Work on a volume starts from drive_letter_volume_paths: its drive root suits the
 * NTFS and identity questions, its device path suits open_volume_device, and the handle from there
 * is what query_usn_journal reads. No state is kept between calls.
 */
#include "platform/windows/native_io.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/volume_records.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace quillfern::platform::windows::native_io {

namespace fs = core::filesystem;

std::uint64_t compressed_file_size(const WindowsPath& path, const fs::EntryMetadata& metadata) {
    auto size = win32::files()->compressed_file_size(path);
    return size ? *size : metadata.size;
}

IoResult<WindowsPath> final_path_name(const fs::FileHandle& handle) { return win32::files()->final_path_name(handle); }

std::optional<DriveLetterVolumePaths> drive_letter_volume_paths(const WindowsPath& root) {
    auto prefix = root.prefix();
    if (!prefix || (prefix->kind != fs::PrefixKind::Disk && prefix->kind != fs::PrefixKind::VerbatimDisk)) return std::nullopt;
    auto components = root.components();
    // The separator is required because a bare drive prefix is relative to that drive's current
    // folder: C:\Users passes, C:Users gives nullopt.
    if (components.size() < 2 || components[1].kind != fs::ComponentKind::RootDir) return std::nullopt;
    auto letter = root.drive_letter();
    if (!letter) return std::nullopt;
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(*letter)));
    // For c:\Users this gives \\.\C: and C:\. The device path must stay without a trailing
    // backslash, since with one it would name the root folder and not the volume.
    return DriveLetterVolumePaths{WindowsPath(std::string("\\\\.\\") + upper + ":"), WindowsPath(std::string(1, upper) + ":\\")};
}

std::string error_text(const core::shared::IoError& error) { return core::shared::io_error_text(error); }

std::expected<bool, std::string> is_ntfs_volume(const WindowsPath& drive_root) {
    auto information = win32::volumes()->volume_information(drive_root);
    if (!information) return std::unexpected(error_text(information.error()));
    // The name as it lands in a buffer of 64 UTF-16 units.
    const std::u16string name = core::shared::unicode::to_utf16(information->file_system_name);
    std::size_t end = name.find(u'\0');
    if (end == std::u16string::npos) end = name.size();
    // A buffer of 64 units holds at most 63 before its NUL, so a longer name counts as
    // unterminated; "NTFS" gives an end of 4.
    if (end >= 64) return std::unexpected(std::string("filesystem name is not terminated"));
    const std::u16string cut = name.substr(0, end);
    return core::shared::unicode::ascii_iequals(core::shared::unicode::from_utf16(cut), "ntfs");
}

std::expected<std::array<std::uint8_t, 16>, std::string> stable_volume_identity(const WindowsPath& drive_root) {
    auto buffer = win32::volume_devices()->volume_name_for_mount_point(drive_root);
    if (!buffer) return std::unexpected(error_text(buffer.error()));
    // The search stops at the smaller of the returned size and the capacity, so a missing NUL
    // shows up as npos instead of a read past the buffer.
    const std::size_t units = std::min(buffer->size(), win32::volume_name_capacity);
    const std::size_t end = std::u16string_view(buffer->data(), units).find(u'\0');
    if (end == std::u16string_view::npos) return std::unexpected(std::string("volume GUID is not terminated"));
    // Lower-casing makes the identity independent of how the GUID's letters are cased. Changing
    // this text form in any way would change the identity computed for a volume.
    const std::string text = core::shared::unicode::ascii_lower(
        core::shared::unicode::to_utf8_lossy(core::shared::unicode::from_utf16(std::u16string_view(buffer->data(), end))));
    const auto digest = core::shared::blake3(text);
    std::array<std::uint8_t, 16> identity{};
    std::copy_n(digest.begin(), identity.size(), identity.begin());
    return identity;
}

IoResult<win32::VolumeHandle> open_volume_device(const WindowsPath& device_path) {
    return win32::volume_devices()->open_volume(device_path);
}

// An index identifies an entry only within its own volume, so indexes from different volumes must
// not be compared.
IoResult<std::uint64_t> file_index(const WindowsPath& path) {
    auto& files = *win32::files();
    auto handle = files.create_file(path, fs::OpenRequest::entry_itself());
    if (!handle) return std::unexpected(handle.error());
    auto information = files.file_information(*handle);
    if (!information) return std::unexpected(information.error());
    return information->file_index;
}

std::expected<UsnJournalState, UsnQueryError> query_usn_journal(win32::VolumeHandle& volume) {
    namespace data = win32::usn_journal_data;
    // There is room for the v2 answer, but a v0 answer is accepted as well, because the three
    // fields read below already lie in the v0 part.
    std::vector<std::byte> output(data::size_v2);
    auto returned = win32::volume_devices()->device_io_control(volume, win32::fsctl::query_usn_journal, {}, output);
    if (!returned) return std::unexpected(UsnQueryError{error_text(returned.error()), returned.error().windows_code.value_or(0)});
    if (*returned > data::size_v2) return std::unexpected(UsnQueryError{"USN query length exceeded the buffer", 0});
    if (*returned < data::size_v0) return std::unexpected(UsnQueryError{"USN query result was truncated", 0});
    UsnJournalState state{win32::read_u64(output, data::journal_id), win32::read_i64(output, data::lowest_valid_usn),
                          win32::read_i64(output, data::next_usn)};
    // After these checks callers can rely on 0 <= lowest_valid_cursor <= next_cursor. Equal
    // cursors pass as an empty range, such as 4096 and 4096, while 4096 and 0 is reversed.
    if (state.lowest_valid_cursor < 0) return std::unexpected(UsnQueryError{"USN lowest valid cursor was negative", 0});
    if (state.next_cursor < 0) return std::unexpected(UsnQueryError{"USN next cursor was negative", 0});
    if (state.next_cursor < state.lowest_valid_cursor) return std::unexpected(UsnQueryError{"USN readable range was reversed", 0});
    return state;
}

}  // namespace quillfern::platform::windows::native_io
