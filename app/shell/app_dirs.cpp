#include "app/shell/app_dirs.hpp"

#include "app/shell/identity.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"

#include <fmt/format.h>

namespace quillfern::app::shell {
namespace {

using core::filesystem::WindowsPath;
using platform::win32::KnownFolderId;

// The known folder (which must be an existing folder) joined with the application identifier.
std::expected<WindowsPath, std::string> application_folder(KnownFolderId id, std::string_view label) {
    auto folder = platform::windows::directories::known_folder_path(id, label);
    if (!folder) return std::unexpected(folder.error().message);
    if (!folder->is_absolute()) return std::unexpected(fmt::format("the {} folder is not an absolute path", label));
    auto files = platform::win32::files();
    auto unavailable = [&](const core::shared::IoError& error) {
        return std::unexpected(fmt::format("the {} folder is unavailable: {}", label, core::shared::io_error_text(error)));
    };
    auto opened = files->create_file(*folder, core::filesystem::OpenRequest::following_links());
    if (!opened) return unavailable(opened.error());
    auto information = files->file_information(*opened);
    if (!information) return unavailable(information.error());
    if (!information->is_directory()) return std::unexpected(fmt::format("the {} folder is not a folder", label));
    return folder->join(WindowsPath(std::string(app_identifier)));
}

std::expected<std::filesystem::path, std::string> on_host(std::expected<WindowsPath, std::string> folder) {
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto host = platform::win32::host_paths()->host_path(*folder);
    if (!host) return std::unexpected(core::shared::io_error_text(host.error()));
    return std::move(*host);
}

std::expected<WindowsPath, std::string> local_folder() { return application_folder(KnownFolderId::LocalAppData, "local application data"); }

}  // namespace

std::expected<std::filesystem::path, std::string> local_app_data_dir() { return on_host(local_folder()); }

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
    return on_host(application_folder(KnownFolderId::RoamingAppData, "roaming application data"));
}

std::expected<WindowsPath, std::string> application_log_folder() {
    auto folder = local_folder();
    if (!folder) return folder;
    return folder->join(WindowsPath("logs"));
}

std::vector<WindowsPath> application_folders() {
    std::vector<WindowsPath> folders;
    if (auto local = local_folder()) folders.push_back(std::move(*local));
    if (auto roaming = application_folder(KnownFolderId::RoamingAppData, "roaming application data"))
        folders.push_back(std::move(*roaming));
    return folders;
}

std::expected<std::filesystem::path, std::string> application_log_dir() { return on_host(application_log_folder()); }

std::expected<WindowsPath, std::string> application_update_folder() {
    auto folder = local_folder();
    if (!folder) return folder;
    return folder->join(WindowsPath(R"(cache\updates)"));
}

std::expected<std::filesystem::path, std::string> application_update_dir() { return on_host(application_update_folder()); }

void make_application_folders_private() {
    namespace host_files = core::shared::host_files;
    const std::pair<std::string_view, std::expected<std::filesystem::path, std::string>> folders[] = {
        {"local", local_app_data_dir()},
        {"roaming", roaming_app_data_dir()},
    };
    for (const auto& [name, folder] : folders) {
        if (!folder) continue;  // nothing of the application can be there either
        host_files::make_tree_private(*folder, [name](const host_files::ModeChange& change) {
            const std::string path = change.path.string();
            if (change.error == 0) {
                core::log::info(shell_log_target, "application_folder_mode_changed folder={} path={:?} old_mode={:04o} new_mode={:04o}",
                                name, path, change.old_mode, change.new_mode);
            } else {
                core::log::warn(shell_log_target, "application_folder_mode_change_failed folder={} path={:?} mode={:04o} error={}",
                                name, path, change.old_mode, core::shared::host_files::errno_text(change.error));
            }
        });
    }
}

}  // namespace quillfern::app::shell
