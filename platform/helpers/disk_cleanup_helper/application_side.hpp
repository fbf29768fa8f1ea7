#pragma once
// The application's side of the disk clean-up helper: it starts the helper through the elevation
// prompt ("runas") for one estimate or execution of the previous Windows installations, waits for
// the single response on a loopback listener while passing cancellation on through the named
// event, and turns the response into the native record or a PlatformError. An execution's progress
// messages are kept as they come: when the helper ends without its response (killed part-way),
// the last of them is what is known of the work, answered as an unconfirmed result whose released
// bytes are an estimate.
//
// The wait polls: a non-blocking accept, then at most 100 ms on the helper process. A connection
// that does not bring a valid response of this launch (garbage, another token, too many bytes,
// nothing at all) is dropped and counted; the listener stays open until the helper has ended. A
// connection is read against one deadline for the whole response (5 s), so a client trickling
// bytes cannot hold the application, and the limits and the caller's cancellation are minded
// while it is read.
#include "core/cleanup/disk_cleanup_port.hpp"
#include "core/filesystem/windows_path.hpp"
#include "platform/helpers/disk_cleanup_helper/protocol.hpp"
#include "platform/win32/loopback_sockets.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace quillfern::platform::disk_cleanup_helper {

inline constexpr std::string_view log_target = "quillfern_platform::disk_cleanup_helper";

// The limits of one launch; tests shorten them.
struct LaunchLimits {
    std::chrono::milliseconds estimate_timeout{900'000};  // an estimate is given up after this
    std::chrono::milliseconds waiting_log_period{300'000};  // an execution logs that it waits this often
    std::chrono::milliseconds response_deadline{5'000};     // one connection's whole response
    std::chrono::milliseconds process_wait{100};            // one wait for the helper per iteration
};

struct LaunchOptions {
    LaunchLimits limits;
    // The program started elevated; none: this process's own executable (tests name the built
    // application on their sandbox drive).
    std::optional<core::filesystem::WindowsPath> executable;
    // Told, on the waiting thread, each progress message of an execution as it comes.
    std::function<void(const core::cleanup::DiskCleanupProgress&)> progress;
};

// The estimate of the previous installations through the helper; cannot be cancelled (only the
// estimate time-out ends it early).
core::shared::PlatformResult<core::cleanup::DiskCleanupEstimate> privileged_scan(const LaunchOptions& options = {});
// The removal of the previous installations through the helper, with the caller's check passed on.
core::shared::PlatformResult<core::cleanup::DiskCleanupExecutionResult> privileged_execute(const core::shared::CancellationCheck& cancel,
                                                                                           const LaunchOptions& options = {});
// One launch: the payload of a valid response, or the failure.
core::shared::PlatformResult<HelperPayload> launch_and_wait(HelperAction action, const core::shared::CancellationCheck& cancel,
                                                            const LaunchOptions& options = {});

// Reads one connection to its end (at most 16,385 bytes) before the deadline, decodes and
// correlates it. `between_reads`, called whenever a read waited for a slice of the deadline
// without data, may end the read with a failure of its own.
using ReadTick = std::function<std::optional<core::shared::PlatformError>()>;
core::shared::PlatformResult<HelperResponse> read_response(win32::LoopbackConnection& connection, std::string_view expected_token,
                                                           std::chrono::milliseconds deadline, const ReadTick& between_reads = {});

}  // namespace quillfern::platform::disk_cleanup_helper
