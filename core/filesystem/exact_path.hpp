#pragma once
// A path a listing produced, reached name for name. In the ordinary form Windows trims a trailing
// dot or space from the last name ("photos." opens "photos"); the extended-length form
// (\\?\C:\...) keeps it, so what is read about a listed entry is read from that very entry.
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/windows_path.hpp"

namespace quillfern::core::filesystem {

// The extended-length form of an absolute path; any other path as it is.
inline WindowsPath exact_path(const WindowsPath& path) { return path_identity::verbatim_path(path).value_or(path); }

}  // namespace quillfern::core::filesystem
