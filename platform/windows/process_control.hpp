#pragma once
// The running processes, as the process snapshot of the system lists them.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "core/applications/application_port.hpp"
#include "core/shared/port.hpp"
#include "platform/win32/processes.hpp"

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::windows::process_control {

struct ProcessRecord {
    std::string executable_name;            // the snapshot entry's name ("App.exe")
    // The full image path, when it can be read (on this machine a host path where the image lies
    // outside every mapped drive).
    std::optional<core::filesystem::WindowsPath> image_path;
    std::uint32_t process_id = 0;
};

inline constexpr std::string_view snapshot_cancelled_message = "windows process snapshot capture was cancelled";
inline constexpr std::string_view snapshot_creation_failed_message = "windows process control snapshot creation failed";
inline constexpr std::string_view snapshot_enumeration_failed_message = "windows process control snapshot enumeration failed";

// The processes in snapshot order. Entries with process id 0 or an empty name are left out, and
// so is this process itself: the program never counts as one of the applications it looks for.
// The cancellation check (when given) is asked before the capture and before each entry. Failures (cancelled, the
// snapshot cannot be created, its first entry cannot be read) are PlatformErrors of kind
// operationFailed with the texts above.
core::shared::PlatformResult<std::vector<ProcessRecord>> capture_snapshot(const quillfern::core::shared::CancellationCheck& cancelled = {});

inline constexpr std::string_view no_identity_message = "application process target contains no identity";

// The lookup keys of an executable name or of a path taken as text: its last component, trimmed,
// lower-cased; then the same without ".exe" where it ends so (and is longer than that).
std::vector<std::string> name_keys(std::string_view text);
// The names sorted by their ASCII-lower-cased bytes (equal ones keep their order), with runs of
// byte-identical neighbours collapsed.
std::vector<std::string> remaining_process_names(std::vector<std::string> names);

// Opens the snapshot's process again by id (with the right to terminate it for "force") and checks
// that the image behind the id is still the one the snapshot saw; null when it is this process,
// cannot be opened, or runs another image now (its id was reused).
std::unique_ptr<win32::ProcessHandle> open_verified_process(win32::Processes& processes, const ProcessRecord& process,
                                                            core::applications::ApplicationCloseMode mode);

// Closes the running processes of each target: matched in a snapshot (this process never), each
// re-opened by id and checked to run the image the snapshot saw, then asked to close through its
// top-level windows (graceful) or terminated (force); then snapshots every 100 ms until the
// targets' processes are gone or 5 s (graceful) or 2 s (force) have passed. One result per
// target: a target without any identity, or every target when a snapshot fails, carries an
// error (kind operationFailed).
std::vector<core::shared::PlatformResult<core::applications::ProcessCloseOutcome>> close_processes(
    const std::vector<core::applications::ProcessCloseTarget>& targets, core::applications::ApplicationCloseMode mode);

}  // namespace quillfern::platform::windows::process_control
