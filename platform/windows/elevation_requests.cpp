/*
 * Answers whether elevation can be had and sorts failed elevated launches. Both the error kind and
 * the message are built on classify_elevated_launch_failure, so the two agree about the same
 * error.
 */
#include "platform/windows/elevation_requests.hpp"

#include "core/shared/io_error_text.hpp"
#include "platform/win32/elevation.hpp"

#include <fmt/format.h>

namespace quillfern::platform::windows {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
namespace code = core::shared::win32_error;

core::shared::PlatformResult<bool> elevation_available() {
    auto availability = win32::elevation()->elevation_availability();
    // A failed query is returned as an error, so callers can tell it from a plain "not available".
    if (!availability) return std::unexpected(PlatformError::from_io("elevation availability", availability.error()));
    return *availability != win32::ElevationAvailability::unavailable;
}

ElevatedLaunchFailure classify_elevated_launch_failure(const core::shared::IoError& error) {
    // An error that carries no Windows code matches neither comparison and ends as Unavailable.
    if (error.windows_code == code::cancelled) return ElevatedLaunchFailure::Declined;
    if (error.windows_code == code::access_denied) return ElevatedLaunchFailure::NotGranted;
    return ElevatedLaunchFailure::Unavailable;
}

PlatformErrorKind elevation_launch_failure_kind(const core::shared::IoError& error) {
    switch (classify_elevated_launch_failure(error)) {
        case ElevatedLaunchFailure::Declined: return PlatformErrorKind::UserCancelled;
        case ElevatedLaunchFailure::NotGranted: return PlatformErrorKind::AccessDenied;
        case ElevatedLaunchFailure::Unavailable: return PlatformErrorKind::OperationFailed;
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return PlatformErrorKind::OperationFailed;
}

std::string elevation_launch_failure_message(std::string_view context, const core::shared::IoError& error) {
    // The system text is added only for Unavailable.
    if (classify_elevated_launch_failure(error) != ElevatedLaunchFailure::Unavailable) return std::string(context);
    return fmt::format("{}: the program is missing or could not be started: {}", context, core::shared::io_error_text(error));
}

}  // namespace quillfern::platform::windows
