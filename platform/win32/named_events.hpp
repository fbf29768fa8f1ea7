#pragma once
// The named-event facility of the seam: kernel events shared between processes of one session by
// name (CreateEventW, OpenEventW, SetEvent, WaitForSingleObject, CloseHandle). Only manual-reset
// events, created non-signalled, are offered: what the elevated helpers' cancellation needs.
//
// One difference from CreateEventW, on purpose: creating an event whose name is already taken
// fails with 183 (ERROR_ALREADY_EXISTS) instead of handing back the existing object, so that a
// name another process made first is never used by mistake.
//
// On this machine (platform/win32/emulated/emulated_named_events.hpp) an event is a file in an
// owner-only folder of the machine's state.
#include "platform/win32/files.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace quillfern::platform::win32 {

namespace event_access {
inline constexpr std::uint32_t modify_state = 0x0002;    // EVENT_MODIFY_STATE
inline constexpr std::uint32_t synchronize = 0x00100000;  // SYNCHRONIZE
}  // namespace event_access

// An open event; closed when destroyed.
class EventHandle {
public:
    virtual ~EventHandle() = default;
    // SetEvent: signalled until the last handle is gone (5 without EVENT_MODIFY_STATE).
    virtual IoStatus set() = 0;
    // WaitForSingleObject: true when signalled (WAIT_OBJECT_0), false when the time passed
    // (WAIT_TIMEOUT); a failure is WAIT_FAILED with its code (5 without SYNCHRONIZE).
    virtual IoResult<bool> wait(std::uint32_t timeout_ms) = 0;
};

class NamedEvents {
public:
    virtual ~NamedEvents() = default;
    // CreateEventW(no security attributes, manual reset, not signalled, name), all access.
    // 183 when an event of that name exists.
    virtual IoResult<std::unique_ptr<EventHandle>> create_event(std::string_view name) = 0;
    // OpenEventW(access, no inheritance, name): 2 when no event has that name.
    virtual IoResult<std::unique_ptr<EventHandle>> open_event(std::string_view name, std::uint32_t access) = 0;
};

// The current machine's named events (made again when another machine is installed).
std::shared_ptr<NamedEvents> named_events();

}  // namespace quillfern::platform::win32
