#include "app/bridge/command_bridge.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/runtime.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>

namespace quillfern::app::bridge {

namespace {

using commands::Arguments;
using commands::CommandSpec;
using commands::Invocation;

// A raw-byte body is announced by its content type; everything else is JSON arguments.
bool raw_byte_body(const std::map<std::string, std::string>& headers) {
    const auto found = headers.find("content-type");
    if (found == headers.end()) return false;
    std::string_view type = found->second;
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    constexpr std::string_view octet_stream = "application/octet-stream";
    if (type.size() != octet_stream.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != octet_stream[i]) return false;
    }
    return true;
}

// Decodes the body, then runs the command's handler. Exceptions end here: a handler that throws
// leaves its request answered with "taskJoinFailed".
void run_command(const CommandSpec& spec, std::shared_ptr<const commands::CommandContext> context,
                 BridgeRequest request, std::function<void(BridgeResponse)> done,
                 commands::operations::DispatchHold hold) {
    std::shared_ptr<const Arguments> arguments;
    if (raw_byte_body(request.headers)) {
        arguments = std::make_shared<const Arguments>(
            Arguments::from_bytes(std::move(request.body), std::move(request.headers)));
    } else {
        auto parsed = Arguments::parse_json(request.body, std::move(request.headers));
        if (!parsed) {
            done(BridgeResponse{BridgeResponse::Kind::Rejected,
                                fmt::format("invalid args for command `{}`: {}", spec.name, parsed.error())});
            return;
        }
        arguments = std::make_shared<const Arguments>(std::move(*parsed));
    }
    Invocation invocation(spec.name, std::move(arguments), std::move(context), std::move(done), std::move(hold));
    try {
        spec.handler(invocation);
    } catch (...) {
        if (invocation.pending()) {
            invocation.fail(commands::error::join_error_to_command_error(
                spec.name, commands::error::detail::current_exception_text()));
        }
    }
}

}  // namespace

CommandBridge::CommandBridge(commands::CommandRegistry registry,
                             std::shared_ptr<commands::operations::OperationControl> operations,
                             std::shared_ptr<events::EventHub> events)
    : registry_(std::make_shared<const commands::CommandRegistry>(std::move(registry))),
      events_(std::move(events)),
      context_(std::make_shared<const commands::CommandContext>(commands::CommandContext{events_, std::move(operations)})) {}

void CommandBridge::invoke(BridgeRequest request, std::function<void(BridgeResponse)> done) {
    const CommandSpec* spec = registry_->find(request.command);
    if (spec == nullptr) {
        done(BridgeResponse{BridgeResponse::Kind::Rejected, fmt::format("Command {} not found", request.command)});
        return;
    }
    // Taken before the task starts, so a cancel sent right after this request reaches its operation.
    commands::operations::DispatchHold hold;
    if (spec->holds) hold = context_->operations->hold_dispatch(*spec->holds);

    // A synchronous command answers inside this call, unless its body is large: decoding that would
    // hold the caller's thread (a host's event loop) for up to a second, so it runs as a task instead.
    if (spec->mode == commands::CommandMode::Synchronous && request.body.size() <= max_inline_body_bytes) {
        run_command(*spec, context_, std::move(request), std::move(done), std::move(hold));
        return;
    }
    // The task owns everything it needs; the registry lives as long as any task that uses it.
    commands::runtime::spawn([registry = registry_, spec, context = context_, request = std::move(request),
                              done = std::move(done), hold = std::move(hold)]() mutable {
        run_command(*spec, std::move(context), std::move(request), std::move(done), std::move(hold));
    });
}

void CommandBridge::emit(const BridgeEvent& event) { events::emit_json(*events_, event.name, event.payload); }

std::unique_ptr<EventSubscription> CommandBridge::subscribe(std::function<void(const BridgeEvent&)> deliver) {
    return events_->subscribe(std::move(deliver));
}

}  // namespace quillfern::app::bridge
