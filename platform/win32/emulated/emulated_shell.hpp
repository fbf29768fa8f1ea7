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
//      "parameters": "/S", "prompt": "accepted", "processId": 4242}]}
// Only when the machine allows it is the request also handed to the host desktop (xdg-open on the
// host path, on the item's folder for a reveal, on the installer for a launch): the default machine (no document) does; a
// document must say "launch": true. Tests never launch anything.
//
// shell_execute_ex starts a program (a regular file with an execute bit) as a real host process
// (host_launch.hpp: its own process group, standard streams on /dev/null, parameters split by the
// Windows command-line rules and never handed to a shell) and returns its handle; closing the
// handle leaves it running. A document is handed to the host desktop as above and no handle comes
// back. "runas" starts only programs: in an unelevated session the prompt is answered as the
// document's "elevation" section says (accepted, declined: 1223, failed: its promptError), and the
// started program is marked elevated (`prompt` in the record: "accepted", "declined", "failed";
// none when no prompt was shown).
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/shell.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

class EmulatedShell final : public Shell {
public:
    EmulatedShell(std::shared_ptr<MachineState> state, std::shared_ptr<EmulatedFileSystem> files);

    IoStatus shell_execute(std::string_view verb, const WindowsPath& file) override;
    IoStatus open_folder_and_select_item(const WindowsPath& item) override;
    IoStatus launch_installer(const WindowsPath& installer, std::string_view parameters) override;
    IoResult<ShellExecuteResult> shell_execute_ex(const ShellExecuteRequest& request) override;

private:
    bool launch_allowed() const;
    void record(nlohmann::json request);
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
