// The one place that reaches the operation coordinator from the command layer.
#include "app/commands/operation_link.hpp"

#include "core/shared/operation/coordinator.hpp"

namespace quillfern::app::commands::operations {

namespace {

namespace op = core::shared::operation;

// Maps the command layer's kinds to the coordinator's one by one, so callers of the header need
// only a forward declaration of the coordinator. A new CancellableKind needs a case here and one
// in entry_point; with no default label, a compiler that checks switches over enums can point out
// the gap.
op::OperationKind operation_kind(CancellableKind kind) {
    switch (kind) {
        case CancellableKind::CleanupScan: return op::OperationKind::CleanupScan;
        case CancellableKind::Analysis: return op::OperationKind::Analysis;
        case CancellableKind::LargeFiles: return op::OperationKind::LargeFiles;
        case CancellableKind::DuplicateFiles: return op::OperationKind::DuplicateFiles;
        case CancellableKind::ApplicationScan: return op::OperationKind::ApplicationScan;
        case CancellableKind::Applications: return op::OperationKind::Applications;
        case CancellableKind::ApplicationLeftoverCleanup: return op::OperationKind::ApplicationLeftoverCleanup;
        case CancellableKind::Cleanup: return op::OperationKind::Cleanup;
        case CancellableKind::StartupScan: return op::OperationKind::StartupScan;
        case CancellableKind::StartupChange: return op::OperationKind::StartupChange;
        case CancellableKind::SystemSettingsScan: return op::OperationKind::SystemSettingsScan;
        case CancellableKind::SystemMaintenanceScan: return op::OperationKind::SystemMaintenanceScan;
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast; it is
    // treated as CleanupScan.
    return op::OperationKind::CleanupScan;
}

// The coordinator's cancel entry point of each cancel command.
void (*entry_point(CancellableKind kind))() {
    // Returns the function without calling it. Each case must name the same operation as its
    // counterpart in operation_kind, since cancel uses one table or the other depending on the
    // coordinator.
    switch (kind) {
        case CancellableKind::CleanupScan: return op::cancel_cleanup_scan;
        case CancellableKind::Analysis: return op::cancel_analysis;
        case CancellableKind::LargeFiles: return op::cancel_large_files;
        case CancellableKind::DuplicateFiles: return op::cancel_duplicate_files;
        case CancellableKind::ApplicationScan: return op::cancel_application_scan;
        case CancellableKind::Applications: return op::cancel_applications;
        case CancellableKind::ApplicationLeftoverCleanup: return op::cancel_application_leftover_cleanup;
        case CancellableKind::Cleanup: return op::cancel_cleanup;
        case CancellableKind::StartupScan: return op::cancel_startup_scan;
        case CancellableKind::StartupChange: return op::cancel_startup_change;
        case CancellableKind::SystemSettingsScan: return op::cancel_system_settings_scan;
        case CancellableKind::SystemMaintenanceScan: return op::cancel_system_maintenance_scan;
    }
    return op::cancel_cleanup_scan;
}

// Hides the ticket's type behind DispatchHold::Held. Held's virtual destructor lets DispatchHold
// destroy the ticket through its base pointer, which ends the hold.
struct HeldTicket final : DispatchHold::Held {
    explicit HeldTicket(op::DispatchTicket ticket) : ticket(std::move(ticket)) {}
    op::DispatchTicket ticket;
};

class CoordinatorControl final : public OperationControl {
public:
    // Null: the process-wide coordinator, cancelled through its entry points.
    explicit CoordinatorControl(op::OperationCoordinator* coordinator) : coordinator_(coordinator) {}

    void cancel(CancellableKind kind) override {
        if (coordinator_ != nullptr) {
            // A given coordinator is cancelled by kind, because the free entry points take no
            // argument that could name it.
            coordinator_->cancel_kind(operation_kind(kind));
        } else {
            // The first call picks the function, the second pair of parentheses runs it: Analysis
            // ends in op::cancel_analysis().
            entry_point(kind)();
        }
    }

    DispatchHold hold_dispatch(CancellableKind kind) override {
        // Looked up on each call, so a control built with null does not touch the process-wide
        // coordinator until it is used.
        op::OperationCoordinator& coordinator = coordinator_ ? *coordinator_ : op::OperationCoordinator::instance();
        // The ticket is registered before this returns, so a cancel arriving right afterwards
        // already finds it. The caller must keep the returned hold; dropping it releases the
        // ticket at once.
        return DispatchHold(std::make_unique<HeldTicket>(coordinator.register_dispatch(operation_kind(kind))));
    }

private:
    // Not owned; null selects the process-wide coordinator.
    op::OperationCoordinator* coordinator_;
};

}  // namespace

void cancel_all_operations() { op::OperationCoordinator::instance().cancel_all(); }

bool wait_for_operations(std::chrono::steady_clock::time_point deadline) {
    return op::OperationCoordinator::instance().wait_until_idle(deadline);
}

std::string_view kind_name(CancellableKind kind) { return op::operation_kind_name(operation_kind(kind)); }

std::shared_ptr<OperationControl> coordinator_control() {
    // Built once, on the first call, and shared by every caller; the initialisation of a
    // function-local static is thread-safe.
    static const std::shared_ptr<OperationControl> control = std::make_shared<CoordinatorControl>(nullptr);
    return control;
}

std::shared_ptr<OperationControl> coordinator_control(op::OperationCoordinator& coordinator) {
    return std::make_shared<CoordinatorControl>(&coordinator);
}

}  // namespace quillfern::app::commands::operations
