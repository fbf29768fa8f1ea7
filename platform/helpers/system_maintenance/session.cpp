/*
 * Runs maintenance tasks in an elevated helper process and keeps the authenticated connection to
 * it, so later tasks can reuse it. A task call locks the slot, pings a held session or starts a
 * fresh one, then sends an execute request and reads events until the task completes or fails.
 * Starting means listening on a loopback port, launching the helper with the port and a secret
 * token, and accepting connections until one proves that it knows the token. A failure reported by
 * the helper leaves the session in place, while a broken exchange discards it.
 */
#include "platform/helpers/helper_executable.hpp"
#include "core/shared/elapsed.hpp"
#include "platform/helpers/system_maintenance/session.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "core/shared/secret_token.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/shell.hpp"
#include "platform/windows/elevation_requests.hpp"

#include <thread>

namespace quillfern::platform::system_maintenance_helper {

namespace {

using Clock = std::chrono::steady_clock;
using core::filesystem::WindowsPath;
using core::maintenance::SystemMaintenancePhase;
namespace log = core::log;

constexpr int sw_hide = 0;
// Logged as the exit code when the process state could not be read;
// `exit_code_read_succeeded=false` in the same line tells it from a real exit code of 70.
constexpr std::uint32_t assumed_exit_code = 70;

// Raises the first letter by ASCII arithmetic, so a wire name "io" is logged as "Io" ('i' is 105,
// 105 - 97 + 65 = 73, 'I'). This relies on wire names beginning with a lower-case letter; an empty
// name stays empty.
std::string kind_log(PlatformErrorKind kind) {
    std::string name(core::shared::platform_error_kind_wire(kind));
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// An absent value prints as "none" and a present zero as "0", so the log keeps the two apart.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
    return value ? std::to_string(*value) : std::string("none");
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Used for both endings of a task: `execute` passes no stage for a completed one and the helper's
// stage for a failed one. The stage prints as "Some(Wait)" or "None", unlike the optional numbers,
// which print bare or as "none".
void log_process_finished(std::string_view session_id, std::string_view task_id, std::uint64_t request_id, bool completed,
                          std::optional<PrivilegedProcessStage> stage, const PrivilegedProcessDiagnostics& d) {
    log::info(session_log_target,
              "windows_system_maintenance_privileged_process_finished session_id={} task_id={} request_id={} status={} "
              "failure_stage={} wait_status={} wait_error_code={} exit_code_read_succeeded={} exit_code={} "
              "progress_channel_enabled={} progress_channel_authenticated={} progress_channel_failed={} "
              "progress_channel_error_code={} progress_channel_setup_failed={} progress_channel_setup_error_code={} "
              "progress_rejected_connection_count={} progress_event_count={} native_elapsed_ms={}",
              session_id, task_id, request_id, completed ? "completed" : "failed",
              stage ? "Some(" + std::string(stage_log(*stage)) + ")" : std::string("None"), d.wait_status,
              optional_text(d.wait_error_code), bool_text(d.exit_code_read_succeeded), d.exit_code,
              bool_text(d.progress_channel_enabled), bool_text(d.progress_channel_authenticated),
              bool_text(d.progress_channel_failed), optional_text(d.progress_channel_error_code),
              bool_text(d.progress_channel_setup_failed), optional_text(d.progress_channel_setup_error_code),
              d.progress_rejected_connection_count, d.progress_event_count, d.elapsed_ms);
}

}  // namespace

// One authenticated connection. `reader` keeps a plain pointer to `source`, so `source` must stay
// at its heap address for as long as the reader is used; members are destroyed in reverse order,
// which removes the reader first.
struct HelperSessionSlot::Session {
    std::string token;
    std::string session_id;
    Clock::time_point started_at;
    std::unique_ptr<SocketWriter> writer;
    std::unique_ptr<SocketSource> source;
    std::unique_ptr<LineReader> reader;
    std::uint64_t next_request_id = 1;

