/*
 * Serves maintenance requests in an elevated process over a loopback connection to the program
 * that started it. try_run_system_maintenance_helper recognises the helper's command line, checks
 * arguments and elevation, and hands over to run_helper, which connects, announces itself with the
 * token and then answers one request at a time. Each request must pass authorize_request before it
 * is acted on; a ping is answered directly, other requests go to the task runner. Progress and
 * answers share one locked writer, and the last accepted id carries the sequence from one request
 * to the next.
 */
#include "platform/helpers/system_maintenance/helper_process.hpp"

#include "core/shared/poisoning_mutex.hpp"
#include "core/shared/secret_token.hpp"
#include "core/shared/unicode.hpp"
#include "platform/helpers/system_maintenance/socket_stream.hpp"
#include "platform/win32/elevation.hpp"
#include "platform/windows/system_maintenance_privileged.hpp"

#include <chrono>

namespace quillfern::platform::system_maintenance_helper {

namespace {

// Limits only the connection attempt; it is not applied to waiting for requests or to a running
// task.
constexpr auto connect_timeout = std::chrono::seconds(10);

// Reads a decimal port from 1 to 65535 with an optional leading plus sign. "+8080" gives 8080 and
// "0080" gives 80, while "+", "0", "-1" and "80 " give no value.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit also keeps the arithmetic in range: the value is at most 65535
        // before the next step, so it cannot exceed 655359 in 32 bits. "65536" is refused at its
        // last digit.
        if (value > 65'535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

using Writer = core::shared::PoisoningMutex<SocketWriter*>;

}  // namespace

// Expects exactly the executable, the switch, the port and the token, in that order. The token
// must be 64 hexadecimal digits in either case and is returned in lower case, so later steps work
// with one spelling.
PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system maintenance helper arguments are invalid");
    const std::string& port_text = arguments[2];
    auto port = core::shared::unicode::is_valid_utf8(port_text) ? parse_port(port_text) : std::nullopt;
    if (!port) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system maintenance helper port is invalid");
    const std::string& token = arguments[3];
    bool valid = token.size() == 64;
    std::string lower;
    for (char c : token) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        valid = valid && digit;
        lower.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (!valid) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system maintenance helper token is invalid");
    return HelperArguments{*port, std::move(lower)};
}

// A failed query is an error, not "not elevated"; the caller must treat both as a reason to stop.
PlatformResult<bool> is_elevated() {
    auto elevation = win32::elevation()->current_token_elevation();
    if (!elevation) {
        // The seam opens and queries the token in one call: a refused open is an access failure.
        if (elevation.error().windows_code == core::shared::win32_error::access_denied)
            return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "query system maintenance helper process token failed");
        return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "read system maintenance helper elevation failed");
    }
    return elevation->elevated;
}

PlatformResult<void> authorize_request(std::string_view protocol, std::string_view token, std::uint64_t request_id,
                                       std::string_view expected_token, std::uint64_t last_accepted_id) {
    if (protocol != protocol_name || !core::shared::token_matches(token, expected_token))
        return core::shared::platform_failure(PlatformErrorKind::AccessDenied, "system maintenance helper request authentication failed");
    // Ids must rise strictly but may skip: after 5, 9 is accepted, while 5 and 3 are refused. As
    // run_helper starts from 0, an id of 0 is refused too.
    if (request_id <= last_accepted_id)
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system maintenance helper request sequence is invalid");
    return {};
}

TaskRunner privileged_task_runner() {
    return [](std::string_view task_id, const std::function<void(const SystemMaintenanceProgress&)>& progress)
               -> std::expected<TaskRunOutcome, TaskRunFailure> {
        auto result = windows::system_maintenance::run_privileged_script(task_id, progress);
        if (!result)
            return std::unexpected(
                TaskRunFailure{result.error().error, result.error().native_error_code, result.error().diagnostics, result.error().stage});
        return TaskRunOutcome{result->requires_restart, result->diagnostics};
    };
}

