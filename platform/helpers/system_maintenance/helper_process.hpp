#pragma once
// The maintenance helper process: the executable started elevated with the helper switch, the
// parent's loopback port and a one-time token. It checks its elevation, connects back, sends
// Ready, and serves pings and execute requests in turn until the parent closes the connection.
// It logs nothing and prints nothing: its exit code (0 or 70) is all that leaves the process.
#include "platform/helpers/system_maintenance/protocol.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::system_maintenance_helper {

struct HelperArguments {
    std::uint16_t port = 0;
    std::string token;  // 64 lower-case hex digits
    friend bool operator==(const HelperArguments&, const HelperArguments&) = default;
};

inline constexpr int helper_exit_success = 0;
inline constexpr int helper_exit_failure = 70;

// The program path, the switch, the port and the token, exactly.
PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments);
// The elevation of this process's token.
PlatformResult<bool> is_elevated();
// The request's protocol and token against the helper's, and its id against the last accepted one.
PlatformResult<void> authorize_request(std::string_view protocol, std::string_view token, std::uint64_t request_id,
                                       std::string_view expected_token, std::uint64_t last_accepted_id);

// The outcome of a task's privileged step as the runner gives it (see
// windows/system_maintenance_privileged.hpp).
struct TaskRunOutcome {
    bool requires_restart = false;
    PrivilegedProcessDiagnostics diagnostics;
};
struct TaskRunFailure {
    PlatformError error;
    std::optional<std::int32_t> native_error_code;
    std::optional<PrivilegedProcessDiagnostics> diagnostics;
    PrivilegedProcessStage stage = PrivilegedProcessStage::Preparation;
};
using TaskRunner = std::function<std::expected<TaskRunOutcome, TaskRunFailure>(
    std::string_view task_id, const std::function<void(const SystemMaintenanceProgress&)>& progress)>;

// The runner of the privileged steps (windows::system_maintenance::run_privileged_script).
TaskRunner privileged_task_runner();

// Serves the parent at 127.0.0.1:<port> until the conversation ends.
PlatformResult<void> run_helper(std::uint16_t port, std::string_view token, const TaskRunner& runner = privileged_task_runner());

// The whole mode: whether the arguments select it, and if so the exit code.
struct HelperModeOutcome {
    bool handled = false;
    int exit_code = 0;
};
HelperModeOutcome try_run_system_maintenance_helper(const std::vector<std::string>& arguments,
                                                    const TaskRunner& runner = privileged_task_runner());

}  // namespace quillfern::platform::system_maintenance_helper
