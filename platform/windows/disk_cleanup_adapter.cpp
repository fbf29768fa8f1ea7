/*
 * Forwards each clean-up port call to one of two implementations and keeps no state of its own.
 * Scans and ordinary executions go to the disk_cleanup functions in this process; the privileged
 * pair goes to the disk_cleanup_helper functions. The results come back unchanged.
 */
#include "platform/windows/disk_cleanup_adapter.hpp"

#include "platform/helpers/disk_cleanup_helper/application_side.hpp"
#include "platform/windows/disk_cleanup/estimate.hpp"
#include "platform/windows/disk_cleanup/execution.hpp"

namespace quillfern::platform::windows {

using core::cleanup::DiskCleanupContext;
using core::cleanup::DiskCleanupEstimate;
using core::cleanup::DiskCleanupExecutionRequest;
using core::cleanup::DiskCleanupExecutionResult;
using core::cleanup::DiskCleanupKind;
using core::shared::PlatformResult;

PlatformResult<std::vector<DiskCleanupEstimate>> WindowsDiskCleanupAdapter::scan_disk_cleanup_handlers_full(
    const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const {
    // The last argument is all that separates this scan from scan_disk_cleanup_handlers, which
    // passes false.
    return disk_cleanup::scan(kinds, context.cancellation, true);
}

PlatformResult<std::vector<DiskCleanupEstimate>> WindowsDiskCleanupAdapter::scan_disk_cleanup_handlers(
    const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const {
    return disk_cleanup::scan(kinds, context.cancellation, false);
}

PlatformResult<DiskCleanupExecutionResult> WindowsDiskCleanupAdapter::execute_disk_cleanup(const DiskCleanupKind& kind,
                                                                                          const DiskCleanupExecutionRequest& request) const {
    // This overload takes no facilities or scan cache from the caller.
    return disk_cleanup::execute(kind, request.cancellation, request.progress);
}

PlatformResult<DiskCleanupEstimate> WindowsDiskCleanupAdapter::estimate_disk_cleanup_privileged() const {
    return disk_cleanup_helper::privileged_scan();
}

PlatformResult<DiskCleanupExecutionResult> WindowsDiskCleanupAdapter::execute_disk_cleanup_privileged(
    const DiskCleanupExecutionRequest& request) const {
    // Progress travels inside the options while the cancellation check is a separate argument;
    // every other option keeps its default.
    disk_cleanup_helper::LaunchOptions options;
    options.progress = request.progress;
    return disk_cleanup_helper::privileged_execute(request.cancellation, options);
}

}  // namespace quillfern::platform::windows
