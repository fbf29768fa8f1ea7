#pragma once
// The user's known folders and how broadly a path is classified as belonging to the system.
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <vector>

namespace quillfern::core::filesystem {

struct KnownFolders {
    WindowsPath user_profile;
    WindowsPath temp_directory;
    WindowsPath local_app_data;
    // local_app_data, then the roaming application-data folder unless it is the same path.
    std::vector<WindowsPath> application_data_directories;
};

enum class SystemProtectionLevel : std::uint8_t {
    None = 0,       // nothing is protected
    Essential = 1,  // system folders and Windows components
    Standard = 2,   // and the system files at the volume root and the system and program roots
    Strict = 3,     // and upgrade leftovers and the temporary and application-data locations
};

}  // namespace quillfern::core::filesystem
