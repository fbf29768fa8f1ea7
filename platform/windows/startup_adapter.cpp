/*
 * Connects the startup port to the Windows collection and change code, and turns a thread that
 * can't be started into an error result. Changes go to apply_changes together with a callback for
 * the elevated ones, which runs the helper and confirms its answer.
 */
#include "platform/windows/startup_adapter.hpp"

#include "platform/helpers/startup_helper/parent_side.hpp"
#include "platform/windows/elevation_requests.hpp"
#include "platform/windows/startup/change_application.hpp"
#include "platform/windows/startup/collection.hpp"
#include "platform/windows/startup/helper_batch.hpp"

#include <system_error>

namespace quillfern::platform::windows {

using core::startup::PlatformStartupChange;
using core::startup::PlatformStartupChangeResult;
using core::startup::PlatformStartupSourceReport;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;

PlatformResult<std::vector<PlatformStartupSourceReport>> WindowsStartupAdapter::collect_startup_items(
    core::shared::CancellationCheck cancelled) const {
    // std::thread reports a failed start by throwing std::system_error; caught here, it reaches
    // the caller as a PlatformError. Other exceptions pass through.
    try {
        return startup::collect_items(cancelled);
    } catch (const std::system_error&) {
        return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "failed to spawn thread"));
    }
}

// The namespace qualifier is needed: the bare name would find this member first and call itself
// without end.
PlatformResult<bool> WindowsStartupAdapter::elevation_available() const { return windows::elevation_available(); }

PlatformResult<std::vector<PlatformStartupChangeResult>> WindowsStartupAdapter::apply_startup_changes(
    const std::vector<PlatformStartupChange>& changes, const std::optional<std::string>&) const {
    // The prompt text is not used on Windows: the elevation prompt is the system's.
    // What the helper answers is checked against this process's own reading once it has ended.
    const startup::ElevatedBatch helper = [](const startup::ChangeList& elevated) -> PlatformResult<startup::ChangeResults> {
        return startup::confirm_elevated_answer(elevated, startup_helper::apply_elevated_batch(elevated));
    };
    // Covers the helper callback as well, since apply_changes is handed it to call.
    try {
        return startup::apply_changes(changes, helper);
    } catch (const std::system_error&) {
        return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "failed to spawn thread"));
    }
}

}  // namespace quillfern::platform::windows
