#pragma once
// Text rules for paths written in Windows form (UTF-8 text), independent of the host's own path
// rules: the display form without the extended-length prefix and the absoluteness rule.
// Shorthands over the Windows path model (core/filesystem/windows_path.hpp, path_identity.hpp).
#include <string>
#include <string_view>

namespace quillfern::core::shared::windows_path_text {

// "\\?\UNC\server\share" -> "\\server\share"; "\\?\C:\dir" -> "C:\dir"; anything else unchanged
// (device paths "\\.\..." keep their prefix). The "UNC" letters are compared without ASCII case.
std::string display_text(std::string_view path);

// True when the text is plainly a Windows path: it starts with a drive prefix ("C:") or
// contains a backslash.
bool is_windows_form(std::string_view path);

// Windows absoluteness: a prefix and a root. "C:\x" and "C:/x" are absolute; "C:" and "C:x"
// (drive without root) and "\x" (root without drive) are not. UNC ("\\server\share"), verbatim
// ("\\?\...") and device ("\\.\...") prefixes carry their root implicitly.
bool is_absolute(std::string_view path);

}  // namespace quillfern::core::shared::windows_path_text
