#pragma once
// Handing paths to the system shell: open an item with its default handler (a folder in a
// file-manager window) or show it selected in its folder. Failures are the text of the system
// error; callers report only a digest of it.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <expected>
#include <string>

namespace quillfern::platform::windows::shell {

using core::filesystem::WindowsPath;

// Reads what the path leads to (following links), then asks the shell to open it: a folder with
// the verb "explore", anything else with the default verb. Returns once the system has accepted
// the request, without waiting for the application that handles it.
std::expected<void, std::string> open_with_default_handler(const WindowsPath& path);

// A window on the folder that holds the item, with the item selected (the item need not be a
// scan result; it must exist). The failure is the system's error, so that the caller can tell a
// path that names nothing from a shell that failed.
std::expected<void, core::shared::IoError> reveal_in_folder(const WindowsPath& path);

}  // namespace quillfern::platform::windows::shell
