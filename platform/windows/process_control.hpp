#pragma once
// The running processes, as the process snapshot of the system lists them.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "platform/contracts/common.hpp"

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
core::shared::PlatformResult<std::vector<ProcessRecord>> capture_snapshot(const contracts::CancellationCheck& cancelled = {});

}  // namespace quillfern::platform::windows::process_control
