#pragma once
// Where the desktop application keeps its files: the user's local (non-roaming) and roaming
// application-data folders (the machine's known folders LocalAppData and RoamingAppData) joined
// with the application identifier. The known folders must exist; the folders below them need
// not. Links the user or the system put above the folders, or at them, are followed to their final
// place, where the application then works; the host paths come from the seam's translation of
// those final Windows paths, which refuses a link inside them. Every other module asks these
// functions and never resolves the folders itself.
#include "core/filesystem/windows_path.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillfern::app::shell {

// The local (non-roaming) application-data folder joined with the application identifier.
std::expected<std::filesystem::path, std::string> local_app_data_dir();
// The roaming application-data folder joined with the application identifier.
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();
// The application log folder: the local application-data directory, then "logs".
std::expected<std::filesystem::path, std::string> application_log_dir();
// The same log folder in Windows form, for handing it to the system shell.
std::expected<core::filesystem::WindowsPath, std::string> application_log_folder();
// Where downloaded updates wait to be installed: the local application-data directory, then
// "cache" and "updates", in Windows form (the installer is handed to the system by that name).
std::expected<core::filesystem::WindowsPath, std::string> application_update_folder();
// The same update folder on this host.
std::expected<std::filesystem::path, std::string> application_update_dir();
// The application's local and roaming folders in Windows form (those that can be named), at their
// final places and as the known folders spell them, which no deletion may remove.
std::vector<core::filesystem::WindowsPath> application_folders();

// Makes the application's local folder (data, cache, runtime files and logs) and its roaming
// folder private to the user, as every folder and file the application creates there is: each
// existing folder and file of the user in them loses its group and other permissions. Each change
// is logged as "application_folder_mode_changed folder=<local|roaming> path=<relative path>
// old_mode= new_mode=" (octal), each failure as a warning. Run once at start.
void make_application_folders_private();

}  // namespace quillfern::app::shell
