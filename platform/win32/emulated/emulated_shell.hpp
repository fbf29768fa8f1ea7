#pragma once
// The shell facility of the emulated machine.
//
// Every request it accepts is recorded in the document's "shell" section, newest last (at most
// 64 kept), so that tests and demos see what would have been opened:
//   "shell": {"launch": false, "requests": [
//     {"operation": "shell_execute", "verb": "open", "path": "C:\\x.txt", "hostPath": "/…/x.txt"},
//     {"operation": "open_folder_and_select_item", "path": "C:\\d\\y", "hostPath": "/…/d/y",
//      "folderHostPath": "/…/d"},
//     {"operation": "launch_installer", "path": "C:\\…\\setup.exe", "hostPath": "/…/setup.exe",
//      "parameters": "/passive"},
//     {"operation": "shell_execute_ex", "verb": "runas", "path": "C:\\…\\uninst.exe", "hostPath": "/…/uninst.exe",
//      "parameters": "/S", "prompt": "accepted", "processId": 4242},
//     {"operation": "broadcast_setting_change", "message": 26, "area": "TraySettings", "flags": 2,
//      "timeoutMs": 1000, "result": 1}]}
// A broadcast reaches no window here; the fault `send_message_timeout` (subject the area) makes it
// answer 0, as a timed-out SendMessageTimeoutW does.
// Only when the machine allows it is the request also handed to the host desktop (xdg-open on the
// host path, on the item's folder for a reveal, on the installer for a launch): the default machine (no document) does; a
// document must say "launch": true. Tests never launch anything.
//
// shell_execute_ex starts a program (a regular file with an execute bit) as a real host process
// (host_launch.hpp: its own process group, standard streams on /dev/null, parameters split by the
// Windows command-line rules and never handed to a shell) and returns its handle; closing the
// handle leaves it running. A document is handed to the host desktop as above and no handle comes
// back. "runas" starts only programs: in an unelevated session the prompt is answered as the
// document's "elevation" section says (accepted, declined: 1223, failed: its promptError, no
// prompt can appear: 5), and the started program is marked elevated (`prompt` in the record:
// "accepted", "declined", "failed", "unavailable"; none when no prompt was needed).
//
// Icons and associations come from the document's "icons" section (names ignore letter case):
//   "icons": {
//     "folder": ICON,                          the generic folder icon
//     "file": ICON,                            the icon of a file whose type has none of its own
//     "types": {".txt": ICON, ...},            by file-name extension
//     "items": {"C:\\Tools\\app.exe": ICON, ...}, an item's own icon (by path)
//     "associations": {".pdf": "C:\\Program Files\\Reader\\reader.exe", ...}}
// with ICON one of {"png": "<Base64>"}, {"fill": "#RRGGBBAA", "size": 32} or
// {"fail": "noIcon" | "draw"} (icon_images.hpp). SHGetFileInfoW answers 0 when the icon it would
// choose is not described. An associated executable counts only when it is a file on a drive of
// the machine; otherwise AssocQueryStringW fails with 0x80070483. Icon handles stay live until
// DestroyIcon; `live_icon_count` lets tests see that none leaks.
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/icon_images.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/shell.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace quillfern::platform::win32::emulated {

class EmulatedShell final : public Shell {
public:
    EmulatedShell(std::shared_ptr<MachineState> state, std::shared_ptr<EmulatedFileSystem> files);

    IoStatus shell_execute(std::string_view verb, const WindowsPath& file) override;
    IoStatus open_folder_and_select_item(const WindowsPath& item) override;
    IoStatus launch_installer(const WindowsPath& installer, std::string_view parameters) override;
    IoResult<ShellExecuteResult> shell_execute_ex(const ShellExecuteRequest& request) override;
    std::uint64_t broadcast_setting_change(std::string_view area, std::uint32_t flags, std::uint32_t timeout_ms) override;

    ShellFileIcon get_file_info_icon(std::string_view name, std::uint32_t attributes, std::uint32_t flags) override;
    IoStatus draw_icon(IconHandle icon, int width, int height, std::span<std::uint8_t> pixels) override;
    bool destroy_icon(IconHandle icon) override;
    std::expected<std::string, HResult> associated_executable(std::string_view association) override;

    // Icon handles handed out and not yet destroyed.
    std::size_t live_icon_count() const;

private:
    // The icon entry the shell chooses for an item or a name, or null when none is described.
    nlohmann::json choose_icon(const nlohmann::json& icons, std::string_view name, bool directory,
                               const std::optional<WindowsPath>& item) const;

    bool launch_allowed() const;
    void record(nlohmann::json request);
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<EmulatedFileSystem> files_;
    mutable std::mutex icons_mutex_;
    std::map<IconHandle, IconImage> live_icons_;
    IconHandle next_icon_ = 0x10000;
};

}  // namespace quillfern::platform::win32::emulated
