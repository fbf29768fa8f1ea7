#pragma once
// The privileged step of a maintenance task, as the elevated maintenance helper performs it: the
// task's Windows PowerShell script (or wsreset.exe for the Store cache) started hidden through the
// shell, waited for in 250 ms slices, measured; and, for system-integrity, the private loopback
// channel its script reports progress over.
//
// Every script names the programs it runs, and the folders it touches, by literal paths under the
// Windows directory this process determined, never through the environment of the elevated
// process (whose SystemRoot or SystemDrive an unelevated user could have set).
#include "core/maintenance/records.hpp"
#include "core/shared/error.hpp"
#include "core/shared/port.hpp"
#include "platform/helpers/system_maintenance/protocol.hpp"
#include "platform/win32/loopback_sockets.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::system_maintenance {

using core::filesystem::WindowsPath;
using core::maintenance::SystemMaintenancePhase;
using core::maintenance::SystemMaintenanceProgress;
using system_maintenance_helper::PrivilegedProcessDiagnostics;
using system_maintenance_helper::PrivilegedProcessStage;

using PrivilegedProgressSink = core::shared::ProgressSink<SystemMaintenanceProgress>;

inline constexpr std::size_t progress_read_bytes = 512;
inline constexpr std::size_t progress_buffer_limit = 16'384;

// The private progress channel of one system-integrity run.
struct PrivilegedProgressChannel {
    win32::LoopbackListener listener;
    std::uint16_t port = 0;
    std::string expected_token;
    std::string buffer;
    win32::LoopbackConnection connection;
    bool authenticated = false;       // the current connection sent the token
    bool ever_authenticated = false;  // some connection did
    std::uint32_t rejected_connection_count = 0;
    std::uint32_t event_count = 0;
};

// Binds the listener on 127.0.0.1 (port chosen by the system), makes it non-blocking, reads its
// port and draws the token: 32 bytes from the system's secure generator, as 64 hex digits.
std::expected<PrivilegedProgressChannel, core::shared::IoError> open_progress_channel();

// One non-blocking poll: accepts a pending connection when there is none, reads what is there,
// checks the token line and turns each accepted progress line into a report for the sink.
std::expected<void, core::shared::IoError> read_progress(PrivilegedProgressChannel& channel, const PrivilegedProgressSink& sink);

// A received line after authentication: the progress it stands for, or none when it is ignored.
std::optional<SystemMaintenanceProgress> progress_of_line(std::string_view line);

struct PrivilegedRunOutcome {
    bool requires_restart = false;
    PrivilegedProcessDiagnostics diagnostics;
};

struct PrivilegedRunFailure {
    core::shared::PlatformError error;
    std::optional<std::int32_t> native_error_code;
    std::optional<PrivilegedProcessDiagnostics> diagnostics;
    PrivilegedProcessStage stage = PrivilegedProcessStage::Preparation;
};

using PrivilegedRunResult = std::expected<PrivilegedRunOutcome, PrivilegedRunFailure>;

// The text placed in a script for a path or other literal: a single-quoted PowerShell string.
std::string powershell_literal(std::string_view text);
// The script of a helper task (system-integrity without a progress channel); none for a task the
// helper does not run by script.
std::optional<std::string> privileged_script(std::string_view task_id, const WindowsPath& windows);
// The system-integrity progress script with its programs filled in and the placeholders __PORT__
// and __TOKEN__ still in place.
std::string progress_script_template(const WindowsPath& windows);
// The system-integrity script that reports progress to the channel at `port` with `token`.
std::string progress_script(const WindowsPath& windows, std::uint16_t port, std::string_view token);

// The privileged step of one task, on the calling thread; the sink gets the task's phase and the
// script's progress.
PrivilegedRunResult run_privileged_script(std::string_view task_id, const PrivilegedProgressSink& sink);

// Windows PowerShell with -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand and
// the script as Base64 of its UTF-16LE form.
PrivilegedRunResult run_encoded_powershell(const WindowsPath& windows, std::string_view script, SystemMaintenancePhase phase,
                                           const PrivilegedProgressSink& sink, PrivilegedProgressChannel* channel,
                                           std::optional<std::int32_t> setup_error_code);

// ShellExecuteExW without a verb, hidden, keeping the process handle; waits in 250 ms slices,
// polling the channel between them; exit codes 0 and 3010 succeed.
PrivilegedRunResult run_privileged_process(const WindowsPath& program, std::string_view parameters, SystemMaintenancePhase phase,
                                           const PrivilegedProgressSink& sink, PrivilegedProgressChannel* channel,
                                           std::optional<std::int32_t> setup_error_code);

}  // namespace quillfern::platform::windows::system_maintenance
