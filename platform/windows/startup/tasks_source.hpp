#pragma once
// The scheduled-tasks source ("windows.scheduled_tasks"): the registered tasks with a boot or logon
// trigger, hidden ones included, walked depth first through the Task Scheduler. Whether the
// interactive user may switch a task on and off is an access check of the task's security
// descriptor (write access, 0x120116) with the user's identification token: allowed is
// toggleable, refused is elevation-required, and tasks under \Microsoft\Windows\ are system-managed.
#include "core/shared/error.hpp"
#include "core/shared/port.hpp"
#include "core/startup/change_records.hpp"
#include "core/startup/records.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/task_scheduler.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace quillfern::platform::windows::startup::tasks {

inline constexpr std::string_view log_target = "quillfern_platform::windows::startup::tasks";

// What one collection or change knows about the interactive user, and how often the access check
// could not be made.
struct TaskAccessContext {
    bool interactive_token_available = false;
    std::unique_ptr<win32::SecurityToken> token;
    std::uint64_t security_descriptor_failure_count = 0;
    std::uint64_t descriptor_conversion_failure_count = 0;
    std::uint64_t access_check_failure_count = 0;
};

TaskAccessContext read_token_elevation();

struct NotStartupItem {};
struct InspectionFailure {
    core::startup::StartupCoverageReason reason;
};
using TaskInspection = std::variant<core::startup::PlatformStartupItem, NotStartupItem, InspectionFailure>;

core::startup::StartupTrigger trigger_kind(std::int32_t task_trigger_type);

TaskInspection inspect_task(win32::RegisteredTask& task, TaskAccessContext& context);

// The task an item id names, fetched by its path: the item and the task, none when there is no
// such task or it is no startup item (any more), or an error when it cannot be fetched or inspected.
struct FoundTask {
    core::startup::PlatformStartupItem item;
    std::unique_ptr<win32::RegisteredTask> task;
};
core::shared::PlatformResult<std::optional<FoundTask>> find_task(win32::TaskFolder& root, std::string_view provider_item_id,
                                                                 TaskAccessContext& context);

core::startup::PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled);

// Finds the task again, checks it by its artifact digest, switches it on or off and inspects it
// again. Tasks are never removed. Every error is NotAttempted.
core::startup::PlatformStartupChangeResult apply_change(const core::startup::PlatformStartupChange& change);

}  // namespace quillfern::platform::windows::startup::tasks
