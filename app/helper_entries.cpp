// The elevated helpers' entry points. Each selects itself by its switch and runs its helper process;
// a helper that could not do its work (arguments refused, no answer sent) fails with exit code 70 and
// says why in its outcome.
#include "app/process_mode.hpp"
#include "platform/helpers/disk_cleanup_helper/helper_process.hpp"
#include "platform/helpers/startup_helper/helper_process.hpp"
#include "platform/helpers/system_settings_helper/helper_mode.hpp"

namespace quillfern::app {

HelperOutcome try_run_startup_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, startup_helper_switch)) return HelperOutcome::declined();
    auto written = platform::windows::startup_helper::run_helper_process(arguments);
    return written ? HelperOutcome::succeeded() : HelperOutcome::failed(std::move(written.error().message));
}

HelperOutcome try_run_system_settings_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, system_settings_helper_switch)) return HelperOutcome::declined();
    auto ran = platform::windows::system_settings_helper::run_helper_process(arguments);
    return ran ? HelperOutcome::succeeded() : HelperOutcome::failed(std::move(ran.error().message));
}

HelperOutcome run_system_maintenance_helper_mode(const ArgumentList& arguments);  // system_maintenance_helper_mode.cpp

HelperOutcome try_run_system_maintenance_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, system_maintenance_helper_switch)) return HelperOutcome::declined();
    return run_system_maintenance_helper_mode(arguments);
}

HelperOutcome try_run_disk_cleanup_helper(ArgumentList arguments) {
    if (!helper_switch_selected(arguments, disk_cleanup_helper_switch)) return HelperOutcome::declined();
    auto sent = platform::disk_cleanup_helper::run_helper_process(arguments);
    return sent ? HelperOutcome::succeeded() : HelperOutcome::failed(std::move(sent.error().message));
}

}  // namespace quillfern::app
