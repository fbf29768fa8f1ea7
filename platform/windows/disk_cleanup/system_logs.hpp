#pragma once
// The old log files of the system-logs clean-up: the files below Panther, Logs and
// System32\LogFiles of the Windows directory that are not read-only, carry one of twelve
// three-byte extensions and were last written at least 72 hours before the walk. The walk never
// follows a reparse point and descends at most 16 levels.
#include "core/filesystem/file_system.hpp"
#include "core/shared/port.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quillfern::platform::windows::disk_cleanup {

inline constexpr std::uint64_t system_log_minimum_age_seconds = 259'200;
inline constexpr std::size_t system_log_depth_limit = 16;

struct SystemLogCandidate {
    core::filesystem::WindowsPath path;
    std::uint64_t size = 0;
};

struct SystemLogCandidates {
    std::vector<SystemLogCandidate> candidates;  // in walk order
    std::uint64_t root_count = 0;                // roots that exist as plain directories
    std::uint64_t skipped_count = 0;             // unreadable or refused entries (saturating)
};

struct WalkCancelled {};
struct WalkFailed {
    std::string text;
};
using SystemLogWalk = std::variant<SystemLogCandidates, WalkCancelled, WalkFailed>;

// The Windows directory, or "Windows system directory is unavailable".
core::shared::TextResult<core::filesystem::WindowsPath> system_windows_directory();

// Walks the three log roots with the current system time as the reference.
SystemLogWalk collect_system_log_candidates(core::filesystem::FileSystem& files, const core::shared::CancellationCheck& cancellation);

// Whether a file with these attributes (read without following reparse points) is eligible at
// `reference_time` (a Windows file time).
bool is_system_log_candidate(const core::filesystem::WindowsPath& path, const core::filesystem::FileInformation& attributes,
                             std::uint64_t reference_time);

// The current system time as a Windows file time.
std::uint64_t current_file_time();

// Windows errors that mean "not found": 2, 3, 15, 53, 67.
bool is_not_found_error(std::uint32_t code);

}  // namespace quillfern::platform::windows::disk_cleanup
