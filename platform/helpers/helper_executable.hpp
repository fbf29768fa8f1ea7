#pragma once
// The executable an elevated helper is started from: the one a caller chose (tests start the built
// program from the sandbox drive), else this process's own image. It must be absolute and name an
// existing file that is not a folder; with `HelperImageLinks::Refused` the entry itself is opened
// and a link or other reparse point is refused too.
#include <optional>
#include <string_view>

#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

namespace quillfern::platform::helpers {

enum class HelperImageLinks { Followed, Refused };

// Failures: "resolve <helper> executable: …" (the image's path could not be read) and
// "<helper> executable is invalid" (InvalidPath), `helper` being e.g. "startup helper".
core::shared::PlatformResult<core::filesystem::WindowsPath> helper_executable(
    const std::optional<core::filesystem::WindowsPath>& chosen, std::string_view helper, HelperImageLinks links);

}  // namespace quillfern::platform::helpers
