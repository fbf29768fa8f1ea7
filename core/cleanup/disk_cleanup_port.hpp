#pragma once
// The disk clean-up port: the Windows disk clean-up handlers.
#include "core/shared/port.hpp"

#include <vector>

namespace quillfern::core::cleanup {

// The records of the handlers' operations; names only until the handlers are built. The adapter
// answers every operation with "<operation> is not available yet" until then.
struct DiskCleanupKind {};
struct DiskCleanupContext {};
struct DiskCleanupEstimate {};
struct DiskCleanupExecutionRequest {};
struct DiskCleanupExecutionResult {};
struct PrivilegedDiskCleanupEstimate {};

class DiskCleanupPort {
public:
    virtual ~DiskCleanupPort() = default;

    // "Full" means with the process-wide scan cache: an estimate the cache holds may answer a kind.
    // The only difference from scan_disk_cleanup_handlers, which scans every kind afresh.
    virtual shared::PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers_full(
        const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const = 0;
    // Without the cache.
    virtual shared::PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers(
        const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const = 0;
    virtual shared::PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup(
        const DiskCleanupKind& kind, const DiskCleanupExecutionRequest& request) const = 0;
    virtual shared::PlatformResult<PrivilegedDiskCleanupEstimate> estimate_disk_cleanup_privileged() const = 0;
    virtual shared::PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup_privileged(
        const DiskCleanupExecutionRequest& request) const = 0;
};

}  // namespace quillfern::core::cleanup
