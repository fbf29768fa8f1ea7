#pragma once
// Where the package managers scoop and chocolatey live, and the evidence marker that tells
// whether a package's own install files are unchanged. Everything that looks at scoop or
// chocolatey installations (the inventory, its revision, the native uninstaller) asks here, so
// they all agree. Each call reads the machine afresh; nothing is cached, nothing fails.
#include "core/filesystem/windows_path.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfern::platform::windows::package_locations {

using core::filesystem::WindowsPath;

struct ScoopRoot {
    WindowsPath path;
    bool global = false;  // the machine-wide root; otherwise the current user's

    bool operator==(const ScoopRoot&) const = default;
};

// The user root (SCOOP when absolute, else USERPROFILE\scoop) and the global root (SCOOP_GLOBAL
// when absolute, else ProgramData\scoop), sorted by comparison key, the global root first on a
// tie and the other one of two equal keys dropped: 0 to 2 roots.
std::vector<ScoopRoot> scoop_roots();

// ChocolateyInstall of the machine's environment key (quotes and surrounding white space
// stripped, references not expanded) when it is absolute, else ProgramData\chocolatey; none when
// ProgramData cannot be found either.
std::optional<WindowsPath> chocolatey_root();

// "C:\x" or "\\server\share\x": a prefix and a root.
bool is_absolute(const WindowsPath& path);

}  // namespace quillfern::platform::windows::package_locations

namespace quillfern::platform::windows::package_evidence {

// The largest file a marker covers.
inline constexpr std::uint64_t marker_file_limit = 1'048'576;

// BLAKE3 over a fixed domain text and then, per file in order, its file name, its length (u64
// little-endian) and its bytes, as 64 lower-case hexadecimal digits. None when a file cannot be
// opened, measured or read, is larger than 1 MiB (or grows past it while read), or a path has no
// file name.
std::optional<std::string> package_marker(std::span<const core::filesystem::WindowsPath> files);

}  // namespace quillfern::platform::windows::package_evidence
