#pragma once
// The previous Windows installations measured again with administrator rights: the registered
// cleaner's elevated estimate, as one candidate. Not an operation of the coordinator: nothing is
// claimed, kept, logged or cancelled here.
#include "core/cleanup/models.hpp"
#include "core/shared/error.hpp"
#include "core/cleanup/disk_cleanup_port.hpp"

namespace quillfern::core::cleanup::scan {

// The candidate of "special.windows-previous-installations", or OperationCancelled when the user
// declined elevation, or the estimate's platform error as a CoreError.
shared::Result<CleanupCandidate> scan_previous_installations_with_privileges(const core::cleanup::DiskCleanupPort& platform);

}  // namespace quillfern::core::cleanup::scan
