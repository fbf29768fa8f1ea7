#pragma once
// The uninstaller processes a run starts or follows (every process of the uninstaller's tree, as
// the wait first sees it), told to whoever asked while the run lasts, by an
// identity that names one process alone: its id and its creation time ("<id>:<file time>"), so
// that a later process given the same id never passes for it.
#include "core/applications/application_port.hpp"

#include <cstdint>
#include <string_view>

namespace quillfern::platform::windows::native_uninstall {

// While it lives, the uninstaller processes started on this thread are told to `started`.
class ScopedStartedObserver {
public:
    explicit ScopedStartedObserver(const core::applications::NativeUninstallerStarted& started);
    ~ScopedStartedObserver();
    ScopedStartedObserver(const ScopedStartedObserver&) = delete;
    ScopedStartedObserver& operator=(const ScopedStartedObserver&) = delete;

private:
    const core::applications::NativeUninstallerStarted* previous_;
};

// Tells this thread's observer, if any, the identity of a process of the uninstaller's tree just
// started or found (nothing when its creation time cannot be read: it has ended already).
void tell_started(std::uint32_t process_id);

// Tells this thread's observer, if any, that the uninstaller's first instants were watched through.
void tell_tree_on_record();

// Whether the process an identity names still runs: its id is in use, by a process created then.
bool process_identity_running(std::string_view process_identity);

}  // namespace quillfern::platform::windows::native_uninstall
