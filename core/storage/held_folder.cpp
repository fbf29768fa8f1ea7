/*
 * Opens a folder, checks through the open handle that it is a real directory, and later tells
 * whether that handle still stands for the same one. Opening by path and opening relative to a
 * parent share one request and both end in hold_opened_folder, which keeps the information that
 * still_held later compares with a fresh reading; still_at adds a comparison of the path.
 */
#include "core/storage/held_folder.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/storage/tree_deletion.hpp"

namespace quillfern::core::storage {

namespace {

// Being a directory is not enough: an attribute in refused_attribute_mask turns the entry down as
// well.
bool is_real_directory(const filesystem::FileInformation& information) {
    return permanent_delete::is_regular_directory(information.attributes, information.reparse_tag) &&
           (information.attributes & permanent_delete::refused_attribute_mask) == 0;
}

// The facts are read through the very handle that will be held, so the entry checked is the entry
// kept, even if its name is replaced meanwhile.
filesystem::IoResult<HeldFolder> held(filesystem::FileSystem& files, filesystem::IoResult<filesystem::FileHandle> handle) {
    if (!handle) return std::unexpected(handle.error());
    auto information = files.file_information(*handle);
    if (!information) return std::unexpected(information.error());
    return hold_opened_folder(std::move(*handle), *information);
}

}  // namespace

filesystem::OpenRequest held_folder_request(std::uint32_t access) {
    return {access, filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
            filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

filesystem::IoResult<HeldFolder> hold_opened_folder(filesystem::FileHandle handle, const filesystem::FileInformation& information) {
    if (!is_real_directory(information)) return std::unexpected(filesystem::IoError::from_windows(shared::win32_error::directory));
    return HeldFolder{std::move(handle), information};
}

filesystem::IoResult<HeldFolder> hold_folder(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                             std::uint32_t access) {
    return held(files, files.create_file(path, held_folder_request(access)));
}

filesystem::IoResult<HeldFolder> hold_folder_at(filesystem::FileSystem& files, const filesystem::FileHandle& parent,
                                                std::string_view name, std::uint32_t access) {
    return held(files, files.create_file_at(parent, name, held_folder_request(access)));
}

bool still_held(filesystem::FileSystem& files, const HeldFolder& folder) {
    auto now = files.file_information(folder.handle);
    // A file index identifies a file within one volume, so it is compared together with the
    // volume's serial number. A failed reading answers false.
    return now && is_real_directory(*now) && now->volume_serial == folder.information.volume_serial &&
           now->file_index == folder.information.file_index;
}

bool still_at(filesystem::FileSystem& files, const HeldFolder& folder, const filesystem::WindowsPath& expected) {
    if (!still_held(files, folder)) return false;
    auto where = files.final_path_name(folder.handle);
    return where && filesystem::path_identity::paths_equal(*where, expected);
}

}  // namespace quillfern::core::storage
