// The facilities the startup sources reach besides the machine's own members: COM, the service
// control manager, the task scheduler, tokens with access checks and shell links, each created for the
// installed machine on first use and again when another machine is installed.
#include "platform/win32/com.hpp"
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/emulated_security.hpp"
#include "platform/win32/emulated/emulated_services.hpp"
#include "platform/win32/emulated/emulated_shell_links.hpp"
#include "platform/win32/emulated/emulated_task_scheduler.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/services.hpp"
#include "platform/win32/shell_link.hpp"
#include "platform/win32/task_scheduler.hpp"

#include <mutex>

namespace quillfern::platform::win32 {

namespace {

// One facility per installed machine.
template <typename Facility, typename Make>
std::shared_ptr<Facility> bound(Make make) {
    // Each lambda has a type of its own, so every accessor below instantiates this template
    // separately and gets its own mutex, machine and facility.
    static std::mutex mutex;
    static std::shared_ptr<const Machine> bound_machine;
    static std::shared_ptr<Facility> current;
    auto installed = machine();
    std::lock_guard lock(mutex);
    // Machines are compared by pointer. Holding bound_machine as a shared_ptr keeps the old
    // machine alive, so a new one cannot reuse its address and pass for it.
    if (!current || bound_machine != installed) {
        // Runs under the mutex, so concurrent first callers share one facility; make must not call
        // the same accessor, as the mutex is not recursive. If make throws, both statics keep
        // their former values and the next call tries again.
        current = make(*installed);
        bound_machine = std::move(installed);
    }
    // Callers share ownership: a facility obtained earlier outlives a rebind but stays tied to the
    // machine it was made for.
    return current;
}

class EmulatedCom final : public ComRuntime {
public:
    explicit EmulatedCom(std::shared_ptr<emulated::MachineState> state) : state_(std::move(state)) {}
    HResult co_initialize_multithreaded() override {
        // Without a state there are no faults to look up and initialisation succeeds. A fault code
        // of 5 comes back as 0x80070005, while one above 0xFFFF is passed on as an HRESULT
        // already.
        if (state_)
            if (auto code = state_->faults.check("co_initialize_ex")) return hresult_of_code(*code);
        return 0;
    }
    void co_uninitialize() override {}

private:
    std::shared_ptr<emulated::MachineState> state_;
};

// Null when the machine's files are absent or not the emulated file system; EmulatedCom accepts
// that.
std::shared_ptr<emulated::MachineState> state_of(const Machine& machine) {
    auto files = std::dynamic_pointer_cast<emulated::EmulatedFileSystem>(machine.files);
    return files ? files->state() : nullptr;
}

}  // namespace

std::shared_ptr<ComRuntime> com() {
    return bound<ComRuntime>([](const Machine& machine) { return std::make_shared<EmulatedCom>(state_of(machine)); });
}

std::shared_ptr<ServiceControlManager> services() {
    return bound<ServiceControlManager>([](const Machine& machine) {
        return std::make_shared<emulated::EmulatedServices>(state_of(machine), machine.registry);
    });
}

std::shared_ptr<TaskScheduler> task_scheduler() {
    return bound<TaskScheduler>([](const Machine& machine) { return std::make_shared<emulated::EmulatedTaskScheduler>(state_of(machine)); });
}

std::shared_ptr<Security> security() {
    return bound<Security>([](const Machine& machine) { return std::make_shared<emulated::EmulatedSecurity>(state_of(machine)); });
}

std::shared_ptr<ShellLinks> shell_links() {
    return bound<ShellLinks>([](const Machine& machine) {
        // Takes the file system itself rather than its state, and the cast gives null for any
        // other kind.
        return std::make_shared<emulated::EmulatedShellLinks>(std::dynamic_pointer_cast<emulated::EmulatedFileSystem>(machine.files));
    });
}

}  // namespace quillfern::platform::win32
