/*
 * Decides which operations may run side by side and carries cancel requests to them. begin checks
 * an operation against the lists of running and queued ones, waits while its resources are taken,
 * then acquires the process locks and returns an OperationGuard; the end of that guard undoes all
 * of it and wakes the waiters. A DispatchTicket covers the time before begin: its stop flag is
 * adopted by a later begin of the same kind, so an early cancel is not lost. The lists share one
 * lock, and an exception during a change poisons it, after which begin reports the coordinator as
 * unavailable.
 */
#include "core/shared/operation/coordinator.hpp"

#include "core/shared/freed_memory.hpp"
#include "core/shared/log.hpp"

#include <algorithm>
#include <utility>

namespace quillfern::core::shared::operation {
namespace {

constexpr std::string_view log_target = "quillfern_core::shared::operation";

std::unexpected<CoreError> unavailable_error() {
    return fail(CoreErrorCode::OperationFailed, "the operation coordinator is temporarily unavailable");
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A start that lies ahead of the clock counts as 0; the cast to unsigned would otherwise make
    // a huge number of it.
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// ---- OperationGuard -----------------------------------------------------------------------

OperationGuard::OperationGuard(OperationCoordinator* coordinator, std::vector<ProcessLockHandle> lock_handles,
                               std::stop_source cancel_flag, std::uint64_t id, OperationKind kind)
    : coordinator_(coordinator),
      lock_handles_(std::move(lock_handles)),
      started_at_(std::chrono::steady_clock::now()),
      cancel_flag_(std::move(cancel_flag)),
      id_(id),
      kind_(kind) {}

// A null coordinator_ marks a guard that was moved from. finish() returns at once for it, so each
// operation is released by one guard only.
OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : coordinator_(std::exchange(other.coordinator_, nullptr)),
      lock_handles_(std::move(other.lock_handles_)),
      started_at_(other.started_at_),
      cancel_flag_(std::move(other.cancel_flag_)),
      id_(other.id_),
      kind_(other.kind_),
      status_(other.status_) {}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
    if (this != &other) {
        // The operation held so far has to end before its fields are overwritten. Otherwise its
        // entry would stay in the running list and block its kind and resources from then on.
        finish();
        coordinator_ = std::exchange(other.coordinator_, nullptr);
        lock_handles_ = std::move(other.lock_handles_);
        started_at_ = other.started_at_;
        cancel_flag_ = std::move(other.cancel_flag_);
        id_ = other.id_;
        kind_ = other.kind_;
        status_ = other.status_;
    }
    return *this;
}

OperationGuard::~OperationGuard() { finish(); }

Status OperationGuard::ensure_not_cancelled() const {
    if (is_cancelled()) return std::unexpected(operation_cancelled_error());
    return {};
}

// Ends the operation at most once, however often it is called. The process locks go first, because
// release() wakes waiting operations, and one of them may at once try to acquire the same locks.
void OperationGuard::finish() noexcept {
    if (coordinator_ == nullptr) return;
    auto* coordinator = std::exchange(coordinator_, nullptr);
    for (auto& handle : lock_handles_) {
        release_process_lock(handle);
        handle.close();
    }
    lock_handles_.clear();
    coordinator->release(id_);

    // A stop request outweighs the mark: an operation marked Completed is still logged as
    // cancelled if its flag was set. Leaving the scope without a mark, by an early return or an
    // exception, counts as failed, and only that case is logged as a warning.
    const bool cancelled = cancel_flag_.stop_requested();
    std::string_view status = cancelled                      ? "cancelled"
                              : status_ == Mark::Completed ? "completed"
                              : status_ == Mark::Deferred  ? "deferred"
                                                             : "failed";
    try {
        const auto level = (!cancelled && status_ == Mark::Unmarked) ? log::Level::Warn : log::Level::Info;
        if (log::enabled(level))
            log::write(level, log_target,
                       fmt::format("operation_finished operation_id={} operation_kind={} status={} cancelled={} "
                                   "elapsed_ms={}",
                                   id_, operation_kind_name(kind_), status, cancelled ? "true" : "false",
                                   whole_ms_since(started_at_)));
    } catch (...) {
        // A failing log sink must not turn the end of an operation into a crash.
    }
}

// ---- DispatchTicket -------------------------------------------------------------------------

DispatchTicket::DispatchTicket(DispatchTicket&& other) noexcept
    : coordinator_(std::exchange(other.coordinator_, nullptr)),
      ticket_id_(other.ticket_id_),
      kind_(other.kind_),
      flag_(std::move(other.flag_)) {}

DispatchTicket& DispatchTicket::operator=(DispatchTicket&& other) noexcept {
    if (this != &other) {
        // Without this the old ticket's entry would stay in the pending list, and a later begin of
        // that kind could adopt its flag.
        unregister();
        coordinator_ = std::exchange(other.coordinator_, nullptr);
        ticket_id_ = other.ticket_id_;
        kind_ = other.kind_;
        flag_ = std::move(other.flag_);
    }
    return *this;
}

DispatchTicket::~DispatchTicket() { unregister(); }

void DispatchTicket::unregister() noexcept {
    if (auto* coordinator = std::exchange(coordinator_, nullptr)) coordinator->unregister_dispatch(ticket_id_);
}

// ---- OperationCoordinator -------------------------------------------------------------------

OperationCoordinator& OperationCoordinator::instance() {
    // Guards and tickets keep a plain pointer to the coordinator and may end while the process
    // exits, so it has to outlive them.
    static auto* coordinator = new OperationCoordinator();  // never destroyed
    return *coordinator;
}

OperationCoordinator::OperationCoordinator() : OperationCoordinator(storage_paths::process_storage_paths()) {}

OperationCoordinator::OperationCoordinator(const storage_paths::StoragePathsCell& storage) : storage_(storage) {}

// Blocks until the operation may run, is cancelled or is refused. Under the state lock it refuses
// a second operation of the same kind, waits out conflicts and enters the running list; only then,
// without that lock, does it acquire the process locks.
Result<OperationGuard> OperationCoordinator::begin(OperationKind kind) {
    const auto claims = operation_claims(kind);
    // The id is drawn before any check, so refused calls leave gaps in the numbering. It only has
    // to be unique, for which relaxed order is enough.
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    const auto began_at = std::chrono::steady_clock::now();
    // Carries no stop state yet; the flag that counts is assigned below, once the operation has
    // been admitted.
    std::stop_source cancel_flag{std::nostopstate};
    bool was_queued = false;
    {
        auto state = state_.lock();
        if (!state) return unavailable_error();
        try {
            // Set by cancel_all; from then on each new begin is answered as cancelled.
            if ((*state)->ending) return std::unexpected(operation_cancelled_error());
            // A kind appears at most once in the running and queued lists together. The lock is
            // not let go between this search and the entry into one of the lists, so two calls
            // cannot both pass.
            auto same_kind = [kind](const Entry& entry) { return entry.kind == kind; };
            const Entry* existing = nullptr;
            if (auto it = std::ranges::find_if((*state)->running, same_kind); it != (*state)->running.end()) existing = &*it;
            else if (auto it2 = std::ranges::find_if((*state)->queued, same_kind); it2 != (*state)->queued.end()) existing = &*it2;
            if (existing != nullptr)
                return fail(CoreErrorCode::OperationBusy,
                            fmt::format("another Quillfern operation is already running: {} ({})",
                                        operation_kind_name(kind), existing->id),
                            CoreErrorReason::SameTaskRunning);

            // Comes after the busy check, so a refused call does not use up a ticket's flag. The
            // flag may already be stopped by an earlier cancel; the first pass of the loop then
            // returns.
            cancel_flag = adopt_dispatch_flag(**state, kind);
            auto leave_queue = [&] {
                if (was_queued) std::erase_if((*state)->queued, [id](const Entry& entry) { return entry.id == id; });
            };
            // Each wake-up tests everything again, since a notification goes to all waiters and
            // says neither what changed nor for whom.
            for (;;) {
                if (cancel_flag.stop_requested()) {
                    leave_queue();
                    // Those further back may have been waiting only for this entry, so they have
                    // to look again once it is gone.
                    changed_.notify_all();
                    return std::unexpected(operation_cancelled_error());
                }
                if (claims.empty()) break;
                auto conflict = find_conflict(**state, claims, was_queued ? id : 0);
                if (!conflict) break;
                // The entry is added on the first conflict only, so later wake-ups neither lose
                // its place in the queue nor log it twice.
                if (!was_queued) {
                    (*state)->queued.push_back(Entry{claims, cancel_flag, id, kind});
                    was_queued = true;
                    log::info(log_target,
                              "operation_queued operation_id={} operation_kind={} blocking_kind={} resource={} "
                              "queue_depth={}",
                              id, operation_kind_name(kind), operation_kind_name(conflict->blocking_kind),
                              operation_resource_name(conflict->resource), (*state)->queued.size());
                }
                state->wait(changed_);
                // The state may have been poisoned during the wait, so this is tested before the
                // loop reads the lists again.
                if (state->poisoned()) {
                    leave_queue();
                    return unavailable_error();
                }
            }
            // Leaving the queue and entering the running list happen under one hold of the lock,
            // so no other begin can find the operation in neither.
            leave_queue();
            (*state)->running.push_back(Entry{claims, cancel_flag, id, kind});
        } catch (...) {
            // A failure while the state is half-changed: nothing can be trusted any more.
            state->poison();
            // Waiters notice the poisoning only when woken; without this they could sleep on, as
            // no operation can be released normally any more.
            changed_.notify_all();
            return unavailable_error();
        }
    }

    // The state lock is free by now, so slow work on the process locks does not hold up other
    // callers. The entry in the running list already keeps conflicting operations of this process
    // away.
    auto paths = storage_.get();
    auto locks = paths ? acquire_process_locks(paths->get(), process_lock_requests(kind), kind)
                       : Result<std::vector<ProcessLockHandle>>(std::unexpected(std::move(paths.error())));
    if (!locks) {
        // No guard exists yet to remove the entry, so a failure has to do it here; otherwise the
        // kind would stay busy.
        release(id);
        return std::unexpected(std::move(locks.error()));
    }

    // The wait is measured from the entry into begin, so it also includes the time spent acquiring
    // the process locks.
    log::info(log_target, "operation_started operation_id={} operation_kind={} queued={} queue_wait_ms={} resource_count={}",
              id, operation_kind_name(kind), was_queued ? "true" : "false", whole_ms_since(began_at), claims.size());
    return OperationGuard(this, std::move(*locks), std::move(cancel_flag), id, kind);
}

// Returns the first obstacle: the kind of the other operation and the resource of this one's claim
// that clashes. Example: A runs and holds X, B waits for X and Y, then C asks for Y. C waits too,
// although nothing running holds Y, because B came first. Otherwise a stream of small operations
// could keep B waiting without end.
std::optional<OperationCoordinator::Conflict> OperationCoordinator::find_conflict(const State& state, std::span<const ResourceClaim> claims,
                                                                                  std::uint64_t own_id) {
    auto conflict_with = [&](const Entry& entry) -> std::optional<Conflict> {
        for (const auto& mine : claims)
            for (const auto& theirs : entry.claims)
                if (mine.conflicts_with(theirs)) return Conflict{entry.kind, mine.resource};
        return std::nullopt;
    };
    for (const auto& entry : state.running)
        if (auto conflict = conflict_with(entry)) return conflict;
    // Operations that arrived earlier keep their turn, even while they wait themselves.
    for (const auto& entry : state.queued) {
        // Entries are appended in order of arrival, so those from here on came later and do not
        // count; otherwise two waiting operations could block each other for good. A caller that
        // is not queued yet passes 0 and is compared with the whole queue, which relies on no
        // entry having the id 0.
        if (entry.id == own_id) break;
        if (auto conflict = conflict_with(entry)) return conflict;
    }
    return std::nullopt;
}

// Called by the guard when an operation ends and by begin when the process locks fail. All waiters
// are woken, as the freed resources may let several of them start.
void OperationCoordinator::release(std::uint64_t operation_id) {
    {
        auto state = state_.lock();
        if (state) {
            std::erase_if((*state)->running, [operation_id](const Entry& entry) { return entry.id == operation_id; });
            changed_.notify_all();
            // Read under the lock, but acted on after state.reset(), so that returning memory does
            // not keep other callers waiting.
            const bool idle = (*state)->running.empty() && (*state)->queued.empty();
            state.reset();
            // What the finished operations freed goes back to the system once none runs or waits
            // (their workers' arenas would keep it resident); the next operation asks afresh.
            if (idle) freed_memory::return_to_system();
            return;
        }
    }
    log::warn(log_target, "operation_release_failed operation_id={} reason=coordinator_poisoned", operation_id);
}

// Stops the running or queued operation of this kind. Only if there is none does it turn to the
// pending dispatches, and then it stops all tickets of the kind, so that a begin adopting one of
// their flags returns as cancelled.
void OperationCoordinator::cancel_kind(OperationKind kind) {
    // The flags are set after the lock is let go, so that stop callbacks that workers registered on
    // their tokens never run under the coordinator's lock; the waiters are woken afterwards.
    std::vector<std::stop_source> to_cancel;
    bool poisoned = false;
    {
        auto state = state_.lock();
        if (!state) {
            poisoned = true;
        } else {
            try {
                auto same_kind = [kind](const Entry& entry) { return entry.kind == kind; };
                const Entry* target = nullptr;
                if (auto it = std::ranges::find_if((*state)->running, same_kind); it != (*state)->running.end()) target = &*it;
                else if (auto it2 = std::ranges::find_if((*state)->queued, same_kind); it2 != (*state)->queued.end()) target = &*it2;
                if (target != nullptr) {
                    // Copies of a stop_source share one stop state, so a request made through this
                    // copy also reaches the entry, the guard and the ticket.
                    to_cancel.push_back(target->cancel_flag);
                    log::info(log_target, "operation_cancel_requested operation_id={} operation_kind={}", target->id,
                              operation_kind_name(kind));
                } else {
                    for (const auto& pending : (*state)->pending)
                        if (pending.kind == kind) to_cancel.push_back(pending.flag);
                    if (!to_cancel.empty())
                        log::info(log_target,
                                  "operation_cancel_requested operation_id=0 operation_kind={} pending_dispatches={}",
                                  operation_kind_name(kind), to_cancel.size());
                }
            } catch (...) {
                // Flags gathered before the failure are still stopped below.
                state->poison();
                changed_.notify_all();
            }
        }
    }
    if (poisoned) {
        log::warn(log_target, "operation_cancel_failed operation_kind={} reason=coordinator_poisoned",
                  operation_kind_name(kind));
        return;
    }
    if (to_cancel.empty()) return;
    for (auto& flag : to_cancel) flag.request_stop();
    // A begin between its test of the flag and its wait holds the lock: taking it once here means
    // that begin is waiting by now, and the notification reaches it.
    { auto state = state_.lock(); }
    changed_.notify_all();
}

// Sets the ending mark and gathers the flags under one hold of the lock: an operation is either in
// the lists and stopped here, or it calls begin later and is refused there.
void OperationCoordinator::cancel_all() {
    // As in cancel_kind: the flags are set once the lock is let go, then the waiters are woken.
    std::vector<std::stop_source> to_cancel;
    {
        auto state = state_.lock();
        if (!state) {
            log::warn(log_target, "operation_cancel_failed operation_kind=all reason=coordinator_poisoned");
            return;
        }
        try {
            (*state)->ending = true;
            for (const auto* entries : {&(*state)->running, &(*state)->queued}) {
                for (const auto& entry : *entries) {
                    to_cancel.push_back(entry.cancel_flag);
                    log::info(log_target, "operation_cancel_requested operation_id={} operation_kind={}", entry.id,
                              operation_kind_name(entry.kind));
                }
            }
            // Flags of dispatches that have not begun are included. One already adopted may be in
            // the list twice, which does no harm: a second stop request has no effect.
            for (const auto& pending : (*state)->pending) to_cancel.push_back(pending.flag);
        } catch (...) {
            state->poison();
        }
    }
    for (auto& flag : to_cancel) flag.request_stop();
    { auto state = state_.lock(); }
    changed_.notify_all();
}

// True only if nothing runs or waits before the deadline passes. It neither cancels anything nor
// keeps new operations out, and pending dispatches do not count; to shut down, call cancel_all
// first.
bool OperationCoordinator::wait_until_idle(std::chrono::steady_clock::time_point deadline) {
    auto state = state_.lock();
    if (!state) return false;
    const auto ended = [&] { return state->poisoned() || ((*state)->running.empty() && (*state)->queued.empty()); };
    // Poisoning also ends the wait, so it is tested once more to keep it from passing for idle.
    return state->wait_until(changed_, deadline, ended) && !state->poisoned();
}

DispatchTicket OperationCoordinator::register_dispatch(OperationKind kind) {
    auto state = state_.lock();
    if (!state) return DispatchTicket();  // an unavailable coordinator begins nothing to cancel
    // The ticket and its list entry hold copies of this one flag, which is how a cancel that finds
    // the entry reaches the ticket.
    std::stop_source flag;
    const std::uint64_t ticket_id = (*state)->next_ticket_id++;
    (*state)->pending.push_back(PendingDispatch{ticket_id, kind, flag, false});
    return DispatchTicket(this, ticket_id, kind, std::move(flag));
}

// Removing the entry does not affect an operation that adopted the flag, because its own copy
// keeps the stop state alive.
void OperationCoordinator::unregister_dispatch(std::uint64_t ticket_id) noexcept {
    auto state = state_.lock();
    if (!state) return;
    std::erase_if((*state)->pending, [ticket_id](const PendingDispatch& pending) { return pending.ticket_id == ticket_id; });
}

std::stop_source OperationCoordinator::adopt_dispatch_flag(State& state, OperationKind kind) {
    // The oldest ticket of this kind that no operation has adopted yet; else a fresh flag.
    for (auto& pending : state.pending) {
        if (pending.kind == kind && !pending.adopted) {
            // The entry stays in the list until its ticket ends. The mark gives two tickets of one
            // kind to two begins in turn, so that they do not share a flag.
            pending.adopted = true;
            return pending.flag;
        }
    }
    return std::stop_source{};
}

// The lists are copied under one hold of the lock, so they describe the same moment. The pending
// count includes tickets whose flag has been adopted.
OperationCoordinator::Snapshot OperationCoordinator::snapshot() const {
    Snapshot out;
    auto state = state_.lock();
    if (!state) {
        out.unavailable = true;  // what it held may be half-changed
        return out;
    }
    for (const auto& entry : (*state)->running) out.running.push_back({entry.id, entry.kind});
    for (const auto& entry : (*state)->queued) out.queued.push_back({entry.id, entry.kind});
    out.pending_dispatches = (*state)->pending.size();
    return out;
}

// ---- cancel entry points ----------------------------------------------------------------------

void cancel_cleanup_scan() { OperationCoordinator::instance().cancel_kind(OperationKind::CleanupScan); }
// Like its neighbours, this acts on the process-wide coordinator and changes nothing when no
// operation or dispatch of its kind exists. It returns without waiting for the operation to end.
void cancel_analysis() { OperationCoordinator::instance().cancel_kind(OperationKind::Analysis); }
void cancel_large_files() { OperationCoordinator::instance().cancel_kind(OperationKind::LargeFiles); }
void cancel_duplicate_files() { OperationCoordinator::instance().cancel_kind(OperationKind::DuplicateFiles); }
void cancel_application_scan() { OperationCoordinator::instance().cancel_kind(OperationKind::ApplicationScan); }
void cancel_applications() { OperationCoordinator::instance().cancel_kind(OperationKind::Applications); }
void cancel_application_leftover_cleanup() {
    OperationCoordinator::instance().cancel_kind(OperationKind::ApplicationLeftoverCleanup);
}
void cancel_cleanup() { OperationCoordinator::instance().cancel_kind(OperationKind::Cleanup); }
void cancel_startup_scan() { OperationCoordinator::instance().cancel_kind(OperationKind::StartupScan); }
void cancel_startup_change() { OperationCoordinator::instance().cancel_kind(OperationKind::StartupChange); }
void cancel_system_settings_scan() { OperationCoordinator::instance().cancel_kind(OperationKind::SystemSettingsScan); }
void cancel_system_maintenance_scan() {
    OperationCoordinator::instance().cancel_kind(OperationKind::SystemMaintenanceScan);
}

}  // namespace quillfern::core::shared::operation
