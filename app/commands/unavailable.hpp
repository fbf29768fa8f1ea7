#pragma once
// Commands whose service is not built yet. Each is registered, decodes its arguments as its module
// declares them and then answers "<command> is not available yet". The table in unavailable.cpp is
// the one list of what is still missing; a command leaves it when its service lands.
#include "app/commands/invocation.hpp"

#include <span>
#include <string_view>

namespace quillfern::app::commands::unavailable {

struct PendingCommand {
    std::string_view command;
    std::string_view waits_for;  // the service the command's body calls
};

std::span<const PendingCommand> pending_commands();
bool is_pending(std::string_view command);

// "<command> is not available yet": CommandError operationFailed, not retryable, with details
// {operation: <command>, reason: "notAvailable"}; logged at info level as
// "command_failed operation=<command> error=<command> is not available yet".
error::CommandError not_available_error(std::string_view command);

// Answers the invocation with that error at once.
void answer(Invocation& invocation);

// Answers it from the blocking pool, for a synchronous command whose real work may wait (it must
// never block the event loop).
void answer_from_blocking_pool(Invocation& invocation);

}  // namespace quillfern::app::commands::unavailable
