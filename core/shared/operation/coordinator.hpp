#pragma once
// The process-wide operation coordinator: decides whether an operation of a kind may start now,
// must wait behind conflicting operations, or is refused; hands out ids, cancellation flags and
// guards; cancels running or waiting operations by kind; and takes the cross-process lock files.
#include "core/shared/error.hpp"
#include "core/shared/operation/kinds.hpp"
#include "core/shared/operation/lock_files.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/shared/storage_paths.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace quillfern::core::shared::operation {

class OperationCoordinator;

// Held by an operation while it runs; destroying it finishes the operation: the lock files are
// released, the coordinator forgets the operation and wakes waiting begins, and
// "operation_finished" is logged with the status ("cancelled" whenever the flag is set, else
// "completed", "deferred" or, without a mark, "failed").
class OperationGuard {
public:
    OperationGuard(OperationGuard&& other) noexcept;
    OperationGuard& operator=(OperationGuard&& other) noexcept;
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    ~OperationGuard();

    std::uint64_t id() const { return id_; }
    OperationKind kind() const { return kind_; }

    // Another reference to the operation's cancellation flag, for its worker threads.
    std::stop_token cancellation_token() const { return cancel_flag_.get_token(); }
    bool is_cancelled() const { return cancel_flag_.stop_requested(); }
    // Fails with {OperationCancelled, "operation cancelled"} once the flag is set.
    Status ensure_not_cancelled() const;

    // The last mark wins.
    void mark_completed() { status_ = Mark::Completed; }
    void mark_deferred() { status_ = Mark::Deferred; }

private:
    friend class OperationCoordinator;
    enum class Mark : std::uint8_t { Unmarked = 0, Completed = 1, Deferred = 2 };

    OperationGuard(OperationCoordinator* coordinator, std::vector<ProcessLockHandle> lock_handles,
                   std::stop_source cancel_flag, std::uint64_t id, OperationKind kind);
    void finish() noexcept;

    OperationCoordinator* coordinator_ = nullptr;  // null once finished or moved from
    std::vector<ProcessLockHandle> lock_handles_;
    std::chrono::steady_clock::time_point started_at_;
    std::stop_source cancel_flag_;
    std::uint64_t id_ = 0;
    OperationKind kind_ = OperationKind::CleanupScan;
    Mark status_ = Mark::Unmarked;
};

// Registered by the command bridge around a dispatched command, from dispatch until the command
// returns. A cancel of its kind that finds no running or waiting operation sets the ticket's
// flag, and the next begin of that kind adopts the flag, so a cancel that arrives between dispatch
// and begin is not lost: that begin fails with "operation cancelled". A cancel after begin reaches
// the operation through the same flag. Movable; destroying it unregisters it.
class DispatchTicket {
public:
    DispatchTicket() = default;  // registers nothing
    DispatchTicket(DispatchTicket&& other) noexcept;
    DispatchTicket& operator=(DispatchTicket&& other) noexcept;
    DispatchTicket(const DispatchTicket&) = delete;
    DispatchTicket& operator=(const DispatchTicket&) = delete;
    ~DispatchTicket();

    bool registered() const { return coordinator_ != nullptr; }
    OperationKind kind() const { return kind_; }
    bool cancel_requested() const { return flag_.stop_requested(); }
    std::stop_token token() const { return flag_.get_token(); }

private:
    friend class OperationCoordinator;
    DispatchTicket(OperationCoordinator* coordinator, std::uint64_t ticket_id, OperationKind kind,
                   std::stop_source flag)
        : coordinator_(coordinator), ticket_id_(ticket_id), kind_(kind), flag_(std::move(flag)) {}
    void unregister() noexcept;

    OperationCoordinator* coordinator_ = nullptr;
    std::uint64_t ticket_id_ = 0;
    OperationKind kind_ = OperationKind::CleanupScan;
    std::stop_source flag_{std::nostopstate};
};

class OperationCoordinator {
public:
    // The process-wide coordinator: created on first use, never destroyed; ids count from 1 in
    // this process; lock files go to the runtime directory of the process's storage paths.
    static OperationCoordinator& instance();

