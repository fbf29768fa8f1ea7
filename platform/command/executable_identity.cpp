// Pinning an executable by its file identity and checking it again before a start.
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/file_system.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"

namespace quillfern::platform::command::controlled {

namespace fs = core::filesystem;

namespace {

std::optional<UnixNanoseconds> unix_nanoseconds(std::uint64_t file_time) {
    if (file_time < fs::file_time_unix_epoch) return std::nullopt;
    return static_cast<UnixNanoseconds>(file_time - fs::file_time_unix_epoch) * 100;
}

}  // namespace

std::optional<ExecutableIdentity> capture_executable_identity(const WindowsPath& path) {
    if (!path.is_absolute()) return std::nullopt;
    auto files = win32::files();
    auto canonical = fs::canonical_path(*files, path);
    if (!canonical) return std::nullopt;
    fs::OpenRequest request = fs::OpenRequest::read_data();
    request.share_mode = fs::share_mode::all;
    auto handle = files->create_file(*canonical, request);
    if (!handle) return std::nullopt;
    auto info = files->file_information(*handle);
    if (!info) return std::nullopt;
    if (info->is_directory() || fs::is_name_surrogate_reparse_point(info->attributes, info->reparse_tag)) return std::nullopt;
    return ExecutableIdentity{
        .path = std::move(*canonical),
        .modified = unix_nanoseconds(info->last_write_time),
        .created = unix_nanoseconds(info->creation_time),
        .size = info->size,
        .file_index = info->file_index,
        .volume_serial_number = info->volume_serial,
    };
}

std::expected<WindowsPath, ControlledCommandError> verify_executable(const ExecutableIdentity& pinned) {
    // The pinned path is canonical: a link found there now was put in its place, and is not the
    // program that was pinned, wherever it leads.
    auto entry = fs::link_metadata(*win32::files(), pinned.path);
    if (entry && fs::is_name_surrogate_reparse_point(entry->attributes, entry->reparse_tag))
        return std::unexpected(ControlledCommandError::InvalidExecutable);
    auto fresh = capture_executable_identity(pinned.path);
    if (!fresh) return std::unexpected(ControlledCommandError::InvalidExecutable);
    if (!fs::same_components(fresh->path, pinned.path) || fresh->size != pinned.size ||
        fresh->modified != pinned.modified || fresh->created != pinned.created ||
        fresh->volume_serial_number != pinned.volume_serial_number || fresh->file_index != pinned.file_index)
        return std::unexpected(ControlledCommandError::ExecutableChanged);
    // A Windows program is a file named "*.exe"; the machine must also be able to start it.
    if (!win32::has_exe_extension(fresh->path) || !win32::processes()->is_executable_image(fresh->path))
        return std::unexpected(ControlledCommandError::InvalidExecutable);
    return pinned.path;
}

}  // namespace quillfern::platform::command::controlled
