#pragma once
// The file-system facility of the seam. The core calls it too (validated path access, walks,
// deletes), so its interface lives in core/filesystem/file_system.hpp; this header makes it part
// of the win32 facility set.
#include "core/filesystem/file_system.hpp"

namespace quillfern::platform::win32 {

using core::filesystem::FileHandle;
using core::filesystem::FileInformation;
using core::filesystem::FileSystem;
using core::filesystem::FindData;
using core::filesystem::IoResult;
using core::filesystem::IoStatus;
using core::filesystem::OpenRequest;
using core::filesystem::ReparseTarget;
using core::filesystem::WindowsPath;

}  // namespace quillfern::platform::win32
