#pragma once
// The commands' link to the operation coordinator: cancelling by kind, and holding a dispatch
// ticket from the moment a command is dispatched until it has answered, so that a cancel that
// arrives before the command's operation has begun still takes effect.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}

namespace quillfern::app::commands::operations {

// The operation kinds that have a cancel command.
enum class CancellableKind : std::uint8_t {
    CleanupScan, Analysis, LargeFiles, DuplicateFiles, ApplicationScan, Applications,
    ApplicationLeftoverCleanup, Cleanup, StartupScan, StartupChange, SystemSettingsScan, SystemMaintenanceScan,
};

// The coordinator's name of the kind ("cleanup_scan", ...).
std::string_view kind_name(CancellableKind kind);

// A held dispatch ticket; releasing (destroying) it ends the hold. Empty when nothing is held.
class DispatchHold {
public:
    struct Held {
        virtual ~Held() = default;
    };
    DispatchHold() = default;
    explicit DispatchHold(std::unique_ptr<Held> held) : held_(std::move(held)) {}
    bool holding() const { return held_ != nullptr; }
    void release() { held_.reset(); }

private:
    std::unique_ptr<Held> held_;
};

class OperationControl {
public:
    virtual ~OperationControl() = default;
    // Cancels the running or waiting operation of `kind`, or one that a held ticket's command begins next.
    virtual void cancel(CancellableKind kind) = 0;
    virtual DispatchHold hold_dispatch(CancellableKind kind) = 0;
};

// The application is ending: cancels every running and waiting operation through the flags its
// cancel command sets, and refuses every later one as cancelled (process-wide coordinator).
void cancel_all_operations();
// Waits until no operation runs or waits, at most until `deadline`; false when one still does.
bool wait_for_operations(std::chrono::steady_clock::time_point deadline);

// The process-wide operation coordinator behind the OperationControl seam.
std::shared_ptr<OperationControl> coordinator_control();
// Another coordinator (tests); it must outlive the control and every hold taken from it.
std::shared_ptr<OperationControl> coordinator_control(core::shared::operation::OperationCoordinator& coordinator);

}  // namespace quillfern::app::commands::operations
