#include "platform/windows/disk_cleanup_adapter.hpp"

#include "platform/windows/unavailable.hpp"

namespace quillfern::platform::windows {

using namespace core::cleanup;
using core::shared::PlatformResult;

PlatformResult<std::vector<DiskCleanupEstimate>> WindowsDiskCleanupAdapter::scan_disk_cleanup_handlers_full(
    const std::vector<DiskCleanupKind>&, const DiskCleanupContext&) const {
    return unavailable("scan_disk_cleanup_handlers_full");
}

PlatformResult<std::vector<DiskCleanupEstimate>> WindowsDiskCleanupAdapter::scan_disk_cleanup_handlers(
    const std::vector<DiskCleanupKind>&, const DiskCleanupContext&) const {
    return unavailable("scan_disk_cleanup_handlers");
}

PlatformResult<DiskCleanupExecutionResult> WindowsDiskCleanupAdapter::execute_disk_cleanup(const DiskCleanupKind&,
                                                                                          const DiskCleanupExecutionRequest&) const {
    return unavailable("execute_disk_cleanup");
}

PlatformResult<PrivilegedDiskCleanupEstimate> WindowsDiskCleanupAdapter::estimate_disk_cleanup_privileged() const {
    return unavailable("estimate_disk_cleanup_privileged");
}

PlatformResult<DiskCleanupExecutionResult> WindowsDiskCleanupAdapter::execute_disk_cleanup_privileged(
    const DiskCleanupExecutionRequest&) const {
    return unavailable("execute_disk_cleanup_privileged");
}

}  // namespace quillfern::platform::windows
