#pragma once
// Closing the applications that block selected clean-up rules: each catalogue rule's required
// stopped processes become one close target (named by the rule id) for process control, closed
// gracefully or by force. Deletes nothing.
#include "core/applications/process_control.hpp"
#include "core/cleanup/requests.hpp"
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"

namespace quillfern::core::applications {
class ApplicationPort;
}

namespace quillfern::core::cleanup {

// One operation of kind application_close. Refuses (InvalidInput) an empty or repeated rule id
// list before the catalogue is read, an id the standard catalogue does not hold and a rule with no
// required stopped process; a catalogue that does not compile is OperationFailed. Nothing is
// closed when a check fails.
shared::Result<applications::process_control::ApplicationCloseResult> close_applications(
    shared::operation::OperationCoordinator& coordinator, filesystem::FileSystem& files, const rules::RootEnvironment& environment,
    const core::applications::ApplicationPort& platform, const CleanupApplicationCloseRequest& request);

}  // namespace quillfern::core::cleanup
