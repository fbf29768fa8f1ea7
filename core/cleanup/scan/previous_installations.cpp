/*
 * Passes the elevated estimate's candidate through unchanged and translates its platform errors,
 * so that callers meet only core errors.
 */
#include "core/cleanup/scan/previous_installations.hpp"

#include "core/cleanup/cleaners/registry.hpp"

namespace quillfern::core::cleanup::scan {

shared::Result<CleanupCandidate> scan_previous_installations_with_privileges(const core::cleanup::DiskCleanupPort& platform) {
    auto candidate = cleaners::windows_system_cleanup::scan_previous_installations_elevated(platform);
    if (candidate) return std::move(*candidate);
    // Split off before the general conversion, so that a declined prompt reads as a cancellation,
    // not a failure.
    if (candidate.error().kind == shared::PlatformErrorKind::UserCancelled)
        return std::unexpected(shared::operation::operation_cancelled_error());
    return std::unexpected(shared::operation::core_error_from_platform(std::move(candidate.error())));
}

}  // namespace quillfern::core::cleanup::scan
