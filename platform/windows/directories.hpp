#pragma once
// Where the system's well-known folders are, and which locations the system must never clean
// or delete.
#include "core/filesystem/known_folders.hpp"
#include "core/filesystem/protected_places.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "platform/win32/system_folders.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::directories {

using core::filesystem::KnownFolders;
using core::filesystem::SystemProtectionLevel;
using core::filesystem::WindowsPath;
using core::shared::PlatformResult;

// SystemDrive (C: when absent or not text) and a backslash.
WindowsPath system_drive_root();
PlatformResult<KnownFolders> known_folders();
// SHGetKnownFolderPath; failures name the label ("Windows Program Files lookup failed code=-2147024894").
PlatformResult<WindowsPath> known_folder_path(win32::KnownFolderId id, std::string_view label);
// Program Files, then Program Files (x86) unless it is the same path.
PlatformResult<std::vector<WindowsPath>> program_files_folders();
PlatformResult<WindowsPath> windows_directory();

// Whether the path's names mark it as the system's at the given level. `scan_root` matters only
// for the temporary and application-data locations at the strict level. Nothing is read from disk.
bool is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root, SystemProtectionLevel level);

// A protected place as the machine names it: the folder and the kind of place it is
// (core::filesystem::place).
struct NamedPlace {
    WindowsPath path;
    std::uint16_t kind = 0;
};
// Every protected place the machine names, each as named (absolute paths only); a folder that does
// not exist is listed too. Reads the known folders and lists the profile's children.
std::vector<NamedPlace> named_places(std::span<const WindowsPath> application_folders = {});

// The keeper of protected places: what the folder at `path` is among them, what lies above it and
// what it holds, judged by the identity (volume serial, file index) of the folder and of each
// folder above it, whatever name reached it (another drive letter, a link, a bind mount). The
// places are the system drive root, the Windows and Program Files folders, ProgramData, the
// profile, the application-data folders (local, roaming, low), the profile's user folders, its
// protected children (credentials, synchronised and version-controlled work) and
// `application_folders`. Every call reads the known folders and the disk afresh.
core::filesystem::PlaceAnswer protected_place(const WindowsPath& path, std::span<const WindowsPath> application_folders = {});

// A folder's identity: volume serial and file index.
using FolderIdentity = std::pair<std::uint32_t, std::uint64_t>;

// The keeper held for a run of questions: the places are read once, and each folder met is opened
// once for all of them (what changes on disk meanwhile is not seen).
class PlaceKeeper {
public:
    explicit PlaceKeeper(std::span<const WindowsPath> application_folders = {});
    ~PlaceKeeper();
    PlaceKeeper(const PlaceKeeper&) = delete;
    PlaceKeeper& operator=(const PlaceKeeper&) = delete;

    // As `protected_place`.
    core::filesystem::PlaceAnswer answer(const WindowsPath& path);
    // The identity of the folder `path` leads to (links followed); none where no folder is.
    std::optional<FolderIdentity> identity(const WindowsPath& path);
    // The identities of the folders above it: above where it really is, nearest first, then above
    // the path as written.
    std::vector<FolderIdentity> above(const WindowsPath& path);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The root a clean-up rule cleans: not a volume root, neither within nor above the Windows or
// Program Files folders, not within the user's content folders (Desktop, Documents ...).
PlatformResult<void> validate_cleanup_root(const WindowsPath& root);
// A custom root deleted as a whole: as above, but the user's content folders are not examined
// and the user's installed applications (AppData/Local/Programs) are refused.
PlatformResult<void> validate_whole_root_target(const WindowsPath& root);

}  // namespace quillfern::platform::windows::directories
