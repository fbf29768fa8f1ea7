#pragma once
// The shell facility of the seam: handing a file or folder to its default handler
// (ShellExecuteExW without a program) and showing an item selected in its folder's window
// (SHOpenFolderAndSelectItems), and handing an installer to the system to run
// (ShellExecuteExW "open" on the installer with its command line), starting a program with
// its parameters, with the default verb or elevated ("runas"), keeping a handle to the started
// process (ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS); the icons the shell shows for items and
// file types (SHGetFileInfoW, DrawIconEx into a 32-bit DIB section, DestroyIcon) and the program
// a file type is associated with (AssocQueryStringW).
#include "platform/win32/files.hpp"
#include "platform/win32/processes.hpp"
#include "platform/win32/system_folders.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_no_association = 1155;  // ERROR_NO_ASSOCIATION
inline constexpr std::uint32_t error_invalid_icon_handle = 1402;  // ERROR_INVALID_ICON_HANDLE

namespace shell_file_info {
inline constexpr std::uint32_t icon = 0x100;                 // SHGFI_ICON
inline constexpr std::uint32_t use_file_attributes = 0x10;   // SHGFI_USEFILEATTRIBUTES
inline constexpr std::size_t structure_bytes = 696;          // sizeof(SHFILEINFOW)
}  // namespace shell_file_info

// HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION).
inline constexpr HResult hresult_no_association = hresult_from_win32(error_no_association);

// An icon handle (HICON); 0 is the null handle.
using IconHandle = std::uint64_t;

// What SHGetFileInfoW answered for SHGFI_ICON: its return value (0 on failure) and the icon
// handle it put into SHFILEINFOW.hIcon (0 when none). A non-zero icon belongs to the caller, who
// releases it with destroy_icon.
struct ShellFileIcon {
    std::uint64_t result = 0;
    IconHandle icon = 0;
};

inline constexpr std::uint32_t wm_settingchange = 0x001A;  // WM_SETTINGCHANGE
inline constexpr std::uint32_t smto_abortifhung = 0x0002;  // SMTO_ABORTIFHUNG

namespace shell_verb {
inline constexpr std::string_view open = "open";        // the default verb
inline constexpr std::string_view explore = "explore";  // a folder in a file-manager window
inline constexpr std::string_view runas = "runas";      // a program started elevated, after the prompt
}  // namespace shell_verb

inline constexpr std::uint32_t see_mask_nocloseprocess = 0x40;  // SEE_MASK_NOCLOSEPROCESS
inline constexpr int sw_hide = 0;                                // SW_HIDE
inline constexpr int sw_shownormal = 1;                          // SW_SHOWNORMAL

// A SHELLEXECUTEINFOW (cbSize 112, no window handle, no working directory).
struct ShellExecuteRequest {
    std::string verb;        // lpVerb: empty for the file's default verb, or "runas"
    WindowsPath file;        // lpFile
    std::string parameters;  // lpParameters, one command-line text passed unchanged
    std::uint32_t mask = see_mask_nocloseprocess;
    int show = sw_shownormal;
    // The started program ends when this process ends, however this process ends: the process
    // handle handed back goes into a job object created with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
    // whose only handle this process keeps open for its whole life (with the mask above). For the
    // program's own helpers, which must never go on changing the machine for an application that
    // is gone; see end_with_launcher.
    bool end_with_caller = false;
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
    // SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, area as a NUL-terminated UTF-16
    // text, flags, timeout_ms, &result): tells every top-level window that a setting of the area
    // changed. Its return value: non-zero when the message went out, 0 when it failed or timed out.
    virtual std::uint64_t broadcast_setting_change(std::string_view area, std::uint32_t flags, std::uint32_t timeout_ms) = 0;

    // SHGetFileInfoW for the large icon (`flags` holds SHGFI_ICON, perhaps with
    // SHGFI_USEFILEATTRIBUTES). With SHGFI_USEFILEATTRIBUTES the icon comes from the name and the
    // attributes alone and the disk is not touched; without it the item must exist. `name` is the
    // UTF-8 form of the NUL-terminated UTF-16 name.
    virtual ShellFileIcon get_file_info_icon(std::string_view name, std::uint32_t attributes, std::uint32_t flags) = 0;
    // A memory device context compatible with the screen, a 32-bit top-down BI_RGB DIB section of
    // `width` x `height` selected into it, and DrawIconEx(DI_NORMAL) of the icon at 0, 0 scaled to
    // that size: `pixels` (width x height x 4 bytes, blue, green, red, unused) holds the section's
    // bits before the drawing and receives them after it. Everything created is deleted again.
    // Fails when the context or the section cannot be created or DrawIconEx fails.
    virtual IoStatus draw_icon(IconHandle icon, int width, int height, std::span<std::uint8_t> pixels) = 0;
    // DestroyIcon; false for a handle that is not a live icon.
    virtual bool destroy_icon(IconHandle icon) = 0;
    // AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, association, NULL): the executable's
    // path text, or the failure HRESULT (0x80070483 when nothing is associated).
    virtual std::expected<std::string, HResult> associated_executable(std::string_view association) = 0;
};

}  // namespace quillfern::platform::win32
