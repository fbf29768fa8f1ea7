#pragma once
// Starting native uninstallers and waiting for them: the shell launch (default verb or "runas"),
// the launch in the signed-in user's context, a hidden child, and the process-tree wait they
// share. Each call blocks until the uninstaller and every process it started, directly or
// indirectly, have ended; none has a time-out or a cancellation input (a caller that gives up
// abandons the waiting thread, and the uninstaller runs on).
//
// Every launch answers the exit code of the uninstaller's first process or a failure; what the
// code means is the caller's business. The executor kind label names the launch in the log
// records ("windows_registered", "windows_winget", ...); records never carry the program or its
// arguments.
#include "core/applications/native_uninstall_failure.hpp"
#include "core/filesystem/windows_path.hpp"
#include "platform/win32/processes.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::native_uninstall {

using core::applications::NativeUninstallFailure;
using LaunchResult = std::expected<std::uint32_t, NativeUninstallFailure>;

inline constexpr std::string_view log_target = "quillfern_platform::windows::native_uninstall";

// ShellExecuteExW on the program with the parameter text unchanged, the verb "runas" when
// `elevate` is set and the default verb otherwise, then the tree wait. A declined elevation
// prompt is user_cancelled (1223); an elevated launch where no prompt can appear (not tried) or
// that the system refuses (5) is requires_elevation; a launch that hands back no process is
// native_failure 31.
LaunchResult shell_launch(const core::filesystem::WindowsPath& program, std::string_view parameters,
                          std::string_view executor_kind, bool elevate);

// Runs the program with its arguments as the signed-in user without elevation: when this process
// is elevated, with the desktop shell's token (CreateProcessWithTokenW; the program must be an
// absolute path to an existing file, else unsupported); otherwise as a hidden child of this
// process. Then the tree wait.
LaunchResult run_in_shell_user_context(const core::filesystem::WindowsPath& program, const std::vector<std::string>& arguments,
                                       std::string_view executor_kind);

// The same launch for a program whose argument text must reach it unchanged (a registered
// uninstaller's own text, which the program parses as it likes): the command line is the quoted
// program, then the text as written.
LaunchResult run_command_in_shell_user_context(const core::filesystem::WindowsPath& program, std::string_view argument_text,
                                               std::string_view executor_kind);

// A hidden child as the user-context launch starts it when not elevated: each argument passed as
// its own, standard streams on the null device, CREATE_NO_WINDOW, left running if abandoned.
win32::ProcessLaunch hidden_child(const core::filesystem::WindowsPath& program, const std::vector<std::string>& arguments);

// Starts the child and waits for its tree; a start failure is native_failure with the system's
// code (31 when there is none).
LaunchResult wait_process_tree(const win32::ProcessLaunch& child);

// Waits for the tree of a running process: process snapshots every 10 ms in its first second
// (then told on record: `tell_tree_on_record`), every 200 ms after, the tracked set grown by parent
// ids from the root, until the root has ended and none of its tracked descendants has been seen
// for 400 ms (three polls in a row at 200 ms). Answers the root's exit code. The handle stays the
// caller's.
LaunchResult wait_started_process_tree(win32::ChildProcess& process, std::uint32_t process_id);

// The text as one quoted command-line piece, which CommandLineToArgvW turns back into the text:
// always quoted; a double quote inside gets a backslash; a run of backslashes directly before a
// double quote (inside or the closing one) is doubled.
std::string quote_command_argument(std::string_view text);

}  // namespace quillfern::platform::windows::native_uninstall