PlatformResult<void> run_helper(std::uint16_t port, std::string_view token, const TaskRunner& runner) {
    auto connection = win32::connect_loopback(port, connect_timeout);
    if (!connection) return std::unexpected(PlatformError::from_io("connect system maintenance helper channel", connection.error()));
    if (auto no_delay = connection->set_no_delay(); !no_delay)
        return std::unexpected(PlatformError::from_io("configure system maintenance helper channel", no_delay.error()));
    // The duplicate must be taken before the connection is moved into the reading side; afterwards
    // there would be nothing left to copy. Reader and writer then each own a handle to the same
    // channel.
    auto copy = connection->duplicate();
    if (!copy) return std::unexpected(PlatformError::from_io("clone system maintenance helper channel", copy.error()));
    SocketWriter socket_writer(std::move(*copy));
    SocketSource source(std::move(*connection));
    LineReader reader(source);

    // Sent without the lock, since no progress callback exists yet that could write at the same
    // time.
    if (auto ready = write_event(socket_writer, ReadyEvent{std::string(protocol_name), std::string(token)}); !ready)
        return std::unexpected(ready.error());
    Writer writer(&socket_writer);
    std::uint64_t last_accepted = 0;

    // Progress reports take the same lock, so an answer and a report from another thread cannot
    // mix on the channel. Of the three dereferences, the first opens the lock result, the second
    // the guard and the third the stored pointer.
    auto send = [&](const HelperEvent& event) -> PlatformResult<void> {
        auto guard = writer.lock();
        if (!guard) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance helper writer lock is unavailable");
        return write_event(***guard, event);
    };

    for (;;) {
        auto received = receive_request(reader);
        if (!received) return std::unexpected(received.error());
        // The other side closing the channel is the normal end and counts as success; a receive
        // error or a refused request ends the helper with a failure.
        if (received->closed) return {};
        const HelperRequest& request = *received->request;
        if (auto authorized = authorize_request(request.protocol, request.token, request.request_id, token, last_accepted); !authorized)
            return std::unexpected(authorized.error());
        if (request.type == RequestType::Ping) {
            if (auto sent = send(PongEvent{std::string(protocol_name), request.request_id}); !sent) return std::unexpected(sent.error());
            last_accepted = request.request_id;
            continue;
        }
        const std::uint64_t id = request.request_id;
        // The id is copied but the writer is held by reference, so the runner must not keep this
        // callback beyond run_helper. A report that cannot be written is dropped and the task goes
        // on.
        auto progress = [&writer, id](const SystemMaintenanceProgress& report) {
            auto guard = writer.lock();
            if (!guard) return;  // dropped
            (void)write_event(***guard, ProgressEvent{std::string(protocol_name), id, report});
        };
        auto result = runner(request.task_id, progress);
        // A failed task is an answer, not the end of the session: the loop continues with the next
        // request. The error message itself is not sent, only its digest, beside the kind, stage
        // and native code.
        HelperEvent answer = result ? HelperEvent(CompletedEvent{std::string(protocol_name), id, result->requires_restart, result->diagnostics})
                                    : HelperEvent(FailedEvent{std::string(protocol_name), id, result.error().error.kind,
                                                              result.error().error.mutation_possible,
                                                              text_digest(result.error().error.message), result.error().stage,
                                                              result.error().native_error_code, result.error().diagnostics});
        if (auto sent = send(answer); !sent) return std::unexpected(sent.error());
        // The id is recorded once the answer is out. The runner is called in this loop, so no
        // other request is read in between.
        last_accepted = id;
    }
}

HelperModeOutcome try_run_system_maintenance_helper(const std::vector<std::string>& arguments, const TaskRunner& runner) {
    // An ordinary start returns the default outcome here, before anything else is examined. The
    // size test must come first because the switch is read at index 1.
    if (arguments.size() < 2 || !core::shared::unicode::is_valid_utf8(arguments[1]) || arguments[1] != helper_switch) return {};
    auto parsed = parse_arguments(arguments);
    if (!parsed) return {true, helper_exit_failure};
    auto elevated = is_elevated();
    if (!elevated || !*elevated) return {true, helper_exit_failure};  // "system maintenance helper is not elevated"
    auto served = run_helper(parsed->port, parsed->token, runner);
    return {true, served ? helper_exit_success : helper_exit_failure};
}

}  // namespace quillfern::platform::system_maintenance_helper
