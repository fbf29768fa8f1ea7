#pragma once
// The ports the fixed special cleaners work through, borrowed for a scan or an execution; a
// missing port leaves its cleaners unmeasured ("limited") and their execution failed
// ("cleanerUnavailable").

namespace quillfern::core::cleanup {
class DiskCleanupPort;
}

namespace quillfern::core::cleanup::cleaners {

class ToolRunnerPort;

struct CleanerPorts {
    const core::cleanup::DiskCleanupPort* disk_cleanup = nullptr;  // the Windows system items
    const ToolRunnerPort* tools = nullptr;                         // the tool-driven cleaners (conda, docker)
};

}  // namespace quillfern::core::cleanup::cleaners
