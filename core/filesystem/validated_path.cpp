#include "core/filesystem/validated_path.hpp"

#include "core/filesystem/name_rules.hpp"

namespace quillfern::core::filesystem::metadata {

using shared::PlatformError;
using shared::PlatformErrorKind;
using shared::PlatformResult;

namespace {

std::unexpected<PlatformError> refused(std::string message) {
    return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidPath, std::move(message)));
}

std::unexpected<PlatformError> from_io(std::string_view context, const IoError& error) {
    return std::unexpected(PlatformError::from_io(context, error));
}

struct Resolution {
    WindowsPath path;
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
};

// The canonical form of what the path leads to, with the identity of the file it names.
IoResult<Resolution> resolve(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::following_links());
    if (!handle) return std::unexpected(handle.error());
    auto final_path = files.final_path_name(*handle);
    if (!final_path) return std::unexpected(final_path.error());
    auto info = files.file_information(*handle);
    if (!info) return std::unexpected(info.error());
    return Resolution{std::move(*final_path), info->volume_serial, info->file_index};
}

}  // namespace

PlatformStatus validate_path_metadata(FileSystem& files, const WindowsPath& path) {
    auto absolute = absolute_path(files, path);
    if (!absolute) return from_io("locate current directory", absolute.error());
    if (exceeds_longest_path(*absolute)) return refused(std::string(too_long_message));
    // From the root down, one ancestor at a time: a refusal or a missing folder near the root ends
    // the walk before anything is built for the levels below it.
    const std::vector<std::size_t> chain = absolute->ancestor_lengths();
    for (auto length = chain.rbegin(); length != chain.rend(); ++length) {
        if (*length == 0) continue;
        const WindowsPath entry(std::string_view(absolute->text()).substr(0, *length));
        auto info = link_metadata(files, entry);
        if (!info) return from_io("validate path metadata", info.error());
        if (info->attributes & file_attribute::refused_on_validated_paths)
            return refused("path contains a link or reparse point");
    }
    return {};
}

PlatformResult<WindowsPath> access_validated_path(FileSystem& files, const WindowsPath& path) {
    if (auto valid = validate_path_metadata(files, path); !valid) return std::unexpected(valid.error());
    auto first = resolve(files, path);
    if (!first) return from_io("access path", first.error());
    if (auto valid = validate_path_metadata(files, path); !valid) return std::unexpected(valid.error());
    auto second = resolve(files, path);
    if (!second) return from_io("revalidate path", second.error());
    // Another item moved into the place between the two resolutions is a change as well, even
    // when it carries the same name.
    if (!same_components(first->path, second->path) || first->volume_serial != second->volume_serial ||
        first->file_index != second->file_index)
        return refused("path changed during validation");
    return std::move(first->path);
}

}  // namespace quillfern::core::filesystem::metadata

namespace quillfern::core::filesystem {

bool is_plain_local_directory(FileSystem& files, const WindowsPath& path) {
    auto info = link_metadata(files, path);
    if (!info || !info->is_directory()) return false;
    if (is_name_surrogate_reparse_point(info->attributes, info->reparse_tag)) return false;
    return (info->attributes & file_attribute::refused_on_validated_paths) == 0;
}

}  // namespace quillfern::core::filesystem
