#pragma once
// Path identity of the Windows layer: the text rules of the core (display form, comparison keys,
// containment), validated path access, and the resolution of a directory entry the user chose.
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/error.hpp"

namespace quillfern::platform::windows::path_identity {

using core::filesystem::WindowsPath;
using core::filesystem::path_identity::comparison_key;
using core::filesystem::path_identity::display_path;
using core::filesystem::path_identity::path_is_within;
using core::filesystem::path_identity::paths_equal;
using core::filesystem::path_identity::relative_path_within;
using core::filesystem::path_identity::strip_root;
// Validated path access lives with the core's file metadata; the Windows layer uses the same.
using core::filesystem::metadata::access_validated_path;
using core::filesystem::metadata::validate_path_metadata;

// Both paths resolved to their canonical form where that works (else taken as passed), then
// compared by comparison key.
bool canonical_paths_equal(const WindowsPath& a, const WindowsPath& b);

// The validated canonical path of the directory an entry leads to. The entry itself may be or
// pass through readable links; nothing on the way may need a recall from remote storage, and
// the place it leads to must be a plain directory reached without links.
core::shared::PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path);

}  // namespace quillfern::platform::windows::path_identity
