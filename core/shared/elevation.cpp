/*
 * Turns a failed elevation query into a logged "yes", while a successful query's answer, true or
 * false, passes through unchanged.
 */
#include "core/shared/elevation.hpp"

#include "core/shared/log.hpp"

namespace quillfern::core::shared {

bool elevation_available_or_assumed(const PlatformResult<bool>& answer, std::string_view log_target, std::string_view event) {
    if (answer) return *answer;
    log::warn(log_target, "{} error_digest={}", event, log::error_digest(answer.error().message));
    return true;
}

}  // namespace quillfern::core::shared
