#include "core/storage/folder_standing.hpp"

#include "core/filesystem/protected_places.hpp"
#include "core/storage/permanent_delete.hpp"

namespace quillfern::core::storage {

FolderStanding folder_standing(const filesystem::FilesystemPort& platform, const filesystem::WindowsPath& path) {
    namespace place = filesystem::place;
    // The places the guards never let a deletion take, nor a folder above them: those of
    // `guarded_folders` and the application's own folders (also nothing inside those).
    constexpr std::uint16_t guarded = place::system_folder | place::program_data | place::profile | place::application_data |
                                      place::application_folder;
    const filesystem::PlaceAnswer answer = platform.protected_place(path);
    FolderStanding standing;
    standing.is_protected = answer.any(guarded | place::system_drive_root, place::application_folder, guarded) ||
                            platform.is_protected_system_name(path, platform.system_drive_root(),
                                                              filesystem::SystemProtectionLevel::Essential) ||
                            permanent_delete::is_guarded_path(platform, path);
    standing.user_folder = !standing.is_protected && (answer.is & place::user_folder) != 0;
    standing.holds_user_folder = !standing.is_protected && !standing.user_folder && (answer.holds & place::user_folder) != 0;
    return standing;
}

}  // namespace quillfern::core::storage
