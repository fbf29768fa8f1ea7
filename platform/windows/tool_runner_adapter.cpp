/*
 * Runs a cleaner's tool through the controlled command runner and translates its output and errors
 * into the cleaners' own types. Cancellation arrives as a check to be polled, while the runner
 * takes a stop token, so a second thread links the two during the run. That thread borrows locals
 * and parameters of run_tool and must therefore end before the function returns.
 */
#include "platform/windows/tool_runner_adapter.hpp"

#include "platform/command/controlled.hpp"

#include <chrono>
#include <stop_token>
#include <thread>

namespace quillfern::platform::windows {

namespace controlled = command::controlled;
using core::cleanup::cleaners::ToolRunFailure;
using core::cleanup::cleaners::ToolRunOutput;

namespace {

// InputFailed is folded into SpawnFailed, so callers cannot tell these two apart. The switch has
// no default, which lets a compiler warn about an unhandled enumerator; the final return covers
// values outside the enumeration.
ToolRunFailure failure_of(controlled::ControlledCommandError error) {
    switch (error) {
        case controlled::ControlledCommandError::InvalidExecutable: return ToolRunFailure::InvalidExecutable;
        case controlled::ControlledCommandError::ExecutableChanged: return ToolRunFailure::ExecutableChanged;
        case controlled::ControlledCommandError::SpawnFailed: return ToolRunFailure::SpawnFailed;
        case controlled::ControlledCommandError::ReaderFailed: return ToolRunFailure::ReaderFailed;
        case controlled::ControlledCommandError::WaitFailed: return ToolRunFailure::WaitFailed;
        case controlled::ControlledCommandError::Cancelled: return ToolRunFailure::Cancelled;
        case controlled::ControlledCommandError::TimedOut: return ToolRunFailure::TimedOut;
        case controlled::ControlledCommandError::OutputLimitExceeded: return ToolRunFailure::OutputLimitExceeded;
        case controlled::ControlledCommandError::InputFailed: return ToolRunFailure::SpawnFailed;
    }
    return ToolRunFailure::SpawnFailed;
}

}  // namespace

std::expected<ToolRunOutput, ToolRunFailure> WindowsToolRunnerAdapter::run_tool(std::string_view command_id,
                                                                                const core::shared::ExecutableIdentity& tool,
                                                                                const std::vector<std::string>& arguments,
                                                                                const core::cleanup::cleaners::ToolRunLimits& limits,
                                                                                const core::shared::CancellationCheck& cancelled) const {
    // The runner watches a stop token; the caller's check is polled into it while the run lasts.
    std::stop_source stop;
    // Must stay declared after stop: if the run throws, the jthread is destroyed first, which
    // joins the thread while stop still exists.
    std::jthread watcher;
    if (cancelled) {
        // Two separate signals are in play: done ends the polling, and stop cancels the tool.
        watcher = std::jthread([&stop, &cancelled](std::stop_token done) {
            while (!done.stop_requested()) {
                if (cancelled()) {
                    stop.request_stop();
                    return;
                }
                // Sets the delay between polls, so a cancellation is noticed roughly 10 ms late at
                // worst, and the join below may wait as long for the sleep to finish.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    auto run = controlled::run_tool(command_id, tool, arguments, controlled::EnvironmentPolicy::Isolated,
                                    controlled::ControlledCommandLimits{limits.max_stdout_bytes, limits.max_stderr_bytes, limits.timeout},
                                    stop.get_token());
    // False when no check was given and no thread started. A watcher that has already returned
    // after a cancellation is still joinable.
    if (watcher.joinable()) {
        watcher.request_stop();
        watcher.join();
    }
    if (!run) return std::unexpected(failure_of(run.error()));
    ToolRunOutput output;
    output.stdout_bytes.assign(run->stdout_bytes.begin(), run->stdout_bytes.end());
    output.stderr_bytes = run->stderr_bytes;
    output.elapsed_ms = run->elapsed_ms;
    output.exit_code = run->exit_code;
    return output;
}

}  // namespace quillfern::platform::windows
