#include "core/storage/held_folder.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/storage/tree_deletion.hpp"

namespace quillfern::core::storage {

namespace {

bool is_real_directory(const filesystem::FileInformation& information) {
    return permanent_delete::is_regular_directory(information.attributes, information.reparse_tag) &&
           (information.attributes & permanent_delete::refused_attribute_mask) == 0;
}

}  // namespace

filesystem::IoResult<HeldFolder> hold_folder(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                             std::uint32_t access) {
    const filesystem::OpenRequest request{access, filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
                                          filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
    auto handle = files.create_file(path, request);
    if (!handle) return std::unexpected(handle.error());
    auto information = files.file_information(*handle);
    if (!information) return std::unexpected(information.error());
    if (!is_real_directory(*information)) return std::unexpected(filesystem::IoError::from_windows(shared::win32_error::directory));
    return HeldFolder{std::move(*handle), *information};
}

bool still_at(filesystem::FileSystem& files, const HeldFolder& folder, const filesystem::WindowsPath& expected) {
    auto now = files.file_information(folder.handle);
    if (!now || !is_real_directory(*now)) return false;
    if (now->volume_serial != folder.information.volume_serial || now->file_index != folder.information.file_index) return false;
    auto where = files.final_path_name(folder.handle);
    return where && filesystem::path_identity::paths_equal(*where, expected);
}

}  // namespace quillfern::core::storage
