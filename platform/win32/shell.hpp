#pragma once
// The shell facility of the seam: handing a file or folder to its default handler
// (ShellExecuteExW without a program) and showing an item selected in its folder's window
// (SHOpenFolderAndSelectItems), and handing an installer to the system to run
// (ShellExecuteExW "open" on the installer with its command line), and starting a program with
// its parameters, with the default verb or elevated ("runas"), keeping a handle to the started
// process (ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS).
#include "platform/win32/files.hpp"
#include "platform/win32/processes.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_no_association = 1155;  // ERROR_NO_ASSOCIATION

namespace shell_verb {
inline constexpr std::string_view open = "open";        // the default verb
inline constexpr std::string_view explore = "explore";  // a folder in a file-manager window
inline constexpr std::string_view runas = "runas";      // a program started elevated, after the prompt
}  // namespace shell_verb

inline constexpr std::uint32_t see_mask_nocloseprocess = 0x40;  // SEE_MASK_NOCLOSEPROCESS
inline constexpr int sw_shownormal = 1;                          // SW_SHOWNORMAL

// A SHELLEXECUTEINFOW (cbSize 112, no window handle, no working directory).
struct ShellExecuteRequest {
    std::string verb;        // lpVerb: empty for the file's default verb, or "runas"
    WindowsPath file;        // lpFile
    std::string parameters;  // lpParameters, one command-line text passed unchanged
    std::uint32_t mask = see_mask_nocloseprocess;
    int show = sw_shownormal;
};

// What ShellExecuteExW hands back: hProcess, null when the shell gave the file to a process that
// was already running (or started none it could hand over).
struct ShellExecuteResult {
    std::unique_ptr<ChildProcess> process;
};

class Shell {
public:
    virtual ~Shell() = default;

    // ShellExecuteExW with the verb, no program and no parameters: returns once the system has
    // accepted the request, without waiting for the application that handles it. Fails with 2 or
    // 3 when the item does not exist and 1155 when nothing handles it.
    virtual IoStatus shell_execute(std::string_view verb, const WindowsPath& file) = 0;
    // SHOpenFolderAndSelectItems on the item's full identifier list with no children: a window on
    // the folder that holds the item, with the item selected. Fails when the item does not exist.
    virtual IoStatus open_folder_and_select_item(const WindowsPath& item) = 0;
    // ShellExecuteExW with the verb "open" on an installer program and its parameters: the system
    // starts the installer as a process of its own and returns without waiting for it. Fails with
    // 2 or 3 when the file does not exist and 193 (not a valid application) when it is no file.
    virtual IoStatus launch_installer(const WindowsPath& installer, std::string_view parameters) = 0;
    // ShellExecuteExW: starts the file with its parameters under the verb. "runas" asks the user
    // first; a declined prompt fails with 1223. Fails with 2 or 3 when the file does not exist,
    // 1155 when nothing handles the verb for it. The process handle is the caller's; closing it
    // does not end the process.
    virtual IoResult<ShellExecuteResult> shell_execute_ex(const ShellExecuteRequest& request) = 0;
};

}  // namespace quillfern::platform::win32
