#pragma once
// The Windows maintenance tasks: the Windows directory and the program paths under it, the
// maintenance command wrapper, the service checks, the inspection of the eleven tasks and the
// runs of the eleven tasks: dns-cache and explorer-cache in the application, the other nine through
// the elevated maintenance helper's session, checked here afterwards.
#include "core/maintenance/maintenance_port.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::system_maintenance {

using core::filesystem::WindowsPath;
using core::shared::CancellationCheck;
using core::shared::PlatformResult;

// The fixed settings of every command the application runs for maintenance.
struct CommandSettings {
    std::chrono::milliseconds timeout{60'000};
    std::uint64_t max_output_bytes = 65'536;  // each stream
    // Runs a task's privileged step in the elevated helper and answers whether Windows asks for a
    // restart; the process-wide helper session when empty.
    std::function<PlatformResult<bool>(std::string_view task_id,
                                       const core::shared::ProgressSink<core::maintenance::SystemMaintenanceProgress>& progress)>
        helper_step;
};

namespace label {
inline constexpr std::string_view dns_cache = "windows_maintenance_dns_cache";
inline constexpr std::string_view time_query = "windows_maintenance_time_query";
inline constexpr std::string_view performance_counter_query = "windows_maintenance_performance_counter_query";
inline constexpr std::string_view service_query = "windows_maintenance_service_query";
inline constexpr std::string_view powershell = "windows_maintenance_powershell";
inline constexpr std::string_view powershell_query = "windows_maintenance_powershell_query";
}  // namespace label

// The scripts passed to Windows PowerShell with -Command, exactly.
extern const std::string_view explorer_reset_script;
extern const std::string_view explorer_query_script;

// GetWindowsDirectoryW, checked: "Windows directory is unavailable" (operationFailed), "... contains
// invalid text" (invalidData), "... is invalid" (invalidPath: not absolute or not a directory).
PlatformResult<WindowsPath> windows_directory();
// The same, except that an absolute path where nothing exists (a machine without a Windows
// installation) answers none instead of failing.
PlatformResult<std::optional<WindowsPath>> existing_windows_directory();
// <Windows>\System32\<name>
WindowsPath system32_tool_path(const WindowsPath& windows, std::string_view name);
// <Windows>\System32\WindowsPowerShell\v1.0\powershell.exe
WindowsPath powershell_path(const WindowsPath& windows);
// An existing file that is not a directory.
bool tool_present(const WindowsPath& path);

// Runs a program under the controlled runner with the inherited environment and the settings'
// limits: its standard output when it exits with 0; otherwise "system maintenance command could
// not complete" (the runner failed; kind by its status) or "system maintenance command failed"
// (a non-zero exit code, operationFailed). `mutation_possible` is the flag of failures after the
// program started.
PlatformResult<std::vector<std::uint8_t>> run_command(const WindowsPath& program, const std::vector<std::string>& arguments,
                                                      const CancellationCheck& cancelled, std::string_view label,
                                                      bool mutation_possible, const CommandSettings& settings = {});

// sc.exe query <name>: exit code 0 is true; a failure of kind operationFailed is false.
PlatformResult<bool> service_exists(const WindowsPath& windows, std::string_view service, const CancellationCheck& cancelled,
                                    const CommandSettings& settings = {});
// sc.exe query <name> answering with "RUNNING" in its output.
PlatformResult<bool> service_running(const WindowsPath& windows, std::string_view service, const CancellationCheck& cancelled,
                                     const CommandSettings& settings = {});
// The Explorer query script answering "running".
PlatformResult<bool> explorer_running(const WindowsPath& windows, const CancellationCheck& cancelled,
                                      const CommandSettings& settings = {});

PlatformResult<std::vector<core::maintenance::MaintenanceTaskInspection>> scan_tasks(
    const std::vector<std::string>& task_ids, const CancellationCheck& cancelled, const CommandSettings& settings = {});

PlatformResult<core::maintenance::MaintenanceTaskOutcome> run_task(const std::string& task_id,
                                                                   const core::maintenance::MaintenanceRunControl& control,
                                                                   const CommandSettings& settings = {});

}  // namespace quillfern::platform::windows::system_maintenance
