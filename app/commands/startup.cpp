#include "app/commands/startup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::startup {

void scan_startup_catalog(Invocation& invocation) { unavailable::answer(invocation); }

void prepare_startup_change(Invocation& invocation) {
    if (!decode_arguments<PrepareStartupChangeArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void execute_startup_change(Invocation& invocation) {
    if (!decode_arguments<ExecuteStartupChangeArgs>(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::startup
