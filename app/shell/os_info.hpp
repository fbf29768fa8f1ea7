#pragma once
// OS information for the web UI and the services: the platform, the user's locale and the OS version.
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

// The application runs on Windows (on this machine: the emulated Windows machine).
inline constexpr std::string_view os_platform = "windows";

// The user's locale as a BCP 47 tag ("en-US"), or nothing when none is set. On this machine it is
// read from LC_ALL, LC_MESSAGES or LANG (the first that is set), "de_DE.UTF-8@euro" giving "de-DE";
// "C" and "POSIX" are no locale.
std::optional<std::string> os_locale();

// The Windows version as major.minor.build ("10.0.22631"), or "Unknown" when Windows reports none.
std::string os_version();

}  // namespace quillfern::app::shell
