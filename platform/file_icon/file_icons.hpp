#pragma once
// File icons for the web UI's lists: each request (a path, its kind and how specific the icon
// must be) is mapped to an icon source named by an icon key ("ext:pdf", "kind:folder",
// "kind:file", or "path:" and the digest of the path for an item with an icon of its own);
// requests that share a key share one image, taken from the file-icon cache or rendered by the
// shell icon renderer on a miss.
#include "platform/file_icon/shell_icon.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::file_icon {

enum class FileIconItemKind : std::uint8_t { File, Directory };
enum class FileIconMode : std::uint8_t { Automatic, Generic, Path };

struct FileIconRequest {
    std::string path;
    FileIconItemKind kind = FileIconItemKind::File;
    FileIconMode mode = FileIconMode::Automatic;
    bool operator==(const FileIconRequest&) const = default;
};

struct FileIconAssignment {
    std::string path;
    FileIconItemKind kind = FileIconItemKind::File;
    FileIconMode mode = FileIconMode::Automatic;
    std::string icon_key;
};

struct FileIconAssetBytes {
    std::string icon_key;
    std::vector<std::uint8_t> png;
};

struct FileIconResolution {
    std::vector<FileIconAssignment> assignments;
    std::vector<FileIconAssetBytes> assets;
    std::size_t identities = 0;
    std::size_t cache_hits = 0;
    std::size_t system_lookups = 0;
};

inline constexpr std::size_t request_limit = 128;

// The extension of a path's last name in ASCII lower case: none when the last component is not
// a normal name or has no "." after its first character; "" for a name ending in ".".
std::optional<std::string> path_extension(std::string_view path);

// Whether the path is absolute in the Windows sense (C:\x, \\server\share, \\?\..., \\.\...).
bool is_windows_absolute(std::string_view path);

// The icon source of one request. `files` answers the "desktop.ini" test of a folder in
// automatic mode, the only look at the disk.
IconSource choose_icon_source(core::filesystem::FileSystem& files, const FileIconRequest& request);

// "path:" and the BLAKE3 digest of the path's bytes.
std::string path_icon_key(std::string_view path);

// Maps the first 128 requests to icons (equal requests once, relative paths skipped), with the
// cache in `cache_directory` when given. Blocking; never fails.
FileIconResolution resolve_file_icons(win32::Shell& shell, core::filesystem::FileSystem& files,
                                      const std::vector<FileIconRequest>& requests,
                                      const std::optional<std::filesystem::path>& cache_directory);

}  // namespace quillfern::platform::file_icon
