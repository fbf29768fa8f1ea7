// The emulated machine's FSCTL_QUERY_ALLOCATED_RANGES: the data ranges of the host file, found
// with lseek(SEEK_DATA / SEEK_HOLE) (no FIEMAP: it would report ranges of dirty pages only after
// a sync).
#include "platform/win32/allocated_ranges.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/host_entry.hpp"
#include "platform/win32/emulated/identity_registry.hpp"
#include "platform/win32/machine.hpp"

#include <limits>

namespace quillfern::platform::win32 {

namespace {

constexpr std::uint32_t file_not_found = 2;
constexpr std::uint32_t invalid_parameter = 87;
constexpr std::uint32_t more_data = 234;

std::unexpected<core::shared::IoError> fail(std::uint32_t code) { return core::filesystem::win32_failure(code); }

// File systems that keep allocation ranges (NTFS and ReFS); FAT-family volumes answer 1.
bool keeps_allocation_ranges(const WindowsPath& final_path) {
    auto letter = final_path.drive_letter();
    if (!letter) return false;
    auto information = volumes()->volume_information(WindowsPath(std::string(1, *letter) + ":\\"));
    if (!information) return false;
    return core::shared::unicode::ascii_iequals(information->file_system_name, "NTFS") ||
           core::shared::unicode::ascii_iequals(information->file_system_name, "ReFS");
}

}  // namespace

IoResult<std::vector<AllocatedRange>> query_allocated_ranges(FileSystem& files, const FileHandle& handle,
                                                              AllocatedRange query, std::size_t capacity) {
    auto* emulated_files = dynamic_cast<emulated::EmulatedFileSystem*>(&files);
    if (!emulated_files) return fail(error_invalid_function);
    if (query.file_offset < 0 || query.length < 0) return fail(invalid_parameter);
    auto info = files.file_information(handle);
    if (!info) return std::unexpected(info.error());
    if (info->is_directory() || info->is_reparse_point()) return fail(invalid_parameter);
    auto final_path = files.final_path_name(handle);
    if (!final_path) return std::unexpected(final_path.error());
    if (!keeps_allocation_ranges(*final_path)) return fail(error_invalid_function);

    auto entry = emulated::host_entry_of_final_path(*emulated_files, *final_path);
    if (!entry) return std::unexpected(entry.error());
    emulated::UniqueFd fd(::openat(entry->directory.get(), entry->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return std::unexpected(core::shared::IoError::from_errno(errno));
    // The reopened file must be the handle's: same size and, by the backend's file reference
    // rule (on the drive's own device or on another one), same index.
    auto st = emulated::host_stat(fd.get(), "", false);
    if (!st || !st->is_regular() || st->size != info->size ||
        (info->file_index != emulated::file_reference_of(*st, st->dev) && info->file_index != emulated::file_reference_of(*st, ~st->dev)))
        return fail(file_not_found);

    const std::int64_t end = query.length > std::numeric_limits<std::int64_t>::max() - query.file_offset
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : query.file_offset + query.length;
    std::vector<AllocatedRange> ranges;
    off_t position = query.file_offset;
    while (position < end) {
        off_t data = ::lseek(fd.get(), position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // no data from here to the end of the file
            return std::unexpected(core::shared::IoError::from_errno(errno));
        }
        if (data >= end) break;
        off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
        if (hole < 0) return std::unexpected(core::shared::IoError::from_errno(errno));
        if (ranges.size() == capacity) return fail(more_data);
        off_t stop = std::min<off_t>(hole, end);
        ranges.push_back({data, stop - data});
        position = stop;
    }
    return ranges;
}

}  // namespace quillfern::platform::win32
