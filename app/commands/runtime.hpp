#pragma once
// The process-wide asynchronous runtime of the commands: a multi-threaded pool for command tasks
// (short, never blocking) and a separate, growing pool for blocking work (file system, registry,
// waiting in the operation coordinator). Created on first use and kept for the life of the process.
#include <functional>

namespace quillfern::app::commands::runtime {

using Job = std::move_only_function<void()>;

// Runs `job` as a task on a runtime worker. A job that throws is caught and logged; it never ends a worker.
void spawn(Job job);

// Runs `job` on a thread of the blocking pool. The pool starts threads as work arrives (up to a
// generous cap) so that bodies waiting on each other, e.g. in the operation coordinator, never starve.
void spawn_blocking(Job job);

// True on a thread of the task runtime, false anywhere else (blocking pool included).
bool on_task_thread();

}  // namespace quillfern::app::commands::runtime
