/*
 * Runs maintenance tasks as queued jobs, started from the last scan. A scan fills catalog_;
 * execute checks a request against it, adds an entry to the registry and dispatches whatever may
 * start. A started job gets its own thread, which makes the platform call and ends in finish_job,
 * where the next jobs are dispatched. The registry is changed under its lock, while sinks are
 * called and threads started only after that lock is released. One coordinator operation, the
 * session, spans the jobs from the first execute until no entry is unfinished.
 */
#include "core/maintenance/service.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/maintenance/catalog.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/elevation.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/unicode.hpp"

#include <pthread.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

namespace quillfern::core::maintenance {

using shared::CoreErrorCode;
using shared::PlatformErrorKind;
using shared::operation::OperationGuard;
using shared::operation::OperationKind;
namespace log = core::log;

// A job as the registry keeps it: the public record plus what is needed to start, cancel and
// report it. It is read and changed only under the registry lock.
struct MaintenanceService::Entry {
    SystemMaintenanceJob job;
    std::string prompt;  // as received
    // The exclusivity keys of the task, plus 0 when the job needs elevation. Two jobs with a key
    // in common do not run together.
    std::vector<std::uint8_t> keys;
    bool requires_elevation = false;
    // Shared with the JobStart of the worker, so the thread can poll it without the registry lock.
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    // Shared so that an update can carry the sink out of the lock and still call it after the
    // entry has been pruned.
    std::shared_ptr<const MaintenanceJobSink> sink;
};

// The state behind the registry lock. session_id and guard are set together when a session opens
// and cleared together when it ends; while an entry is unfinished, the session stays open.
struct MaintenanceService::Registry {
    std::optional<std::uint64_t> session_id;
    std::optional<OperationGuard> guard;
    // The order is relied on: dispatch takes the first startable entry, and pruning removes the
    // oldest finished ones.
    std::vector<Entry> entries;  // in acceptance order
    // Not reset when a session ends, so the last part of execution ids keeps counting: 12-3 may be
    // followed by 15-4.
    std::uint64_t sequence = 0;
};

// A self-contained copy of what a worker thread needs. It must not point into the registry,
// because entries move when the vector grows or is pruned.
struct MaintenanceService::JobStart {
    std::string execution_id;
    std::string task_id;
    std::string prompt;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    // The session's operation: a stop of every operation (the application closing) ends the job
    // as its own cancel does.
    std::stop_token session_stop;
    std::uint64_t operation_id = 0;
};

// One pending call of a sink, with a copy of the job as it was at the moment of the change.
struct MaintenanceService::Update {
    std::shared_ptr<const MaintenanceJobSink> sink;
    SystemMaintenanceJob job;
};

// Work decided under the registry lock and carried out after it is released: first the
// notifications, then the thread starts.
struct MaintenanceService::Dispatch {
    std::vector<Update> updates;
    std::vector<JobStart> starts;
};

namespace {

using Status = SystemMaintenanceJobStatus;

// A running step that cannot be stopped safely (one run through the elevated helper), or one
// already stopping: it ends by itself, and asking again while it runs is refused the same way.
constexpr std::string_view not_cancelable_message = "the running maintenance task cannot be cancelled safely";

// Stops at the maximum instead of wrapping to 0, which would make a newer snapshot look older than
// the ones before it.
std::uint64_t bump(std::uint64_t revision) {
    return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

// A Cancelling job still counts as active: its thread is running, so it keeps its place and its
// exclusivity keys until it finishes.
bool is_active(const SystemMaintenanceJob& job) {
    return job.status == Status::Running || job.status == Status::Cancelling;
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string optional_id_text(const std::optional<std::uint64_t>& id) { return id ? std::to_string(*id) : "none"; }

std::string platform_kind_log_name(PlatformErrorKind kind) {
    std::string name(shared::platform_error_kind_wire(kind));
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The three errors below report internal failures: the lock of the catalogue or the registry could
// not be taken, or no session is open where one is needed.
shared::CoreError catalog_unavailable() {
    return shared::CoreError::make(CoreErrorCode::OperationFailed, "system maintenance catalog is unavailable");
}
shared::CoreError registry_unavailable() {
    return shared::CoreError::make(CoreErrorCode::OperationFailed, "system maintenance execution registry is unavailable");
}
shared::CoreError session_unavailable() {
    return shared::CoreError::make(CoreErrorCode::OperationFailed, "system maintenance execution session is unavailable");
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Continuation bytes have the form 10xxxxxx. For the two bytes C3 A9 of one accented
        // letter, C3 masks to C0 and is counted, A9 masks to 80 and is not, which gives 1. The
        // cast avoids sign extension where char is signed.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The rules apply to the trimmed text, so surrounding white space does not count toward the limit.
// The length is measured in characters, not bytes, which gives accented or non-Latin prompts the
// same room.
bool prompt_is_valid(std::string_view authorization_prompt) {
    const std::string_view prompt = shared::unicode::trim_white_space(authorization_prompt);
    if (prompt.empty()) return false;
    if (prompt.find('\n') != std::string_view::npos || prompt.find('\r') != std::string_view::npos) return false;
    return scalar_count(prompt) <= max_prompt_characters;
}

// A request that can never run as it is, refused with what is wrong: no scan id, a task the
// catalogue does not have, or a prompt that is blank, over one line or too long.
std::optional<shared::CoreError> request_refusal(const SystemMaintenanceExecutionRequest& request) {
    using shared::CoreErrorReason;
    // The checks form a chain, so a request with several faults is refused for the first one: the
    // scan id, then the task, then the prompt.
    std::optional<CoreErrorReason> reason;
    if (request.scan_id.empty()) reason = CoreErrorReason::ScanExpired;
    else if (!task_definition(request.task_id)) reason = CoreErrorReason::NotInScan;
    else if (!prompt_is_valid(request.authorization_prompt)) reason = CoreErrorReason::InvalidAuthorizationPrompt;
    if (!reason) return std::nullopt;
    return shared::CoreError::make(CoreErrorCode::InvalidInput, "system maintenance execution request is invalid", reason);
}

// The rerun rule over the entries: none when the request may go on.
template <typename Entries>
std::optional<shared::CoreError> rerun_refusal(const Entries& entries, const SystemMaintenanceExecutionRequest& request) {
    // Searches from the newest entry back, because only the latest job of this task on this scan
    // decides.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->job.scan_id != request.scan_id || entry->job.task_id != request.task_id) continue;
        // Queued, Running and Cancelling all count as still in progress here.
        if (entry->job.status != Status::Finished)
            return shared::CoreError::make(CoreErrorCode::OperationBusy, "the system maintenance task is already queued or running",
                                           shared::CoreErrorReason::SameTaskRunning);
        const auto& result = entry->job.result;
        // A failure that changed nothing leaves the scan accurate, so the task may be tried again
        // at once. A job cancelled while queued is such a case. After a success, or a failure that
        // changed or may have changed something, the scan no longer describes the machine and a
        // new one is needed.
        if (result && result->status == SystemMaintenanceResultStatus::Failed &&
            result->mutation_state == SystemMaintenanceMutationState::NotChanged)
            return std::nullopt;
        return shared::CoreError::make(CoreErrorCode::InvalidInput,
                                       "the system maintenance catalog must refresh before rerunning this task",
                                       shared::CoreErrorReason::CheckAgainFirst);
    }
    return std::nullopt;
}

// Keeps the 15 bytes that fit beside the terminator in a 16-byte thread name:
// "maintenance-system-maintenance-12-3" becomes "maintenance-sys".
std::string kernel_thread_name(const std::string& name) { return name.substr(0, 15); }

}  // namespace

// Maps the platform's error kinds to the smaller set shown to the user. UserCancelled matters
// beyond display: finish_job uses it to decide whether queued elevated jobs are declined too.
SystemMaintenanceFailureReason failure_reason_of(PlatformErrorKind kind) {
    switch (kind) {
        case PlatformErrorKind::AccessDenied: return SystemMaintenanceFailureReason::PermissionDenied;
        case PlatformErrorKind::UserCancelled: return SystemMaintenanceFailureReason::UserCancelled;
        case PlatformErrorKind::Unsupported: return SystemMaintenanceFailureReason::Unsupported;
        default: return SystemMaintenanceFailureReason::PlatformFailure;
    }
}

// Accepts a report with neither steps nor percent, since a phase alone is enough. A percent of 100
// passes and 101 does not.
bool progress_is_valid(const SystemMaintenanceProgress& report) {
    if (report.percent && *report.percent > 100) return false;
    // The step numbers come as a pair or not at all; the next line relies on this when it reads
    // total_steps.
    if (report.current_step.has_value() != report.total_steps.has_value()) return false;
    if (report.current_step && (*report.current_step == 0 || *report.current_step > *report.total_steps)) return false;
    return true;
}

// The registry is held by pointer because its type is defined only in this source file.
MaintenanceService::MaintenanceService(const SystemMaintenancePort& platform,
                                       shared::operation::OperationCoordinator& coordinator)
    : platform_(platform), coordinator_(coordinator), registry_(std::make_unique<shared::PoisoningMutex<Registry>>()) {}

// The detached worker threads use this object, so destruction blocks until the last one has
// finished. It asks no job to stop; a long task holds the destructor up until it ends.
MaintenanceService::~MaintenanceService() { wait_for_job_threads(); }

void MaintenanceService::wait_for_job_threads() {
    std::unique_lock lock(threads_mutex_);
    // The count does not fall to zero between a job and the follow-up it starts, because the
    // finishing thread raises it for the new one before lowering it for itself.
    threads_idle_.wait(lock, [&] { return live_threads_ == 0; });
}

void MaintenanceService::poison_registry_for_tests() { registry_->poison(); }

// ---- catalogue scan ------------------------------------------------------------------------------

shared::Result<SystemMaintenanceScan> MaintenanceService::scan_catalog() {
    // The scan is an operation of its own in the coordinator, held by the guard until this method
    // returns.
    auto guard = coordinator_.begin(OperationKind::SystemMaintenanceScan);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const auto started = std::chrono::steady_clock::now();

    std::vector<std::string> ids;
    for (const auto& definition : task_definitions()) ids.emplace_back(definition.task_id);
    // The lambda captures the token by value, so it does not depend on the guard or on this frame.
    const std::stop_token token = guard->cancellation_token();
    auto inspections = platform_.inspect_maintenance_tasks(ids, [token] { return token.stop_requested(); });
    if (!inspections) return std::unexpected(shared::operation::core_error_from_platform(std::move(inspections.error())));
    // A platform that finished its answer in spite of a stop request still yields a cancelled
    // scan, and the previous catalogue stays in place.
    if (guard->is_cancelled()) return std::unexpected(shared::operation::operation_cancelled_error());

    // The answer is checked in full before it is used. A duplicate or unknown id ends the scan
    // with a Platform error, so no partial catalogue is stored.
    std::set<std::string> seen;
    std::vector<SystemMaintenanceTaskItem> items;
    for (const auto& inspection : *inspections) {
        if (!seen.insert(inspection.task_id).second)
            return shared::fail(CoreErrorCode::Platform, "system maintenance adapter returned a duplicate task");
        auto definition = task_definition(inspection.task_id);
        if (!definition) return shared::fail(CoreErrorCode::Platform, "system maintenance adapter returned an unknown task");
        // Joins the two sources by task id: what the catalogue fixes for the task and what the
        // platform found on this machine. The values are given in member order.
        items.push_back(SystemMaintenanceTaskItem{inspection.task_id, definition->category, definition->risk_level,
                                                  inspection.status, inspection.requires_elevation,
                                                  definition->requires_restart, definition->estimated_duration_seconds,
                                                  inspection.diagnostic});
        if (inspection.status == SystemMaintenanceAvailability::Unavailable)
            log::info(log_target, "system_maintenance_task_unavailable operation_id={} task_id={} diagnostic={}", guard->id(),
                      inspection.task_id, optional_log_name(inspection.diagnostic));
    }
    // Duplicates and unknown ids are already ruled out, so a matching count proves that each
    // catalogue task was answered exactly once.
    if (items.size() != task_count)
        return shared::fail(CoreErrorCode::Platform, "system maintenance adapter returned an incomplete catalog");
    // The dereferences rely on the loop above, which let through only ids that the catalogue
    // knows.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return *catalog_position(a.task_id) < *catalog_position(b.task_id);
    });

    SystemMaintenanceScan scan;
    // A failed query does not fail the scan; the shared helper turns it into a usable value and
    // logs it under the given event name.
    scan.elevation_available = shared::elevation_available_or_assumed(platform_.elevation_available(), log_target,
                                                                      "system_maintenance_elevation_query_failed");
    scan.items = std::move(items);
    scan.summary.item_count = scan.items.size();
    for (const auto& item : scan.items) {
        switch (item.status) {
            case SystemMaintenanceAvailability::Recommended: ++scan.summary.recommended_count; break;
            case SystemMaintenanceAvailability::Available: ++scan.summary.available_count; break;
            case SystemMaintenanceAvailability::Healthy: ++scan.summary.healthy_count; break;
            case SystemMaintenanceAvailability::Unavailable: ++scan.summary.unavailable_count; break;
        }
    }
    scan.scanned_at_ms = filesystem::metadata::now_unix_ms();
    // Operation 7 scanned at 1000 ms gives "system-maintenance-7-1000". Requests are matched
    // against this exact text.
    scan.scan_id = "system-maintenance-" + std::to_string(guard->id()) + "-" + std::to_string(scan.scanned_at_ms);
    scan.elapsed_ms = shared::elapsed_ms(started);

    {
        // The lock is taken only to store the finished scan, so snapshots can read the old
        // catalogue while the platform is being inspected.
        auto held = catalog_.lock();
        if (!held) return std::unexpected(catalog_unavailable());
        **held = scan;
    }
    log::info(log_target,
              "system_maintenance_catalog_scanned operation_id={} platform={} item_count={} recommended_count={} "
              "available_count={} unavailable_count={} elapsed_ms={}",
              guard->id(), log_name(scan.platform), scan.summary.item_count, scan.summary.recommended_count,
              scan.summary.available_count, scan.summary.unavailable_count, scan.elapsed_ms);
    // Reached only after the new catalogue has been stored; the error paths above leave without
    // it.
    guard->mark_completed();
    return scan;
}

// Returns a copy, so callers can go on reading it after the lock is released, even if a new scan
// replaces the stored one.
shared::Result<std::optional<SystemMaintenanceScan>> MaintenanceService::catalog_session() {
    auto held = catalog_.lock();
    if (!held) return std::unexpected(catalog_unavailable());
    return **held;
}

// ---- registry --------------------------------------------------------------------------------------

shared::Result<SystemMaintenanceJob> MaintenanceService::execute(const SystemMaintenanceExecutionRequest& request,
                                                                 MaintenanceJobSink sink) {
    // The checks run from cheap to costly: the request alone, then the stored scan, and only then
    // the registry. A request refused before the registry step opens no session and leaves no
    // entry.
    if (auto refusal = request_refusal(request)) return std::unexpected(std::move(*refusal));
    auto catalog = catalog_session();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    if (!*catalog) return shared::fail(CoreErrorCode::InvalidInput, "system maintenance catalog has not been scanned", shared::CoreErrorReason::ScanExpired);
    // Only the latest scan counts. A request based on an older one is refused even if the task
    // looked the same there.
    if ((*catalog)->scan_id != request.scan_id)
        return shared::fail(CoreErrorCode::InvalidInput, "system maintenance catalog session has expired", shared::CoreErrorReason::ScanExpired);
    auto item = std::find_if((*catalog)->items.begin(), (*catalog)->items.end(),
                             [&](const auto& candidate) { return candidate.task_id == request.task_id; });
    if (item == (*catalog)->items.end()) return shared::fail(CoreErrorCode::InvalidInput, "system maintenance task is unknown", shared::CoreErrorReason::NotInScan);
    if (item->status != SystemMaintenanceAvailability::Recommended && item->status != SystemMaintenanceAvailability::Available)
        return shared::fail(CoreErrorCode::InvalidInput, "system maintenance task is not executable",
                            shared::CoreErrorReason::TaskUnavailable);
    // Uses the elevation answer recorded by the scan, not a fresh query, so the decision agrees
    // with what the UI was shown.
    if (item->requires_elevation && !(*catalog)->elevation_available)
        return shared::fail(CoreErrorCode::InvalidInput, "system maintenance task needs administrator rights this session cannot get",
                            shared::CoreErrorReason::ElevationUnavailable);
    auto definition = task_definition(request.task_id);
    if (!definition) return shared::fail(CoreErrorCode::InvalidInput, "system maintenance task is unknown", shared::CoreErrorReason::NotInScan);
    std::vector<std::uint8_t> keys(definition->exclusivity_keys.begin(), definition->exclusivity_keys.end());
    const bool requires_elevation = item->requires_elevation;
    // Gives all elevated jobs a key in common, so they run one after another. An elevated print
    // queue job holds 4 and 0, an elevated system integrity job 8 and 0; they meet at 0.
    if (requires_elevation) keys.push_back(0);

    // Executes take turns from here (only they open sessions); cancels and snapshots do not take this lock.
    std::lock_guard opening(session_opening_);
    std::optional<OperationGuard> opened;  // a session operation begun outside the registry lock
    auto held = registry_->lock();
    if (!held) return std::unexpected(registry_unavailable());
    // Checked before a session is opened, so that a plain repeat does not have to wait for the
    // coordinator.
    if (auto refusal = rerun_refusal((*held)->entries, request)) return std::unexpected(std::move(*refusal));
    if (!(*held)->guard) {
        // No session: open one. The wait for conflicting operations happens without the registry
        // lock; no other execute can open a session meanwhile, and an open one only ever closes.
        held.reset();
        // The coordinator may refuse, and then nothing has been registered yet. The guard is kept
        // in opened until the registry can take it over.
        auto guard = coordinator_.begin(OperationKind::SystemMaintenanceExecution);
        if (!guard) return std::unexpected(std::move(guard.error()));
        opened.emplace(std::move(*guard));
        // The lock was given up during the wait, so nothing read from the registry before it may
        // be used from here on.
        auto relocked = registry_->lock();
        if (!relocked) {
            // The new operation has no jobs to run, so it is marked completed before the guard
            // ends it.
            opened->mark_completed();
            return std::unexpected(registry_unavailable());
        }
        held.emplace(std::move(*relocked));
        // A job of the same task may have finished while the session opened.
        if (auto refusal = rerun_refusal((*held)->entries, request)) {
            opened->mark_completed();
            held.reset();  // the operation ends after the registry lock is released
            return std::unexpected(std::move(*refusal));
        }
        (*held)->session_id = opened->id();
        (*held)->guard.emplace(std::move(*opened));
        // Ownership has moved to the registry; from here the operation ends in
        // end_session_if_idle, not with this call.
        opened.reset();
    }

    Registry& registry = **held;
    // Holds after both paths above, since the session id and the guard are set together; this
    // guards the dereferences below.
    if (!registry.session_id) return std::unexpected(session_unavailable());
    registry.sequence = registry.sequence == std::numeric_limits<std::uint64_t>::max() ? registry.sequence : registry.sequence + 1;
    Entry entry;
    // The third job overall, accepted in session 12, gets "system-maintenance-12-3". The sequence
    // number keeps ids apart within a session.
    entry.job.execution_id = "system-maintenance-" + std::to_string(*registry.session_id) + "-" + std::to_string(registry.sequence);
    entry.job.scan_id = request.scan_id;
    entry.job.task_id = request.task_id;
    entry.job.revision = 1;
    entry.job.status = Status::Queued;
    // A queued job can be cancelled even if it needs elevation, because nothing has started yet.
    entry.job.cancelable = true;
    entry.job.queued_at_ms = filesystem::metadata::now_unix_ms();
    entry.prompt = request.authorization_prompt;
    entry.keys = keys;
    entry.requires_elevation = requires_elevation;
    entry.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    entry.sink = std::make_shared<const MaintenanceJobSink>(std::move(sink));
    // Copied before the entry is moved into the vector; the id is what finds the entry again
    // below.
    const std::string execution_id = entry.job.execution_id;
    registry.entries.push_back(std::move(entry));
    prune_finished_executions(registry);
    // Counted before dispatching, so the logged depth includes the new job even if it starts at
    // once.
    const auto queue_depth = std::count_if(registry.entries.begin(), registry.entries.end(),
                                           [](const Entry& e) { return e.job.status == Status::Queued; });
    log::info(log_target,
              "system_maintenance_job_enqueued operation_id={} execution_id={} task_id={} revision=1 state=Queued "
              "requires_elevation={} queue_depth={}",
              *registry.session_id, execution_id, request.task_id, bool_text(requires_elevation), queue_depth);
    // Looks at the whole queue, not only at the new job. The new job may remain queued if its keys
    // are busy or the active limit is reached.
    auto dispatched = dispatch_queued_jobs(registry);
    if (!dispatched) return std::unexpected(std::move(dispatched.error()));
    // Searched again because pruning and dispatching may have moved or changed the entry. The copy
    // returned shows its state after dispatch: Running with revision 2 if it started, Queued with
    // revision 1 if not.
    auto found = std::find_if(registry.entries.begin(), registry.entries.end(),
                              [&](const Entry& e) { return e.job.execution_id == execution_id; });
    if (found == registry.entries.end())
        return shared::fail(CoreErrorCode::OperationFailed, "system maintenance job registration failed");
    SystemMaintenanceJob accepted = found->job;
    // Released before delivery: sinks are outside code, and a thread that cannot be started leads
    // to finish_job, which takes this lock itself. session_opening_ stays held until the method
    // returns.
    held.reset();
    // The sink may hear that the job is Running before the caller has received the returned
    // record.
    deliver_dispatch(std::move(*dispatched));
    return accepted;
}

// Marks as many queued jobs Running as the limit and the keys allow, and returns the notifications
// and starts for the caller to deliver. The caller must hold the registry lock and must pass the
// result to deliver_dispatch; otherwise a job would stay Running without a thread.
shared::Result<MaintenanceService::Dispatch> MaintenanceService::dispatch_queued_jobs(Registry& registry) {
    if (!registry.session_id) return std::unexpected(session_unavailable());
    Dispatch dispatch;
    for (;;) {
        // Counted afresh on each round, so a job started in one round blocks its keys for the
        // next.
        std::size_t active = 0;
        std::set<std::uint8_t> busy_keys;
        for (const auto& entry : registry.entries)
            if (is_active(entry.job)) {
                ++active;
                busy_keys.insert(entry.keys.begin(), entry.keys.end());
            }
        if (active >= max_active_executions) break;
        // Takes the oldest queued job with no busy key, so a blocked job does not hold up those
        // behind it. With system integrity running elevated on 8 and 0, an elevated print queue
        // job on 4 and 0 waits, while a DNS cache job that needs no elevation, with key 2, starts.
        auto next = std::find_if(registry.entries.begin(), registry.entries.end(), [&](const Entry& entry) {
            return entry.job.status == Status::Queued &&
                   std::none_of(entry.keys.begin(), entry.keys.end(), [&](std::uint8_t key) { return busy_keys.count(key) > 0; });
        });
        if (next == registry.entries.end()) break;
        auto& job = next->job;
        job.status = Status::Running;
        // A step in the elevated helper cannot be stopped from here, so such a job refuses a
        // cancel from the moment it starts.
        job.cancelable = !next->requires_elevation;
        job.started_at_ms = filesystem::metadata::now_unix_ms();
        job.revision = bump(job.revision);
        // The wall clock may be set back between queueing and starting; the wait is then logged as
        // 0 instead of a huge unsigned number.
        const std::uint64_t wait = *job.started_at_ms >= job.queued_at_ms ? *job.started_at_ms - job.queued_at_ms : 0;
        log::info(log_target,
                  "system_maintenance_job_started operation_id={} execution_id={} task_id={} revision={} queue_wait_ms={} "
                  "cancelable={}",
                  *registry.session_id, job.execution_id, job.task_id, job.revision, wait, bool_text(job.cancelable));
        // The copy is taken after all changes of this start, so the sink sees the status, start
        // time and revision together.
        dispatch.updates.push_back(Update{next->sink, job});
        dispatch.starts.push_back(JobStart{job.execution_id, job.task_id, next->prompt, next->cancel_flag,
                                           registry.guard ? registry.guard->cancellation_token() : std::stop_token{},
                                           *registry.session_id});
    }
    return dispatch;
}

// Finishes the queued elevated jobs as cancelled by the user and returns their updates for later
// delivery. Running jobs and queued jobs without elevation are left alone. The caller holds the
// registry lock.
std::vector<MaintenanceService::Update> MaintenanceService::decline_queued_elevated_jobs(Registry& registry) {
    std::vector<Update> updates;
    for (auto& entry : registry.entries) {
        if (!entry.requires_elevation || entry.job.status != Status::Queued) continue;
        auto& job = entry.job;
        job.status = Status::Finished;
        job.cancelable = false;
        job.finished_at_ms = filesystem::metadata::now_unix_ms();
        // NotChanged lets the user try these tasks again on the same scan, as rerun_refusal allows
        // it for a failure without changes.
        job.result = SystemMaintenanceResult{job.task_id, SystemMaintenanceResultStatus::Failed, SystemMaintenanceMutationState::NotChanged,
                                             false, false, SystemMaintenanceFailureReason::UserCancelled};
        job.revision = bump(job.revision);
        log::info(log_target, "system_maintenance_job_finished operation_id={} execution_id={} task_id={} revision={} status={} "
                  "failure_reason={} mutation_state={} restart_required=false",
                  optional_id_text(registry.session_id), job.execution_id, job.task_id, job.revision, log_name(job.result->status),
                  optional_log_name(job.result->failure_reason), log_name(job.result->mutation_state));
        updates.push_back(Update{entry.sink, job});
    }
    return updates;
}

// Drops the oldest finished entries beyond the limit; with two too many, the first two finished
// ones go. Unfinished entries are kept whatever their number. Iterators and references into the
// entries are invalid after this call.
void MaintenanceService::prune_finished_executions(Registry& registry) {
    auto finished = static_cast<std::size_t>(std::count_if(registry.entries.begin(), registry.entries.end(),
                                                           [](const Entry& e) { return e.job.status == Status::Finished; }));
    if (finished <= max_finished_executions) return;
    std::size_t excess = finished - max_finished_executions;
    // excess is captured by reference so that the countdown holds even if the algorithm copies the
    // predicate.
    std::erase_if(registry.entries, [&](const Entry& entry) {
        if (excess == 0 || entry.job.status != Status::Finished) return false;
        --excess;
        return true;
    });
}

// The session's operation ends here, with the registry held: an execute that finds no session
// afterwards never meets the old session's operation still registered (a refusal as busy).
std::optional<std::uint64_t> MaintenanceService::end_session_if_idle(Registry& registry) {
    // A queued job keeps the session open just as a running one does.
    const bool unfinished = std::any_of(registry.entries.begin(), registry.entries.end(),
                                        [](const Entry& e) { return e.job.status != Status::Finished; });
    if (unfinished) return std::nullopt;
    // The id is taken out before it is cleared, so that the caller can log the end after releasing
    // the lock.
    auto id = std::exchange(registry.session_id, std::nullopt);
    if (registry.guard) {
        registry.guard->mark_completed();
        registry.guard.reset();
    }
    return id;
}

// Does nothing without an id, so callers can pass on the answer of end_session_if_idle as it is.
void MaintenanceService::log_session_finished(std::optional<std::uint64_t> operation_id) {
    if (operation_id)
        log::info(log_target, "system_maintenance_execution_session_finished operation_id={} reason=queue_empty", *operation_id);
}

// A queued job is finished on the spot, while a running one is only asked to stop and finishes
// later through its own thread. The record returned is the state right after the request, so it
// may say Cancelling.
shared::Result<SystemMaintenanceJob> MaintenanceService::cancel_execution(std::string_view execution_id) {
    // Trimming serves only this test for a blank id; the search below compares the text as
    // received.
    if (shared::unicode::trim_white_space(execution_id).empty())
        return shared::fail(CoreErrorCode::InvalidInput, "system maintenance execution identifier is required", shared::CoreErrorReason::ExecutionUnknown);
    std::optional<std::uint64_t> ended_session;
    std::shared_ptr<const MaintenanceJobSink> sink;
    SystemMaintenanceJob copy;
    Dispatch dispatch;
    {
        auto held = registry_->lock();
        if (!held) return std::unexpected(registry_unavailable());
        Registry& registry = **held;
        auto found = std::find_if(registry.entries.begin(), registry.entries.end(),
                                  [&](const Entry& e) { return e.job.execution_id == execution_id; });
        if (found == registry.entries.end()) return shared::fail(CoreErrorCode::InvalidInput, "system maintenance job is unknown", shared::CoreErrorReason::ExecutionUnknown);
        auto& job = found->job;
        switch (job.status) {
            // Cancelling a finished job is not an error: the record comes back unchanged, with no
            // new revision and no notification.
            case Status::Finished: return job;
            case Status::Cancelling:
                return shared::fail(CoreErrorCode::InvalidInput, std::string(not_cancelable_message), shared::CoreErrorReason::CannotCancelNow);
            case Status::Running:
                // Covers elevated jobs and those that have entered an uninterruptible step.
                if (!job.cancelable)
                    return shared::fail(CoreErrorCode::InvalidInput, std::string(not_cancelable_message), shared::CoreErrorReason::CannotCancelNow);
                // The worker sees the flag the next time the platform polls its cancellation
                // check. Flag and status change under one lock, which enter_uncancellable relies
                // on.
                found->cancel_flag->store(true);
                job.status = Status::Cancelling;
                job.cancelable = false;
                job.revision = bump(job.revision);
                break;
            case Status::Queued:
                // No thread exists for this job, so the result is written here instead of in
                // finish_job. Nothing ran, hence NotChanged, and the task may be requested again
                // on the same scan.
                job.status = Status::Finished;
                job.cancelable = false;
                job.finished_at_ms = filesystem::metadata::now_unix_ms();
                job.result = SystemMaintenanceResult{job.task_id, SystemMaintenanceResultStatus::Failed,
                                                     SystemMaintenanceMutationState::NotChanged, false, false,
                                                     SystemMaintenanceFailureReason::UserCancelled};
                job.revision = bump(job.revision);
                break;
        }
        // Copied before pruning, which may remove this very entry or shift it and leave job and
        // found invalid.
        copy = job;
        sink = found->sink;
        prune_finished_executions(registry);
        if (registry.session_id) {
            auto dispatched = dispatch_queued_jobs(registry);
            if (dispatched) dispatch = std::move(*dispatched);
        }
        // Kept for the log line, because ending the session clears the id.
        const auto session_before = registry.session_id;
        // Must come after the dispatch: a job that is still queued or has just been started keeps
        // the session open.
        ended_session = end_session_if_idle(registry);
        log::info(log_target,
                  "system_maintenance_job_cancel_requested operation_id={} execution_id={} task_id={} revision={} state={}",
                  optional_id_text(session_before), copy.execution_id, copy.task_id, copy.revision, log_name(copy.status));
    }
    log_session_finished(ended_session);
    // The cancelled job is reported before the jobs dispatched with it.
    notify_job_update(sink, copy);
    deliver_dispatch(std::move(dispatch));
    return copy;
}

// The catalogue and the jobs are read under separate locks, one after the other, so the two parts
// may belong to slightly different moments.
shared::Result<SystemMaintenanceRuntime> MaintenanceService::runtime_snapshot() {
    auto catalog = catalog_session();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    SystemMaintenanceRuntime runtime;
    runtime.catalog = std::move(*catalog);
    auto held = registry_->lock();
    if (!held) return std::unexpected(registry_unavailable());
    for (const auto& entry : (*held)->entries) runtime.executions.push_back(entry.job);
    return runtime;
}

// ---- job worker ------------------------------------------------------------------------------------

void MaintenanceService::notify_job_update(const std::shared_ptr<const MaintenanceJobSink>& sink,
                                           const SystemMaintenanceJob& job) {
    // Tests both the pointer and the function in it, because an execute call may pass an empty
    // sink.
    if (!sink || !*sink) return;
    // An exception from the sink must stop here: finish_job calls this outside the try block of
    // run_job, so on a worker thread it would end the process. The job itself is not affected.
    try {
        (*sink)(job);
    } catch (...) {
        log::error(log_target, "system_maintenance_job_update_sink_panicked execution_id={} task_id={} revision={} state={}",
                   job.execution_id, job.task_id, job.revision, log_name(job.status));
    }
}

// Must be called without the registry lock, since both the sinks and a failed thread start may
// come back to the registry.
void MaintenanceService::deliver_dispatch(Dispatch dispatch) {
    // All updates go out before a thread is started, so the Running notice comes ahead of the
    // progress reports of the same job.
    for (const auto& update : dispatch.updates) notify_job_update(update.sink, update.job);
    for (auto& start : dispatch.starts) {
        {
            std::lock_guard lock(threads_mutex_);
            // Raised before the thread exists, so the destructor cannot see zero while a start is
            // under way.
            ++live_threads_;
        }
        try {
            // The thread owns a copy of start; the callbacks that run_job builds refer to it and
            // stay valid until run_job returns.
            std::thread([this, start]() {
                const std::string name = "maintenance-" + start.execution_id;
                ::pthread_setname_np(::pthread_self(), kernel_thread_name(name).c_str());
                // Returns only after finish_job has started the follow-up jobs, so the count below
                // is lowered after theirs has been raised.
                run_job(start);
                std::lock_guard lock(threads_mutex_);
                // Notified while the lock is held: a waiting destructor cannot go on before the
                // notification has been made.
                if (--live_threads_ == 0) threads_idle_.notify_all();
            }).detach();
        } catch (const std::system_error& failure) {
            {
                std::lock_guard lock(threads_mutex_);
                // Takes back the count raised above, because the thread that would have lowered it
                // never came to exist.
                if (--live_threads_ == 0) threads_idle_.notify_all();
            }
            const int code = failure.code().value();
            log::error(log_target,
                       "system_maintenance_worker_start_failed operation_id={} execution_id={} task_id={} error_kind={} "
                       "os_error_code={}",
                       start.operation_id, start.execution_id, start.task_id,
                       shared::io_category_name(shared::classify_windows_error(shared::windows_error_from_errno(code))),
                       code);
            // The job is already marked Running, so it must be finished here or its keys would
            // stay busy. The task never began, hence NotChanged. This runs on the calling thread
            // and may in turn dispatch further jobs.
            finish_job(start.execution_id,
                       SystemMaintenanceResult{start.task_id, SystemMaintenanceResultStatus::Failed,
                                               SystemMaintenanceMutationState::NotChanged, false, false,
                                               SystemMaintenanceFailureReason::PlatformFailure});
        }
    }
}

// The body of a worker thread: makes the platform call, turns its answer, error or exception into
// a result and hands that to finish_job. Each path ends there, so a started job does not remain
// active after its thread.
void MaintenanceService::run_job(const JobStart& start) {
    log::info(log_target, "system_maintenance_task_started operation_id={} execution_id={} task_id={}", start.operation_id,
              start.execution_id, start.task_id);
    const auto started = std::chrono::steady_clock::now();
    // Builds and logs a failed result. A cancellation is logged as information, since the user
    // asked for it; other kinds are warnings that carry a digest of the message instead of its
    // text.
    auto failure_result = [&](PlatformErrorKind kind, bool may_have_changed, std::optional<std::string> digest) {
        const auto elapsed = shared::elapsed_ms(started);
        SystemMaintenanceResult result{start.task_id, SystemMaintenanceResultStatus::Failed,
                                       may_have_changed ? SystemMaintenanceMutationState::MayHaveChanged
                                                        : SystemMaintenanceMutationState::NotChanged,
                                       false, false, failure_reason_of(kind)};
        if (kind == PlatformErrorKind::UserCancelled) {
            log::info(log_target, "system_maintenance_task_cancelled operation_id={} execution_id={} task_id={} mutation_state={} elapsed_ms={}",
                      start.operation_id, start.execution_id, start.task_id, log_name(result.mutation_state), elapsed);
        } else {
            log::warn(log_target,
                      "system_maintenance_task_failed operation_id={} execution_id={} task_id={} code={} mutation_state={} "
                      "error_digest={} elapsed_ms={}",
                      start.operation_id, start.execution_id, start.task_id, platform_kind_log_name(kind),
                      log_name(result.mutation_state), digest.value_or("none"), elapsed);
        }
        return result;
    };

    SystemMaintenanceResult result;
    try {
        // The callbacks, in member order: the cancellation check, the progress sink and the entry
        // into an uninterruptible step. They hold start by reference, so the platform must not
        // keep them after the call returns.
        MaintenanceRunControl control{
            [&start] { return start.cancel_flag->load() || start.session_stop.stop_requested(); },
            [this, &start](const SystemMaintenanceProgress& report) { record_progress(start, report); },
            [this, &start] { return enter_uncancellable(start); },
        };
        // Blocks this thread for the whole task. No lock of the service is held, so cancels and
        // snapshots go on meanwhile.
        auto outcome = platform_.execute_maintenance_task(start.task_id, start.prompt, control);
        if (!outcome) {
            // The platform itself says whether something may have changed before the error; that
            // decides if a rerun needs a new scan.
            result = failure_result(outcome.error().kind, outcome.error().mutation_possible,
                                    log::error_digest(outcome.error().message));
        } else if (outcome->task_id != start.task_id) {
            // An answer about another task says nothing reliable about this one, so a change is
            // assumed possible. The kind has no reason of its own and is shown as PlatformFailure.
            result = failure_result(PlatformErrorKind::InvalidData, true, std::nullopt);
        } else {
            const auto elapsed = shared::elapsed_ms(started);
            result.task_id = start.task_id;
            // Set before verification is looked at, so a run that changed something but could not
            // be verified ends as Failed with Changed.
            result.mutation_state =
                outcome->changed ? SystemMaintenanceMutationState::Changed : SystemMaintenanceMutationState::NotChanged;
            result.requires_restart = outcome->requires_restart;
            if (outcome->verified) {
                result.status = outcome->continues_in_background ? SystemMaintenanceResultStatus::Started
                                                                 : SystemMaintenanceResultStatus::Completed;
                result.verified = true;
                log::info(log_target,
                          "system_maintenance_task_native_finished operation_id={} execution_id={} task_id={} status={} "
                          "mutation_state={} verified=true restart_required={} elapsed_ms={}",
                          start.operation_id, start.execution_id, start.task_id, log_name(result.status),
                          log_name(result.mutation_state), bool_text(result.requires_restart), elapsed);
            } else {
                result.status = SystemMaintenanceResultStatus::Failed;
                result.verified = false;
                // Not a platform error: the call returned normally, but the effect was not
                // confirmed.
                result.failure_reason = SystemMaintenanceFailureReason::VerificationFailed;
                log::warn(log_target,
                          "system_maintenance_task_failed operation_id={} execution_id={} task_id={} code=VerificationFailed "
                          "mutation_state={} restart_required={} elapsed_ms={}",
                          start.operation_id, start.execution_id, start.task_id, log_name(result.mutation_state),
                          bool_text(result.requires_restart), elapsed);
            }
        }
    } catch (...) {
        log::error(log_target, "system_maintenance_worker_panicked operation_id={} execution_id={} task_id={} elapsed_ms={}",
                   start.operation_id, start.execution_id, start.task_id, shared::elapsed_ms(started));
        // The point at which the exception arose is unknown, so the result must allow for a
        // change.
        result = SystemMaintenanceResult{start.task_id, SystemMaintenanceResultStatus::Failed,
                                         SystemMaintenanceMutationState::MayHaveChanged, false, false,
                                         SystemMaintenanceFailureReason::PlatformFailure};
    }
    // Outside the try block, so that a failure while finishing is not mistaken for one of the task
    // and finished a second time.
    finish_job(start.execution_id, std::move(result));
}

// Stores a report from the running task and passes it on. A report that cannot be used is logged
// and dropped; the task goes on, since progress is only for display.
void MaintenanceService::record_progress(const JobStart& start, const SystemMaintenanceProgress& report) {
    auto dropped = [&](CoreErrorCode code) {
        log::warn(log_target,
                  "system_maintenance_progress_update_failed operation_id={} execution_id={} task_id={} code={} phase={} "
                  "current_step={} total_steps={} percent={}",
                  start.operation_id, start.execution_id, start.task_id, shared::core_error_code_name(code),
                  log_name(report.phase), optional_number_text(report.current_step),
                  optional_number_text(report.total_steps), optional_number_text(report.percent));
    };
    // Checked before the lock is taken, so that a malformed report does not touch the job.
    if (!progress_is_valid(report)) return dropped(CoreErrorCode::Platform);
    std::shared_ptr<const MaintenanceJobSink> sink;
    SystemMaintenanceJob copy;
    bool log_it = false;
    std::optional<std::uint64_t> session;
    {
        auto held = registry_->lock();
        if (!held) return dropped(CoreErrorCode::OperationFailed);
        auto& entries = (*held)->entries;
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return e.job.execution_id == start.execution_id; });
        if (found == entries.end()) return dropped(CoreErrorCode::OperationFailed);
        auto& job = found->job;
        // A Cancelling job still accepts reports, because its task is running until it notices the
        // request. A report for a job that is no longer active is dropped without a log line.
        if (!is_active(job)) return;
        // A repeated report neither raises the revision nor reaches the sink, so a task may report
        // as often as it likes.
        if (job.progress && *job.progress == report) return;
        // Chooses which reports are logged: the first one, a change of phase, and a percent that
        // reaches another ten. The sink gets the others as well.
        if (!job.progress) {
            log_it = true;
        } else if (job.progress->phase != report.phase) {
            log_it = true;
        } else if (report.percent) {
            // Integer division compares tens: from 19 to 20 is 1 to 2 and is logged, from 20 to 25
            // is not. A missing earlier percent counts as 0, so a first value of 7 in the same
            // phase is not logged but 12 is.
            const unsigned previous_tens = job.progress->percent ? *job.progress->percent / 10 : 0;
            log_it = *report.percent / 10 != previous_tens;
        }
        job.progress = report;
        job.revision = bump(job.revision);
        // Copied so that the log line and the sink can use the job after the lock is released.
        copy = job;
        sink = found->sink;
        session = (*held)->session_id;
    }
    if (log_it)
        log::info(log_target,
                  "system_maintenance_task_progress operation_id={} execution_id={} task_id={} revision={} phase={} "
                  "current_step={} total_steps={} percent={}",
                  optional_id_text(session), copy.execution_id, copy.task_id, copy.revision, log_name(report.phase),
                  optional_number_text(report.current_step), optional_number_text(report.total_steps),
                  optional_number_text(report.percent));
    notify_job_update(sink, copy);
}

