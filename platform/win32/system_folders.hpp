#pragma once
// Known folders and system folders: SHGetKnownFolderPath, GetWindowsDirectoryW,
// GetSystemDirectoryW, GetTempPath2W.
#include "platform/win32/files.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace quillfern::platform::win32 {

// Startup: FOLDERID_Startup (the user's Startup folder); CommonStartup: FOLDERID_CommonStartup.
enum class KnownFolderId : std::uint8_t {
    Profile, LocalAppData, RoamingAppData, ProgramFiles, ProgramFilesX86, ProgramData, Startup, CommonStartup,
    // The user's shell folders, wherever the user moved them (FOLDERID_Desktop ... FOLDERID_SkyDrive,
    // FOLDERID_Templates, FOLDERID_Public).
    Desktop, Documents, Downloads, Music, Pictures, Videos, SavedGames, OneDrive, Templates, Public,
};

// The user's shell folders, in that order.
inline constexpr KnownFolderId user_shell_folders[] = {KnownFolderId::Desktop,    KnownFolderId::Documents, KnownFolderId::Downloads,
                                                       KnownFolderId::Music,      KnownFolderId::Pictures,  KnownFolderId::Videos,
                                                       KnownFolderId::SavedGames, KnownFolderId::OneDrive,  KnownFolderId::Templates,
                                                       KnownFolderId::Public};

std::string_view known_folder_name(KnownFolderId id);  // "Profile", "LocalAppData", ...

using HResult = std::int32_t;
// HRESULT_FROM_WIN32.
constexpr HResult hresult_from_win32(std::uint32_t code) {
    return code == 0 ? 0 : static_cast<HResult>((code & 0xFFFF) | 0x80070000u);
}

class SystemFolders {
public:
    virtual ~SystemFolders() = default;

    // SHGetKnownFolderPath (no flags, no token): the path, or the failure HRESULT.
    virtual std::expected<WindowsPath, HResult> known_folder_path(KnownFolderId id) = 0;
    // GetWindowsDirectoryW.
    virtual IoResult<WindowsPath> windows_directory() = 0;
    // GetSystemDirectoryW: the system folder (C:\Windows\System32).
    virtual IoResult<WindowsPath> system_directory() = 0;
    // GetTempPath2W: the temporary folder, ending in "\".
    virtual IoResult<WindowsPath> temp_path() = 0;
};

}  // namespace quillfern::platform::win32
