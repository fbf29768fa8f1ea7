#include "app/shell/app_dirs.hpp"

#include "app/shell/identity.hpp"

#include <cstdlib>

namespace quillfern::app::shell {
namespace {

std::expected<std::filesystem::path, std::string> user_data_folder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        std::filesystem::path folder(xdg);
        if (folder.is_absolute()) return folder;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected(std::string("the user's application data folder is unavailable: HOME is not set"));
    std::filesystem::path folder(home);
    if (!folder.is_absolute())
        return std::unexpected(std::string("the user's application data folder is unavailable: HOME is not absolute"));
    return folder / ".local" / "share";
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_app_data_dir() {
    auto folder = user_data_folder();
    if (!folder) return folder;
    return *folder / std::string(app_identifier);
}

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
    auto folder = user_data_folder();
    if (!folder) return folder;
    return *folder / std::string(app_identifier);
}

std::expected<std::filesystem::path, std::string> application_log_dir() {
    auto dir = local_app_data_dir();
    if (!dir) return dir;
    return *dir / "logs";
}

}  // namespace quillfern::app::shell
