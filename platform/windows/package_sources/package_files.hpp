#pragma once
// Small file queries the package sources share (internal to package_sources/).
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::package_sources::files {

using core::filesystem::WindowsPath;

// What the path leads to (links followed), or none when it cannot be opened or queried.
std::optional<core::filesystem::FileInformation> followed_information(const WindowsPath& path);
bool is_directory(const WindowsPath& path);
bool is_file(const WindowsPath& path);
// The last-write time of what the path leads to in whole milliseconds since 1970; none before it.
std::optional<std::uint64_t> last_write_ms(const WindowsPath& path);
// The creation time of what the path leads to in whole milliseconds since 1970; none before it.
std::optional<std::uint64_t> creation_ms(const WindowsPath& path);
// The final path (links and junctions followed).
std::optional<WindowsPath> final_path(const WindowsPath& path);

// A text that names one entry inside a folder: not empty, not "." or "..", without "\", "/" or
// ":", so joining it can never leave the folder or replace it.
bool is_plain_component(std::string_view text);

// Reading a directory's entries in the order the listing yields them, a batch at a time.
class Listing {
public:
    // None when the listing cannot start.
    static std::optional<Listing> open(const WindowsPath& directory);
    // The next entry's name; none at the end. `failed` is set (and the listing ends) when a batch
    // cannot be read.
    std::optional<std::string> next(bool& failed);

private:
    Listing() = default;
    std::shared_ptr<core::filesystem::FileSystem> files_;
    core::filesystem::FileHandle handle_;
    std::vector<core::filesystem::FindData> batch_;
    std::size_t position_ = 0;
    bool ended_ = false;
};

}  // namespace quillfern::platform::windows::package_sources::files
