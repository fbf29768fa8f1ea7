#pragma once
// The execution of one Windows disk clean-up kind: the handler purges, the recycle bin is
// emptied or the old system logs are deleted, then the kind is measured again so that the result
// reports what was really freed. Never fails as a call.
#include "core/cleanup/disk_cleanup_port.hpp"
#include "platform/windows/disk_cleanup/estimate.hpp"

namespace quillfern::platform::windows::disk_cleanup {

core::cleanup::DiskCleanupExecutionResult execute(core::cleanup::DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation,
                                                  const Facilities& facilities, ScanCache& cache);
core::cleanup::DiskCleanupExecutionResult execute(core::cleanup::DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation);

}  // namespace quillfern::platform::windows::disk_cleanup
