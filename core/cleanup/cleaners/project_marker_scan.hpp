#pragma once
// The fast project-marker scan the platform offers for one root: what it is asked, what it calls
// back while it walks, and how it ends. The walk never follows links, never enters an excluded
// or hidden folder, and reports each file whose name is a marker (a marker name, or ending with a
// marker suffix, ASCII case-insensitively) as soon as it sees it.
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::cleanup::cleaners {

inline constexpr std::uint64_t project_marker_max_depth = 64;

struct ProjectMarkerScanRequest {
    filesystem::WindowsPath root;
    std::vector<std::string> marker_names;
    std::vector<std::string> marker_suffixes;
    std::vector<std::string> excluded_names;  // directory names never entered
    // Directories down to this many levels below the root are listed; the subdirectories of one
    // at this level are not entered.
    std::uint64_t max_depth = project_marker_max_depth;
};

struct ProjectMarkerScanSummary {
    std::string strategy;
    std::uint64_t candidate_count = 0;  // markers reported
    std::uint64_t file_count = 0;       // files seen
    std::uint64_t directory_count = 0;  // directories seen
    bool operator==(const ProjectMarkerScanSummary&) const = default;
};

struct ProjectMarkerScanError {
    enum class Kind : std::uint8_t {
        Cancelled,
        Failed,       // the walk failed (message)
        Unavailable,  // the root itself could not be enumerated (message)
        Marker,       // the marker callback ended the walk (its message)
    };
    Kind kind = Kind::Failed;
    std::string message;
};

// A completed walk's summary; an empty optional when the platform has no fast scan for the root.
using ProjectMarkerScanResult = std::expected<std::optional<ProjectMarkerScanSummary>, ProjectMarkerScanError>;

// A directory listed to its end, with the files and subdirectories seen in it.
using ProjectDirectoryListed = std::function<void(const filesystem::WindowsPath& directory, std::uint64_t files,
                                                  std::uint64_t subdirectories)>;
// The full path of a marker file; an error ends the walk.
using ProjectMarkerFound = std::function<std::expected<void, std::string>(const filesystem::WindowsPath& marker)>;

}  // namespace quillfern::core::cleanup::cleaners
