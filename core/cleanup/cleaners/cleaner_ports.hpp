#pragma once
// The ports the fixed special cleaners work through, borrowed for a scan or an execution; a
// missing port leaves its cleaners unmeasured ("limited") and their execution failed
// ("cleanerUnavailable").
#include <expected>
#include <functional>
#include <string>

namespace quillfern::core::cleanup {
class DiskCleanupPort;
}

namespace quillfern::core::applications {
struct ProcessNameIndex;
}

namespace quillfern::core::cleanup::cleaners {

class ToolRunnerPort;

struct CleanerPorts {
    const core::cleanup::DiskCleanupPort* disk_cleanup = nullptr;  // the Windows system items
    const ToolRunnerPort* tools = nullptr;                         // the tool-driven cleaners (conda, docker, rustup)
    // The running processes, for the cleaners that wait for an application to close (the cloud-sync cache).
    std::function<std::expected<applications::ProcessNameIndex, std::string>()> process_snapshot;
};

}  // namespace quillfern::core::cleanup::cleaners
