#pragma once
// The process facility of the seam: process snapshots (CreateToolhelp32Snapshot), image names of
// running processes (OpenProcess + QueryFullProcessImageNameW), the program's own image
// (GetModuleFileNameW), and child processes started with their standard output and standard
// error on anonymous pipes (CreateProcessW, ReadFile, WaitForSingleObject, GetExitCodeProcess,
// TerminateProcess).
//
// On this machine the processes are real (platform/win32/emulated/emulated_processes.hpp): the
// snapshot reads /proc, image paths inside a mapped drive are shown in Windows form, and a child
// is a real host process in a process group of its own.
#include "platform/win32/files.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_no_more_files = 18;         // ERROR_NO_MORE_FILES
inline constexpr std::uint32_t error_operation_aborted = 995;    // ERROR_OPERATION_ABORTED
inline constexpr std::uint32_t error_no_data = 232;              // ERROR_NO_DATA (the pipe is being closed)
inline constexpr std::uint32_t error_bad_exe_format = 193;       // ERROR_BAD_EXE_FORMAT
inline constexpr std::uint32_t error_invalid_window_handle = 1400;  // ERROR_INVALID_WINDOW_HANDLE

inline constexpr std::uint32_t wm_close = 0x0010;  // WM_CLOSE

namespace process_access {
inline constexpr std::uint32_t terminate = 0x0001;                  // PROCESS_TERMINATE
inline constexpr std::uint32_t query_limited_information = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
inline constexpr std::uint32_t synchronize = 0x00100000;            // SYNCHRONIZE
}  // namespace process_access

namespace process_creation {
inline constexpr std::uint32_t no_window = 0x08000000;           // CREATE_NO_WINDOW
inline constexpr std::uint32_t unicode_environment = 0x400;      // CREATE_UNICODE_ENVIRONMENT
}  // namespace process_creation

// One PROCESSENTRY32W: the process id, the executable's file name ("App.exe") and the id of the
// process that started it (th32ParentProcessID; as on Windows it may name a process that has
// ended, or whose id now belongs to another process).
struct ProcessEntry {
    std::uint32_t process_id = 0;
    std::string exe_file;
    std::uint32_t parent_process_id = 0;
};

// An open process snapshot; closed when destroyed.
class ProcessSnapshot {
public:
    virtual ~ProcessSnapshot() = default;
    // Process32FirstW on the first call, Process32NextW after it; 18 after the last entry.
    virtual IoResult<ProcessEntry> next() = 0;
};

// The read end of a child's output pipe; closed when destroyed.
class OutputPipe {
public:
    virtual ~OutputPipe() = default;
    // ReadFile: the bytes read, 0 at end of stream (a broken pipe, the writers gone, is the end).
    virtual IoResult<std::size_t> read(std::span<std::byte> buffer) = 0;
    // CancelSynchronousIo for the reading thread, from any thread: a read that is waiting, or
    // that starts later, hands back what the pipe already holds and then fails with 995. For a
    // reader that must not wait for writers that will not close the pipe.
    virtual void cancel_reads() = 0;
};

// The write end of a child's standard-input pipe; closed when destroyed (the child then reads the
// end of its input).
class InputPipe {
public:
    virtual ~InputPipe() = default;
    // WriteFile: how many bytes were written (at least one); 232 (no process is on the other end
    // of the pipe) once the child has closed its end or ended.
    virtual IoResult<std::size_t> write(std::span<const std::byte> bytes) = 0;
    // CloseHandle: the child reads the end of its input.
    virtual void close() = 0;
    // CancelSynchronousIo for the writing thread, from any thread: a write that waits, or that
    // starts later, fails with 995.
    virtual void cancel_writes() = 0;
};

// A started child process; its handle is closed when destroyed. A child that is still running
// then is terminated (with everything it started that is still in its group) and reaped.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual std::uint32_t process_id() const = 0;
    // WaitForSingleObject with a zero time-out, then GetExitCodeProcess: the exit code once the
    // child has ended, none while it runs.
    virtual IoResult<std::optional<std::uint32_t>> try_exit_code() = 0;
    // WaitForSingleObject without a time-out, then GetExitCodeProcess.
    virtual IoResult<std::uint32_t> wait() = 0;
    // TerminateProcess on the child and every process it started that is still in its group
    // (as a job object would); the child's exit code becomes `exit_code`. Fails with 5 once the
    // child has ended and been waited for.
    virtual IoStatus terminate(std::uint32_t exit_code) = 0;
};

// A process opened by id (OpenProcess); closed when destroyed. It keeps naming the process it
// opened: once that process has ended, its id (and what now runs under it) is out of its reach.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    // GetProcessId.
    virtual std::uint32_t process_id() const = 0;
    // QueryFullProcessImageNameW (flags 0); 5 once the process has ended.
    virtual IoResult<std::string> full_image_name() = 0;
    // TerminateProcess; 5 without PROCESS_TERMINATE access or once the process has ended.
    virtual IoStatus terminate(std::uint32_t exit_code) = 0;
    // WaitForSingleObject: true once the process has ended, false when the time passed first;
    // 5 without SYNCHRONIZE access.
    virtual IoResult<bool> wait(std::uint32_t timeout_ms) = 0;
    // GetProcessTimes: when the process was created, as a file time; 5 once it has ended.
    virtual IoResult<std::uint64_t> creation_time() = 0;
};

