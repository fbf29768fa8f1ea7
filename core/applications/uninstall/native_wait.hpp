#pragma once
// Running one native uninstaller on its own thread, "application-uninstall-wait", while the batch
// thread watches the operation's cancellation flag every 50 ms. The thread owns everything it uses:
// a copy of the runner, the request and the sending end of a one-message channel. On cancellation
// the batch thread stops waiting and goes on; the thread is never joined, lives until the
// uninstaller ends, logs its outcome and drops its message.
#include "core/applications/application_port.hpp"
#include "core/applications/uninstall/results.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <variant>

namespace quillfern::core::applications::uninstall::windows {

inline constexpr std::string_view windows_log_target = "quillfern_core::applications::uninstall::windows";
inline constexpr std::string_view wait_thread_name = "application-uninstall-wait";
// The kernel keeps 15 bytes of a thread's name.
inline constexpr std::string_view wait_thread_kernel_name = "uninstall-wait";
inline constexpr std::chrono::milliseconds wait_poll_interval{50};

// Runs the uninstaller of a registration and waits for it and its process tree. Called on the
// wait thread, which holds its own copy: whatever it captures must stay valid without the caller.
using NativeUninstallRunner = std::function<shared::PlatformResult<NativeUninstallOutcome>(const NativeUninstallRequest&)>;

// The runner over a port that lives as long as the process (the composition root's adapters).
NativeUninstallRunner runner_over_process_port(const ApplicationPort& process_port);

// The thread's one message: a success code, or a failure reason ("componentChanged" or
// "nativeInstallerFailed").
enum class WaitSuccess : std::uint8_t { Completed = 0, CompletedRestartRequired = 1, ElevationDeclined = 2 };
using WaitMessage = std::variant<WaitSuccess, ApplicationUninstallFailureReason>;

// What the wait gives: the message, or that the user cancelled and the uninstaller goes on alone.
struct Detached {};
using WaitOutcome = std::variant<WaitSuccess, ApplicationUninstallFailureReason, Detached>;

// The body of the wait thread without the channel: runs the request and maps the outcome (logging
// failures and a declined prompt).
WaitMessage run_native_uninstall_worker(const NativeUninstallRunner& runner, const NativeUninstallRequest& request);

// Starts the wait thread with copies of `runner` and `request` and waits for its message, watching
// `cancelled` at every 50 ms time-out.
WaitOutcome run_and_wait(const NativeUninstallRunner& runner, NativeUninstallRequest request, std::stop_token cancelled);

}  // namespace quillfern::core::applications::uninstall::windows
