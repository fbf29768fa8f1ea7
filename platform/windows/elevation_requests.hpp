#pragma once
// What every domain asks before and after a request for administrator rights: whether this session
// can get them at all (it runs elevated, or the system can show its prompt), and what a failed
// "runas" launch of an elevated helper or program means for the items it was to change.
#include "core/shared/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfern::platform::windows {

// True when this session runs elevated or the elevation prompt can appear; false when no prompt
// can appear (a standard user with User Account Control off, a session without a desktop).
core::shared::PlatformResult<bool> elevation_available();

// Why an elevated launch failed, by the system's code.
enum class ElevatedLaunchFailure : std::uint8_t {
    Declined,     // 1223: the user declined the prompt
    NotGranted,   // 5: the system refused the rights
    Unavailable,  // anything else: the program is missing, damaged or could not be started
};

ElevatedLaunchFailure classify_elevated_launch_failure(const core::shared::IoError& error);

// The error kind of a failed elevated launch: UserCancelled when declined, AccessDenied when the
// rights were not granted, OperationFailed when the program itself could not be started.
core::shared::PlatformErrorKind elevation_launch_failure_kind(const core::shared::IoError& error);

// The context alone when the prompt was declined or the rights not granted; otherwise "<context>:
// the program is missing or could not be started: <system text>".
std::string elevation_launch_failure_message(std::string_view context, const core::shared::IoError& error);

}  // namespace quillfern::platform::windows