// One top-level window (EnumWindows) with its owning process (GetWindowThreadProcessId).
struct TopLevelWindow {
    std::uint64_t handle = 0;
    std::uint32_t process_id = 0;
};

// Where a child's standard output and standard error go: new anonymous pipes whose read ends the
// caller receives, or the null device (a hidden child nobody reads).
enum class ChildStreams : std::uint8_t { pipes, null_device };

// What CreateProcessW is given. Standard input is the null device, or a new anonymous pipe whose
// write end the caller receives (`input_pipe`); standard output and standard error as `streams`
// says.
struct ProcessLaunch {
    WindowsPath application;             // absolute path of the program (lpApplicationName)
    std::vector<std::string> arguments;  // after the program, in order (quoted by the Windows rules into the command line)
    // Instead of `arguments`: the command line after the program exactly as written (a registered
    // uninstaller's own argument text, which its program parses as it likes).
    std::optional<std::string> argument_text;
    // The child's whole environment; absent: the caller's own environment.
    std::optional<std::vector<std::pair<std::string, std::string>>> environment;
    // The child's working directory; absent: the caller's own.
    std::optional<WindowsPath> current_directory;
    std::uint32_t creation_flags = 0;
    ChildStreams streams = ChildStreams::pipes;
    // Whether closing the child's handle while it runs ends it and everything it started (a job
    // object that kills on close: what the controlled runner wants). Without it the child runs
    // on after its handle is gone, as a process started by CreateProcessW does.
    bool close_ends_tree = true;
    bool input_pipe = false;  // standard input from a pipe instead of the null device
};

// A started child with its pipes (null with ChildStreams::null_device).
struct LaunchedProcess {
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<InputPipe> stdin_pipe;  // with ProcessLaunch::input_pipe
    std::unique_ptr<OutputPipe> stdout_pipe;
    std::unique_ptr<OutputPipe> stderr_pipe;
};

class Processes {
public:
    virtual ~Processes() = default;

    // CreateToolhelp32Snapshot with TH32CS_SNAPPROCESS.
    virtual IoResult<std::unique_ptr<ProcessSnapshot>> create_snapshot() = 0;
    // OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION and QueryFullProcessImageNameW: the
    // image path of a running process (87 when there is no such process, 5 when it may not be
    // asked).
    virtual IoResult<std::string> full_image_name(std::uint32_t process_id) = 0;
    // GetCurrentProcessId.
    virtual std::uint32_t current_process_id() = 0;
    // GetModuleFileNameW(NULL): the program's own image.
    virtual IoResult<WindowsPath> module_file_name() = 0;
    // Whether the file at a canonical path is a program this machine can start: on Windows a
    // name with the extension "exe" (has_exe_extension); on this machine a regular file with an
    // execute bit.
    virtual bool is_executable_image(const WindowsPath& canonical_path) = 0;
    // CreateProcessW with the standard handles redirected as ProcessLaunch says.
    virtual IoResult<LaunchedProcess> create_process(const ProcessLaunch& launch) = 0;
    // OpenProcess with the access rights of process_access, no handle inheritance (87 when there
    // is no such process, 5 when it may not be opened).
    virtual IoResult<std::unique_ptr<ProcessHandle>> open_process(std::uint32_t process_id, std::uint32_t access) = 0;
    // EnumWindows with GetWindowThreadProcessId for each window.
    virtual std::vector<TopLevelWindow> top_level_windows() = 0;
    // PostMessageW(window, message, 0, 0); 1400 when the window does not exist.
    virtual IoStatus post_message(std::uint64_t window, std::uint32_t message) = 0;
    // GetShellWindow: the desktop shell's window, 0 when no desktop shell runs.
    virtual std::uint64_t shell_window() = 0;
    // GetWindowThreadProcessId: the id of the process that owns the window, 0 when there is no
    // such window.
    virtual std::uint32_t window_process_id(std::uint64_t window) = 0;
};

// In a process started with ShellExecuteRequest::end_with_caller, called first thing in main:
// on Windows the job object of the caller ends this process with it and nothing is left to do.
// Here the launch marks this process's environment with its launcher's id; the mark is taken out
// of the environment (no program this one starts inherits it), and this process ends at once
// (exit code 1) when its launcher has already gone, else as soon as the launcher ends, watched
// through a process file descriptor from a thread of its own. Nothing happens without the mark.
void end_with_launcher();

// The Windows rule for a program file: the file name's extension (after its last ".", a leading
// "." not counting) is exactly "exe" in any ASCII case.
bool has_exe_extension(const WindowsPath& path);

// The current machine's process facility (created for the installed machine on first use).
std::shared_ptr<Processes> processes();

}  // namespace quillfern::platform::win32
