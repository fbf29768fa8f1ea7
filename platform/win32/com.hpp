#pragma once
// COM on the calling thread: CoInitializeEx(COINIT_MULTITHREADED) and CoUninitialize, for the
// facilities reached through COM objects (the Task Scheduler, shell links). On this machine
// (win32::com() of the emulated machine) initialisation succeeds unless the fault injector's
// "co_initialize_ex" call fails it.
#include "platform/win32/system_folders.hpp"

#include <memory>

namespace quillfern::platform::win32 {

class ComRuntime {
public:
    virtual ~ComRuntime() = default;
    // S_OK, S_FALSE (already initialised) or the failure (RPC_E_CHANGED_MODE ...).
    virtual HResult co_initialize_multithreaded() = 0;
    virtual void co_uninitialize() = 0;
};

// COM initialised for the scope of one call on this thread; uninitialised only when it succeeded.
class ComScope {
public:
    explicit ComScope(std::shared_ptr<ComRuntime> runtime) : runtime_(std::move(runtime)), result_(runtime_->co_initialize_multithreaded()) {}
    ~ComScope() {
        if (result_ >= 0) runtime_->co_uninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool initialised() const { return result_ >= 0; }
    HResult result() const { return result_; }

private:
    std::shared_ptr<ComRuntime> runtime_;
    HResult result_;
};

// The current machine's COM runtime.
std::shared_ptr<ComRuntime> com();

}  // namespace quillfern::platform::win32
