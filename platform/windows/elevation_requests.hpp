#pragma once
// What every domain asks before and after a request for administrator rights: whether this session
// can get them at all (it runs elevated, or the system can show its prompt), and what a failed
// "runas" launch of an elevated helper means for the items it was to change.
#include "core/shared/error.hpp"

namespace quillfern::platform::windows {

// True when this session runs elevated or the elevation prompt can appear; false when no prompt
// can appear (a standard user with User Account Control off, a session without a desktop).
core::shared::PlatformResult<bool> elevation_available();

// The kind of a failed elevated launch: a declined prompt (1223) is the user's cancellation; any
// other failure means the rights were not granted, whatever code the system gave.
core::shared::PlatformErrorKind elevation_launch_failure_kind(const core::shared::IoError& error);

}  // namespace quillfern::platform::windows
