#pragma once
// The executable an elevated helper is started from: the one a caller chose (tests start the built
// program from the sandbox drive), else this process's own image. Every helper checks it the same
// way: it must be absolute and its entry itself (no link followed) must be an existing file, not a
// folder and not a link, junction or other reparse point, so that nothing but the program itself
// is started elevated.
#include <optional>
#include <string_view>

#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

namespace quillfern::platform::helpers {

// Failures: "resolve <helper> executable: …" (the image's path could not be read) and
// "<helper> executable is invalid" (InvalidPath), `helper` being e.g. "startup helper".
core::shared::PlatformResult<core::filesystem::WindowsPath> helper_executable(
    const std::optional<core::filesystem::WindowsPath>& chosen, std::string_view helper);

}  // namespace quillfern::platform::helpers
