#pragma once
// Whether a session can get administrator rights, as a scan keeps it for the screens: a failed
// query is logged and taken as available, so that the change itself reports what the system says.
#include "core/shared/error.hpp"

#include <string_view>

namespace quillfern::core::shared {

// The platform's answer, or true after logging `event` (with the error's digest) under `log_target`.
bool elevation_available_or_assumed(const PlatformResult<bool>& answer, std::string_view log_target, std::string_view event);

}  // namespace quillfern::core::shared
