#pragma once
// The disk clean-up helper mode of the executable: started elevated by the application with the
// helper switch, it checks its command line, opens the cancellation event and its parent process,
// makes sure it runs elevated, estimates or removes the previous Windows installations in process,
// sends its one response over the loopback channel and ends. It shows nothing and logs nothing.
// An execution sends how far it has come before that, in messages of the response's form.
#include "platform/helpers/disk_cleanup_helper/protocol.hpp"
#include "platform/win32/named_events.hpp"
#include "platform/win32/processes.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillfern::platform::disk_cleanup_helper {

inline constexpr std::chrono::milliseconds connect_timeout{5'000};

// The helper's cancellation check: true once the event is signalled or the parent has ended, or
// when either can no longer be waited on. Both handles close when the last copy goes.
class HelperCancellation {
public:
    HelperCancellation(std::unique_ptr<win32::EventHandle> event, std::unique_ptr<win32::ProcessHandle> parent)
        : handles_(std::make_shared<Handles>(Handles{std::move(event), std::move(parent)})) {}
    bool operator()() const;

private:
    struct Handles {
        std::unique_ptr<win32::EventHandle> event;
        std::unique_ptr<win32::ProcessHandle> parent;
    };
    std::shared_ptr<Handles> handles_;
};

// At most one progress message in this time while a purge runs; a report that settles a purge
// (its start, its end) always goes.
inline constexpr std::chrono::milliseconds progress_interval{100};

// Every failure inside becomes an error payload; the response always carries the token unchanged.
// An execution tells `progress` how far it has come as it goes.
using ProgressSender = std::function<void(const ProgressPayload&)>;
HelperResponse run_helper(HelperAction action, const std::string& token, std::uint32_t parent_process_id,
                          const ProgressSender& progress = {});
// Encodes (at most 16,384 bytes), connects to 127.0.0.1:port within 5 s, writes everything, closes.
core::shared::PlatformResult<void> send_response(std::uint16_t port, const HelperResponse& response);

// The whole mode for a command line whose element 1 is the helper switch: success when the
// response was sent (exit code 0); the failure when the arguments were invalid or nothing could be
// sent (exit code 70; its text is never shown).
core::shared::PlatformResult<void> run_helper_process(const std::vector<std::string>& arguments);

}  // namespace quillfern::platform::disk_cleanup_helper
