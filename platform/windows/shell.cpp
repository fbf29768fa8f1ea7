/*
 * Finds out what kind of item a path leads to, picks the shell verb from that and hands the path
 * over; revealing an item skips this step and passes the shell's own error through.
 */
#include "platform/windows/shell.hpp"

#include "core/shared/io_error_text.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::shell {

namespace fs = core::filesystem;

namespace {

std::unexpected<std::string> failed(const core::shared::IoError& error) {
    return std::unexpected(core::shared::io_error_text(error));
}

}  // namespace

std::expected<void, std::string> open_with_default_handler(const WindowsPath& path) {
    auto files = win32::files();
    auto opened = files->create_file(path, fs::OpenRequest::following_links());
    if (!opened) return failed(opened.error());
    auto information = files->file_information(*opened);
    if (!information) return failed(information.error());
    // Only the kind was needed: the handle is closed before the shell is called, so it is not
    // still held while the handler starts.
    opened->close();
    auto verb = information->is_directory() ? win32::shell_verb::explore : win32::shell_verb::open;
    if (auto status = win32::shell()->shell_execute(verb, path); !status) return failed(status.error());
    return {};
}

std::expected<void, core::shared::IoError> reveal_in_folder(const WindowsPath& path) {
    return win32::shell()->open_folder_and_select_item(path);
}

}  // namespace quillfern::platform::windows::shell
