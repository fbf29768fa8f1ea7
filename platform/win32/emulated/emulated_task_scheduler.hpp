#pragma once
// The emulated Task Scheduler: the machine document's "tasks" section is the root folder.
//   {"tasks": {"tasks": {"Updater": {task}}, "folders": {"Vendor": {"tasks": {...}, "folders": {...}}}}}
// A task: {"enabled": true, "state": "ready" | "running" | "disabled" | "queued" | <number>,
//   "hidden": false, "triggers": ["logon", "boot", "daily", <type number>, ...],
//   "actions": [{"type": "exec", "path": "...", "arguments": "..."}, {"type": "comHandler"}],
//   "author": "...", "description": "...", "sddl": "O:BAG:SYD:(A;;FA;;;BA)"}.
// Folders and tasks are listed by name in byte order; hidden tasks only with TASK_ENUM_HIDDEN.
// Faults: a folder's or task's "faults" object maps a call ("tasks", "folders", "item",
// "definition", "triggers", "actions", "registrationInfo", "securityDescriptor", "path", "name",
// "enabled", "state", "setEnabled") to a Windows code or an HRESULT (number or "0x..." text); the
// fault injector's calls "task_<call>" with the folder's or task's path as subject do the same.
// "task_connect", "task_get_folder" and "create_task_service" fail from the injector only. put_Enabled writes the section.
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/task_scheduler.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

class EmulatedTaskScheduler final : public TaskScheduler {
public:
    explicit EmulatedTaskScheduler(std::shared_ptr<MachineState> state);
    ComResult<std::unique_ptr<TaskService>> create_task_service() override;

private:
    std::shared_ptr<MachineState> state_;
};

}  // namespace quillfern::platform::win32::emulated
