#pragma once
// OS information for the web UI: the platform, the user's locale and the OS version text.
#include <expected>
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

// The Windows version text: ProductName, DisplayVersion and CurrentBuildNumber of the registry's
// CurrentVersion key that are present ("Windows 11 Pro 23H2 22631"); the error "the OS version is
// not available yet" when none is.
std::expected<std::string, std::string> os_version();

}  // namespace quillfern::app::shell
