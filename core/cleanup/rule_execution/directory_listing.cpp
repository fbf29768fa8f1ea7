/*
 * Lists a directory through the same handle that holds it, so the names come from the folder that
 * was opened even if its path is renamed meanwhile. The two open functions differ only in how they
 * get that handle, by path or relative to a parent, and both finish in one shared helper. A failed
 * open or listing returns its error, never a partial result.
 */
#include "core/cleanup/rule_execution/directory_listing.hpp"

#include "core/filesystem/path_identity.hpp"

namespace quillfern::core::cleanup::rule_execution {

namespace {

using filesystem::OpenRequest;
using filesystem::WindowsPath;

}  // namespace

bool has_placeholder_bits(std::uint32_t attributes) { return (attributes & placeholder_bits) != 0; }

// The directory bit alone is not enough, since a junction carries it too: 0x410 with a junction's
// tag gives false. Other reparse tags can still pass, so callers also test has_placeholder_bits.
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

namespace {

std::expected<OpenDirectory, filesystem::IoError> listed(filesystem::FileSystem& files, filesystem::IoResult<storage::HeldFolder> held) {
    if (!held) return std::unexpected(held.error());
    DirectoryListing listing;
    auto entries = files.list_directory(held->handle);
    if (!entries) return std::unexpected(entries.error());
    listing.entries = std::move(*entries);
    auto unlisted = files.unlisted_entry_count(held->handle);
    // When the count itself fails, 1 stands in for it, so a listing of unknown completeness is not
    // taken for a full one.
    listing.unreadable = unlisted ? *unlisted : 1;
    return OpenDirectory{std::move(*held), std::move(listing)};
}

}  // namespace

std::expected<OpenDirectory, filesystem::IoError> open_real_directory(filesystem::FileSystem& files, const WindowsPath& directory) {
    return listed(files, storage::hold_folder(files, directory, filesystem::access_right::read_data));
}

std::expected<OpenDirectory, filesystem::IoError> open_real_directory_at(filesystem::FileSystem& files,
                                                                         const filesystem::FileHandle& parent, std::string_view name) {
    return listed(files, storage::hold_folder_at(files, parent, name, filesystem::access_right::read_data));
}

WindowsPath child_path(const WindowsPath& directory, std::string_view name) {
    // Without an extended-length form, the directory is joined as given.
    const WindowsPath base = filesystem::path_identity::verbatim_path(directory).value_or(directory);
    return base.join(WindowsPath(name));
}

filesystem::IoResult<filesystem::FileInformation> followed_metadata(filesystem::FileSystem& files, const WindowsPath& path) {
    // A link whose target is missing fails here, although the link itself exists.
    auto handle = files.create_file(path, OpenRequest::following_links());
    if (!handle) return std::unexpected(handle.error());
    return files.file_information(*handle);
}

}  // namespace quillfern::core::cleanup::rule_execution
