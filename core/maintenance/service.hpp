#pragma once
// The maintenance service: the catalogue scan and its session, the execution registry with its
// queue, and the job threads.
//
// A scan asks the platform about the eleven tasks and keeps the result as the one catalogue
// session; an execution request must name the scan held at that moment. Accepted jobs are kept in
// one registry (at most 64 finished ones), at most two run at a time and never two whose
// exclusivity keys meet; each runs on a thread of its own named "maintenance-<executionId>". While
// any job is unfinished the registry holds one operation of kind system_maintenance_execution.
// Every change of a job after its acceptance goes to the job's sink with a higher revision.
//
// Locks: the catalogue lock and the registry lock are never held together; sinks are called,
// threads started and the session end logged only after the registry lock is released. Opening
// the execution session may wait in the operation coordinator: that wait happens outside the
// registry lock, so cancelling and the runtime snapshot never wait behind it.
#include "core/maintenance/maintenance_port.hpp"
#include "core/maintenance/records.hpp"
#include "core/shared/error.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
class OperationGuard;
}  // namespace quillfern::core::shared::operation

namespace quillfern::core::maintenance {

inline constexpr std::string_view log_target = "quillfern_core::system_maintenance::service";
inline constexpr std::size_t max_finished_executions = 64;
inline constexpr std::size_t max_active_executions = 2;
inline constexpr std::size_t max_prompt_characters = 240;

struct SystemMaintenanceExecutionRequest {
    std::string scan_id;
    std::string task_id;
    std::string authorization_prompt;
};

// Receives every update of one job; may be called from several threads, never with a lock held.
using MaintenanceJobSink = std::function<void(const SystemMaintenanceJob&)>;

// Why a failed run failed, as the result says it.
SystemMaintenanceFailureReason failure_reason_of(shared::PlatformErrorKind kind);

// Refuses a report whose percentage is above 100, that gives only one of the step numbers, or
// whose step is 0 or beyond the step count.
bool progress_is_valid(const SystemMaintenanceProgress& report);

class MaintenanceService {
public:
    MaintenanceService(const SystemMaintenancePort& platform, shared::operation::OperationCoordinator& coordinator);
    // Waits for the job threads still running.
    ~MaintenanceService();
    MaintenanceService(const MaintenanceService&) = delete;
    MaintenanceService& operator=(const MaintenanceService&) = delete;

    // Blocking: inspects the catalogue and makes the result the new catalogue session.
    shared::Result<SystemMaintenanceScan> scan_catalog();
    // A copy of the held scan, none before the first successful scan.
    shared::Result<std::optional<SystemMaintenanceScan>> catalog_session();

    // Accepts a job of the held catalogue and starts it when it may run. May wait in the
    // operation coordinator while the execution session opens: call it off the event loop.
    shared::Result<SystemMaintenanceJob> execute(const SystemMaintenanceExecutionRequest& request, MaintenanceJobSink sink);
    // Never waits for more than the registry lock.
    shared::Result<SystemMaintenanceJob> cancel_execution(std::string_view execution_id);
    shared::Result<SystemMaintenanceRuntime> runtime_snapshot();

    // Blocks until no job thread runs (tests, shutdown).
    void wait_for_job_threads();

    // Makes the registry unusable as a holder that failed would (tests).
    void poison_registry_for_tests();

private:
    struct Entry;
    struct Registry;
    struct JobStart;
    struct Dispatch;
    struct Update;

    shared::Result<Dispatch> dispatch_queued_jobs(Registry& registry);
    static void prune_finished_executions(Registry& registry);
    static std::vector<Update> decline_queued_elevated_jobs(Registry& registry);
    static std::optional<std::uint64_t> end_session_if_idle(Registry& registry);
    void deliver_dispatch(Dispatch dispatch);
    void run_job(const JobStart& start);
    void record_progress(const JobStart& start, const SystemMaintenanceProgress& report);
    bool enter_uncancellable(const JobStart& start);
    void finish_job(const std::string& execution_id, SystemMaintenanceResult result);
    static void notify_job_update(const std::shared_ptr<const MaintenanceJobSink>& sink, const SystemMaintenanceJob& job);
    static void log_session_finished(std::optional<std::uint64_t> operation_id);

    const SystemMaintenancePort& platform_;
    shared::operation::OperationCoordinator& coordinator_;
    shared::PoisoningMutex<std::optional<SystemMaintenanceScan>> catalog_;
    std::unique_ptr<shared::PoisoningMutex<Registry>> registry_;
    std::mutex session_opening_;  // executes take turns opening the execution session

    std::mutex threads_mutex_;
    std::condition_variable threads_idle_;
    std::size_t live_threads_ = 0;
};

}  // namespace quillfern::core::maintenance
