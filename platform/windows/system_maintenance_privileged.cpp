/*
 * Turns a maintenance task identifier into one child process of the already elevated helper, waits
 * for it and reports the outcome with diagnostics. run_privileged_script picks the script and
 * phase, run_encoded_powershell packs the script into a command line, and run_privileged_process
 * launches, waits and judges the exit code; the Store cache task goes straight to that last step.
 * For system integrity the loopback channel must be open before the script is built, because the
 * script text contains its port and token. The wait loop drains the channel on the same thread, so
 * channel state needs no lock and the sink runs on the caller's thread. A broken channel costs
 * only progress reports, since the result rests on the exit code.
 */
#include "platform/windows/system_maintenance_privileged.hpp"

#include "core/maintenance/catalog.hpp"
#include "core/shared/base64.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/secret_token.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/loopback_sockets.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/shell.hpp"
#include "platform/windows/system_maintenance.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <thread>

namespace quillfern::platform::windows::system_maintenance {

namespace {

using core::shared::IoCategory;
using core::shared::IoError;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
namespace task = core::maintenance::task_id;

constexpr int sw_hide = 0;
// Progress is polled once per slice, so this is roughly the longest time a received line waits
// before the sink sees it.
constexpr auto wait_slice = std::chrono::milliseconds(250);
// ERROR_SUCCESS_REBOOT_REQUIRED: the work succeeded but takes full effect after a restart, so it
// must not be classed as a process failure.
constexpr std::uint32_t restart_required_exit_code = 3010;

// The system-integrity script with a progress channel. Placeholders: __PORT__, __TOKEN__ and the
// two programs __DISM__ and __SFC__ (quoted literals).
constexpr std::string_view progress_template = R"(
$progressClient = $null
$progressWriter = $null
try {
    $progressClient = [System.Net.Sockets.TcpClient]::new()
    $progressClient.Connect([System.Net.IPAddress]::Loopback, __PORT__)
    $writer = [System.IO.StreamWriter]::new($progressClient.GetStream(), [System.Text.UTF8Encoding]::new($false))
    $writer.AutoFlush = $true
    $writer.WriteLine('__TOKEN__')
    $progressWriter = $writer
} catch {
    $progressWriter = $null
}
function Send-QuillProgress([string]$phase, [int]$percent) {
    if ($null -eq $script:progressWriter) { return }
    try {
        if ($percent -lt 0) { $script:progressWriter.WriteLine("$phase|") } else { $script:progressWriter.WriteLine("$phase|$percent") }
    } catch {
        $script:progressWriter = $null
    }
}
try {
    Send-QuillProgress 'repairingComponentImage' -1
    $last = -1
    & __DISM__ /Online /Cleanup-Image /RestoreHealth 2>&1 | ForEach-Object {
        if ("$_" -match '([0-9]{1,3})(?:[\.,][0-9]+)?\s*%') {
            $value = [Math]::Min(100, [int]$matches[1])
            if ($value -ne $last) { $last = $value; Send-QuillProgress 'repairingComponentImage' $value }
        }
    }
    $dismExit = $LASTEXITCODE
    if ($dismExit -ne 0 -and $dismExit -ne 3010) { exit $dismExit }
    Send-QuillProgress 'checkingSystemFiles' -1
    $last = -1
    & __SFC__ /scannow 2>&1 | ForEach-Object {
        if ("$_" -match '([0-9]{1,3})\s*%') {
            $value = [Math]::Min(100, [int]$matches[1])
            if ($value -ne $last) { $last = $value; Send-QuillProgress 'checkingSystemFiles' $value }
        }
    }
    $sfcExit = $LASTEXITCODE
    if ($sfcExit -ne 0) { exit $sfcExit }
    if ($dismExit -eq 3010) { exit 3010 }
    exit 0
} finally {
    try { if ($null -ne $progressWriter) { $progressWriter.Dispose() } } catch { }
    try { if ($null -ne $progressClient) { $progressClient.Dispose() } } catch { }
}
)";

// The result is a quoted string, which PowerShell would merely echo; the scripts put the call
// operator & before it to run the program. C:\Windows with System32\sfc.exe gives
// 'C:\Windows\System32\sfc.exe'.
std::string path_literal(const WindowsPath& windows, std::string_view relative) {
    return powershell_literal(windows.join(WindowsPath(std::string(relative))).text());
}

// Replaces each placeholder in one pass, so that a replacement is never searched again.
std::string render(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    // At each offset the names are tried in list order and the first match wins; otherwise one
    // character is copied. Names must not be empty, because an empty one would match without
    // moving the offset forward.
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (text.substr(at, name.size()) == name) {
                out += value;
                at += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[at++]);
    }
    return out;
}

