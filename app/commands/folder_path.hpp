#pragma once
// The folder path a storage command is given, refused before any work when it holds a name
// Windows does not allow (C:\C:\Scale, or a name over 255 characters) or is longer than any path Windows takes: the answer is
// invalidInput with the reason "invalidPath", which the web UI explains, rather than a bare
// failure of the scan.
#include "app/commands/invocation.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::app::commands {

// True when the path was refused and the invocation answered.
bool refuse_forbidden_folder_path(Invocation& invocation, std::string_view operation, const std::optional<std::string>& path);
// The same for a list of paths: refused when any of them holds such a name.
bool refuse_forbidden_folder_paths(Invocation& invocation, std::string_view operation, std::span<const std::string> paths);

}  // namespace quillfern::app::commands
