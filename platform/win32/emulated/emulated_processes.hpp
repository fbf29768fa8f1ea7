#pragma once
// The process facility of the emulated machine: real host processes.
//
// - Snapshots read /proc: every process but zombies (ended, not yet reaped) and processes that
//   vanish while being read; the executable name is the base name of the image (the `exe` link),
//   else the kernel's short name (`comm`); names that are not valid UTF-8 are skipped and counted.
// - Image paths are host paths; one that lies inside a mapped drive is shown in Windows form
//   (C:\Program Files\App\app), any other as the host path.
// - A child starts as host_launch.hpp says: a process group of its own, so terminating it ends
//   what it started too; standard input is /dev/null; QUILLFERN_EXIT_CODE_FILE
//   (wide_exit_code.hpp) and this process's elevation mark in its environment. Given a whole
//   environment, the child also receives the host's HOME, TMPDIR and LANG (unless the environment
//   names them), which programs on this machine need to run at all.
// - A program is something this machine can start when it is a regular file with an execute bit.
// - An opened process holds a pidfd. Top-level windows come from the machine document: the
//   "processes" section lists the executable names whose processes have one
//   ({"windowedExecutables": ["App.exe"]}, ignoring ASCII case); such a process shows one window
//   whose handle is its process id, and WM_CLOSE posted to it is SIGTERM. Termination is SIGKILL.
// - The desktop shell's window (GetShellWindow) belongs to the first running process named as the
//   section's "shellExecutable" says ("explorer.exe" when it says nothing); its handle is that
//   process's id. No such process: no desktop shell runs.
// - A snapshot entry's parent id is the host parent, except that a process of a group this
//   process launched whose host parent lies outside the group shows the group's first process as
//   its parent (host_launch.hpp): Linux re-parents orphans, Windows keeps the ended parent's id.
// - With `"onlyOnDrives": true` in the "processes" section, a snapshot shows only the processes
//   whose image lies inside a mapped drive, and this process itself (a Windows snapshot always
//   lists its caller): a machine whose drives are a test's sandbox then shows the programs the
//   test started there, not whatever else runs on the host.
// - Faults: "create_snapshot" fails a snapshot with the rule's code.
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/processes.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

inline constexpr std::string_view default_shell_executable = "explorer.exe";

class EmulatedProcesses final : public Processes {
public:
    // `files` translates between Windows paths and host paths (null: no drive is mapped).
    explicit EmulatedProcesses(std::shared_ptr<EmulatedFileSystem> files);

    IoResult<std::unique_ptr<ProcessSnapshot>> create_snapshot() override;
    IoResult<std::string> full_image_name(std::uint32_t process_id) override;
    std::uint32_t current_process_id() override;
    IoResult<WindowsPath> module_file_name() override;
    bool is_executable_image(const WindowsPath& canonical_path) override;
    IoResult<LaunchedProcess> create_process(const ProcessLaunch& launch) override;
    IoResult<std::unique_ptr<ProcessHandle>> open_process(std::uint32_t process_id, std::uint32_t access) override;
    std::vector<TopLevelWindow> top_level_windows() override;
    IoStatus post_message(std::uint64_t window, std::uint32_t message) override;
    std::uint64_t shell_window() override;
    std::uint32_t window_process_id(std::uint64_t window) override;

    // The host path of a file on a mapped drive: its folder reached without links, its name as
    // stored on disk. Fails when the entry is missing, a link or a reparse point.
    IoResult<std::string> host_file_path(const WindowsPath& path);

private:
    std::string shown_path(const std::string& host_path) const;
    // The document's windowed executable names.
    std::vector<std::string> windowed_executables() const;
    // The document's desktop shell executable name.
    std::string shell_executable() const;
    // Whether the document's "processes" section limits snapshots to images inside mapped drives.
    bool only_on_drives() const;

    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
