#pragma once
// Three probes of a startup item's target file: its version strings, its signature verdict and
// whether it is positively missing. None fails: an error gives no version information, an
// unknown verdict or an undetermined answer.
#include "core/startup/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::platform::windows::startup {

struct ExecutableVersionInfo {
    std::optional<std::string> product_name;
    std::optional<std::string> file_description;
    std::optional<std::string> company_name;
    std::optional<std::string> product_version;
    friend bool operator==(const ExecutableVersionInfo&, const ExecutableVersionInfo&) = default;
};

// Version resources above this size are not read.
inline constexpr std::uint32_t max_version_info_bytes = 16u * 1024 * 1024;

std::optional<ExecutableVersionInfo> version_info(const std::string& path);

// System when trusted and `system_location`, verified when trusted elsewhere, unsigned without a
// signature, invalid for any other verdict, unknown without an existing regular file.
core::startup::StartupTrust signature_trust(const std::optional<std::string>& path, bool system_location);

enum class TargetPresence : std::uint8_t { Present, Missing, Undetermined };

// Relative paths, network and extended-length paths, absent drives and errors are undetermined:
// a bare program name is found through the search path at start, never relative to this
// process's current folder.
TargetPresence target_missing(const std::string& path);

}  // namespace quillfern::platform::windows::startup
