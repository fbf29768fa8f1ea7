#pragma once
// The execution of one Windows disk clean-up kind: the handler purges, the recycle bin is
// emptied or the old system logs are deleted, then the kind is measured again so that the result
// reports what was really freed. Never fails as a call.
#include "core/cleanup/disk_cleanup_port.hpp"
#include "platform/windows/disk_cleanup/estimate.hpp"

#include <cstdint>
#include <functional>

namespace quillfern::platform::windows::disk_cleanup {

// How far a handler kind's execution has come: the bytes it set out to free (each handler's
// measurement before its purge), the bytes freed (measured after each purge, or, while a handler
// purges, what the handler says it has freed so far), the handlers that freed something and those
// that failed. Told before each purge, as the handler reports its purge, and after each purge;
// from the executing thread or a handler's own, one report at a time.
struct ExecutionSoFar {
    std::uint64_t bytes_expected = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    bool operator==(const ExecutionSoFar&) const = default;
};
using ExecutionProgress = std::function<void(const ExecutionSoFar&)>;

core::cleanup::DiskCleanupExecutionResult execute(core::cleanup::DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation,
                                                  const Facilities& facilities, ScanCache& cache, const ExecutionProgress& progress = {});
core::cleanup::DiskCleanupExecutionResult execute(core::cleanup::DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation,
                                                  const ExecutionProgress& progress = {});

}  // namespace quillfern::platform::windows::disk_cleanup
