#include "app/commands/applications.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::applications {

void get_application_icons(Invocation& invocation) {
    if (!decode_arguments<GetApplicationIconsArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void scan_application_uninstall_catalog(Invocation& invocation) { unavailable::answer(invocation); }

void close_application_uninstall_applications(Invocation& invocation) {
    if (!decode_arguments<CloseUninstallApplicationsArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void scan_application_leftovers(Invocation& invocation) { unavailable::answer(invocation); }

void execute_application_leftovers(Invocation& invocation) {
    if (!decode_arguments<ExecuteLeftoversArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void prepare_application_uninstall_batch(Invocation& invocation) {
    if (!decode_arguments<PrepareUninstallBatchArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void execute_application_uninstall_batch(Invocation& invocation) {
    if (!decode_arguments<ExecuteUninstallBatchArgs>(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::applications
