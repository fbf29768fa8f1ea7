#pragma once
// The names Windows refuses in a path: a name holding a control character or one of < > : " / \ |
// ? * names nothing on a Windows volume, whatever a host file system would accept.
#include "core/filesystem/windows_path.hpp"

#include <optional>
#include <string_view>

namespace quillfern::core::filesystem {

bool has_forbidden_name_character(std::string_view name);
// The first name of the path (after its prefix and root) that holds such a character, as "C:" in
// C:\C:\Scale; none when every name is allowed.
std::optional<std::string_view> first_forbidden_name(const WindowsPath& path);

}  // namespace quillfern::core::filesystem
