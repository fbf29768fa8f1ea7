#include "app/commands/history.hpp"

#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::history {

void list_history(Invocation& invocation) { unavailable::answer(invocation); }

void clear_history(Invocation& invocation) { unavailable::answer(invocation); }

}  // namespace quillfern::app::commands::history
