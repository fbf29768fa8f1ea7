#pragma once
// Which file is drawn as an application's picture, and on which background: the path itself
// (an executable, an icon or image file), the best sized or scaled variant beside a packaged
// application's logo, or the best icon file in an install folder; the background is the tile
// colour of the nearest package manifest unless the file is an unplated variant. Reads the file
// system through the seam and changes nothing; nothing here fails or logs.
#include "core/filesystem/file_system.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillfern::app::services::application_icon {

using core::filesystem::FileSystem;
using core::filesystem::WindowsPath;

struct ApplicationIconSource {
    WindowsPath path;
    std::optional<std::string> background;  // "transparent" (any case) or "#" and 6 or 8 hex digits, as written
    bool operator==(const ApplicationIconSource&) const = default;
};

struct CandidateRank {
    int tier = 7;
    std::uint64_t size = 0;
    std::string name;  // lower-cased file name

    // Ascending tier, descending size, ascending name length, ascending name.
    bool operator<(const CandidateRank& other) const {
        return std::make_tuple(tier, other.size, name.size(), std::string_view(name)) <
               std::make_tuple(other.tier, size, other.name.size(), std::string_view(other.name));
    }
};

inline constexpr std::size_t directory_entry_limit = 512;
inline constexpr std::uint64_t largest_manifest = 1'048'576;

std::optional<ApplicationIconSource> select_icon_source(FileSystem& files, const std::string& requested);
std::vector<WindowsPath> find_asset_variants(FileSystem& files, const WindowsPath& path);
std::vector<WindowsPath> find_icon_in_directory(FileSystem& files, const WindowsPath& directory);
CandidateRank candidate_rank(FileSystem& files, const WindowsPath& path);
std::optional<std::string> manifest_background(FileSystem& files, const WindowsPath& chosen);
// The value of the first BackgroundColor attribute of a manifest's text, when it is acceptable.
std::optional<std::string> background_of_manifest_text(std::string_view text);

}  // namespace quillfern::app::services::application_icon
