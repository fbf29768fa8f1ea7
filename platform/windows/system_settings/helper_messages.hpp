#pragma once
// The settings helper's message files, read and written by both sides through the helpers' shared
// message-file module (created new and owner-only, read capped one byte past the limit).
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "platform/helpers/message_files.hpp"

#include <string>
#include <string_view>

namespace quillfern::platform::windows::system_settings_helper {

// The bytes of a message file of at most 1,048,576 bytes ("system settings helper message is too
// large" above that); I/O failures say which step failed ("open", "inspect", "read system settings
// helper message").
core::shared::PlatformResult<std::string> read_message(const core::filesystem::WindowsPath& path);

// Creates the file new and writes the bytes to the disk; the handle comes back open, keeping
// others from writing, deleting or replacing the file while it is held. Failures name the step
// ("create", "write", "persist system settings helper message"); a file it created is removed.
core::shared::PlatformResult<message_files::MessageFile> write_message(const core::filesystem::WindowsPath& path, std::string_view bytes);

}  // namespace quillfern::platform::windows::system_settings_helper
