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
//      "parameters": "/passive"}]}
// Only when the machine allows it is the request also handed to the host desktop (xdg-open on the
// host path, on the item's folder for a reveal, on the installer for a launch): the default machine (no document) does; a
// document must say "launch": true. Tests never launch anything.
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

private:
    bool launch_allowed() const;
    void record(nlohmann::json request);
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
