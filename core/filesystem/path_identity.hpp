#pragma once
// One way to show a Windows path, one way to compare two paths and one way to decide whether a
// path lies inside another. Pure text rules: nothing here touches the disk.
#include "core/filesystem/windows_path.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfern::core::filesystem::path_identity {

// UTF-8 text of the path (an unpaired surrogate becomes U+FFFD) without the extended-length
// prefix: \\?\UNC\server\share -> \\server\share, \\?\C:\x -> C:\x; device paths (\\.\) and
// everything else unchanged.
std::string display_path(const WindowsPath& path);

// The display text with "/" turned into "\", trailing "\" removed (but kept after a drive, as
// in c:\) and the names folded by the file system's own case rule (unicode::name_fold_key: ASCII
// letters in lower case). Two paths name the same place, as far as their spelling goes, exactly
// when their keys are equal.
std::string comparison_key(const WindowsPath& path);

bool paths_equal(const WindowsPath& a, const WindowsPath& b);

// True when the path is the root or lies below it (at a "\" boundary of the keys).
bool path_is_within(const WindowsPath& path, const WindowsPath& root);

// True when the path is one of the roots or lies below one of them.
bool path_is_within_any(const WindowsPath& path, std::span<const WindowsPath> roots);
// True when one of the folders is the path or lies below it (removing the path would remove it).
bool path_holds_any(const WindowsPath& path, std::span<const WindowsPath> folders);

// The remainder of the path's comparison key below the root (lower case, "\" separated), or
// absent when the path is not strictly below the root.
std::optional<std::string> strip_root(const WindowsPath& path, const WindowsPath& root);

// The path below the root as a relative path in the path's own letter case; absent when the
// path is not below the root or equals it.
std::optional<WindowsPath> relative_path_within(const WindowsPath& path, const WindowsPath& root);

// The components of the path below the root as the path itself writes them (relative_path_within
// works on display text, where a name that is not Unicode is already replaced): empty for the root
// itself, absent when the path is not within it. They refer into `path`'s text.
std::optional<std::vector<PathComponent>> components_within(const WindowsPath& path, const WindowsPath& root);

// The extended-length form of an absolute drive or UNC path (C:\a\b -> \\?\C:\a\b, \\server\share\a ->
// \\?\UNC\server\share\a), which the system takes name for name: a trailing dot or space stays part
// of the name. An extended-length path is returned as it is; absent for a relative or device path
// and for one holding "." or "..".
std::optional<WindowsPath> verbatim_path(const WindowsPath& path);

// Key-level forms of the rules above, for callers that keep keys instead of paths.
bool key_is_within(std::string_view path_key, std::string_view root_key);
std::optional<std::string> strip_root_key(std::string_view path_key, std::string_view root_key);

}  // namespace quillfern::core::filesystem::path_identity
