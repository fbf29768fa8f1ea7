#pragma once
// History commands: list and clear the operation history.
#include "app/commands/invocation.hpp"

namespace quillfern::app::commands::history {

void list_history(Invocation& invocation);
void clear_history(Invocation& invocation);

}  // namespace quillfern::app::commands::history
