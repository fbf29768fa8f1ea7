#pragma once
// The shell icon renderer: the icon the shell shows for a file, a folder or a file type as a
// 64 x 64 PNG with a true alpha channel, recovered from two drawings of the icon, one on black
// and one on white. Stateless; every failure is the absence of an image and nothing is logged.
#include "platform/win32/shell.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::file_icon {

inline constexpr std::string_view folder_icon_key = "kind:folder";
inline constexpr std::string_view file_icon_key = "kind:file";

// What one image is rendered from: the item's own icon (path source) or the icon of a type
// (generic source: the folder icon for the key "kind:folder", else the icon of a file with the
// extension, or of a file without one).
struct IconSource {
    enum class Kind : std::uint8_t { Path, Generic };
    Kind kind = Kind::Generic;
    std::string icon_key;
    std::string path;                      // path sources
    std::optional<std::string> extension;  // generic sources, without the leading dot

    static IconSource of_path(std::string key, std::string path) { return {Kind::Path, std::move(key), std::move(path), {}}; }
    static IconSource generic(std::string key, std::optional<std::string> extension = std::nullopt) {
        return {Kind::Generic, std::move(key), {}, std::move(extension)};
    }
};

inline constexpr int icon_size = 64;
inline constexpr std::size_t raster_bytes = icon_size * icon_size * 4;
using Raster = std::vector<std::uint8_t>;  // raster_bytes

namespace windows {

// What the shell is asked for: the name, the file attributes and the SHGetFileInfoW flags.
struct ShellQuery {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint32_t flags = 0;
};
ShellQuery shell_query(const IconSource& source);

// One drawing of the icon on a 64 x 64 section filled with `background` (blue, green, red,
// unused); none when the context, the section or the drawing fails.
std::optional<Raster> draw_icon_bitmap(win32::Shell& shell, win32::IconHandle icon, std::uint8_t background);

// Straight RGBA from a drawing on black and one on white (over the smaller of the two).
Raster recover_alpha(const Raster& on_black, const Raster& on_white);

// The PNG of the source's icon; none on any failure. The shell's icon handle is destroyed on
// every path on which one was obtained.
std::optional<std::vector<std::uint8_t>> render_shell_icon_png(win32::Shell& shell, const IconSource& source);

// Identifies the program associated with an "ext:" source's extension: its path (UTF-8), then its
// size and last-write time when it can be examined; empty for every other source and when
// nothing is associated.
std::vector<std::uint8_t> association_fingerprint(win32::Shell& shell, core::filesystem::FileSystem& files,
                                                  const IconSource& source);

// Size (u64 LE), then, from 1970 on, the last-write seconds (u64 LE) and nanoseconds (u32 LE) of
// what the path leads to; empty when it cannot be examined.
std::vector<std::uint8_t> file_stamp(core::filesystem::FileSystem& files, const core::filesystem::WindowsPath& path);

}  // namespace windows

}  // namespace quillfern::platform::file_icon
