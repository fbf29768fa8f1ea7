#pragma once
// Validated path access: before anything on disk is changed, the path must lead to its item
// through ordinary folders only (no link, junction, mount point or other reparse point, no
// offline file or cloud placeholder anywhere on the way), and must not change while it is
// being examined.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

namespace quillfern::core::filesystem::metadata {

using PlatformStatus = shared::PlatformResult<void>;

inline constexpr std::string_view too_long_message = "path is longer than Windows allows";

// Examines the path and each of its ancestors, from the root down, without following links. A path
// longer than any Windows takes is refused before anything is read.
PlatformStatus validate_path_metadata(FileSystem& files, const WindowsPath& path);
// Validates, resolves to the canonical form (\\?\...), validates and resolves again; hands back
// the canonical path only when both resolutions name the same path and the same file.
shared::PlatformResult<WindowsPath> access_validated_path(FileSystem& files, const WindowsPath& path);

}  // namespace quillfern::core::filesystem::metadata

namespace quillfern::core::filesystem {

// True when the path itself (not its ancestors) is an ordinary local directory: no link or
// junction, not offline, not a placeholder. Never fails.
bool is_plain_local_directory(FileSystem& files, const WindowsPath& path);

}  // namespace quillfern::core::filesystem
