// The one place that reaches the process-wide operation coordinator from the command layer.
#include "app/commands/operation_link.hpp"

#include "core/shared/log.hpp"

namespace quillfern::app::commands::operations {

std::string_view kind_name(CancellableKind kind) {
    switch (kind) {
        case CancellableKind::CleanupScan: return "cleanup_scan";
        case CancellableKind::Analysis: return "analysis";
        case CancellableKind::LargeFiles: return "large_files";
        case CancellableKind::DuplicateFiles: return "duplicate_files";
        case CancellableKind::ApplicationScan: return "application_scan";
        case CancellableKind::Applications: return "applications";
        case CancellableKind::ApplicationLeftoverCleanup: return "application_leftover_cleanup";
        case CancellableKind::Cleanup: return "cleanup";
        case CancellableKind::StartupScan: return "startup_scan";
        case CancellableKind::StartupChange: return "startup_change";
        case CancellableKind::SystemSettingsScan: return "system_settings_scan";
        case CancellableKind::SystemMaintenanceScan: return "system_maintenance_scan";
    }
    return "unknown";
}

namespace {

// Placeholder until the operation coordinator is part of the build: no operation can run yet, so
// there is nothing to cancel; a cancel says so in the log instead of pretending to have acted.
class UnavailableCoordinator final : public OperationControl {
public:
    void cancel(CancellableKind kind) override {
        core::log::warn("quillfern_lib::commands::operations",
                        "operation_cancel_unavailable operation_kind={} error=the operation coordinator is not available yet",
                        kind_name(kind));
    }
    DispatchHold hold_dispatch(CancellableKind) override { return {}; }
};

}  // namespace

std::shared_ptr<OperationControl> coordinator_control() {
    static const std::shared_ptr<OperationControl> control = std::make_shared<UnavailableCoordinator>();
    return control;
}

}  // namespace quillfern::app::commands::operations
