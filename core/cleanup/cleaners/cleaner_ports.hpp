#pragma once
// The ports the fixed special cleaners work through, borrowed for a scan or an execution; a
// missing port leaves its cleaners unmeasured ("limited") and their execution failed
// ("cleanerUnavailable").
#include "core/filesystem/windows_path.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quillfern::core::cleanup {
class DiskCleanupPort;
class RepositoryPort;
}
namespace quillfern::core::cleanup::rules {
class RootEnvironment;
}

namespace quillfern::core::applications {
struct ProcessNameIndex;
}

namespace quillfern::core::cleanup::cleaners {

class ToolRunnerPort;

struct CleanerPorts {
    const core::cleanup::DiskCleanupPort* disk_cleanup = nullptr;  // the Windows system items
    const ToolRunnerPort* tools = nullptr;                         // the tool-driven cleaners (conda, docker, rustup)
    // The running processes, for the cleaners that wait for an application to close (the cloud-sync
    // cache, the AI model providers); empty: no snapshot can be taken.
    std::function<std::expected<applications::ProcessNameIndex, std::string>()> process_snapshot;
    const rules::RootEnvironment* environment = nullptr;  // the AI model stores' variables
    // The remembered project roots whose pins protect Rust toolchains; empty: the project-root
    // index in the process's storage.
    std::function<std::expected<std::vector<filesystem::WindowsPath>, std::string>()> project_index;
    // What the repositories around and inside folders hold of the user's work: output folders of
    // projects, AI models and cloud-sync cache entries holding tracked files or a repository with
    // work of its own are withheld.
    const core::cleanup::RepositoryPort* repositories = nullptr;
};

}  // namespace quillfern::core::cleanup::cleaners
