#pragma once
// Where the desktop application keeps its files. On this machine the user's local and roaming
// application-data folders are the XDG data folder ($XDG_DATA_HOME, else $HOME/.local/share);
// every other module asks these functions and never resolves the folders itself.
#include <expected>
#include <filesystem>
#include <string>

namespace quillfern::app::shell {

// The local (non-roaming) application-data folder joined with the application identifier.
std::expected<std::filesystem::path, std::string> local_app_data_dir();
// The roaming application-data folder joined with the application identifier.
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();
// The application log folder: the local application-data directory, then "logs".
std::expected<std::filesystem::path, std::string> application_log_dir();

}  // namespace quillfern::app::shell
