#pragma once
// Small pieces every startup source shares: reading a target file's metadata (never relative to
// this process's current folder: a relative path has no readable metadata), the file name of a
// path, and building a report with its elapsed time.
#include "core/startup/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::startup {

struct TargetFileFacts {
    bool metadata_readable = false;
    std::optional<std::uint64_t> modified_at_ms;  // absent before the Unix epoch
};

// The file's metadata, following links; an absolute path only.
TargetFileFacts target_file_facts(const std::string& path);

// The last-write time of the file (links followed) in whole milliseconds since the Unix epoch.
std::optional<std::uint64_t> modified_at_ms(const std::string& path);

// The final component of a path, when there is one.
std::optional<std::string> file_name_of(const std::string& path);

// Whether a comparison key names something under C:\Windows\ (and is longer than that folder).
bool in_system_folder(std::string_view comparison_key);

// Text with white space removed at both ends; none when nothing is left.
std::optional<std::string> non_blank(std::string_view text);
bool is_blank(std::string_view text);

core::startup::PlatformStartupSourceReport make_report(std::string_view source_id, bool required,
                                                       std::vector<core::startup::PlatformStartupItem> items,
                                                       core::startup::StartupCoverageStatus status,
                                                       std::optional<core::startup::StartupCoverageReason> reason,
                                                       std::chrono::steady_clock::time_point started);

}  // namespace quillfern::platform::windows::startup
