#pragma once
// The execution of one Windows disk clean-up kind: the handler purges, the recycle bin is
// emptied or the old system logs are deleted, then the kind is measured again so that the result
// reports what was really freed. Never fails as a call.
#include "core/cleanup/disk_cleanup_port.hpp"
#include "platform/windows/disk_cleanup/estimate.hpp"

#include <cstdint>
#include <functional>

namespace quillfern::platform::windows::disk_cleanup {

// How far a handler kind's execution has come (the port's record of it). Told before each purge,
// as the handler reports its purge, and after each purge; from the executing thread or a
// handler's own, one report at a time.
using ExecutionSoFar = core::cleanup::DiskCleanupProgress;
using ExecutionProgress = std::function<void(const ExecutionSoFar&)>;

core::cleanup::DiskCleanupExecutionResult execute(core::cleanup::DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation,
                                                  const Facilities& facilities, ScanCache& cache, const ExecutionProgress& progress = {});
core::cleanup::DiskCleanupExecutionResult execute(core::cleanup::DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation,
                                                  const ExecutionProgress& progress = {});

}  // namespace quillfern::platform::windows::disk_cleanup
