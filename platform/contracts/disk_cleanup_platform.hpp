/*
 * Lets the core estimate and run Windows disk clean-up through an interface, where the ordinary
 * calls name the kinds to handle and the privileged pair names none.
 */
#pragma once
// The Windows disk clean-up handlers.
#include "platform/contracts/common.hpp"
#include "platform/contracts/pending_types.hpp"

#include <vector>

namespace quillfern::platform::contracts {

class DiskCleanupPlatform {
public:
    virtual ~DiskCleanupPlatform() = default;

    // With the process-wide scan cache.
    virtual PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers_full(
        const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const = 0;
    // Without it.
    virtual PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers(
        const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const = 0;
    // Runs a single kind, so cleaning several takes one call for each, every one with its own
    // result or failure.
    virtual PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup(const DiskCleanupKind& kind,
                                                                            const DiskCleanupExecutionRequest& request) const = 0;
    virtual PlatformResult<PrivilegedDiskCleanupEstimate> estimate_disk_cleanup_privileged() const = 0;
    // No kind is passed here, so the request is the only input through which a caller can shape
    // the run.
    virtual PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup_privileged(
        const DiskCleanupExecutionRequest& request) const = 0;
};

}  // namespace quillfern::platform::contracts
