#pragma once
// Name tests for folders a clean-up root must never own: version-control metadata, protected
// folders of the user's home and of the Library folder. Names compare ignoring ASCII case only.
#include <span>
#include <string_view>

namespace quillfern::core::cleanup::rules::root_validation {

// .git, .hg, .bzr, .svn
bool is_repository_metadata_name(std::string_view segment);
// The first segment below the Library folder: mail, safari, photos and the other personal stores.
bool is_protected_library_name(std::string_view segment);
// A top-level folder of the home folder that holds the user's own work, credentials or synced
// files.
bool is_protected_home_folder_name(std::string_view segment);
// The segments below the home folder.
bool is_protected_home_path(std::span<const std::string_view> segments);

}  // namespace quillfern::core::cleanup::rules::root_validation
