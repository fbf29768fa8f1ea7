#pragma once
// The one way the Windows layer starts an external program (Windows PowerShell, package
// managers, developer and maintenance tools).
//
// A program is pinned by its file identity when the caller locates it and re-checked just before
// each start, so a file replaced, moved, re-linked or modified in between is refused. A run has
// no window and null standard input; standard output and standard error are read completely by
// two reader threads, each against its own byte limit (only the count of standard-error bytes is
// kept); a time-out on a monotonic clock and the caller's stop token end it early, and the child
// is then terminated together with every process it started that is still in its group. The
// runner does not judge the output: callers decode the bytes and the exit code themselves.
//
// Log lines (target quillfern_platform::command::controlled): one "controlled_command_finished"
// line per run that got as far as collecting its output, one "controlled_command_error" warning
// per I/O failure (its message only as an error_digest), and "controlled_command_reader_abandoned"
// when a reader had to stop waiting for a writer that kept the pipe open after the run ended.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/executable_identity.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::command::controlled {

using core::filesystem::WindowsPath;

inline constexpr std::string_view log_target = "quillfern_platform::command::controlled";

// A pinned executable (the record the inventory also keeps for tools and package managers).
using core::shared::ExecutableIdentity;
using core::shared::UnixNanoseconds;

enum class EnvironmentPolicy : std::uint8_t {
    Inherit = 0,   // the application's environment and current directory, unchanged
    Isolated = 1,  // only the twelve system variables below, in the temporary-files directory
};
std::string_view environment_policy_name(EnvironmentPolicy policy);  // "inherit", "isolated"

// What the isolated environment keeps, in this order, under these names, when the application's
// environment defines them (looked up without regard to case).
inline constexpr std::array<std::string_view, 12> isolated_environment_variables{
    "SYSTEMDRIVE", "SYSTEMROOT", "WINDIR",   "PROGRAMDATA",  "ALLUSERSPROFILE", "USERPROFILE",
    "HOMEDRIVE",   "HOMEPATH",   "APPDATA",  "LOCALAPPDATA", "TEMP",            "TMP",
};

struct ControlledCommandLimits {
    std::uint64_t max_stdout_bytes = 0;
    std::uint64_t max_stderr_bytes = 0;
    std::chrono::nanoseconds timeout{0};  // from just before the start until the child has exited
};

// A run whose child exited by itself within its limits (any exit code).
struct ControlledCommandOutput {
    std::vector<std::uint8_t> stdout_bytes;  // everything the child wrote to standard output
    std::uint64_t stderr_bytes = 0;          // how much it wrote to standard error
    std::uint64_t elapsed_ms = 0;
    std::int32_t exit_code = 0;
};

// In this order; callers index their name tables with it.
enum class ControlledCommandError : std::uint8_t {
    InvalidExecutable = 0,
    ExecutableChanged = 1,
    SpawnFailed = 2,
    ReaderFailed = 3,
    WaitFailed = 4,
    Cancelled = 5,
    TimedOut = 6,
    OutputLimitExceeded = 7,
    InputFailed = 8,  // the standard-input payload could not be written whole
};
// "invalidExecutable", "executableChanged", "spawnFailed", "readerFailed", "waitFailed",
// "cancelled", "timedOut", "outputLimitExceeded", "inputFailed".
std::string_view controlled_command_error_name(ControlledCommandError error);

using ControlledCommandResult = std::expected<ControlledCommandOutput, ControlledCommandError>;

// How long the readers may still wait for the end of their streams once the run has an outcome
// (a process that escaped the child's group may hold the pipes open); what the pipes hold by
// then is still read.
inline constexpr std::chrono::seconds reader_drain_limit{3};

// The identity of the file at an absolute path (links resolved), or none when it is missing,
// unreadable, a directory or a link, or the path is relative.
std::optional<ExecutableIdentity> capture_executable_identity(const WindowsPath& path);

// The pinned path to start, after capturing the file again: ExecutableChanged when anything of
// the identity differs, InvalidExecutable when it cannot be captured or is not a program this
// machine can start (on Windows: a name ending in ".exe").
std::expected<WindowsPath, ControlledCommandError> verify_executable(const ExecutableIdentity& pinned);

// Runs the pinned program with `arguments` and blocks until the run ends. `command_id` names the
// purpose in log lines ("conda.clean"). Everything the run owns (process, pipes, threads) is
// released before it returns.
ControlledCommandResult run(std::string_view command_id, const ExecutableIdentity& pinned,
                            const std::vector<std::string>& arguments, EnvironmentPolicy policy,
                            const ControlledCommandLimits& limits, std::stop_token cancel);

// The same with `standard_input` written to the child's standard input (a pipe, closed once the
// payload is written) on a thread of its own while both output streams are drained. A payload
// that cannot be written whole (the child closed its input or ended first) ends the run with
// InputFailed; the child is then ended and reaped like on a time-out.
ControlledCommandResult run_with_input(std::string_view command_id, const ExecutableIdentity& pinned,
                                       const std::vector<std::string>& arguments, EnvironmentPolicy policy,
                                       const ControlledCommandLimits& limits, std::stop_token cancel,
                                       std::string_view standard_input);

// The same, the entry of the application-specific cleaners.
ControlledCommandResult run_tool(std::string_view command_id, const ExecutableIdentity& pinned,
                                 const std::vector<std::string>& arguments, EnvironmentPolicy policy,
                                 const ControlledCommandLimits& limits, std::stop_token cancel);

}  // namespace quillfern::platform::command::controlled
