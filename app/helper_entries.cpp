// The elevated helpers' entry points. Each selects itself by its switch; the helpers' own work
// (request parsing, the privileged changes, the answer) is not part of this build yet, so a selected
// helper fails with exit code 70 and says why in its outcome. The disk clean-up helper is built:
// platform/helpers/disk_cleanup_helper/ runs its mode.
#include "app/process_mode.hpp"
#include "platform/helpers/disk_cleanup_helper/helper_process.hpp"

namespace quillfern::app {

HelperOutcome try_run_startup_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, startup_helper_switch)) return HelperOutcome::declined();
    return HelperOutcome::failed("the startup helper is not available yet");
}

HelperOutcome try_run_system_settings_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, system_settings_helper_switch)) return HelperOutcome::declined();
    return HelperOutcome::failed("the system settings helper is not available yet");
}

HelperOutcome try_run_system_maintenance_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, system_maintenance_helper_switch)) return HelperOutcome::declined();
    return HelperOutcome::failed("the system maintenance helper is not available yet");
}

HelperOutcome try_run_disk_cleanup_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, disk_cleanup_helper_switch)) return HelperOutcome::declined();
    auto sent = platform::disk_cleanup_helper::run_helper_process(arguments);
    return sent ? HelperOutcome::succeeded() : HelperOutcome::failed(std::move(sent.error().message));
}

}  // namespace quillfern::app
