#include "app/shell/app_dirs.hpp"

#include "app/shell/identity.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"

#include <fmt/format.h>

#include <optional>

namespace quillfern::app::shell {
namespace {

using core::filesystem::WindowsPath;
using platform::win32::KnownFolderId;

// Where the entry the path leads to lives, every link on the way (those the user or the system
// put above the folder, or at it) followed to its final place; nothing when it cannot be opened.
std::optional<WindowsPath> final_location(core::filesystem::FileSystem& files, const WindowsPath& path) {
    auto final_path = core::filesystem::canonical_path(files, path);
    if (!final_path) return std::nullopt;
    return WindowsPath(core::filesystem::path_identity::display_path(*final_path));
}

// The known folder (which must be an existing folder) joined with the application identifier,
// both at their final places: the application works on the folder the links lead to, and a link
// planted later inside its folders is refused by the host translation.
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
    auto known = files->final_path_name(*opened);
    if (!known) return unavailable(known.error());
    const WindowsPath own = WindowsPath(core::filesystem::path_identity::display_path(*known)).join(WindowsPath(std::string(app_identifier)));
    // The application's folder itself may be a link to where its files really are.
    return final_location(*files, own).value_or(own);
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
    const std::pair<KnownFolderId, std::string_view> known[] = {{KnownFolderId::LocalAppData, "local application data"},
                                                                {KnownFolderId::RoamingAppData, "roaming application data"}};
    for (const auto& [id, label] : known) {
        auto folder = application_folder(id, label);
        if (!folder) continue;
        // Also as the known folder spells it, links and all, for comparisons of written paths.
        if (auto written = platform::windows::directories::known_folder_path(id, label)) {
            auto spelled = written->join(WindowsPath(std::string(app_identifier)));
            if (!core::filesystem::path_identity::paths_equal(spelled, *folder)) folders.push_back(std::move(spelled));
        }
        folders.push_back(std::move(*folder));
    }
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