    // Ping and execute draw from the same counter: in a new session the first execute gets 1, and
    // the next task's ping gets 2 and its execute 3. At the largest value the counter stops
    // instead of wrapping to 0, so ids repeat from there on.
    std::uint64_t take_request_id() {
        const std::uint64_t id = next_request_id;
        if (next_request_id != std::numeric_limits<std::uint64_t>::max()) ++next_request_id;
        return id;
    }
};

namespace {

using Session = HelperSessionSlot::Session;

// The ping of a held session: success when the helper answered with the matching Pong.
PlatformResult<void> ping(Session& session) {
    const std::uint64_t id = session.take_request_id();
    HelperRequest request{RequestType::Ping, std::string(protocol_name), session.token, id, {}};
    if (auto written = write_request(*session.writer, request); !written) return std::unexpected(written.error());
    // Exactly one event is read, so anything but the matching Pong fails the ping, even a valid
    // event left over from an earlier request. `run_task` then drops the session.
    auto event = read_event(*session.reader);
    if (!event) return std::unexpected(event.error());
    const auto* pong = std::get_if<PongEvent>(&*event);
    if (!pong || pong->protocol != protocol_name || pong->request_id != id)
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system maintenance helper ping correlation failed");
    return {};
}

// A connection's handshake: its first line, within the handshake's time, must be the Ready of this
// session. The session on success.
std::unique_ptr<Session> handshake(win32::LoopbackConnection connection, const std::string& token, const std::string& session_id,
                                   std::chrono::milliseconds limit) {
    // The listener is polled in non-blocking mode; the connection is set to blocking explicitly,
    // since the reader and writer wait on it rather than poll.
    if (!connection.set_non_blocking(false)) return nullptr;
    // Messages are single short lines that the other side waits for, so they should leave at once
    // instead of being held back to be merged with later data.
    if (!connection.set_no_delay()) return nullptr;
    // Writer and source each own a handle to the same connection. The copy has to be made before
    // the original is moved into the writer.
    auto copy = connection.duplicate();
    if (!copy) return nullptr;
    auto session = std::make_unique<Session>();
    session->writer = std::make_unique<SocketWriter>(std::move(connection));
    session->source = std::make_unique<SocketSource>(std::move(*copy));
    // The deadline is one point in time, computed once, so all reads needed for the first line
    // share the limit. It must be set before `read_event`, or a silent connection could hold up
    // `start`.
    session->source->set_deadline(Clock::now() + limit);
    session->reader = std::make_unique<LineReader>(*session->source);
    auto event = read_event(*session->reader);
    if (!event) return nullptr;
    const auto* ready = std::get_if<ReadyEvent>(&*event);
    // Any local process can connect to a loopback port, so the protocol name alone proves nothing;
    // the token ties the connection to this launch. Returning null destroys the half-built session
    // together with its connection.
    if (!ready || ready->protocol != protocol_name || !core::shared::token_matches(ready->token, token)) return nullptr;
    // The session outlives the handshake and a task may take far longer, so the limit must not
    // carry over to later reads.
    session->source->set_deadline(std::nullopt);
    session->token = token;
    session->session_id = session_id;
    session->started_at = Clock::now();
    return session;
}

PlatformResult<std::unique_ptr<Session>> start(const SessionSettings& settings, const HelperProgressSink& progress) {
    // Reported only when a session has to be started, ahead of the launch that may show the
    // elevation prompt; a task on a reused session skips this phase.
    if (progress) progress(SystemMaintenanceProgress{SystemMaintenancePhase::WaitingForAuthorization, {}, {}, {}});
    // The listener must be bound before the launch, because its port goes into the helper's
    // command line and the helper may connect as soon as it runs.
    auto listener = win32::bind_loopback_listener();
    if (!listener) return std::unexpected(PlatformError::from_io("bind system maintenance helper channel", listener.error()));
    if (auto mode = listener->set_non_blocking(); !mode)
        return std::unexpected(PlatformError::from_io("configure system maintenance helper channel", mode.error()));
    auto port = listener->local_port();
    if (!port) return std::unexpected(PlatformError::from_io("read system maintenance helper address", port.error()));
    auto token = core::shared::generate_secret_token();
    if (!token) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance helper token could not be drawn");
    // The first 12 of the digest's 64 hex digits name the session in the log, so its lines can be
    // matched up without writing the token itself.
    const std::string session_id = text_digest(*token).substr(0, 12);
    auto executable = settings.executable();
    if (!executable) return std::unexpected(executable.error());
    const std::string parameters = std::string(helper_switch) + " " + std::to_string(*port) + " " + *token;

    log::info(session_log_target, "windows_system_maintenance_helper_elevation_started session_id={}", session_id);
    auto launched = settings.launcher(HelperLaunch{*executable, parameters});
    if (!launched) {
        const auto code = core::shared::windows_code_of(launched.error());
        log::warn(session_log_target, "windows_system_maintenance_helper_elevation_failed session_id={} stage=launch error_code={}",
                  session_id, code);
        return core::shared::platform_failure(windows::elevation_launch_failure_kind(launched.error()),
                       windows::elevation_launch_failure_message("system maintenance helper elevation request failed", launched.error()));
    }
    std::unique_ptr<win32::ChildProcess> process = std::move(*launched);
    // A launch can succeed without yielding a process handle. The loop below needs one to notice
    // that the helper has exited, so this counts as a failure.
    if (!process) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance helper process handle is unavailable");

    const auto launched_at = Clock::now();
    std::uint32_t rejected = 0;
    for (;;) {
        // Checked once per round, so a handshake already under way is finished first and the wait
        // can run past `connect_limit` by about one `handshake_timeout`.
        if (Clock::now() - launched_at >= settings.connect_limit)
            return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance helper connection timed out");
        auto state = process->try_exit_code();
        // Both a failed query and a known exit code end the start. An exit with code 3 logs
        // wait_status=0 and exit_code=3; a failed query logs wait_status=4294967295 and
        // exit_code=70.
        if (!state || *state) {
            const bool read = state.has_value();
            const std::uint32_t exit_code = read ? **state : assumed_exit_code;
            log::warn(session_log_target,
                      "windows_system_maintenance_helper_start_failed session_id={} wait_status={} exit_code_read_succeeded={} "
                      "exit_code={} rejected_connection_count={} elapsed_ms={}",
                      session_id, read ? 0u : wait_failed_status, bool_text(read), exit_code, rejected, core::shared::elapsed_ms(launched_at));
            return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance helper exited before authentication");
        }
        auto accepted = listener->accept();
        if (!accepted) return std::unexpected(PlatformError::from_io("accept system maintenance helper", accepted.error()));
        // No connection is pending. The pause keeps the loop from spinning while the helper starts
        // or the user answers the prompt.
        if (!*accepted) {
            std::this_thread::sleep_for(settings.poll_interval);
            continue;
        }
        auto session = handshake(std::move(**accepted), *token, session_id, settings.handshake_timeout);
        // A failed handshake rejects just that connection: the real helper may still be waiting in
        // the queue, so the next accept follows without a pause. The count stops at its maximum
        // instead of wrapping.
        if (!session) {
            if (rejected != std::numeric_limits<std::uint32_t>::max()) ++rejected;
            continue;
        }
        log::info(session_log_target,
                  "windows_system_maintenance_helper_session_started session_id={} rejected_connection_count={} elapsed_ms={}",
                  session_id, rejected, core::shared::elapsed_ms(launched_at));
        // The listener and the process object are locals and end here. The session keeps the
        // connection alone, so a helper that exits later is noticed through a failed read or
        // write.
        return session;
    }
}

// The step at which an exchange broke off. It is used for the discard log in `run_task`; the
// returned error does not carry it.
enum class TransportStage { WriteRequest, ReadResponse, CorrelateResponse };

std::string_view stage_name(TransportStage stage) {
    switch (stage) {
        case TransportStage::WriteRequest: return "WriteRequest";
        case TransportStage::ReadResponse: return "ReadResponse";
        case TransportStage::CorrelateResponse: return "CorrelateResponse";
    }
    return "";
}

struct TransportFailure {
    TransportStage stage;
    PlatformError error;
};

// One execute exchange: the task's outcome, the task's failure (the session stays), or a transport
// failure (the session must go).
std::expected<PlatformResult<HelperTaskOutcome>, TransportFailure> execute(Session& session, std::string_view task_id,
                                                                           const HelperProgressSink& progress) {
    const std::uint64_t id = session.take_request_id();
    const auto sent_at = Clock::now();
    HelperRequest request{RequestType::Execute, std::string(protocol_name), session.token, id, std::string(task_id)};
    if (auto written = write_request(*session.writer, request); !written)
        return std::unexpected(TransportFailure{TransportStage::WriteRequest, written.error()});
    // Progress events keep the loop going; the first other event, or a failed read, ends it.
    for (;;) {
        auto event = read_event(*session.reader);
        if (!event) return std::unexpected(TransportFailure{TransportStage::ReadResponse, event.error()});
        // An event with another id matches none of the branches below, progress included: if
        // request 3 is open and a Completed for 2 arrives, the exchange ends as a correlation
        // failure.
        auto matches = [&](const std::string& protocol, std::uint64_t request_id) { return protocol == protocol_name && request_id == id; };
        if (const auto* report = std::get_if<ProgressEvent>(&*event); report && matches(report->protocol, report->request_id)) {
            // The sink runs on the calling thread while `run_task` holds the slot's lock, so a
            // slow sink delays the next read and other tasks.
            if (progress) progress(report->progress);
            continue;
        }
        if (const auto* done = std::get_if<CompletedEvent>(&*event); done && matches(done->protocol, done->request_id)) {
            log_process_finished(session.session_id, task_id, id, true, std::nullopt, done->diagnostics);
            log::info(session_log_target,
                      "windows_system_maintenance_helper_task_finished session_id={} task_id={} request_id={} status=completed "
                      "restart_required={} elapsed_ms={}",
                      session.session_id, task_id, id, bool_text(done->requires_restart), core::shared::elapsed_ms(sent_at));
            return PlatformResult<HelperTaskOutcome>(HelperTaskOutcome{done->diagnostics, done->requires_restart});
        }
        if (const auto* failed = std::get_if<FailedEvent>(&*event); failed && matches(failed->protocol, failed->request_id)) {
            log::warn(session_log_target,
                      "windows_system_maintenance_helper_task_failed session_id={} task_id={} request_id={} code={} "
                      "failure_stage={} native_error_code={} mutation_possible={} diagnostic_digest={} elapsed_ms={}",
                      session.session_id, task_id, id, kind_log(failed->error_code), stage_log(failed->failure_stage),
                      optional_text(failed->native_error_code), bool_text(failed->mutation_possible), failed->diagnostic_digest,
                      core::shared::elapsed_ms(sent_at));
            // The helper sends measurements only for some failures, so the process line may be
            // missing from the log while the task line above is still written.
            if (failed->diagnostics)
                log_process_finished(session.session_id, task_id, id, false, failed->failure_stage, *failed->diagnostics);
            // The error sits in the inner result, so the exchange itself counts as successful and
            // `run_task` keeps the session. The helper's own `mutation_possible` is passed on
            // unchanged, and the message names the cause by digest only.
            return PlatformResult<HelperTaskOutcome>(std::unexpected(PlatformError::make(
                failed->error_code, "system maintenance helper task failed: diagnostic_digest=" + failed->diagnostic_digest,
                failed->mutation_possible)));
        }
        // Reached by a Ready, a Pong or an event for another request. The stream can no longer be
        // matched to this request, so it is treated like a broken connection.
        return std::unexpected(TransportFailure{TransportStage::CorrelateResponse,
                                                PlatformError::make(PlatformErrorKind::InvalidData,
                                                                    "system maintenance helper response correlation failed")});
    }
}

PlatformResult<WindowsPath> this_executable() {
    return helpers::helper_executable(std::nullopt, "system maintenance helper");
}

}  // namespace

SessionSettings default_session_settings() {
    SessionSettings settings;
    settings.executable = this_executable;
    settings.launcher = [](const HelperLaunch& launch) -> std::expected<std::unique_ptr<win32::ChildProcess>, core::shared::IoError> {
        win32::ShellExecuteRequest request;
        request.verb = std::string(win32::shell_verb::runas);
        request.file = launch.executable;
        request.parameters = launch.parameters;
        // Asks the shell to hand back the process handle; without it `start` would get a null
        // process and give up.
        request.mask = win32::see_mask_nocloseprocess;
        request.show = sw_hide;
        request.end_with_caller = true;
        auto result = win32::shell()->shell_execute_ex(request);
        if (!result) return std::unexpected(result.error());
        return std::move(result->process);
    };
    return settings;
}

HelperSessionSlot::HelperSessionSlot(SessionSettings settings) : settings_(std::move(settings)) {}
// Defined here because destroying the held `unique_ptr` needs the complete `Session` type, which
// only this source file has.
HelperSessionSlot::~HelperSessionSlot() = default;

// Tells whether a session is stored, not whether its helper still answers; that shows at the ping
// of the next task. A lock that cannot be had counts as no session.
bool HelperSessionSlot::holds_session() {
    auto guard = slot_.lock();
    return guard && **guard != nullptr;
}

void HelperSessionSlot::poison() { slot_.poison(); }

PlatformResult<HelperTaskOutcome> HelperSessionSlot::run_task(std::string_view task_id, const HelperProgressSink& progress) {
    // Held until the task ends, so tasks on one slot run one after another and their requests and
    // events never mix on the shared connection.
    auto guard = slot_.lock();
    if (!guard) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "system maintenance helper session lock is unavailable");
    std::unique_ptr<Session>& held = **guard;
    if (held) {
        // A failed ping is not returned to the caller. No execute request has been sent yet, so
        // replacing the session cannot run the task twice.
        if (auto checked = ping(*held); checked) {
            log::info(session_log_target, "windows_system_maintenance_helper_session_reused session_id={} elapsed_ms={}",
                      held->session_id, core::shared::elapsed_ms(held->started_at));
        } else {
            log::info(session_log_target, "windows_system_maintenance_helper_session_expired session_id={} code={} elapsed_ms={}",
                      held->session_id, kind_log(checked.error().kind), core::shared::elapsed_ms(held->started_at));
            held.reset();
        }
    }
    if (!held) {
        auto started = start(settings_, progress);
        // The slot stays empty after a failed start, so the next task tries again from the
        // beginning.
        if (!started) return std::unexpected(started.error());
        held = std::move(*started);
    }
    auto result = execute(*held, task_id, progress);
    if (!result) {
        // Must come before the reset, since it reads the session's id. The error text is logged as
        // a digest only.
        log::warn(session_log_target,
                  "windows_system_maintenance_helper_session_discarded session_id={} reason=transport_failure stage={} code={} "
                  "mutation_state=MayHaveChanged error_digest={}",
                  held->session_id, stage_name(result.error().stage), kind_log(result.error().error.kind),
                  text_digest(result.error().error.message));
        // Events of the abandoned request could still arrive on this connection and would be taken
        // for answers to the next one, so it cannot be reused.
        held.reset();
        PlatformError error = std::move(result.error().error);
        // Set for every transport failure, even a failed write: the helper may have received the
        // request and begun the task. For the same reason the task is not retried here.
        error.mutation_possible = true;
        return std::unexpected(std::move(error));
    }
    return std::move(*result);
}

PlatformResult<HelperTaskOutcome> session_run_task(std::string_view task_id, const HelperProgressSink& progress) {
    // Created at the first call and shared by all callers in the process, so consecutive tasks can
    // use one helper without a new elevation request each time.
    static HelperSessionSlot slot;
    return slot.run_task(task_id, progress);
}

}  // namespace quillfern::platform::system_maintenance_helper
