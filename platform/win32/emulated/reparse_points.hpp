#pragma once
// Reparse points of the emulated machine that the host has no form of, from the document's
// "reparsePoints" section, applied when the machine is loaded. Each names an existing plain file
// on a drive (the host file stays as it is; Windows shows it as a reparse point):
//
//   "reparsePoints": [
//     {"path": "C:\\Users\\alice\\AppData\\Local\\Microsoft\\WindowsApps\\winget.exe",
//      "appExecutionLink": {"packageId": "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe",
//                           "applicationId": "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!winget",
//                           "target": "C:\\Program Files\\WindowsApps\\...\\winget.exe",
//                           "applicationType": "0"}},                // optional, default "0"
//     {"path": "C:\\x", "tag": 2147483675, "dataHex": "03000000..."}  // any tag, raw data after the header
//   ]
//
// Opening such a file without FILE_FLAG_OPEN_REPARSE_POINT fails with 1920; opened itself, its
// reparse data (win32::ReparseData::get_reparse_point) are the REPARSE_DATA_BUFFER Windows hands over.
#include "platform/win32/emulated/emulated_files.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

inline constexpr std::string_view reparse_points_section = "reparsePoints";

// The data of an application execution alias after the 8-byte header (version 3): the version,
// then the package id, the application user model id, the target path and the application type,
// each UTF-16LE with its NUL.
std::vector<std::byte> app_execution_link_data(std::string_view package_id, std::string_view application_id,
                                               std::string_view target, std::string_view application_type = "0");

// Marks the section's files; a malformed section is an error, a file that does not exist is
// skipped (logged).
PlatformStatus apply_reparse_points(EmulatedFileSystem& files, const nlohmann::json& section);

}  // namespace quillfern::platform::win32::emulated
