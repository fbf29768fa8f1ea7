#pragma once
// The paths Windows refuses: a name holding a control character or one of < > : " / \ | ? * names
// nothing on a Windows volume, whatever a host file system would accept; and no path, even in its
// extended-length form, is longer than 32,767 UTF-16 units.
#include "core/filesystem/windows_path.hpp"

#include <cstddef>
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

inline constexpr std::size_t longest_path_units = 32'767;
// True when the path is longer than any path Windows takes (counted in UTF-16 units).
bool exceeds_longest_path(const WindowsPath& path);
// True when the path can name nothing: it is too long, or one of its names holds a refused
// character. Costs one pass over the text, however long it is.
bool is_refused_path(const WindowsPath& path);

}  // namespace quillfern::core::filesystem
