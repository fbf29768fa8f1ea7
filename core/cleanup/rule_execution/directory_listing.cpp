#include "core/cleanup/rule_execution/directory_listing.hpp"

#include "core/filesystem/path_identity.hpp"

namespace quillfern::core::cleanup::rule_execution {

namespace {

using filesystem::OpenRequest;
using filesystem::WindowsPath;

OpenRequest listing_without_following() {
    return OpenRequest{filesystem::access_right::read_data, filesystem::share_mode::all,
                       filesystem::CreationDisposition::OpenExisting,
                       filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

}  // namespace

bool has_placeholder_bits(std::uint32_t attributes) { return (attributes & placeholder_bits) != 0; }

bool is_directory_entry(std::uint32_t attributes, std::uint32_t reparse_tag) {
    return (attributes & filesystem::file_attribute::directory) != 0 &&
           !filesystem::is_name_surrogate_reparse_point(attributes, reparse_tag);
}

std::expected<DirectoryListing, filesystem::IoError> list_real_directory(filesystem::FileSystem& files,
                                                                         const WindowsPath& directory) {
    auto opened = open_real_directory(files, directory);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->listing);
}

std::expected<OpenDirectory, filesystem::IoError> open_real_directory(filesystem::FileSystem& files, const WindowsPath& directory) {
    auto handle = files.create_file(directory, listing_without_following());
    if (!handle) return std::unexpected(handle.error());
    auto info = files.file_information(*handle);
    if (!info) return std::unexpected(info.error());
    if (!is_directory_entry(info->attributes, info->reparse_tag) || has_placeholder_bits(info->attributes))
        return std::unexpected(filesystem::IoError::from_windows(shared::win32_error::directory));
    DirectoryListing listing;
    auto entries = files.list_directory(*handle);
    if (!entries) return std::unexpected(entries.error());
    listing.entries = std::move(*entries);
    auto unlisted = files.unlisted_entry_count(*handle);
    listing.unreadable = unlisted ? *unlisted : 1;
    return OpenDirectory{std::move(*handle), *info, std::move(listing)};
}

bool still_at(filesystem::FileSystem& files, const OpenDirectory& directory, const WindowsPath& expected) {
    auto now = files.file_information(directory.handle);
    if (!now || !is_directory_entry(now->attributes, now->reparse_tag) || has_placeholder_bits(now->attributes)) return false;
    if (now->volume_serial != directory.information.volume_serial || now->file_index != directory.information.file_index) return false;
    auto where = files.final_path_name(directory.handle);
    return where && filesystem::path_identity::paths_equal(*where, expected);
}

WindowsPath child_path(const WindowsPath& directory, std::string_view name) {
    const WindowsPath base = filesystem::path_identity::verbatim_path(directory).value_or(directory);
    return base.join(WindowsPath(name));
}

filesystem::IoResult<filesystem::FileInformation> followed_metadata(filesystem::FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::following_links());
    if (!handle) return std::unexpected(handle.error());
    return files.file_information(*handle);
}

}  // namespace quillfern::core::cleanup::rule_execution