    // A separate coordinator (tests, tools): its own ids from 1 and its own state; it reads the
    // runtime directory from `storage` at each begin. Both must outlive every guard and ticket.
    explicit OperationCoordinator(const storage_paths::StoragePathsCell& storage);
    OperationCoordinator(const OperationCoordinator&) = delete;
    OperationCoordinator& operator=(const OperationCoordinator&) = delete;

    // Begins an operation of `kind`: refused at once (OperationBusy) while an operation of the
    // same kind runs or waits; otherwise waits, without a time-out, while a running operation or
    // an earlier waiting one holds a conflicting claim; then takes the lock files.
    // May block for as long as conflicting operations run: call it on a worker thread (the
    // runtime's blocking pool), never on the thread of the shell's event loop.
    Result<OperationGuard> begin(OperationKind kind);

    // Requests cancellation of the running operation of that kind, else of the waiting one. When
    // there is neither, sets the flags of the pending dispatch tickets of that kind (logged as
    // "operation_cancel_requested operation_id=0 operation_kind=<kind> pending_dispatches=<n>";
    // id 0 is never an operation's). With no ticket either, nothing happens and nothing is logged.
    void cancel_kind(OperationKind kind);

    // The process is ending: requests cancellation of every running and waiting operation and of
    // every pending dispatch, through the same flags a cancel of their kind sets (each running or
    // waiting one logged as "operation_cancel_requested operation_id=<id> operation_kind=<kind>"),
    // and from now on refuses every begin as cancelled.
    void cancel_all();

    // Waits until no operation runs or waits (their guards are gone), at most until `deadline`;
    // false when one still does then (or the coordinator is unavailable).
    bool wait_until_idle(std::chrono::steady_clock::time_point deadline);

    // Removes the running entry with this id and wakes all waiting begins.
    void release(std::uint64_t operation_id);

    // Registers a pending cancellation flag for a dispatched command of `kind` (see DispatchTicket).
    DispatchTicket register_dispatch(OperationKind kind);

    // A consistent view of the entries, for diagnostics and tests; once the coordinator is
    // unavailable, only `unavailable` (what it held may be half-changed).
    struct EntryView {
        std::uint64_t id;
        OperationKind kind;
        friend bool operator==(const EntryView&, const EntryView&) = default;
    };
    struct Snapshot {
        std::vector<EntryView> running;
        std::vector<EntryView> queued;
        std::size_t pending_dispatches = 0;
        bool unavailable = false;
    };
    Snapshot snapshot() const;

private:
    friend class DispatchTicket;

    struct Entry {
        std::span<const ResourceClaim> claims;
        std::stop_source cancel_flag;
        std::uint64_t id;
        OperationKind kind;
    };
    struct PendingDispatch {
        std::uint64_t ticket_id;
        OperationKind kind;
        std::stop_source flag;
        bool adopted = false;
    };
    struct Conflict {
        OperationKind blocking_kind;
        OperationResource resource;
    };

    OperationCoordinator();  // the process instance: reads the process-wide storage paths

    // What the lock guards. A failure while it is half-changed poisons the lock for good: the
    // coordinator is then unavailable.
    struct State {
        std::uint64_t next_ticket_id = 1;
        std::vector<Entry> running;
        std::vector<Entry> queued;
        std::vector<PendingDispatch> pending;
        bool ending = false;  // cancel_all was called: nothing begins any more
    };

    void unregister_dispatch(std::uint64_t ticket_id) noexcept;
    static std::stop_source adopt_dispatch_flag(State& state, OperationKind kind);
    static std::optional<Conflict> find_conflict(const State& state, std::span<const ResourceClaim> claims, std::uint64_t own_id);

    const storage_paths::StoragePathsCell& storage_;
    std::atomic<std::uint64_t> next_id_{1};
    mutable PoisoningMutex<State> state_;
    std::condition_variable_any changed_;
};

// Cancel entry points of the web UI's cancel commands (process-wide coordinator).
void cancel_cleanup_scan();
void cancel_analysis();
void cancel_large_files();
void cancel_duplicate_files();
void cancel_application_scan();
void cancel_applications();
void cancel_application_leftover_cleanup();
void cancel_cleanup();
void cancel_startup_scan();
void cancel_startup_change();
void cancel_system_settings_scan();
void cancel_system_maintenance_scan();

}  // namespace quillfern::core::shared::operation
