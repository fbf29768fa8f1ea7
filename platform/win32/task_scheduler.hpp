#pragma once
// Task Scheduler 2.0 of the seam, shaped like its COM interfaces: ITaskService (Connect,
// GetFolder), ITaskFolder (GetTasks, GetFolders), IRegisteredTask (Path, Name, Enabled, State,
// Definition, GetSecurityDescriptor, put_Enabled), ITaskDefinition (Triggers, Actions,
// RegistrationInfo), ITrigger (Type), IAction (Type, QueryInterface for IExecAction), IExecAction
// (Path, Arguments), IRegistrationInfo (Description, Author) and the 1-based collections.
// Every call answers its value or the failing HRESULT; a released object is its destruction.
// Callers initialise COM on their thread first (platform/win32/com.hpp).
//
// On this machine (platform/win32/emulated/emulated_task_scheduler.hpp) the tasks are the machine
// document's "tasks" section: a folder tree whose tasks carry their properties, their security
// descriptor as SDDL and per-call HRESULT faults.
#include "platform/win32/system_folders.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::win32 {

template <typename T>
using ComResult = std::expected<T, HResult>;

inline constexpr HResult e_accessdenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult e_fail = static_cast<HResult>(0x80004005u);
inline constexpr HResult e_invalidarg = static_cast<HResult>(0x80070057u);
inline constexpr HResult e_nointerface = static_cast<HResult>(0x80004002u);

// A Windows error code as an HRESULT (HRESULT_FROM_WIN32); a value above 0xFFFF is taken as an
// HRESULT already.
constexpr HResult hresult_of_code(std::uint32_t code) {
    return code > 0xFFFF ? static_cast<HResult>(code) : hresult_from_win32(code);
}

namespace task_trigger_type {
inline constexpr std::int32_t event = 0, time = 1, daily = 2, weekly = 3, monthly = 4, monthly_dow = 5, idle = 6,
                              registration = 7, boot = 8, logon = 9, session_state_change = 11, custom = 12;
}
namespace task_action_type {
inline constexpr std::int32_t exec = 0, com_handler = 5, send_email = 6, show_message = 7;
}
namespace task_state {
inline constexpr std::int32_t unknown = 0, disabled = 1, queued = 2, ready = 3, running = 4;
}
inline constexpr std::int32_t task_enum_hidden = 1;  // TASK_ENUM_HIDDEN
// OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION
inline constexpr std::uint32_t owner_group_dacl_information = 7;

// A 1-based COM collection (Count, Item(VARIANT VT_I4)).
template <typename T>
class ComCollection {
public:
    virtual ~ComCollection() = default;
    virtual ComResult<std::int32_t> count() = 0;
    virtual ComResult<std::unique_ptr<T>> item(std::int32_t index) = 0;
};

class ExecAction {
public:
    virtual ~ExecAction() = default;
    // An absent BSTR is empty text.
    virtual ComResult<std::string> path() = 0;
    virtual ComResult<std::string> arguments() = 0;
};

class TaskAction {
public:
    virtual ~TaskAction() = default;
    virtual ComResult<std::int32_t> type() = 0;
    // QueryInterface(IID_IExecAction): e_nointerface for other actions.
    virtual ComResult<std::unique_ptr<ExecAction>> query_exec_action() = 0;
};

class TaskTrigger {
public:
    virtual ~TaskTrigger() = default;
    virtual ComResult<std::int32_t> type() = 0;
};

class RegistrationInfo {
public:
    virtual ~RegistrationInfo() = default;
    virtual ComResult<std::string> description() = 0;
    virtual ComResult<std::string> author() = 0;
};

class TaskDefinition {
public:
    virtual ~TaskDefinition() = default;
    virtual ComResult<std::unique_ptr<ComCollection<TaskTrigger>>> triggers() = 0;
    virtual ComResult<std::unique_ptr<ComCollection<TaskAction>>> actions() = 0;
    virtual ComResult<std::unique_ptr<RegistrationInfo>> registration_info() = 0;
};

class RegisteredTask {
public:
    virtual ~RegisteredTask() = default;
    virtual ComResult<std::string> path() = 0;  // "\Folder\Name"
    virtual ComResult<std::string> name() = 0;
    virtual ComResult<bool> enabled() = 0;
    virtual ComResult<std::int32_t> state() = 0;
    virtual ComResult<std::unique_ptr<TaskDefinition>> definition() = 0;
    // GetSecurityDescriptor: the descriptor as SDDL text.
    virtual ComResult<std::string> security_descriptor(std::uint32_t information) = 0;
    // put_Enabled.
    virtual ComResult<void> set_enabled(bool enabled) = 0;
};

class TaskFolder {
public:
    virtual ~TaskFolder() = default;
    virtual ComResult<std::string> path() = 0;
    // GetTasks: with task_enum_hidden the hidden tasks too.
    virtual ComResult<std::unique_ptr<ComCollection<RegisteredTask>>> tasks(std::int32_t flags) = 0;
    virtual ComResult<std::unique_ptr<ComCollection<TaskFolder>>> folders(std::int32_t flags) = 0;
    // GetTask: a task by its path below this folder (letter case ignored), hidden tasks included.
    virtual ComResult<std::unique_ptr<RegisteredTask>> task(std::string_view path) = 0;
};

class TaskService {
public:
    virtual ~TaskService() = default;
    // Connect with four empty VARIANTs: the local machine, the current user, no credentials.
    virtual ComResult<void> connect() = 0;
    // GetFolder("\") and below.
    virtual ComResult<std::unique_ptr<TaskFolder>> folder(std::string_view path) = 0;
};

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // CoCreateInstance(CLSID_TaskScheduler, CLSCTX_INPROC_SERVER, IID_ITaskService).
    virtual ComResult<std::unique_ptr<TaskService>> create_task_service() = 0;
};

// The current machine's task scheduler (created for the installed machine on first use).
std::shared_ptr<TaskScheduler> task_scheduler();

}  // namespace quillfern::platform::win32
