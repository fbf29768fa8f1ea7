#pragma once
// The application's side of the maintenance helper: one session per process, started on first need
// through the elevation prompt ("runas" of this executable with the helper switch, a loopback port
// and a fresh 64-digit token), checked with a ping before every reuse, discarded when its connection
// fails. One task per call; the session lock is held for the whole call, so privileged tasks run one
// after the other.
#include "core/shared/poisoning_mutex.hpp"
#include "platform/helpers/system_maintenance/protocol.hpp"
#include "platform/helpers/system_maintenance/socket_stream.hpp"
#include "platform/win32/processes.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::system_maintenance_helper {

inline constexpr std::string_view session_log_target = "quillfern_platform::system_maintenance_helper";

struct HelperTaskOutcome {
    PrivilegedProcessDiagnostics diagnostics;
    bool requires_restart = false;
};

using HelperProgressSink = std::function<void(const SystemMaintenanceProgress&)>;

// How a session starts its helper: ShellExecuteExW "runas" on the executable with the parameters,
// answering the process handle (or none) or the system's error code.
struct HelperLaunch {
    core::filesystem::WindowsPath executable;
    std::string parameters;
};
using HelperLauncher =
    std::function<std::expected<std::unique_ptr<win32::ChildProcess>, core::shared::IoError>(const HelperLaunch& launch)>;

struct SessionSettings {
    std::chrono::milliseconds connect_limit{120'000};
    std::chrono::milliseconds handshake_timeout{2'000};  // for the whole handshake of one connection
    std::chrono::milliseconds poll_interval{50};
    // This executable's path (GetModuleFileNameW), checked to be an absolute regular file.
    std::function<PlatformResult<core::filesystem::WindowsPath>()> executable;
    HelperLauncher launcher;
};

// The defaults: this process's image and the shell's "runas".
SessionSettings default_session_settings();

class HelperSessionSlot {
public:
    explicit HelperSessionSlot(SessionSettings settings = default_session_settings());
    ~HelperSessionSlot();
    HelperSessionSlot(const HelperSessionSlot&) = delete;
    HelperSessionSlot& operator=(const HelperSessionSlot&) = delete;

    PlatformResult<HelperTaskOutcome> run_task(std::string_view task_id, const HelperProgressSink& progress);

    // Whether a session is held (for tests).
    bool holds_session();
    // Makes the lock unusable, as a holder that failed would (for tests).
    void poison();

    struct Session;

private:
    SessionSettings settings_;
    core::shared::PoisoningMutex<std::unique_ptr<Session>> slot_;
};

// The process-wide session.
PlatformResult<HelperTaskOutcome> session_run_task(std::string_view task_id, const HelperProgressSink& progress);

}  // namespace quillfern::platform::system_maintenance_helper
