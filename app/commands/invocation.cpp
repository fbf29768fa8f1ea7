/*
 * Carries one command request to its single answer. succeed, fail and reject only choose the kind
 * of response; all three go through answer, which hands it to the deliver callback. That callback
 * is also the state: the request is pending for as long as it is set.
 */
#include "app/commands/invocation.hpp"

#include "core/shared/log.hpp"

#include <utility>

namespace quillfern::app::commands {

Invocation::Invocation(std::string command, std::shared_ptr<const Arguments> arguments,
                       std::shared_ptr<const CommandContext> context, Deliver deliver, operations::DispatchHold hold)
    : command_(std::move(command)),
      arguments_(std::move(arguments)),
      context_(std::move(context)),
      deliver_(std::move(deliver)),
      hold_(std::move(hold)) {}

// The callback is exchanged, not just moved: a moved-from std::function has an unspecified value,
// and one left set would make the source's destructor answer as well.
Invocation::Invocation(Invocation&& other) noexcept
    : command_(std::move(other.command_)),
      arguments_(std::move(other.arguments_)),
      context_(std::move(other.context_)),
      deliver_(std::exchange(other.deliver_, nullptr)),
      hold_(std::move(other.hold_)) {}

Invocation::~Invocation() {
    if (pending()) fail(error::join_error_to_command_error(command_, "the command task ended without an answer"));
}

void Invocation::succeed(std::string json) {
    answer({bridge::BridgeResponse::Kind::Ok, std::move(json)});
}

void Invocation::fail(error::CommandError error) {
    answer({bridge::BridgeResponse::Kind::CommandError, error.to_json()});
}

void Invocation::reject(std::string text) {
    answer({bridge::BridgeResponse::Kind::Rejected, std::move(text)});
}

void Invocation::answer(bridge::BridgeResponse response) {
    if (!deliver_) {
        core::log::warn(error::log_target, "command_answer_ignored operation={} reason=already_answered", command_);
        return;
    }
    // Emptied before the call, so a callback that throws or answers again cannot deliver twice.
    Deliver deliver = std::exchange(deliver_, nullptr);
    // The command's work is over: a cancel arriving from now on concerns a later command.
    hold_.release();
    // The destructor answers through here too, and an exception leaving it would end the process.
    try {
        deliver(std::move(response));
    } catch (const std::exception& failure) {
        core::log::error(error::log_target, "command_answer_failed operation={} error={}", command_, failure.what());
    } catch (...) {
        core::log::error(error::log_target, "command_answer_failed operation={} error=unknown", command_);
    }
}

}  // namespace quillfern::app::commands
