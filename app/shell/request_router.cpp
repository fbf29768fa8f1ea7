/*
 * Turns a delivered web UI request into a bridge command or a facility call, and the outcome into
 * a HostResponse. Commands answer through a callback, facilities by return value, and both refuse
 * an oversized body before passing it on. The x-quillfern-error header tells the UI who failed:
 * "command" marks an error body from the command itself, "shell" a plain-text refusal made by
 * shell_error.
 */
#include "app/shell/request_router.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace quillfern::app::shell {
namespace {

bool is_command_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The headers a command may read; the session token and transport headers stay in the host.
bool is_forwarded_header(std::string_view name) {
    // The comparisons are exact, so this relies on header names arriving in lower case;
    // "Content-Type" would be dropped.
    return name == "content-type" || (name.starts_with("x-quillfern-") && name != token_header);
}

}  // namespace

std::string generate_session_token() {
    auto token = core::shared::generate_secret_token();
    if (!token) throw std::runtime_error("the system's secure random generator failed");
    return std::move(*token);
}

RequestRouter::RequestRouter(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ShellFacilities> facilities,
                             std::string token)
    : bridge_(std::move(bridge)), facilities_(std::move(facilities)), token_(std::move(token)) {}

HostResponse RequestRouter::shell_error(int status, std::string text) {
    return HostResponse{status, "text/plain; charset=utf-8", {{"x-quillfern-error", "shell"}}, std::move(text)};
}

// A command's own error keeps its JSON body and goes out as 500. A rejected request leaves the
// switch and becomes a 400 in plain text.
HostResponse RequestRouter::from_bridge(const bridge::BridgeResponse& response) {
    switch (response.kind) {
        case bridge::BridgeResponse::Kind::Ok: return HostResponse{200, "application/json", {}, response.body};
        case bridge::BridgeResponse::Kind::CommandError:
            return HostResponse{500, "application/json", {{"x-quillfern-error", "command"}}, response.body};
        case bridge::BridgeResponse::Kind::Rejected: break;
    }
    return shell_error(400, response.body);
}

// A refused name or size calls `done` on the calling thread before this returns, so a caller must
// be ready for its callback to run inside the call.
void RequestRouter::command(std::string_view name, std::string body, const std::map<std::string, std::string>& headers,
                            std::function<void(HostResponse)> done) const {
    if (!is_command_name(name)) {
        done(shell_error(400, fmt::format("Command {} not found", name)));
        return;
    }
    if (body.size() > max_command_body_bytes) {
        done(shell_error(413, "the request body is too large"));
        return;
    }
    bridge::BridgeRequest request;
    request.command = std::string(name);
    request.body = std::move(body);
    for (const auto& [key, value] : headers)
        if (is_forwarded_header(key)) request.headers.emplace(key, value);
    // `done` is moved into the callback here, after the refusals above had their chance to use it;
    // it must not be called in this function from here on.
    bridge_->invoke(std::move(request),
                    [done = std::move(done)](bridge::BridgeResponse response) { done(from_bridge(response)); });
}

HostResponse RequestRouter::facility(std::string_view name, std::string_view body) const {
    // The limit itself is still accepted: a body of exactly 2 MiB passes, one byte more gets 413.
    if (body.size() > max_facility_body_bytes) return shell_error(413, "the request body is too large");
    auto outcome = facilities_->call(name, body);
    if (!outcome) return shell_error(400, std::move(outcome.error()));
    return HostResponse{200, "application/json", {}, std::move(*outcome)};
}

}  // namespace quillfern::app::shell
