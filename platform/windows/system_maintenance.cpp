/*
 * Tests whether maintenance tasks can run on this machine and runs them, by starting system
 * programs and reading their exit codes and output. scan_tasks matches each identifier to a rule
 * and probes the tools or services it names; run_task sends an identifier down the DNS, Explorer
 * or elevated-helper path and then checks the result. Commands go through run_command, which
 * bounds their time and output and turns runner statuses into platform errors. Those errors carry
 * a mutation flag that tells the caller whether the system may already have changed, so each step
 * has to keep it truthful.
 */
#include "platform/windows/system_maintenance.hpp"

#include "core/maintenance/catalog.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/helpers/system_maintenance/session.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/shell.hpp"

#include <algorithm>
#include <array>
#include <stop_token>
#include <thread>

namespace quillfern::platform::windows::system_maintenance {

namespace {

using core::maintenance::MaintenanceRunControl;
using core::maintenance::MaintenanceTaskInspection;
using core::maintenance::MaintenanceTaskOutcome;
using core::maintenance::SystemMaintenanceAvailability;
using core::maintenance::SystemMaintenanceDiagnostic;
using core::maintenance::SystemMaintenancePhase;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
namespace controlled = command::controlled;
namespace task = core::maintenance::task_id;

// The bare unexpected converts to a PlatformResult of whatever value type the caller returns,
// which lets scan_tasks and run_task share this one failure.
std::unexpected<PlatformError> unsupported_task() {
    return core::shared::platform_failure(PlatformErrorKind::Unsupported, "system maintenance task identifier is unsupported");
}

bool known_task(std::string_view id) { return core::maintenance::task_definition(id).has_value(); }

// A stop token that follows a cancellation check, polled every 10 ms while it lives.
class CancellationBridge {
public:
    // The watcher thread captures this, so a bridge must stay at the address where it was built
    // until the thread has ended.
    explicit CancellationBridge(const CancellationCheck& cancelled) {
        // An empty check starts no thread, and the token then simply never reports a stop.
        if (!cancelled) return;
        // Asking once before the thread exists means that a caller who has already cancelled gets
        // a stopped token at once, not after the watcher happens to be scheduled.
        if (cancelled()) {
            source_.request_stop();
            return;
        }
        // The check is copied into the thread and called there, so it must be callable from a
        // thread other than the one that supplied it.
        watcher_ = std::jthread([this, cancelled](std::stop_token done) {
            // This token belongs to the jthread and ends the polling; source_ is the separate one
            // that the command sees. Destruction may wait for one last sleep of about 10 ms.
            while (!done.stop_requested()) {
                if (cancelled()) {
                    source_.request_stop();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    std::stop_token token() const { return source_.get_token(); }

private:
    // Keep this declared before watcher_: members are destroyed in reverse order, and the thread
    // may still use the source until it is joined.
    std::stop_source source_;
    std::jthread watcher_;  // joined (and told to stop) first on destruction
};

// Statuses without a case of their own, SpawnFailed among them, become OperationFailed.
// service_exists reads that kind as "no such service", so moving a status to another case changes
// its answers too.
PlatformErrorKind kind_of(controlled::ControlledCommandError error) {
    using E = controlled::ControlledCommandError;
    switch (error) {
        case E::InvalidExecutable:
        case E::ExecutableChanged: return PlatformErrorKind::Unsupported;
        case E::Cancelled: return PlatformErrorKind::UserCancelled;
        default: return PlatformErrorKind::OperationFailed;
    }
}

// The lossy conversion cannot reject output in a legacy code page. That is enough here because the
// callers only look for plain ASCII words.
std::string output_text(const std::vector<std::uint8_t>& bytes) {
    return core::shared::unicode::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

enum class Check { Tools, Service, UpdateComponents };

struct TaskInspectionRule {
    std::string_view task_id;
    // Only passed on to the caller in the scan's result; neither inspect nor run_task decides
    // anything by it.
    bool requires_elevation;
    Check check;
    // How many entries are read depends on check: Tools skips the empty ones, Service reads only
    // the first, and UpdateComponents reads all three, so a row of that kind must fill every
    // place.
    std::array<std::string_view, 3> names;  // tool file names, or service names
};

// In catalogue order.
constexpr std::array<TaskInspectionRule, 11> inspection_rules{{
    {task::system_integrity, true, Check::Tools, {"dism.exe", "sfc.exe", "powershell"}},
    {task::search_index, true, Check::Service, {"WSearch"}},
    {task::explorer_cache, false, Check::Tools, {"powershell"}},
    {task::update_components, true, Check::UpdateComponents, {"bits", "cryptsvc", "wuauserv"}},
    {task::print_queue, true, Check::Service, {"Spooler"}},
    {task::performance_counters, true, Check::Tools, {"lodctr.exe", "wbem\\winmgmt.exe", "powershell"}},
    {task::system_disk, true, Check::Tools, {"chkdsk.exe", "powershell"}},
    {task::audio_service, true, Check::Service, {"Audiosrv"}},
    {task::store_cache, true, Check::Tools, {"wsreset.exe"}},
    {task::dns_cache, false, Check::Tools, {"ipconfig.exe"}},
    {task::time_sync, true, Check::Service, {"W32Time"}},
}};

// An empty answer means the task is available; otherwise the diagnostic is the reason it is not.
std::optional<SystemMaintenanceDiagnostic> inspect(const TaskInspectionRule& rule, const WindowsPath& windows,
                                                   const CancellationCheck& cancelled, const CommandSettings& settings) {
    auto tool = [&](std::string_view name) {
        // This name is a marker and not a file name, since PowerShell lies in its own folder below
        // System32 and needs the other path function.
        if (name == "powershell") return powershell_path(windows);
        return system32_tool_path(windows, name);
    };
    switch (rule.check) {
        case Check::Tools:
            for (auto name : rule.names)
                if (!name.empty() && !tool_present(tool(name))) return SystemMaintenanceDiagnostic::ToolUnavailable;
            return std::nullopt;
        case Check::Service: {
            // Three answers are kept apart: a query that could not be made is CheckFailed, a
            // missing service is ComponentUnavailable, and a found one is no diagnostic. For
            // example, if sc.exe cannot be pinned, run_command fails with Unsupported,
            // service_exists passes that on, and the result is CheckFailed.
            auto exists = service_exists(windows, rule.names[0], cancelled, settings);
            if (!exists) return SystemMaintenanceDiagnostic::CheckFailed;
            return *exists ? std::nullopt : std::optional(SystemMaintenanceDiagnostic::ComponentUnavailable);
        }
        case Check::UpdateComponents:
            if (!tool_present(powershell_path(windows))) return SystemMaintenanceDiagnostic::ToolUnavailable;
            for (auto service : rule.names) {
                auto exists = service_exists(windows, service, cancelled, settings);
                // Unlike the single-service case, a failed query and an absent service give the
                // same diagnostic here, and the first such service ends the check.
                if (!exists || !*exists) return SystemMaintenanceDiagnostic::ComponentUnavailable;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

PlatformResult<std::vector<std::uint8_t>> powershell(const WindowsPath& windows, std::string_view script,
                                                     const CancellationCheck& cancelled, std::string_view label,
                                                     bool mutation_possible, const CommandSettings& settings) {
    // The script travels as one argument after -Command. -NoProfile keeps profile scripts from
    // adding output, which matters because explorer_running compares the whole text with one word.
    return run_command(powershell_path(windows), {"-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                       cancelled, label, mutation_possible, settings);
}

void report(const MaintenanceRunControl& control, SystemMaintenancePhase phase) {
    if (control.progress) control.progress(core::maintenance::SystemMaintenanceProgress{phase, {}, {}, {}});
}

PlatformResult<MaintenanceTaskOutcome> run_dns_cache(const std::string& task_id, const WindowsPath& windows,
                                                     const MaintenanceRunControl& control, const CommandSettings& settings) {
    report(control, SystemMaintenancePhase::RefreshingNetwork);
    // The flag is true because a time-out or a non-zero exit can come after the flush has taken
    // effect.
    auto flushed = run_command(system32_tool_path(windows, "ipconfig.exe"), {"/flushdns"}, control.cancelled,
                               label::dns_cache, true, settings);
    if (!flushed) return std::unexpected(std::move(flushed.error()));
    // Exit code 0 is the only evidence used: the outcome counts as changed and verified without a
    // second query.
    return MaintenanceTaskOutcome{task_id, true, true, false, false};
}

// Explorer is stopped and started again by one script. Between the two it must not be ended:
// once the script has begun the job can no longer be cancelled, and when the time-out ends the
// script, Explorer is started again (if it is not running) before the failure is reported.
PlatformResult<MaintenanceTaskOutcome> run_explorer_cache(const std::string& task_id, const WindowsPath& windows,
                                                          const MaintenanceRunControl& control,
                                                          const CommandSettings& settings) {
    report(control, SystemMaintenancePhase::RefreshingShellCaches);
    // This is the last point at which a cancellation is honoured, and nothing has been started
    // yet.
    if (control.cancelled && control.cancelled()) return core::shared::platform_failure(PlatformErrorKind::UserCancelled, "system maintenance command could not complete");
    // The caller may refuse the switch to the uncancellable stage. It has to be asked before the
    // script starts, because a refusal afterwards could no longer leave Explorer untouched.
    if (control.enter_uncancellable && !control.enter_uncancellable())
        return core::shared::platform_failure(PlatformErrorKind::UserCancelled, "system maintenance command could not complete");
    // The queries after the script use this check as well, so a late cancellation cannot turn a
    // completed reset into a failure.
    const CancellationCheck never = [] { return false; };
    auto reset = powershell(windows, explorer_reset_script, never, label::powershell, true, settings);
    if (!reset) {
        // The script started and may have been ended (the time-out) after stopping Explorer.
        if (reset.error().mutation_possible) {
            // A failed query is treated like a stopped Explorer, because starting it once too
            // often costs at most an extra window, while not starting it could leave the user
            // without a desktop. The result of the start is dropped so that the script's own error
            // is the one reported.
            auto running = explorer_running(windows, never, settings);
            if (!running || !*running)
                (void)win32::shell()->shell_execute(win32::shell_verb::open, windows.join(WindowsPath("explorer.exe")));
        }
        return std::unexpected(std::move(reset.error()));
    }
    report(control, SystemMaintenancePhase::Verifying);
    auto running = explorer_running(windows, never, settings);
    if (!running) {
        // The query changes nothing and so fails without the flag, but the reset before it has
        // already been made, and the caller must learn that.
        running.error().mutation_possible = true;
        return std::unexpected(std::move(running.error()));
    }
    // If Explorer is not running by now, the task still succeeds, with an outcome that is not
    // verified.
    return MaintenanceTaskOutcome{task_id, true, *running, false, false};
}

// A function supplied in the settings takes precedence over the helper session. Either way the
// value tells whether a restart is needed. Neither route is handed the cancellation check; only
// the checks that follow in run_helper_task use it.
PlatformResult<bool> helper_step(std::string_view task_id, const MaintenanceRunControl& control, const CommandSettings& settings) {
    if (settings.helper_step) return settings.helper_step(task_id, control.progress);
    auto outcome = system_maintenance_helper::session_run_task(task_id, control.progress);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return outcome->requires_restart;
}

// A check after the change: its failure carries the mutation flag, since the change is made.
template <typename T>
PlatformResult<T> after_change(PlatformResult<T> checked) {
    if (!checked) checked.error().mutation_possible = true;
    return checked;
}

// The nine tasks whose step runs in the elevated helper, then their checks here.
PlatformResult<MaintenanceTaskOutcome> run_helper_task(const std::string& task_id, const WindowsPath& windows,
                                                       const MaintenanceRunControl& control, const CommandSettings& settings) {
    auto stepped = helper_step(task_id, control, settings);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    const CancellationCheck& cancelled = control.cancelled;
    auto service_check = [&](std::string_view service) { return after_change(service_running(windows, service, cancelled, settings)); };
    auto command_check = [&](std::string_view tool, std::vector<std::string> arguments, std::string_view label) {
        return after_change(run_command(system32_tool_path(windows, tool), arguments, cancelled, label, false, settings));
    };
    // Starts out as changed and verified, and the branches below adjust it. store_cache has no
    // branch, so it keeps these values once its helper step has succeeded.
    MaintenanceTaskOutcome outcome{task_id, true, true, false, false};
    if (task_id == task::time_sync) {
        // Only the exit code counts for this check; the text that w32tm prints is not examined.
        auto checked = command_check("w32tm.exe", {"/query", "/status"}, label::time_query);
        if (!checked) return std::unexpected(std::move(checked.error()));
    } else if (task_id == task::performance_counters) {
        auto checked = command_check("lodctr.exe", {"/q:PerfOS"}, label::performance_counter_query);
        if (!checked) return std::unexpected(std::move(checked.error()));
    } else if (task_id == task::print_queue || task_id == task::search_index || task_id == task::audio_service) {
        const std::string_view service = task_id == task::print_queue    ? "Spooler"
                                         : task_id == task::search_index ? "WSearch"
                                                                         : "Audiosrv";
        auto running = service_check(service);
        if (!running) return std::unexpected(std::move(running.error()));
        // A service that answers but is not running leaves the task successful yet unverified;
        // only a query that fails ends in an error.
        outcome.verified = *running;
        outcome.continues_in_background = task_id == task::search_index;
    } else if (task_id == task::system_disk) {
        // The helper step for this task is reported as having changed nothing, while verified
        // stays true.
        outcome.changed = false;
    } else if (task_id == task::system_integrity) {
        report(control, SystemMaintenancePhase::Verifying);
        // This is the one branch that uses the helper's restart answer; for the other tasks it is
        // not passed on.
        outcome.requires_restart = *stepped;
    } else if (task_id == task::update_components) {
        for (std::string_view service : {"bits", "cryptsvc", "wuauserv"}) {
            auto exists = after_change(service_exists(windows, service, cancelled, settings));
            if (!exists) return std::unexpected(std::move(exists.error()));
            // One missing service settles the answer, though the loop goes on: with bits present,
            // cryptsvc absent and wuauserv present, verified goes true, false, false. Existence is
            // tested here, not whether the service runs.
            outcome.verified = outcome.verified && *exists;
        }
        outcome.continues_in_background = true;
    }
    return outcome;
}

}  // namespace

// The order matters: Explorer keeps its cache files open, so it is stopped before they are deleted
// and started last. SilentlyContinue lets the script reach Start-Process even when a file is
// missing or locked. -LiteralPath suits the one fixed name, while the patterns with * need -Path.
const std::string_view explorer_reset_script =
    "Stop-Process -Name explorer -Force -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "
    "\"$env:LOCALAPPDATA\\IconCache.db\" -Force -ErrorAction SilentlyContinue; Remove-Item -Path "
    "\"$env:LOCALAPPDATA\\Microsoft\\Windows\\Explorer\\iconcache*.db\" -Force -ErrorAction SilentlyContinue; "
    "Remove-Item -Path \"$env:LOCALAPPDATA\\Microsoft\\Windows\\Explorer\\thumbcache*.db\" -Force -ErrorAction "
    "SilentlyContinue; Start-Process explorer.exe";
// explorer_running compares against the word printed here, so the two must change together.
// Select-Object takes the first process because several Explorer processes can exist at once.
const std::string_view explorer_query_script =
    "if ($null -ne (Get-Process -Name explorer -ErrorAction SilentlyContinue | Select-Object -First 1)) { Write-Output "
    "'running' } else { Write-Output 'stopped' }";

PlatformResult<std::optional<WindowsPath>> existing_windows_directory() {
    auto path = win32::system_folders()->windows_directory();
    if (!path || path->empty() || core::shared::unicode::utf16_length(path->text()) > 32767)
        return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "Windows directory is unavailable");
    if (core::shared::unicode::has_unpaired_surrogate(path->text()))
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "Windows directory contains invalid text");
    if (!path->is_absolute()) return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "Windows directory is invalid");
    auto files = win32::files();
    // Links are followed, so a Windows directory reached through a link is judged by its target.
    auto handle = files->create_file(*path, core::filesystem::OpenRequest::following_links());
    if (!handle) {
        const auto code = handle.error().windows_code;
        namespace code_of = core::shared::win32_error;
        // Only these two codes mean that nothing is there. Other failures, such as denied access,
        // say nothing about absence and stay errors.
        if (code == code_of::file_not_found || code == code_of::path_not_found) return std::optional<WindowsPath>();
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "Windows directory is invalid");
    }
    auto information = files->file_information(*handle);
    if (!information || !information->is_directory())
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "Windows directory is invalid");
    return std::optional<WindowsPath>(*path);
}

PlatformResult<WindowsPath> windows_directory() {
    auto existing = existing_windows_directory();
    if (!existing) return std::unexpected(std::move(existing.error()));
    // Running a task needs a real directory, so the empty answer that scan_tasks can work with
    // becomes a failure here.
    if (!*existing) return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "Windows directory is invalid");
    return std::move(**existing);
}

// The name may include a subfolder: "wbem\winmgmt.exe" gives <Windows>\System32\wbem\winmgmt.exe.
WindowsPath system32_tool_path(const WindowsPath& windows, std::string_view name) {
    WindowsPath path = windows.join(WindowsPath("System32"));
    return path.join(WindowsPath(std::string(name)));
}

WindowsPath powershell_path(const WindowsPath& windows) {
    return windows.join(WindowsPath(R"(System32\WindowsPowerShell\v1.0\powershell.exe)"));
}

bool tool_present(const WindowsPath& path) {
    auto files = win32::files();
    auto handle = files->create_file(path, core::filesystem::OpenRequest::following_links());
    // Whatever the reason the file cannot be opened, it counts as absent, so a tool to which
    // access is denied is reported as unavailable.
    if (!handle) return false;
    auto information = files->file_information(*handle);
    return information && !information->is_directory();
}

PlatformResult<std::vector<std::uint8_t>> run_command(const WindowsPath& program, const std::vector<std::string>& arguments,
                                                      const CancellationCheck& cancelled, std::string_view label,
                                                      bool mutation_possible, const CommandSettings& settings) {
    // The identity is captured first and handed to the runner, which has a status of its own for
    // an executable that changed. Failing here means nothing was started.
    auto pinned = controlled::capture_executable_identity(program);
    if (!pinned) return core::shared::platform_failure(PlatformErrorKind::Unsupported, "system maintenance command could not complete");
    // The same cap is given twice, once for each output stream. With the default settings that is
    // 65,536 bytes each and 60,000 ms, passed as 60,000,000,000 ns.
    const controlled::ControlledCommandLimits limits{settings.max_output_bytes, settings.max_output_bytes,
                                                     std::chrono::duration_cast<std::chrono::nanoseconds>(settings.timeout)};
    controlled::ControlledCommandResult result;
    {
        // The block ends the bridge as soon as the runner returns, so the polling thread is joined
        // before the result is examined.
        CancellationBridge bridge(cancelled);
        result = controlled::run(label, *pinned, arguments, controlled::EnvironmentPolicy::Inherit, limits, bridge.token());
    }
    if (!result) {
        using E = controlled::ControlledCommandError;
        // These three statuses mean the program never ran, so the mutation flag is cleared
        // whatever the caller passed. With mutation_possible true, SpawnFailed reports false,
        // while Cancelled reports true.
        const bool before_start =
            result.error() == E::InvalidExecutable || result.error() == E::ExecutableChanged || result.error() == E::SpawnFailed;
        return core::shared::platform_failure(kind_of(result.error()), "system maintenance command could not complete", !before_start && mutation_possible);
    }
    // The program did run, so the caller's flag is passed on unchanged. Its output is discarded.
    if (result->exit_code != 0) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance command failed", mutation_possible);
    return std::move(result->stdout_bytes);
}

PlatformResult<bool> service_exists(const WindowsPath& windows, std::string_view service, const CancellationCheck& cancelled,
                                    const CommandSettings& settings) {
    auto answer = run_command(system32_tool_path(windows, "sc.exe"), {"query", std::string(service)}, cancelled,
                              label::service_query, false, settings);
    if (answer) return true;
    // sc.exe exits with a non-zero code for an unknown service, which run_command reports as
    // OperationFailed. Cancellation and an unusable sc.exe have other kinds and remain errors.
    if (answer.error().kind == PlatformErrorKind::OperationFailed) return false;
    return std::unexpected(std::move(answer.error()));
}

PlatformResult<bool> service_running(const WindowsPath& windows, std::string_view service, const CancellationCheck& cancelled,
                                     const CommandSettings& settings) {
    auto answer = run_command(system32_tool_path(windows, "sc.exe"), {"query", std::string(service)}, cancelled,
                              label::service_query, false, settings);
    // A missing service is an error here, whereas service_exists answers false for it.
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A service that is stopped or still starting prints another state word and gives false, so
    // the answer holds only for the moment of the query.
    return output_text(*answer).find("RUNNING") != std::string::npos;
}

PlatformResult<bool> explorer_running(const WindowsPath& windows, const CancellationCheck& cancelled,
                                      const CommandSettings& settings) {
    auto answer = powershell(windows, explorer_query_script, cancelled, label::powershell_query, false, settings);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const std::string text = output_text(*answer);
    // Write-Output ends its line, so the text arrives as "running" plus a line break and has to be
    // trimmed before the exact comparison.
    return core::shared::unicode::trim_white_space(text) == "running";
}

PlatformResult<std::vector<MaintenanceTaskInspection>> scan_tasks(const std::vector<std::string>& task_ids,
                                                                  const CancellationCheck& cancelled,
                                                                  const CommandSettings& settings) {
    // One unknown identifier rejects the whole request before anything is probed. The empty list
    // needs its own test because all_of is true for it.
    if (task_ids.empty() || !std::all_of(task_ids.begin(), task_ids.end(), known_task)) return unsupported_task();
    auto windows = existing_windows_directory();
    if (!windows) return std::unexpected(std::move(windows.error()));
    // Without a Windows directory none of the programs the checks look for (sc.exe included) can
    // be there: every task is unavailable for want of its tools, and nothing is started.
    std::vector<MaintenanceTaskInspection> inspections;
    for (const auto& id : task_ids) {
        // Cancelling between two tasks discards the inspections gathered so far; the caller gets
        // no partial list.
        if (cancelled && cancelled()) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance scan was cancelled");
        // The row is used without a test for the end, which relies on each catalogue identifier
        // having one. A task added to the catalogue therefore needs a row in inspection_rules as
        // well.
        auto rule = std::find_if(inspection_rules.begin(), inspection_rules.end(), [&](const auto& r) { return r.task_id == id; });
        auto diagnostic = *windows ? inspect(*rule, **windows, cancelled, settings)
                                   : std::optional(SystemMaintenanceDiagnostic::ToolUnavailable);
        // Results keep the order of the request, and an identifier given twice is inspected and
        // listed twice.
        inspections.push_back(MaintenanceTaskInspection{
            id, rule->requires_elevation,
            diagnostic ? SystemMaintenanceAvailability::Unavailable : SystemMaintenanceAvailability::Available, diagnostic});
    }
    return inspections;
}

PlatformResult<MaintenanceTaskOutcome> run_task(const std::string& task_id, const MaintenanceRunControl& control,
                                                const CommandSettings& settings) {
    if (!known_task(task_id)) return unsupported_task();
    auto windows = windows_directory();
    if (!windows) return std::unexpected(std::move(windows.error()));
    if (task_id == task::dns_cache) return run_dns_cache(task_id, *windows, control, settings);
    if (task_id == task::explorer_cache) return run_explorer_cache(task_id, *windows, control, settings);
    // Every other catalogue identifier ends up here, so a new task goes to the elevated helper
    // unless it gets its own line above.
    return run_helper_task(task_id, *windows, control, settings);
}

}  // namespace quillfern::platform::windows::system_maintenance
