#pragma once
// Running one native uninstaller on its own thread, "application-uninstall-wait", while the batch
// thread watches the operation's cancellation flag every 50 ms. The thread owns everything it uses:
// a copy of the runner, the request, the sending end of a one-message channel and the claim that
// lists the application among the running uninstallers. On cancellation the batch thread stops
// waiting and goes on; the thread is never joined, lives until the uninstaller ends, then logs the
// outcome of the run nobody waits for any more, with whether the registration is gone, and tells
// the running uninstallers' list that an uninstaller left running has ended.
#include "core/applications/application_port.hpp"
#include "core/applications/uninstall/results.hpp"
#include "core/applications/uninstall/running_uninstallers.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>

namespace quillfern::core::applications::uninstall::windows {

inline constexpr std::string_view windows_log_target = "quillfern_core::applications::uninstall::windows";
inline constexpr std::string_view wait_thread_name = "application-uninstall-wait";
// The kernel keeps 15 bytes of a thread's name.
inline constexpr std::string_view wait_thread_kernel_name = "uninstall-wait";
inline constexpr std::chrono::milliseconds wait_poll_interval{50};

// Runs the uninstaller of a registration, telling `started` its process, and waits for it and its
// process tree. Called on the wait thread, which holds its own copy: whatever it captures must stay
// valid without the caller. A runner made of a function that takes the request alone cannot tell
// the process: the application is then listed only while this process waits for its uninstaller.
class NativeUninstallRunner {
public:
    using Run = std::function<shared::PlatformResult<NativeUninstallOutcome>(const NativeUninstallRequest&, const NativeUninstallerStarted&)>;

    NativeUninstallRunner() = default;
    NativeUninstallRunner(Run run) : run_(std::move(run)) {}
    template <typename F>
        requires std::invocable<F&, const NativeUninstallRequest&>
    NativeUninstallRunner(F run)
        : run_([run = std::move(run)](const NativeUninstallRequest& request, const NativeUninstallerStarted&) mutable { return run(request); }) {}

    shared::PlatformResult<NativeUninstallOutcome> operator()(const NativeUninstallRequest& request, const NativeUninstallerStarted& started) const {
        return run_(request, started);
    }
    explicit operator bool() const { return static_cast<bool>(run_); }

private:
    Run run_;
};

// Probes a registration, as the inspection does. Called on a wait thread, like the runner.
using NativeRegistrationProbe = std::function<shared::PlatformResult<NativeRegistrationState>(const NativeUninstallComponent&)>;

// The runner and the probe over a port that lives as long as the process (the composition root's
// adapters).
NativeUninstallRunner runner_over_process_port(const ApplicationPort& process_port);
NativeRegistrationProbe probe_over_process_port(const ApplicationPort& process_port);

// The thread's one message: a success code, or a failure reason ("componentChanged" or
// "nativeInstallerFailed") with the native layer's failure when it gave one.
enum class WaitSuccess : std::uint8_t { Completed = 0, CompletedRestartRequired = 1, ElevationDeclined = 2 };
struct WaitFailure {
    ApplicationUninstallFailureReason reason = ApplicationUninstallFailureReason::NativeInstallerFailed;
    std::optional<NativeUninstallFailure> native;
};
using WaitMessage = std::variant<WaitSuccess, WaitFailure>;

// What the wait gives: the message, or that the user cancelled and the uninstaller goes on alone.
struct Detached {};
using WaitOutcome = std::variant<WaitSuccess, WaitFailure, Detached>;

// What the wait thread keeps beside the run: the application's entry among the running
// uninstallers, released when the uninstaller has ended, and the probe that tells, once a run
// nobody waits for has ended, whether the registration is gone (none: not told).
struct WaitThreadClaim {
    std::optional<RunningUninstallers::Claim> claim;
    NativeRegistrationProbe probe;
};

// Starts the wait thread with copies of `runner` and `request` (and the claim) and waits for its
// message, watching `cancelled` at every 50 ms time-out. A run that ends after the wait stopped
// logs "application_uninstall_detached_run_finished".
WaitOutcome run_and_wait(const NativeUninstallRunner& runner, NativeUninstallRequest request, std::stop_token cancelled,
                         WaitThreadClaim claim = {});

}  // namespace quillfern::core::applications::uninstall::windows
