#pragma once
// What a folder is among the places no clean-up may take, as the platform's keeper of protected
// places answers it (FilesystemPort::protected_place): judged on the identity (volume serial and
// file index) of the folder and of each folder above it, never on the name that reached it, so a
// second drive letter, a link or a bind mount that leads to a protected place is that place.
#include <array>
#include <cstdint>
#include <string_view>

namespace quillfern::core::filesystem {

// The kinds of protected place, as bits.
namespace place {
inline constexpr std::uint16_t system_drive_root = 1 << 0;
inline constexpr std::uint16_t system_folder = 1 << 1;     // the Windows folder, the Program Files folders
inline constexpr std::uint16_t program_data = 1 << 2;      // ProgramData
inline constexpr std::uint16_t profile = 1 << 3;           // the user's profile (home) folder
inline constexpr std::uint16_t application_data = 1 << 4;  // local, roaming and low application data
inline constexpr std::uint16_t user_folder = 1 << 5;       // the profile's shell folders (Desktop, Documents ...)
inline constexpr std::uint16_t application_folder = 1 << 6;  // the application's own folders
inline constexpr std::uint16_t protected_child = 1 << 7;   // credentials and synchronised work in the profile
inline constexpr std::uint16_t work_folder = 1 << 8;       // the profile's developer folders (src, repos ...)
inline constexpr std::uint16_t windows_folder = 1 << 9;    // the Windows folder (a system folder too)
inline constexpr std::uint16_t user_programs = 1 << 10;    // the user's programs folder (Local\Programs)
}  // namespace place

struct PlaceAnswer {
    std::uint16_t is = 0;      // the places the folder is
    std::uint16_t within = 0;  // the places that lie above it
    std::uint16_t holds = 0;   // the places that lie below it
    bool any(std::uint16_t is_mask, std::uint16_t within_mask, std::uint16_t holds_mask) const {
        return (is & is_mask) != 0 || (within & within_mask) != 0 || (holds & holds_mask) != 0;
    }
};

// The user's folders: the profile's shell folders, the same on every machine (the default
// machine's XDG user folders bear these names too). Compared ignoring ASCII case.
inline constexpr std::array<std::string_view, 10> user_folder_names{"Desktop",  "Documents", "Downloads", "Pictures", "Videos",
                                                                   "Music",    "Movies",    "Public",    "OneDrive", "Saved Games"};

bool is_user_folder_name(std::string_view name);

}  // namespace quillfern::core::filesystem
