/*
 * Runs the disk clean-up helper as an elevated process and turns what it sends back over loopback
 * into an estimate or an execution result. launch_and_wait prepares the listener, the token and
 * the cancellation event before the launch, since the helper's command line carries the port and
 * the token. It then alternates between reading waiting connections, checking limits and
 * cancellation through one WaitState, and waiting briefly on the process. privileged_scan and
 * privileged_execute interpret the payload it returns. A failed execution is handled apart from a
 * failed estimate, because files may already have been removed.
 */
#include "platform/helpers/helper_executable.hpp"
#include "platform/helpers/disk_cleanup_helper/application_side.hpp"

#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/secret_token.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/named_events.hpp"
#include "platform/win32/processes.hpp"
#include "platform/win32/shell.hpp"
#include "platform/windows/elevation_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <thread>
#include <vector>

namespace quillfern::platform::disk_cleanup_helper {

namespace fs = core::filesystem;
namespace log = core::log;
using core::cleanup::DiskCleanupEstimate;
using core::cleanup::DiskCleanupExecutionResult;
using core::cleanup::DiskCleanupKind;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int sw_hide = 0;
// The code Windows reports for a process that has not ended; here it only fills the closing log
// line.
constexpr std::uint32_t still_active = 259;
constexpr std::uint32_t exit_code_unreadable = std::numeric_limits<std::uint32_t>::max();
// Used both ways: it recognises a receive that merely ran out its slice, and it builds the error
// for a connection whose whole deadline has passed.
constexpr std::uint32_t wsa_timed_out = 10060;
// Caps how long one receive blocks, so a silent connection still lets the limits and cancellation
// be checked about ten times a second.
constexpr auto read_slice = std::chrono::milliseconds(100);
constexpr auto exit_poll = std::chrono::milliseconds(10);
// Connections read one after another before the limits and the caller are minded again.
constexpr std::size_t pending_connections_per_round = 16;

PlatformError failure(std::string message, PlatformErrorKind kind = PlatformErrorKind::OperationFailed) {
    return PlatformError::make(kind, std::move(message));
}

// Clamps a negative span to 0, which would otherwise turn into a huge unsigned number.
std::uint64_t ms_between(Steady::time_point from, Steady::time_point to) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// A failed read, and whether it ends the whole wait (a limit or the cancellation signal failed
// while the connection was read) rather than only this connection.
struct ReadFailure {
    PlatformError error;
    bool ends_wait = false;
};

std::expected<HelperResponse, ReadFailure> read_connection(win32::LoopbackConnection& connection, std::string_view expected_token,
                                                            std::chrono::milliseconds deadline_after, const ReadTick& between_reads) {
    // Fixed once for the whole connection, so arriving bytes do not extend it. The message has no
    // length in front: it ends when the peer closes its sending side, and a peer that sends
    // everything but stays open runs into this deadline.
    const auto deadline = Steady::now() + deadline_after;
    std::vector<std::byte> received;
    received.reserve(1'024);
    std::array<std::byte, 4'096> chunk{};
    for (;;) {
        const auto now = Steady::now();
        if (now >= deadline)
            return std::unexpected(ReadFailure{PlatformError::from_io("read disk cleanup helper response", core::shared::IoError::from_windows(wsa_timed_out))});
        const auto slice = std::min<Steady::duration>(read_slice, deadline - now);
        // Room for one byte beyond the limit, which is how an oversized message is told from one
        // that fits exactly. The loop ends as soon as the limit is passed, so the room is at least
        // 1 here. With a limit of 16,384 and 16,000 bytes received, it is 385.
        const std::size_t room = response_limit + 1 - received.size();
        // The cast drops fractions of a millisecond, so a remainder of 0.4 ms would become a wait
        // of 0; the added millisecond keeps the wait at 1 ms or more.
        auto got = connection.receive(std::span(chunk.data(), std::min(chunk.size(), room)),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(slice) + std::chrono::milliseconds(1));
        if (!got) {
            // An empty slice is not a failure of the connection. The tick may still end the read,
            // and that failure is marked `ends_wait` so the caller does not mistake it for a bad
            // connection and carry on.
            if (got.error().windows_code == wsa_timed_out) {
                if (between_reads)
                    if (auto stop = between_reads()) return std::unexpected(ReadFailure{std::move(*stop), true});
                continue;
            }
            return std::unexpected(ReadFailure{PlatformError::from_io("read disk cleanup helper response", got.error())});
        }
        // Zero bytes means the peer has finished sending, so the message is complete and can be
        // decoded.
        if (*got == 0) break;
        received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        if (received.size() > response_limit) break;
    }
    if (received.size() > response_limit)
        return std::unexpected(ReadFailure{failure("disk cleanup helper response is too large", PlatformErrorKind::InvalidData)});
    auto decoded = decode_response(std::string_view(reinterpret_cast<const char*>(received.data()), received.size()));
    if (!decoded) return std::unexpected(ReadFailure{failure("disk cleanup helper response is invalid", PlatformErrorKind::InvalidData)});
    // Well-formed data is not enough: any local process can connect to the port, so the response
    // must also carry this launch's token.
    if (decoded->protocol != protocol_value || !core::shared::token_matches(decoded->token, expected_token))
        return std::unexpected(ReadFailure{failure("disk cleanup helper response correlation failed", PlatformErrorKind::InvalidData)});
    return std::move(*decoded);
}

// The executable started elevated: the given one, or this process's own image.
PlatformResult<fs::WindowsPath> helper_executable(const LaunchOptions& options) {
    return helpers::helper_executable(options.executable, "disk cleanup helper");
}

// What the wait remembers between iterations. It holds references to the caller's check, the
// limits and the event, so it must not outlive the launch_and_wait call that creates it.
struct WaitState {
    HelperAction action;
    const core::shared::CancellationCheck& cancel;
    const LaunchLimits& limits;
    win32::EventHandle& event;
    Steady::time_point start;
    bool cancellation_signalled = false;
    // An offset from `start`, not a point in time; it is compared with the elapsed time.
    Steady::duration next_waiting_log;

    // Steps 2 to 5 of an iteration: a failure ends the wait.
    std::optional<PlatformError> tick() {
        const auto elapsed = Steady::now() - start;
        // Only an estimate is given up on time. The event is set first, so the helper is signalled
        // before the application stops listening.
        if (action == HelperAction::Estimate && elapsed >= limits.estimate_timeout) {
            if (!event.set()) return failure("signal disk cleanup helper cancellation failed");
            return failure("disk cleanup helper response timed out");
        }
        // Signals once and then keeps waiting, because the helper's answer still tells what was
        // done. An empty check, as privileged_scan passes, is skipped. If the event cannot be set,
        // the wait ends, as the request could not be passed on.
        if (!cancellation_signalled && cancel && cancel()) {
            if (!event.set()) return failure("signal disk cleanup helper cancellation failed");
            cancellation_signalled = true;
            log::info(log_target, "windows_disk_cleanup_elevation_cancellation_requested action={} elapsed_ms={}", action_text(action),
                      ms_between(start, Steady::now()));
        }
        if (action == HelperAction::Execute && elapsed >= next_waiting_log) {
            log::info(log_target, "windows_disk_cleanup_elevation_waiting action=execute helper_running=true elapsed_ms={}",
                      ms_between(start, Steady::now()));
            // Advances by one period from the previous due time, not from now, so with 300 s the
            // marks stay at 300, 600 and 900 s. The comparison avoids overflow when a very long
            // period is configured, and the mark then stays at the maximum.
            next_waiting_log = next_waiting_log > Steady::duration::max() - limits.waiting_log_period ? Steady::duration::max()
                                                                                                       : next_waiting_log + limits.waiting_log_period;
        }
        return std::nullopt;
    }
};

// The helper's process for at most `limit`: its exit code once it ended, none while it runs.
fs::IoResult<std::optional<std::uint32_t>> wait_for_exit(win32::ChildProcess& process, std::chrono::milliseconds limit) {
    const auto until = Steady::now() + limit;
    for (;;) {
        auto code = process.try_exit_code();
        // Returns on a failed query as well as on an exit code; only "still running" goes on. The
        // query comes before the time check, so even a limit of 0 looks at the process once.
        if (!code || *code) return code;
        const auto now = Steady::now();
        if (now >= until) return std::optional<std::uint32_t>();
        std::this_thread::sleep_for(std::min<Steady::duration>(exit_poll, until - now));
    }
}

}  // namespace

PlatformResult<HelperResponse> read_response(win32::LoopbackConnection& connection, std::string_view expected_token,
                                             std::chrono::milliseconds deadline, const ReadTick& between_reads) {
    auto read = read_connection(connection, expected_token, deadline, between_reads);
    // Drops the `ends_wait` mark, which matters only to the loop in launch_and_wait; callers here
    // get the plain error.
    if (!read) return std::unexpected(std::move(read.error().error));
    return std::move(*read);
}

PlatformResult<HelperPayload> launch_and_wait(HelperAction action, const core::shared::CancellationCheck& cancel, const LaunchOptions& options) {
    const auto& limits = options.limits;
    // Steps 1 to 8: nothing is left behind when one fails.
    auto listener = win32::bind_loopback_listener();
    if (!listener) return std::unexpected(PlatformError::from_io("bind disk cleanup helper response channel", listener.error()));
    // Without this an accept with nothing waiting would block, and neither the limits nor the
    // helper's exit would be noticed.
    if (auto configured = listener->set_non_blocking(); !configured)
        return std::unexpected(PlatformError::from_io("configure disk cleanup helper response channel", configured.error()));
    auto port = listener->local_port();
    if (!port) return std::unexpected(PlatformError::from_io("resolve disk cleanup helper response channel", port.error()));
    auto token = core::shared::generate_secret_token();
    if (!token) return std::unexpected(failure("disk cleanup helper token generation failed"));
    // An event of this name that exists already was made by someone else: never use it.
    auto event = win32::named_events()->create_event(event_name(*token));
    if (!event) return std::unexpected(failure("create disk cleanup helper cancellation event failed"));
    log::info(log_target, "windows_disk_cleanup_elevation_requested action={}", action_text(action));
    const auto parent_process_id = win32::processes()->current_process_id();
    auto executable = helper_executable(options);
    if (!executable) return std::unexpected(executable.error());
    // Positional arguments: switch, action, port, token, then this process's id. The helper has to
    // read them in the same order.
    const std::string parameters =
        fmt::format("{} {} {} {} {}", helper_switch, action_text(action), *port, *token, parent_process_id);
    win32::ShellExecuteRequest request;
    request.verb = std::string(win32::shell_verb::runas);
    request.file = *executable;
    request.parameters = parameters;
    // Asks the shell to hand back the process handle; the wait below needs it to see the helper
    // end and to read its exit code.
    request.mask = win32::see_mask_nocloseprocess;
    request.show = sw_hide;
    request.end_with_caller = true;
    auto launched = win32::shell()->shell_execute_ex(request);
    if (!launched) {
        return std::unexpected(failure(windows::elevation_launch_failure_message("disk cleanup helper elevation request failed", launched.error()),
                                       windows::elevation_launch_failure_kind(launched.error())));
    }
    // The launch can succeed without yielding a handle, so this is checked before the handle is
    // used.
    if (!launched->process) return std::unexpected(failure("disk cleanup helper process handle is unavailable"));
    auto& process = *launched->process;

    // The clock starts once the launch call has returned, so time spent before that does not count
    // towards the estimate's time-out. The first waiting log is due one full period later.
    WaitState state{action, cancel, limits, **event, Steady::now(), false, limits.waiting_log_period};
    std::uint32_t rejected = 0;
    // The execution's last word on how far it had come, kept in case no response follows, and
    // passed on as it comes.
    std::optional<ProgressPayload> progress;
    const auto told_progress = [&](const ProgressPayload& told) {
        // Replaces the earlier message, so only the latest is kept for the case that no response
        // follows.
        progress = told;
        if (options.progress)
            options.progress({told.bytes_expected, told.released_bytes, told.affected_item_count, told.failed_item_count});
    };
    // Reads use the same state as the outer loop, so a cancellation noticed in the middle of a
    // connection is not signalled a second time by the loop.
    const ReadTick tick = [&] { return state.tick(); };
    // Called on the spot, so that every way out of the loops passes through the common ending
    // below: exit code, closing log line and the special handling of a failed execution.
    auto outcome = [&]() -> PlatformResult<HelperPayload> {
        for (;;) {
            // The connections waiting now, in the order they came (progress before the response).
            for (std::size_t taken = 0; taken < pending_connections_per_round; ++taken) {
                auto accepted = listener->accept();
                if (!accepted) return std::unexpected(PlatformError::from_io("accept disk cleanup helper response", accepted.error()));
                if (!*accepted) break;
                auto read = read_connection(**accepted, *token, limits.response_deadline, tick);
                if (read) {
                    if (auto* told = std::get_if<ProgressPayload>(&read->payload)) {
                        // Progress arrives on a connection of its own and does not end the wait,
                        // but it counts towards the round. With 20 connections waiting, 16 are
                        // read, the limits and the process are checked, and the other 4 follow.
                        told_progress(*told);
                        continue;
                    }
                    return std::move(read->payload);
                }
                // A limit or a failed signal ends everything; any other read failure costs only
                // this connection, which is counted before the next is tried. The count stops at
                // its maximum instead of wrapping to 0.
                if (read.error().ends_wait) return std::unexpected(std::move(read.error().error));
                rejected = rejected == std::numeric_limits<std::uint32_t>::max() ? rejected : rejected + 1;
            }
            if (auto stop = state.tick()) return std::unexpected(std::move(*stop));
            // Also serves as the pause of the loop: while the helper runs, an iteration takes up
            // to `process_wait`, so the non-blocking accept does not spin.
            auto ended = wait_for_exit(process, limits.process_wait);
            if (!ended) return std::unexpected(failure("disk cleanup helper process wait failed"));
            if (!*ended) continue;
            // The helper may have sent its response and exited after the last accept, so the
            // connections still queued are read once more. No new one can come from the ended
            // helper, hence an empty queue now means there was no response, and a failed read is
            // final instead of being skipped.
            for (;;) {
                auto last = listener->accept();
                if (!last) return std::unexpected(PlatformError::from_io("accept completed disk cleanup helper response", last.error()));
                if (!*last) return std::unexpected(failure("disk cleanup helper exited without a response"));
                auto read = read_connection(**last, *token, limits.response_deadline, tick);
                if (!read) return std::unexpected(std::move(read.error().error));
                if (auto* told = std::get_if<ProgressPayload>(&read->payload)) {
                    told_progress(*told);
                    continue;
                }
                return std::move(read->payload);
            }
        }
    }();

    std::uint32_t exit_code = exit_code_unreadable;
    // A helper may still be running just after it has answered; that is logged as 259, while a
    // failed query leaves the largest 32-bit value.
    if (auto code = process.try_exit_code()) exit_code = code->value_or(still_active);
    // `process` refers to the object released here and must not be used after this line.
    launched->process.reset();
    // An error payload is a valid message, so `outcome` holds a value, but the log counts it as
    // not ok.
    const bool response_ok = outcome && !std::holds_alternative<ErrorPayload>(*outcome);
    log::info(log_target,
              "windows_disk_cleanup_elevation_finished action={} response_ok={} cancellation_signalled={} helper_exit_code={} "
              "rejected_connection_count={} elapsed_ms={}",
              action_text(action), response_ok, state.cancellation_signalled, exit_code, rejected, ms_between(state.start, Steady::now()));
    // Only an execution needs this: the helper was started and may have removed files before
    // contact was lost. With progress on record the failure becomes a successful return of that
    // progress, which privileged_execute recognises; without any, the error itself is marked as
    // possibly having changed something.
    if (!outcome && action == HelperAction::Execute) {
        // Ended without its answer: how far it said it had come is what is known of the work.
        if (progress) {
            log::warn(log_target,
                      "windows_disk_cleanup_helper_ended_before_response action=execute bytes_expected={} released_bytes={} error_digest={}",
                      progress->bytes_expected, progress->released_bytes, log::error_digest(outcome.error().message));
            return HelperPayload(*progress);
        }
        outcome.error().mutation_possible = true;
    }
    return outcome;
}

PlatformResult<DiskCleanupEstimate> privileged_scan(const LaunchOptions& options) {
    // The empty check means nothing but the estimate time-out can set the cancellation event.
    auto payload = launch_and_wait(HelperAction::Estimate, {}, options);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // The helper's code decides the error kind; the message is a fixed text.
    if (auto* error = std::get_if<ErrorPayload>(&*payload)) return std::unexpected(failure("disk cleanup helper failed", error_kind_of(error->code)));
    auto* estimate = std::get_if<EstimatePayload>(&*payload);
    if (!estimate) return std::unexpected(failure("disk cleanup helper returned an unexpected estimate response", PlatformErrorKind::InvalidData));
    log::info(log_target,
              "windows_disk_cleanup_privileged_scan_finished kind=previous_installations availability={} bytes={} item_count={} "
              "native_elapsed_ms={}",
              core::cleanup::disk_cleanup_availability_log_name(estimate->availability), estimate->bytes, estimate->item_count,
              estimate->elapsed_ms);
    return DiskCleanupEstimate{estimate->bytes, estimate->item_count, estimate->elapsed_ms, DiskCleanupKind::PreviousInstallations,
                               estimate->availability};
}

PlatformResult<DiskCleanupExecutionResult> privileged_execute(const core::shared::CancellationCheck& cancel, const LaunchOptions& options) {
    auto payload = launch_and_wait(HelperAction::Execute, cancel, options);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto* error = std::get_if<ErrorPayload>(&*payload)) return std::unexpected(failure("disk cleanup helper failed", error_kind_of(error->code)));
    // launch_and_wait hands out progress only in place of a lost answer, so it is not reported as
    // a completed run. The status becomes VerificationFailed and one failure is added for the
    // missing end: 2 failed items told become 3. The addition saturates, so a count at the maximum
    // stays there.
    if (auto* told = std::get_if<ProgressPayload>(&*payload)) {
        // The helper ended before its answer: what it had told is all there is, unconfirmed.
        DiskCleanupExecutionResult result{told->bytes_expected, told->released_bytes, told->affected_item_count,
                                          core::shared::saturating_add(told->failed_item_count, std::uint64_t{1}),
                                          DiskCleanupKind::PreviousInstallations, core::cleanup::DiskCleanupExecutionStatus::VerificationFailed};
        result.released_bytes_is_estimate = true;
        return result;
    }
    auto* execution = std::get_if<ExecutionPayload>(&*payload);
    // Checked after the error and progress payloads, so what is left here is a kind that does not
    // belong to an execution.
    if (!execution)
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "disk cleanup helper returned an unexpected execution response", true));
    log::info(log_target,
              "windows_disk_cleanup_privileged_execution_finished kind=previous_installations status={} bytes_expected={} released_bytes={} "
              "affected_item_count={} failed_item_count={}",
              core::cleanup::disk_cleanup_status_log_name(execution->status), execution->bytes_expected, execution->released_bytes,
              execution->affected_item_count, execution->failed_item_count);
    return DiskCleanupExecutionResult{execution->bytes_expected, execution->released_bytes, execution->affected_item_count,
                                      execution->failed_item_count, DiskCleanupKind::PreviousInstallations, execution->status};
}

}  // namespace quillfern::platform::disk_cleanup_helper
