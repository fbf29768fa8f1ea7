#pragma once
// The disk clean-up adapter: the Windows disk clean-up handlers.
// The estimate and the execution run in this process (platform/windows/disk_cleanup/); the
// privileged operations of the previous installations go through the elevated disk clean-up
// helper (platform/helpers/disk_cleanup_helper/).
#include "core/cleanup/disk_cleanup_port.hpp"

namespace quillfern::platform::windows {

class WindowsDiskCleanupAdapter final : public core::cleanup::DiskCleanupPort {
public:
    core::shared::PlatformResult<std::vector<core::cleanup::DiskCleanupEstimate>> scan_disk_cleanup_handlers_full(
        const std::vector<core::cleanup::DiskCleanupKind>& kinds, const core::cleanup::DiskCleanupContext& context) const override;
    core::shared::PlatformResult<std::vector<core::cleanup::DiskCleanupEstimate>> scan_disk_cleanup_handlers(
        const std::vector<core::cleanup::DiskCleanupKind>& kinds, const core::cleanup::DiskCleanupContext& context) const override;
    core::shared::PlatformResult<core::cleanup::DiskCleanupExecutionResult> execute_disk_cleanup(
        const core::cleanup::DiskCleanupKind& kind, const core::cleanup::DiskCleanupExecutionRequest& request) const override;
    core::shared::PlatformResult<core::cleanup::DiskCleanupEstimate> estimate_disk_cleanup_privileged() const override;
    core::shared::PlatformResult<core::cleanup::DiskCleanupExecutionResult> execute_disk_cleanup_privileged(
        const core::cleanup::DiskCleanupExecutionRequest& request) const override;
};

}  // namespace quillfern::platform::windows
