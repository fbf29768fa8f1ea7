#pragma once
// What a folder is among the machine's own, as the screens name it and the deletions keep it: one
// no deletion may take (it is, holds or lies in the profile, a system or program folder,
// application data or the application's own folders), one of the user's folders (Documents,
// Videos ... wherever the machine keeps them and whatever their names), or one that holds a user
// folder. Asked of the keeper of protected places, so the answer follows the folder's identity,
// not the name that reached it.
#include "core/filesystem/filesystem_port.hpp"
#include "core/filesystem/windows_path.hpp"

namespace quillfern::core::storage {

struct FolderStanding {
    bool is_protected = false;
    bool user_folder = false;        // not protected, and one of the user's folders
    bool holds_user_folder = false;  // neither of the above, and holds a user folder

    // One of the machine's own folders, or one holding one: a screen never offers it as a copy to
    // delete, and no duplicate deletion takes it.
    bool own() const { return is_protected || user_folder || holds_user_folder; }
};

// Reads the disk (the keeper's answer for the path and the guarded folders); a path that does not
// lead to a folder is none of them, unless its names mark it as the system's.
FolderStanding folder_standing(const filesystem::FilesystemPort& platform, const filesystem::WindowsPath& path);

}  // namespace quillfern::core::storage
