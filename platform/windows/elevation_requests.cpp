#include "platform/windows/elevation_requests.hpp"

#include "platform/win32/elevation.hpp"

namespace quillfern::platform::windows {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

core::shared::PlatformResult<bool> elevation_available() {
    auto availability = win32::elevation()->elevation_availability();
    if (!availability) return std::unexpected(PlatformError::from_io("elevation availability", availability.error()));
    return *availability != win32::ElevationAvailability::unavailable;
}

PlatformErrorKind elevation_launch_failure_kind(const core::shared::IoError& error) {
    return error.windows_code == core::shared::win32_error::cancelled ? PlatformErrorKind::UserCancelled
                                                                       : PlatformErrorKind::AccessDenied;
}

}  // namespace quillfern::platform::windows
