#pragma once
// The ports the fixed special cleaners work through, borrowed for a scan or an execution; a
// missing port leaves its cleaners unmeasured ("limited") and their execution failed
// ("cleanerUnavailable").

#include "core/applications/catalog.hpp"

#include <expected>
#include <functional>
#include <string>

namespace quillfern::core::cleanup {
class DiskCleanupPort;
}
namespace quillfern::core::cleanup::rules {
class RootEnvironment;
}

namespace quillfern::core::cleanup::cleaners {

class ToolRunnerPort;

struct CleanerPorts {
    const core::cleanup::DiskCleanupPort* disk_cleanup = nullptr;  // the Windows system items
    const ToolRunnerPort* tools = nullptr;                         // the tool-driven cleaners (conda, docker)
    const rules::RootEnvironment* environment = nullptr;           // the AI model stores' variables
    // One snapshot of the running processes (the AI model providers that must be closed); empty:
    // no snapshot can be taken.
    std::function<std::expected<applications::ProcessNameIndex, std::string>()> capture_processes;
};

}  // namespace quillfern::core::cleanup::cleaners