// Counters stay at the maximum instead of wrapping to 0, so a very large count cannot read as
// none.
std::uint32_t saturating_add(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// An error without a Windows code gives an empty result, which keeps "failed without a code" apart
// from code 0 in the diagnostics.
std::optional<std::int32_t> system_code(const IoError& error) {
    if (!error.windows_code) return std::nullopt;
    return static_cast<std::int32_t>(*error.windows_code);
}

// Puts the channel back to listening, so the next connection has to present the token again.
// ever_authenticated and event_count are left alone because they describe the whole run, not one
// connection.
void drop_connection(PrivilegedProgressChannel& channel, bool rejected) {
    channel.connection.reset();
    channel.buffer.clear();
    channel.authenticated = false;
    if (rejected) channel.rejected_connection_count = saturating_add(channel.rejected_connection_count);
}

// Splits the complete lines off the buffer; false when the connection was rejected.
bool take_lines(PrivilegedProgressChannel& channel, const PrivilegedProgressSink& sink) {
    // One read can bring several lines or only part of one. Each turn removes one line with its
    // LF, and an unfinished tail stays in the buffer for the next read.
    for (;;) {
        const auto lf = channel.buffer.find('\n');
        if (lf == std::string::npos) return true;
        const std::string raw = channel.buffer.substr(0, lf);
        channel.buffer.erase(0, lf + 1);
        const std::string decoded = core::shared::unicode::to_utf8_lossy(raw);
        // The script's WriteLine ends lines with CR LF; without this trim the CR would stay on the
        // line and the token comparison would fail.
        const std::string_view line = core::shared::unicode::trim_white_space(decoded);
        // The first complete line of a connection has to be the token. Anything else drops the
        // connection and the rest of its buffer, so no progress line is looked at before the token
        // has matched.
        if (!channel.authenticated) {
            if (core::shared::token_matches(line, channel.expected_token)) {
                channel.authenticated = true;
                channel.ever_authenticated = true;
                continue;
            }
            drop_connection(channel, true);
            return false;
        }
        // Lines that progress_of_line does not recognise are skipped without ending the connection
        // and are not counted. Recognised ones are counted even when there is no sink.
        if (auto progress = progress_of_line(line)) {
            channel.event_count = saturating_add(channel.event_count);
            if (sink) sink(*progress);
        }
    }
}

// Returns true when waiting is over, with either exit_code or failure filled in, and false when
// the slice ran out while the process was still running. The state is checked before the deadline,
// about every 10 ms, so a process that ends early does not cost the full 250 ms.
bool wait_slice_for(win32::ChildProcess& process, std::optional<std::uint32_t>& exit_code, std::optional<IoError>& failure) {
    const auto deadline = std::chrono::steady_clock::now() + wait_slice;
    for (;;) {
        auto state = process.try_exit_code();
        if (!state) {
            failure = state.error();
            return true;
        }
        if (*state) {
            exit_code = *state;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// mutation_possible defaults to false, which suits failures before a process exists; callers pass
// true once one may have run. The native code and diagnostics start empty, and a caller that has
// them fills them in.
PrivilegedRunFailure failure(PlatformErrorKind kind, std::string message, PrivilegedProcessStage stage, bool mutation_possible = false) {
    return PrivilegedRunFailure{PlatformError::make(kind, std::move(message), mutation_possible), std::nullopt, std::nullopt, stage};
}

}  // namespace

// Inside single quotes PowerShell leaves $ and the backtick as they are, and a quote is written
// twice: it's becomes 'it''s'.
std::string powershell_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out + "'";
}

// The caller judges a script by its exit code alone. A native program's non-zero code does not
// stop PowerShell, so scripts test $LASTEXITCODE and exit with it, while cmdlets use -ErrorAction
// Stop to turn an error into one that ends the script.
std::optional<std::string> privileged_script(std::string_view task_id, const WindowsPath& windows) {
    const std::string windows_literal = powershell_literal(windows.text());
    // w32tm /resync talks to the W32Time service, so the service is started first if it is not
    // running.
    if (task_id == task::time_sync)
        return "$service = Get-Service -Name W32Time -ErrorAction Stop; if ($service.Status -ne 'Running') { Start-Service -Name "
               "W32Time -ErrorAction Stop }; & " +
               path_literal(windows, R"(System32\w32tm.exe)") +
               " /resync /force; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }";
    if (task_id == task::audio_service) return std::string("Restart-Service -Name Audiosrv -Force -ErrorAction Stop");
    if (task_id == task::system_disk) {
        // The volume checked is the one that holds the Windows directory: C:\Windows gives the
        // argument 'C:'. With /scan chkdsk works online, so the volume in use need not be
        // dismounted.
        auto drive = windows.drive_letter();
        const std::string system_drive = drive ? std::string(1, *drive) + ":" : std::string();
        return "& " + path_literal(windows, R"(System32\chkdsk.exe)") + " " + powershell_literal(system_drive) +
               " /scan; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }";
    }
    // Windows Search is started again whatever happened once it was stopped, as the print queue's
    // Spooler is: a failed reset must not leave the indexer off.
    if (task_id == task::search_index)
        return std::string(
            "$stopped = $false; try { Stop-Service -Name WSearch -Force -ErrorAction Stop; $stopped = $true; Set-ItemProperty -Path "
            "'HKLM:\\SOFTWARE\\Microsoft\\Windows Search' -Name SetupCompletedSuccessfully -Type DWord -Value 0 -ErrorAction "
            "Stop } finally { if ($stopped) { Start-Service -Name WSearch -ErrorAction Stop } }");
    // DISM goes first because sfc takes its replacement files from the component store that DISM
    // repairs. A 3010 from DISM is held back until sfc has finished: 3010 then 0 ends with 3010,
    // but 3010 then 1 ends with 1.
    if (task_id == task::system_integrity)
        return "& " + path_literal(windows, R"(System32\dism.exe)") +
               " /Online /Cleanup-Image /RestoreHealth; $dismExit = $LASTEXITCODE; if ($dismExit -ne 0 -and $dismExit -ne 3010) "
               "{ exit $dismExit }; & " +
               path_literal(windows, R"(System32\sfc.exe)") +
               " /scannow; $sfcExit = $LASTEXITCODE; if ($sfcExit -ne 0) { exit $sfcExit }; if ($dismExit -eq 3010) { exit 3010 "
               "}; exit 0";
    // The spooler keeps its queue files open, so it is stopped before they are deleted. $stopped
    // is set only after the stop succeeded, so finally does not start a service that this script
    // failed to stop. A missing queue folder is no error.
    if (task_id == task::print_queue)
        return "$stopped = $false; try { Stop-Service -Name Spooler -Force -ErrorAction Stop; $stopped = $true; $queue = "
               "Join-Path " +
               windows_literal +
               " 'System32\\spool\\PRINTERS'; if (Test-Path -LiteralPath $queue) { Get-ChildItem -LiteralPath $queue -Force "
               "-ErrorAction Stop | Remove-Item -Force -ErrorAction Stop } } finally { if ($stopped) { Start-Service -Name "
               "Spooler -ErrorAction Stop } }";
    // Running services are restarted and the others started, so all three should be running before
    // the scan is requested; an error on one ends the script there. UsoClient is started without
    // waiting, so its own result does not reach the exit code.
    if (task_id == task::update_components)
        return "$names = @('bits','cryptsvc','wuauserv'); foreach ($name in $names) { $service = Get-Service -Name $name "
               "-ErrorAction Stop; if ($service.Status -eq 'Running') { Restart-Service -Name $name -Force -ErrorAction Stop } "
               "else { Start-Service -Name $name -ErrorAction Stop } }; $uso = Join-Path " +
               windows_literal +
               " 'System32\\UsoClient.exe'; if (Test-Path -LiteralPath $uso) { Start-Process -FilePath $uso -ArgumentList "
               "StartScan -WindowStyle Hidden }";
    // The counters are rebuilt with the System32 lodctr and, where SysWOW64 has one, with that
    // copy too. winmgmt /resyncperf comes last because it registers the performance libraries with
    // WMI and should see the rebuilt state.
    if (task_id == task::performance_counters)
        return "& " + path_literal(windows, R"(System32\lodctr.exe)") +
               " /R; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }; $wow = Join-Path " + windows_literal +
               " 'SysWOW64\\lodctr.exe'; if (Test-Path -LiteralPath $wow) { & $wow /R; if ($LASTEXITCODE -ne 0) { exit "
               "$LASTEXITCODE } }; & " +
               path_literal(windows, R"(System32\wbem\winmgmt.exe)") +
               " /resyncperf; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }";
    return std::nullopt;
}

std::string progress_script_template(const WindowsPath& windows) {
    // The port and token names are mapped to themselves, so this pass copies them through
    // unchanged and progress_script can fill them in later.
    return render(progress_template, {{"__PORT__", "__PORT__"},
                                      {"__TOKEN__", "__TOKEN__"},
                                      {"__DISM__", path_literal(windows, R"(System32\dism.exe)")},
                                      {"__SFC__", path_literal(windows, R"(System32\sfc.exe)")}});
}

std::string progress_script(const WindowsPath& windows, std::uint16_t port, std::string_view token) {
    // The port goes in as bare digits because the script passes it as a number. The token lands
    // between quotes the template already has and is not escaped, which relies on it being made of
    // hex digits.
    return render(progress_script_template(windows), {{"__PORT__", std::to_string(port)}, {"__TOKEN__", std::string(token)}});
}

// Parses "phase|percent", the form the script writes. "checkingSystemFiles|42" is step 2 of 2 at
// 42 percent, and "checkingSystemFiles|" is the same step with no percent, which the script sends
// when a phase begins. An unknown phase or a malformed number drops the whole line.
std::optional<SystemMaintenanceProgress> progress_of_line(std::string_view line) {
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    const std::string_view phase_text = line.substr(0, bar);
    std::string_view number = line.substr(bar + 1);
    std::optional<std::uint8_t> percent;
    if (!number.empty()) {
        if (number.front() == '+') number.remove_prefix(1);
        // A lone "+" is empty by now and is refused. The limit of three characters keeps the value
        // at 999 or less, so the sum below cannot overflow.
        if (number.empty() || number.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : number) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // Values from 101 to 255 are lowered to 100, larger ones are refused: "150" reports 100,
        // while "300" drops the line.
        if (value > 255) return std::nullopt;
        percent = static_cast<std::uint8_t>(std::min(value, 100u));
    }
    if (phase_text == "repairingComponentImage")
        return SystemMaintenanceProgress{SystemMaintenancePhase::RepairingComponentImage, 1, 2, percent};
    if (phase_text == "checkingSystemFiles")
        return SystemMaintenanceProgress{SystemMaintenancePhase::CheckingSystemFiles, 2, 2, percent};
    return std::nullopt;
}

std::expected<PrivilegedProgressChannel, IoError> open_progress_channel() {
    PrivilegedProgressChannel channel;
    auto listener = win32::bind_loopback_listener();
    if (!listener) return std::unexpected(listener.error());
    // read_progress runs inside the loop that waits for the process. A blocking accept would hold
    // that loop until a client connected, and the end of the process would go unnoticed.
    if (auto mode = listener->set_non_blocking(); !mode) return std::unexpected(mode.error());
    auto port = listener->local_port();
    if (!port) return std::unexpected(port.error());
    channel.listener = std::move(*listener);
    channel.port = *port;
    auto token = core::shared::generate_secret_token();
    if (!token) return std::unexpected(token.error());
    channel.expected_token = std::move(*token);
    // Room for one read; the buffer may grow up to progress_buffer_limit when a line is long.
    channel.buffer.reserve(progress_read_bytes);
    return channel;
}

// Serves one connection at a time; another can be accepted by a later poll once this one is
// dropped. An error returned from here ends polling for the rest of the run, whereas a rejected
// connection counts as a normal return.
std::expected<void, IoError> read_progress(PrivilegedProgressChannel& channel, const PrivilegedProgressSink& sink) {
    if (!channel.connection.valid()) {
        auto accepted = channel.listener.accept();
        if (!accepted) return std::unexpected(accepted.error());
        if (!*accepted) return {};
        if (auto mode = (*accepted)->set_non_blocking(true); !mode) return std::unexpected(mode.error());
        channel.connection = std::move(**accepted);
        channel.authenticated = false;
        // Left-over bytes of an earlier connection must not be joined to the first line of this
        // one, which has to be the token.
        channel.buffer.clear();
    }
    std::array<std::byte, progress_read_bytes> chunk{};
    for (;;) {
        auto received = channel.connection.receive(chunk);
        if (!received) {
            // Everything that had arrived has been read; this is the usual end of a poll.
            if (received.error().category() == IoCategory::WouldBlock) return {};
            return std::unexpected(received.error());
        }
        if (*received == 0) {
            // The script closed its side.
            if (!take_lines(channel, sink)) return {};
            // Complete lines were taken already, so a tail without LF is discarded here. A client
            // that closes before sending the token is counted as rejected.
            drop_connection(channel, !channel.authenticated);
            return {};
        }
        // Complete lines leave the buffer after each read, so the limit bounds a single unfinished
        // line. With 16,000 bytes held, a read of 512 makes 16,512 and fails; a total of exactly
        // 16,384 is accepted.
        if (channel.buffer.size() + *received > progress_buffer_limit) return std::unexpected(IoError::built(IoCategory::InvalidData));
        channel.buffer.append(reinterpret_cast<const char*>(chunk.data()), *received);
        // False means the connection has been reset, so the loop must not receive on it again.
        if (!take_lines(channel, sink)) return {};
    }
}

PrivilegedRunResult run_privileged_script(std::string_view task_id, const PrivilegedProgressSink& sink) {
    auto windows = windows_directory();
    if (!windows) return std::unexpected(PrivilegedRunFailure{windows.error(), std::nullopt, std::nullopt, PrivilegedProcessStage::Preparation});
    // This task has no script and no table entry below, so it has to be handled before the lookup.
    if (task_id == task::store_cache)
        return run_privileged_process(system32_tool_path(*windows, "wsreset.exe"), "", SystemMaintenancePhase::ResettingStoreCache,
                                      sink, nullptr, std::nullopt);
    struct Phase {
        std::string_view task;
        SystemMaintenancePhase phase;
    };
    // Each task listed here needs a script in privileged_script, because the calls below
    // dereference its result without a check. A new script task therefore has to be added in both
    // places.
    static constexpr std::array<Phase, 8> phases{{
        {task::time_sync, SystemMaintenancePhase::SynchronizingTime},
        {task::audio_service, SystemMaintenancePhase::RestartingAudioService},
        {task::system_disk, SystemMaintenancePhase::CheckingSystemDisk},
        {task::search_index, SystemMaintenancePhase::RebuildingSearchIndex},
        {task::system_integrity, SystemMaintenancePhase::RepairingComponentImage},
        {task::print_queue, SystemMaintenancePhase::RepairingPrintQueue},
        {task::update_components, SystemMaintenancePhase::RestartingServices},
        {task::performance_counters, SystemMaintenancePhase::RebuildingPerformanceCounters},
    }};
    const Phase* chosen = nullptr;
    for (const auto& phase : phases)
        if (phase.task == task_id) chosen = &phase;
    if (!chosen)
        return std::unexpected(failure(PlatformErrorKind::Unsupported, "system maintenance helper task identifier is unsupported",
                                       PrivilegedProcessStage::Preparation));
    if (task_id == task::system_integrity) {
        auto channel = open_progress_channel();
        if (channel) {
            const std::string script = progress_script(*windows, channel->port, channel->expected_token);
            // The channel is a local of this function. Passing its address is sound because the
            // call returns only after the waiting is over and does not keep the pointer.
            return run_encoded_powershell(*windows, script, chosen->phase, sink, &*channel, std::nullopt);
        }
        // Without a channel the plain script does the same repair, and the code of the setup error
        // travels along for the diagnostics.
        return run_encoded_powershell(*windows, *privileged_script(task_id, *windows), chosen->phase, sink, nullptr,
                                      system_code(channel.error()));
    }
    return run_encoded_powershell(*windows, *privileged_script(task_id, *windows), chosen->phase, sink, nullptr, std::nullopt);
}

PrivilegedRunResult run_encoded_powershell(const WindowsPath& windows, std::string_view script, SystemMaintenancePhase phase,
                                           const PrivilegedProgressSink& sink, PrivilegedProgressChannel* channel,
                                           std::optional<std::int32_t> setup_error_code) {
    const WindowsPath program = powershell_path(windows);
    // Checked ahead of the launch so that a missing PowerShell is reported as unsupported, with
    // nothing changed, rather than as a failed launch.
    if (!tool_present(program))
        return std::unexpected(failure(PlatformErrorKind::Unsupported, "Windows PowerShell is unavailable", PrivilegedProcessStage::Preparation));
    const std::u16string units = core::shared::unicode::to_utf16(script);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    // -EncodedCommand expects the low byte first: "A", U+0041, becomes 41 00. The Base64 text has
    // no spaces or quotes, so the script needs no command-line escaping.
    for (char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    }
    const std::string parameters =
        "-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " + core::shared::base64::encode(std::string_view(bytes));
    return run_privileged_process(program, parameters, phase, sink, channel, setup_error_code);
}

PrivilegedRunResult run_privileged_process(const WindowsPath& program, std::string_view parameters, SystemMaintenancePhase phase,
                                           const PrivilegedProgressSink& sink, PrivilegedProgressChannel* channel,
                                           std::optional<std::int32_t> setup_error_code) {
    const auto started = std::chrono::steady_clock::now();
    win32::ShellExecuteRequest request;
    request.verb = "";  // the helper already runs elevated
    request.file = program;
    request.parameters = std::string(parameters);
    // Without this flag the shell hands back no process handle, and there would be nothing to wait
    // on or read an exit code from.
    request.mask = win32::see_mask_nocloseprocess;
    request.show = sw_hide;
    auto launched = win32::shell()->shell_execute_ex(request);
    if (!launched) {
        const auto code = core::shared::windows_code_of(launched.error());
        auto refused = failure(PlatformErrorKind::OperationFailed,
                               "system maintenance privileged process launch failed: error_code=" + std::to_string(code),
                               PrivilegedProcessStage::Launch);
        refused.native_error_code = static_cast<std::int32_t>(code);
        return std::unexpected(std::move(refused));
    }
    // The shell reported success, so a program may be running even though it cannot be watched;
    // hence mutation_possible is true here, unlike for a refused launch.
    if (!launched->process)
        return std::unexpected(failure(PlatformErrorKind::OperationFailed, "system maintenance elevated process handle is unavailable",
                                       PrivilegedProcessStage::Launch, true));
    // Sent without step or percent, so the sink learns the phase even for tasks that report
    // nothing further.
    if (sink) sink(SystemMaintenanceProgress{phase, std::nullopt, std::nullopt, std::nullopt});

    PrivilegedProcessDiagnostics diagnostics;
    diagnostics.progress_channel_enabled = channel != nullptr;
    diagnostics.progress_channel_setup_failed = setup_error_code.has_value();
    diagnostics.progress_channel_setup_error_code = setup_error_code;
    bool channel_active = channel != nullptr;
    // The first read error switches polling off for good and is the one recorded. The process is
    // still waited for, because the repair goes on without its progress display.
    auto poll_channel = [&] {
        if (!channel_active) return;
        if (auto polled = read_progress(*channel, sink); !polled) {
            channel_active = false;
            diagnostics.progress_channel_failed = true;
            diagnostics.progress_channel_error_code = system_code(polled.error());
        }
    };

    std::optional<std::uint32_t> exit_code;
    std::optional<IoError> wait_failure;
    for (;;) {
        poll_channel();
        if (wait_slice_for(*launched->process, exit_code, wait_failure)) break;
    }
    if (wait_failure) {
        diagnostics.wait_status = system_maintenance_helper::wait_failed_status;
        diagnostics.wait_error_code = core::shared::windows_code_of(*wait_failure);
    }
    // Lines that arrived during the last slice have not been read yet. This poll has to come
    // before the counters are copied below.
    poll_channel();
    diagnostics.exit_code_read_succeeded = exit_code.has_value();
    diagnostics.exit_code = exit_code.value_or(system_maintenance_helper::unread_exit_code);
    launched->process.reset();
    diagnostics.elapsed_ms = core::shared::elapsed_ms(started);
    if (channel) {
        diagnostics.progress_channel_authenticated = channel->ever_authenticated;
        diagnostics.progress_rejected_connection_count = channel->rejected_connection_count;
        diagnostics.progress_event_count = channel->event_count;
        channel->connection.reset();
        channel->listener.reset();
    }

    std::optional<PrivilegedProcessStage> stage;
    // A failed wait leaves exit_code empty as well, so it is tested first; otherwise it would be
    // reported as an exit code that could not be read.
    if (wait_failure) stage = PrivilegedProcessStage::Wait;
    else if (!exit_code) stage = PrivilegedProcessStage::ExitCodeRead;
    else if (*exit_code != 0 && *exit_code != restart_required_exit_code) stage = PrivilegedProcessStage::ProcessExit;
    if (stage) {
        // The process did run, so part of the work may be done even though it failed, for instance
        // when DISM repaired the store and sfc then returned an error.
        auto failed = failure(PlatformErrorKind::OperationFailed, "system maintenance privileged process failed", *stage, true);
        failed.diagnostics = diagnostics;
        return std::unexpected(std::move(failed));
    }
    return PrivilegedRunOutcome{*exit_code == restart_required_exit_code, diagnostics};
}

}  // namespace quillfern::platform::windows::system_maintenance
