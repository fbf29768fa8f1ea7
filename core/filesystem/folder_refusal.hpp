#pragma once
// Why a path given as the folder to scan names no folder: it does not exist (nor its drive), it
// names a file, or the network location or device it lies on does not answer. A scan refuses such
// a root as invalid input with that reason, which the screen explains beside the folder field,
// rather than failing as if trying again could help.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <optional>
#include <string>

namespace quillfern::core::filesystem {

// None when the path names a folder, or when it cannot be read for another reason (access, a
// link on the way, ...), which is not one of the three.
std::optional<shared::CoreErrorReason> folder_refusal(FileSystem& files, const WindowsPath& path);

// The error of a scan whose requested root could not be used: InvalidInput with the refusal's
// reason when `folder_refusal` finds one, else OperationFailed. Either carries the diagnostic.
shared::CoreError scan_root_error(FileSystem& files, const WindowsPath& requested, std::string diagnostic);

}  // namespace quillfern::core::filesystem
