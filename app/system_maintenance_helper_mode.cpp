// The system maintenance helper mode: the elevated helper serves the application over its loopback
// channel (platform/helpers/system_maintenance/helper_process.hpp). Its failure texts stay inside
// the helper; only the exit code leaves the process.
#include "app/process_mode.hpp"
#include "platform/helpers/system_maintenance/helper_process.hpp"

namespace quillfern::app {

HelperOutcome run_system_maintenance_helper_mode(const ArgumentList& arguments) {
    const auto outcome = platform::system_maintenance_helper::try_run_system_maintenance_helper(arguments);
    if (!outcome.handled) return HelperOutcome::declined();
    if (outcome.exit_code == 0) return HelperOutcome::succeeded();
    return HelperOutcome::failed("the system maintenance helper failed");
}

}  // namespace quillfern::app