// Decides under the registry lock whether the step may begin. A cancel takes the same lock, so one
// of the two comes first: either the cancel has set its flag and this returns false, or cancelable
// is already false and the cancel is refused.
bool MaintenanceService::enter_uncancellable(const JobStart& start) {
    std::shared_ptr<const MaintenanceJobSink> sink;
    SystemMaintenanceJob copy;
    {
        auto held = registry_->lock();
        // Without the registry the job cannot be marked, so the step is not allowed to begin.
        if (!held) return false;
        auto& entries = (*held)->entries;
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return e.job.execution_id == start.execution_id; });
        // A stop of the whole session sets no flag on the job, so it is tested separately.
        if (found == entries.end() || found->job.status != Status::Running || found->cancel_flag->load() ||
            start.session_stop.stop_requested())
            return false;
        // A repeated call, or one from an elevated job that was not cancelable from its start,
        // allows the step without a new revision or notification.
        if (!found->job.cancelable) return true;
        found->job.cancelable = false;
        found->job.revision = bump(found->job.revision);
        copy = found->job;
        sink = found->sink;
    }
    notify_job_update(sink, copy);
    return true;
}

// Closes a started job: records the result, frees its keys, dispatches what can now run and ends
// the session if nothing is left. All of that happens under one hold of the registry lock, so a
// snapshot does not show the states in between.
void MaintenanceService::finish_job(const std::string& execution_id, SystemMaintenanceResult result) {
    std::optional<std::uint64_t> ended_session;
    std::shared_ptr<const MaintenanceJobSink> sink;
    SystemMaintenanceJob copy;
    Dispatch dispatch;
    {
        auto held = registry_->lock();
        if (!held) {
            log::error(log_target, "system_maintenance_job_finalize_failed execution_id={} code=OperationFailed", execution_id);
            return;
        }
        Registry& registry = **held;
        auto found = std::find_if(registry.entries.begin(), registry.entries.end(),
                                  [&](const Entry& e) { return e.job.execution_id == execution_id; });
        if (found == registry.entries.end()) {
            log::error(log_target, "system_maintenance_job_finalize_failed execution_id={} code=OperationFailed", execution_id);
            return;
        }
        // The status is overwritten whether the job was Running or Cancelling. A job that
        // completed in spite of a cancel therefore keeps its real result.
        auto& job = found->job;
        job.status = Status::Finished;
        job.cancelable = false;
        job.finished_at_ms = filesystem::metadata::now_unix_ms();
        job.progress.reset();
        job.result = result;
        job.revision = bump(job.revision);
        // Taken before pruning for the same reason as in cancel_execution: the entry may be gone
        // afterwards.
        copy = job;
        sink = found->sink;
        // The user declined the administrator prompt: the helper tasks queued behind it end the same
        // way instead of asking again, one prompt after another.
        std::vector<Update> declined;
        // Must come before the dispatch below, which would otherwise start the next elevated job
        // and bring up its prompt.
        if (found->requires_elevation && result.failure_reason == SystemMaintenanceFailureReason::UserCancelled)
            declined = decline_queued_elevated_jobs(registry);
        prune_finished_executions(registry);
        // Read before the session can end, so that the log line still names it.
        const auto session = registry.session_id;
        // The job finishing here kept the session open until now, so a session id is expected to
        // be present.
        auto dispatched = dispatch_queued_jobs(registry);
        if (!dispatched) {
            log::error(log_target, "system_maintenance_job_finalize_failed execution_id={} code={}", execution_id,
                       shared::core_error_code_name(dispatched.error().code));
            return;
        }
        dispatch = std::move(*dispatched);
        // The declined jobs are reported ahead of the newly started ones. The finished job itself
        // comes first, through the separate call below.
        dispatch.updates.insert(dispatch.updates.begin(), std::make_move_iterator(declined.begin()), std::make_move_iterator(declined.end()));
        // Ends the session only if the dispatch started nothing and nothing is queued, so a chain
        // of jobs stays within one session.
        ended_session = end_session_if_idle(registry);
        log::info(log_target,
                  "system_maintenance_job_finished operation_id={} execution_id={} task_id={} revision={} status={} "
                  "failure_reason={} mutation_state={} restart_required={}",
                  optional_id_text(session), copy.execution_id, result.task_id, copy.revision, log_name(result.status),
                  optional_log_name(result.failure_reason), log_name(result.mutation_state),
                  bool_text(result.requires_restart));
    }
    log_session_finished(ended_session);
    notify_job_update(sink, copy);
    // Starts the follow-up threads from this one, which is why the live count does not touch zero
    // in between.
    deliver_dispatch(std::move(dispatch));
}

}  // namespace quillfern::core::maintenance
