/*
 * Translates an emulated Windows path into a descriptor of the host folder holding the entry, plus
 * the entry's name. The path is opened first to get its final form, which is then split into
 * parent and name, and the parent is opened on the host.
 */
#include "platform/win32/emulated/host_entry.hpp"

namespace quillfern::platform::win32::emulated {

namespace {
constexpr std::uint32_t path_not_found = 3;
constexpr std::uint32_t cant_access_file = 1920;
}  // namespace

IoResult<std::string> HostEntry::path() const {
    auto folder = descriptor_path(directory.get());
    if (!folder) return core::filesystem::win32_failure(path_not_found);
    // The host's root is turned into an empty prefix, so "/" and "a" give "/a" and not "//a".
    return (*folder == "/" ? std::string() : *folder) + "/" + name;
}

IoResult<HostEntry> host_entry_of_final_path(EmulatedFileSystem& files, const WindowsPath& final_path) {
    auto name = final_path.file_name();
    auto parent = final_path.parent();
    if (!name || !parent) return core::filesystem::win32_failure(path_not_found);
    auto directory = files.open_host_directory(*parent);
    if (!directory) return std::unexpected(directory.error());
    return HostEntry{std::move(*directory), std::string(*name)};
}

IoResult<HostEntry> host_entry(EmulatedFileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, core::filesystem::OpenRequest::entry_itself());
    if (!handle) return std::unexpected(handle.error());
    auto info = files.file_information(*handle);
    if (!info) return std::unexpected(info.error());
    // The open above does not follow a link at the end of the path, so one shows up here and is
    // refused before its name is handed on.
    if (info->is_reparse_point()) return core::filesystem::win32_failure(cant_access_file);
    auto final_path = files.final_path_name(*handle);
    if (!final_path) return std::unexpected(final_path.error());
    return host_entry_of_final_path(files, *final_path);
}

}  // namespace quillfern::platform::win32::emulated
