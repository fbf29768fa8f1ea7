#pragma once
// Message files that an application which ended abruptly left in the temporary folder: the
// request and response files of the startup and the system settings helpers
// ("quillfern-startup-<nonce>.request.json", "quillfern-system-settings-<nonce>.response.json", ...).
// The parent removes both files once its helper has ended; a parent that died never does, so the
// next start removes them.
//
// An entry is removed only when all of this holds, checked on the entry itself (a link, junction,
// folder or other reparse point is never followed and never removed):
// - its name has exactly that form, with a nonce of 32 hexadecimal digits;
// - it is a plain file that this user owns and that grants access to this user alone, as the
//   application and its helpers create every message file;
// - it was last written before the sweep began, so that nothing written since is touched;
// - its exchange has ended: while a parent or a helper still has the exchange's request open (they
//   keep it open, sharing no delete, for as long as the helper runs), the request and the response
//   of that nonce are both left alone.
// The file is removed through the handle that was checked, so a file put in its place meanwhile is
// never the one removed.
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillfern::platform::helpers {

struct StaleMessageSweep {
    std::uint64_t removed_count = 0;
    std::uint64_t kept_count = 0;  // entries with a message file's name that were left alone
};

// Which helper a name belongs to ("startup" or "system_settings"), and its nonce; none for a name
// that is not a helper message file's.
struct MessageFileName {
    std::string_view helper;
    std::string_view nonce;
    bool request = false;
};
std::optional<MessageFileName> parse_message_file_name(std::string_view name);

// Sweeps `directory`; logs "helper_message_files_swept removed_count= kept_count=" when it found any.
StaleMessageSweep remove_stale_message_files(const core::filesystem::WindowsPath& directory);
// The same over this process's temporary folder (nothing when it cannot be resolved).
StaleMessageSweep remove_stale_message_files();

}  // namespace quillfern::platform::helpers
