#include "app/bridge/command_bridge.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/runtime.hpp"
#include "core/shared/log.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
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

// The body as the command's arguments, or the shell's refusal.
std::expected<std::shared_ptr<const Arguments>, std::string> decode(const CommandSpec& spec, BridgeRequest& request) {
    if (raw_byte_body(request.headers))
        return std::make_shared<const Arguments>(Arguments::from_bytes(std::move(request.body), std::move(request.headers)));
    auto parsed = Arguments::parse_json(request.body, std::move(request.headers));
    if (!parsed) return std::unexpected(fmt::format("invalid args for command `{}`: {}", spec.name, parsed.error()));
    return std::make_shared<const Arguments>(std::move(*parsed));
}

// Runs the command's handler. Exceptions end here: a handler that throws leaves its request answered
// with "taskJoinFailed".
void run_handler(const CommandSpec& spec, std::shared_ptr<const commands::CommandContext> context,
                 std::shared_ptr<const Arguments> arguments, std::function<void(BridgeResponse)> done,
                 commands::operations::DispatchHold hold) {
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

// Decodes the body, then runs the command's handler.
void run_command(const CommandSpec& spec, std::shared_ptr<const commands::CommandContext> context,
                 BridgeRequest request, std::function<void(BridgeResponse)> done,
                 commands::operations::DispatchHold hold) {
    auto arguments = decode(spec, request);
    if (!arguments) {
        done(BridgeResponse{BridgeResponse::Kind::Rejected, std::move(arguments.error())});
        return;
    }
    run_handler(spec, std::move(context), std::move(*arguments), std::move(done), std::move(hold));
}

// Where JSON bodies of more than max_inline_body_bytes are decoded, two at a time: decoding one of
// megabytes takes a thread for up to a second, and neither a host's thread nor the runtime's tasks
// may wait on that. Never destroyed: work may still be queued when the process ends.
asio::thread_pool& large_body_decoders() {
    static auto* pool = new asio::thread_pool(2);
    return *pool;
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

    // A large JSON body is decoded on its own pool; a synchronous command then answers there, any other
    // runs as a task.
    if (request.body.size() > max_inline_body_bytes && !raw_byte_body(request.headers)) {
        asio::post(large_body_decoders(), [registry = registry_, spec, context = context_, request = std::move(request),
                                           done = std::move(done), hold = std::move(hold)]() mutable {
            auto arguments = decode(*spec, request);
            if (!arguments) return done(BridgeResponse{BridgeResponse::Kind::Rejected, std::move(arguments.error())});
            if (spec->mode == commands::CommandMode::Synchronous)
                return run_handler(*spec, std::move(context), std::move(*arguments), std::move(done), std::move(hold));
            commands::runtime::spawn([registry = std::move(registry), spec, context = std::move(context),
                                      arguments = std::move(*arguments), done = std::move(done),
                                      hold = std::move(hold)]() mutable {
                run_handler(*spec, std::move(context), std::move(arguments), std::move(done), std::move(hold));
            });
        });
        return;
    }
    // A synchronous command answers inside this call.
    if (spec->mode == commands::CommandMode::Synchronous) {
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
