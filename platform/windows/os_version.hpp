#pragma once
// The Windows version as the version call (RtlGetVersion) reports it: major version, minor version
// and build number. Windows keeps the same three numbers in the CurrentVersion key of HKLM
// (CurrentMajorVersionNumber and CurrentMinorVersionNumber as REG_DWORD, CurrentBuildNumber as
// decimal text), which is where they are read.
#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::platform::windows {

struct OsVersionNumbers {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    friend bool operator==(const OsVersionNumbers&, const OsVersionNumbers&) = default;
};

// The three numbers; none when any of them is missing or not a number.
std::optional<OsVersionNumbers> os_version_numbers();

// "major.minor.build" in decimal ("10.0.22631"), or "Unknown" when the version is not reported.
std::string os_version_text();

}  // namespace quillfern::platform::windows
