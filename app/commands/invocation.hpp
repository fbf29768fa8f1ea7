#pragma once
// One command request as the command sees it: its name, its arguments, what the shell supplies
// (the application handle: events, operations) and the means of answering it exactly once.
#include "app/bridge/bridge.hpp"
#include "app/commands/error.hpp"
#include "app/commands/operation_link.hpp"
#include "app/events.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillfern::app::commands {

class Arguments;

// What the shell supplies to commands besides their arguments.
struct CommandContext {
    std::shared_ptr<events::EventEmitter> events;
    std::shared_ptr<operations::OperationControl> operations;
};

class Invocation {
public:
    using Deliver = std::function<void(bridge::BridgeResponse)>;

    Invocation(std::string command, std::shared_ptr<const Arguments> arguments,
               std::shared_ptr<const CommandContext> context, Deliver deliver, operations::DispatchHold hold = {});
    Invocation(Invocation&& other) noexcept;
    Invocation& operator=(Invocation&&) = delete;
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;
    // A request dropped without an answer (its task ended early) answers "taskJoinFailed".
    ~Invocation();

    std::string_view command() const { return command_; }
    const Arguments& arguments() const { return *arguments_; }
    const CommandContext& context() const { return *context_; }
    // False once answered (or moved from).
    bool pending() const { return static_cast<bool>(deliver_); }

    // Success with the compact JSON text of the result ("null" for commands that only act).
    void succeed(std::string json);
    // Failure with a CommandError.
    void fail(error::CommandError error);
    // Refused by the shell with its own text (undecodable arguments, unserialisable result).
    void reject(std::string text);

private:
    void answer(bridge::BridgeResponse response);

    std::string command_;
    std::shared_ptr<const Arguments> arguments_;
    std::shared_ptr<const CommandContext> context_;
    Deliver deliver_;
    operations::DispatchHold hold_;
};

}  // namespace quillfern::app::commands
