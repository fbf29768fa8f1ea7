#pragma once
// The process-wide asynchronous runtime of the commands: a multi-threaded pool for command tasks
// (short, never blocking) and a separate, growing pool for blocking work (file system, registry,
// waiting in the operation coordinator; see blocking_pool.hpp for its bounds). Created on first use
// and kept for the life of the process; `shut_down` ends its work when the application ends.
#include "app/commands/blocking_pool.hpp"

#include <chrono>

namespace quillfern::app::commands::runtime {

// Runs `job` as a task on a runtime worker. A job that throws is caught and logged; it never ends a worker.
void spawn(Job job);

// Runs `job` on a thread of the blocking pool. The pool starts threads as work arrives (up to a
// generous cap) so that bodies waiting on each other, e.g. in the operation coordinator, never starve.
// Never refused: for the process's own few jobs (the start-up's background work).
void spawn_blocking(Job job);

// A command's blocking work: runs `job` on the blocking pool, or refuses it at once (false; the job
// is dropped unrun) when the pool's queue is full. `kind` History holds the history commands to a
// few threads at once.
[[nodiscard]] bool try_spawn_blocking(Job job, BlockingKind kind = BlockingKind::General);

// True on a thread of the task runtime, false anywhere else (blocking pool included).
bool on_task_thread();

// For the end of the application: from now on no work is taken (spawned jobs are dropped unrun,
// `try_spawn_blocking` refuses), the jobs already accepted run to their end, and the threads of
// both pools end. True when all of that happened by `deadline`; false when a job still runs then
// (it is left to end with the process).
bool shut_down(std::chrono::steady_clock::time_point deadline);

}  // namespace quillfern::app::commands::runtime
