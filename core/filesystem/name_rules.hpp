#pragma once
// The names Windows refuses in a path: a name holding a control character or one of < > : " / \ |
// ? * names nothing on a Windows volume, whatever a host file system would accept.
#include "core/filesystem/windows_path.hpp"

#include <optional>
#include <string_view>

namespace quillfern::core::filesystem {

bool has_forbidden_name_character(std::string_view name);
// Whether a name is longer than the 255 UTF-16 code units a Windows file name may have.
bool is_name_too_long(std::string_view name);
// The first name of the path (after its prefix and root) that Windows does not allow: one that
// holds such a character, as "C:" in C:\C:\Scale, or that is too long; none when every name is
// allowed.
std::optional<std::string_view> first_forbidden_name(const WindowsPath& path);

}  // namespace quillfern::core::filesystem
