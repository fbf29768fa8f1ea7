/*
 * Runs a pinned executable to its end and returns its standard output, its exit code and the
 * number of standard-error bytes, or one error. The public entry points all lead to run_child,
 * which verifies the program, launches it, gives each output pipe to a StreamReader and any
 * payload to an InputWriter, and then polls for whatever ends the run first. The threads report
 * back through atomics and, for the readers, a future. Once there is an outcome the order is
 * fixed: finish the writer, stop and reap the child where needed, join the readers, and only then
 * decide the result.
 */
#include "platform/command/controlled.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <thread>

namespace quillfern::platform::command::controlled {

namespace log = core::log;
using core::shared::IoError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view stdout_thread_name = "quillfern-command-stdout";
constexpr std::string_view stderr_thread_name = "quillfern-command-stderr";
constexpr std::size_t read_chunk_bytes = 16'384;
// Caps only the memory reserved up front: a caller may set a very large byte limit without each
// reader allocating that much before the first read.
constexpr std::uint64_t initial_buffer_limit = 65'536;
// Bounds how late run_child notices a cancellation, a time-out, a failed writer or the child's
// exit.
constexpr auto poll_interval = std::chrono::milliseconds(10);
constexpr std::uint32_t terminate_exit_code = 1;

// The kernel keeps 15 bytes of a thread's name, which would cut both reader names to the same
// prefix: the kernel gets a short form that still tells the two streams apart.
void name_current_thread(std::string_view name) {
    // Cut at 15 characters, both reader names would read "quillfern-comma".
    std::string kept;
    if (name == stdout_thread_name) kept = "qf-cmd-stdout";
    else if (name == stderr_thread_name) kept = "qf-cmd-stderr";
    else kept = std::string(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

void log_io_failure(std::string_view command_id, std::string_view stage, const IoError& error) {
    // Not every I/O failure carries a Windows code, so the log line then says "none".
    const std::string code = error.windows_code ? std::to_string(*error.windows_code) : std::string("none");
    log::warn(log_target, "controlled_command_error command_id={} stage={} error_kind={} os_error_code={} error_digest={}",
              command_id, stage, core::shared::io_category_name(error.category()), code,
              log::error_digest(core::shared::io_error_text(error)));
}

// What one reader hands back. kept and total differ only when the stream went over its limit: kept
// stops at the limit while total goes on counting.
struct StreamResult {
    std::vector<std::uint8_t> kept;
    std::uint64_t total = 0;
    std::optional<IoError> read_error;
    bool abandoned = false;  // stopped waiting for writers that kept the pipe open
    bool abnormal = false;   // the thread ended by an exception
};

// One reader thread with the pipe it drains. Destroying it stops and joins the thread.
class StreamReader {
public:
    // Throws std::system_error when the thread cannot be started.
    StreamReader(std::string_view thread_name, std::unique_ptr<win32::OutputPipe> pipe, std::uint64_t limit,
                 std::atomic<bool>& limit_exceeded)
        : pipe_(std::move(pipe)), future_(promise_.get_future()) {
        // Started in the constructor body, when all the members the thread uses already exist. The
        // lambda holds thread_name as a view and limit_exceeded by reference, so both must outlive
        // the thread.
        thread_ = std::thread([this, thread_name, limit, &limit_exceeded] { drain(thread_name, limit, limit_exceeded); });
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() {
        // Still joinable only when join() was not called, as on the set-up failures in run_child.
        // Without abandon() first, the join could wait for as long as some process keeps the pipe
        // open.
        if (thread_.joinable()) {
            abandon();
            thread_.join();
        }
    }

    // With a deadline already past, this does not wait and just tells whether the result is there.
    bool finished_by(Clock::time_point deadline) { return future_.wait_until(deadline) == std::future_status::ready; }
    // Lets the thread read what the pipe holds now and end, without waiting for the writers.
    void abandon() {
        // The flag is set before the reads are cancelled, so that drain(), on seeing the aborted
        // read, finds it set and reports an abandoned stream instead of a read error.
        abandon_requested_.store(true);
        pipe_->cancel_reads();
    }
    // To be called once: get() empties the future, and the joined thread leaves the destructor
    // nothing to do.
    StreamResult join() {
        thread_.join();
        return future_.get();
    }

private:
    void drain(std::string_view thread_name, std::uint64_t limit, std::atomic<bool>& limit_exceeded) {
        name_current_thread(thread_name);
        StreamResult result;
        try {
            result.kept.reserve(static_cast<std::size_t>(std::min(limit, initial_buffer_limit)));
            std::array<std::byte, read_chunk_bytes> chunk;
            for (;;) {
                auto read = pipe_->read(chunk);
                if (!read) {
                    // Both conditions are needed: an aborted read that nobody asked for is a real
                    // failure, and so is a different error that arrives after abandon().
                    if (abandon_requested_.load() && read.error().windows_code == win32::error_operation_aborted)
                        result.abandoned = true;
                    else
                        result.read_error = read.error();
                    break;
                }
                // Zero bytes mark the end of the stream, the normal way out of the loop.
                if (*read == 0) break;
                // Keep what still fits under the limit; count (and go on draining) everything.
                const std::uint64_t room = limit > result.kept.size() ? limit - result.kept.size() : 0;
                // With a limit of 100, 90 bytes kept and 20 just read, room is 10: ten bytes are
                // kept, total becomes 110 and the flag is raised. Exactly 100 bytes in total is
                // still within the limit.
                const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, *read));
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
                result.kept.insert(result.kept.end(), bytes, bytes + keep);
                result.total = core::shared::saturating_add(result.total, *read);
                if (result.total > limit) limit_exceeded.store(true);
            }
        } catch (...) {
            // Partial output is dropped, so a failed allocation cannot pass for a short but
            // complete stream.
            result = StreamResult{};
            result.abnormal = true;
        }
        // Reached on the exception path too. Without a value, finished_by() would wait out its
        // deadline and get() in join() would throw.
        promise_.set_value(std::move(result));
    }

    std::unique_ptr<win32::OutputPipe> pipe_;
    std::atomic<bool> abandon_requested_{false};
    // Must stay declared before future_: members are initialised in declaration order, and future_
    // is taken from this promise.
    std::promise<StreamResult> promise_;
    std::future<StreamResult> future_;
    std::thread thread_;
};

// Writes the payload to the child's standard input on a thread of its own and closes the pipe.
// Destroying it stops and joins the thread.
class InputWriter {
public:
    // Throws std::system_error when the thread cannot be started.
    InputWriter(std::unique_ptr<win32::InputPipe> pipe, std::string_view payload) : pipe_(std::move(pipe)) {
        // Only a view of the payload is captured, so the caller's bytes must stay alive until the
        // thread has been joined.
        thread_ = std::thread([this, payload] { write_all(payload); });
    }
    InputWriter(const InputWriter&) = delete;
    InputWriter& operator=(const InputWriter&) = delete;
    ~InputWriter() {
        if (thread_.joinable()) {
            // Releases a write that is blocked because the child does not read its input; the join
            // could otherwise hang.
            pipe_->cancel_writes();
            thread_.join();
        }
    }
    bool failed() const { return failed_.load(); }
    // Waits for the thread (after cancelling a write that still waits); whether all was written.
    bool finish() {
        pipe_->cancel_writes();
        if (thread_.joinable()) thread_.join();
        // done_ is set only after the whole payload was written and the pipe closed, so a
        // cancelled or partial write yields false.
        return done_.load() && !failed_.load();
    }

private:
    void write_all(std::string_view payload) {
        name_current_thread("qf-cmd-stdin");
        try {
            const auto* bytes = reinterpret_cast<const std::byte*>(payload.data());
            std::size_t written = 0;
            // A write may take only part of what is offered: if 4 of 10 bytes go out, the next
            // span starts at byte 4 and holds 6. An empty payload skips the loop and just closes
            // the pipe.
            while (written < payload.size()) {
                auto result = pipe_->write(std::span<const std::byte>(bytes + written, payload.size() - written));
                // A write of zero bytes counts as a failure, since retrying it could spin forever.
                if (!result || *result == 0) {
                    failed_.store(true);
                    pipe_->close();
                    return;
                }
                written += *result;
            }
            // Closing is what tells the child that its input is complete; a child that reads to
            // the end of input would otherwise wait until the time-out.
            pipe_->close();
            done_.store(true);
        } catch (...) {
            failed_.store(true);
        }
    }

    std::unique_ptr<win32::InputPipe> pipe_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Why the polling loop in run_child stopped. Exited says nothing about success, as any exit code
// counts; later steps may still turn it into another outcome.
enum class Outcome { Exited, Cancelled, TimedOut, OutputLimitExceeded, WaitFailed, InputFailed };

ControlledCommandError error_of(Outcome outcome) {
    switch (outcome) {
        case Outcome::Cancelled: return ControlledCommandError::Cancelled;
        case Outcome::TimedOut: return ControlledCommandError::TimedOut;
        case Outcome::OutputLimitExceeded: return ControlledCommandError::OutputLimitExceeded;
        case Outcome::InputFailed: return ControlledCommandError::InputFailed;
        case Outcome::WaitFailed:
        case Outcome::Exited: break;
    }
    // Exited has no error of its own, and run_child calls this only for the other outcomes.
    return ControlledCommandError::WaitFailed;
}

// The twelve system variables the application defines, under their upper-case names.
std::vector<std::pair<std::string, std::string>> isolated_environment() {
    auto environment = win32::environment();
    std::vector<std::pair<std::string, std::string>> kept;
    // A variable the application does not define is left out, not passed on as empty.
    for (std::string_view name : isolated_environment_variables)
        if (auto value = environment->variable(name)) kept.emplace_back(std::string(name), std::move(*value));
    return kept;
}

// The temporary-files directory, else the root of the program's own path, else C:\.
WindowsPath isolated_working_directory() {
    if (auto temp = win32::system_folders()->temp_path(); temp && temp->is_absolute()) return *temp;
    if (auto image = win32::processes()->module_file_name()) {
        // The ancestor that is absolute and has no parent is the root: for C:\tools\app.exe that
        // is C:\.
        for (const auto& ancestor : image->ancestors())
            if (ancestor.is_absolute() && !ancestor.parent()) return ancestor;
    }
    return WindowsPath("C:\\");
}

// Ends a child whose pipes or readers could not be set up.
void discard(win32::ChildProcess& child) {
    (void)child.terminate(terminate_exit_code);
    (void)child.wait();
}

}  // namespace

std::string_view environment_policy_name(EnvironmentPolicy policy) {
    return policy == EnvironmentPolicy::Isolated ? "isolated" : "inherit";
}

std::string_view controlled_command_error_name(ControlledCommandError error) {
    switch (error) {
        case ControlledCommandError::InvalidExecutable: return "invalidExecutable";
        case ControlledCommandError::ExecutableChanged: return "executableChanged";
        case ControlledCommandError::SpawnFailed: return "spawnFailed";
        case ControlledCommandError::ReaderFailed: return "readerFailed";
        case ControlledCommandError::WaitFailed: return "waitFailed";
        case ControlledCommandError::Cancelled: return "cancelled";
        case ControlledCommandError::TimedOut: return "timedOut";
        case ControlledCommandError::OutputLimitExceeded: return "outputLimitExceeded";
        case ControlledCommandError::InputFailed: return "inputFailed";
    }
    // Reached only by a value outside the enumeration; the switch covers every enumerator.
    return "unknown";
}

namespace {

ControlledCommandResult run_child(std::string_view command_id, const ExecutableIdentity& pinned,
                                  const std::vector<std::string>& arguments, EnvironmentPolicy policy,
                                  const ControlledCommandLimits& limits, std::stop_token cancel,
                                  std::optional<std::string_view> standard_input) {
    // Done right before the launch to keep the time between checking the file and starting it
    // short.
    auto program = verify_executable(pinned);
    if (!program) return std::unexpected(program.error());
    if (cancel.stop_requested()) return std::unexpected(ControlledCommandError::Cancelled);
    // The time-out counts from here, so it includes process creation but not the verification
    // above.
    const Clock::time_point start = Clock::now();

    win32::ProcessLaunch launch;
    launch.application = std::move(*program);
    launch.arguments = arguments;
    launch.creation_flags = win32::process_creation::no_window | win32::process_creation::unicode_environment;
    // Tests whether a payload was given, not whether it has content: an empty one still gets a
    // pipe, which the writer closes at once.
    launch.input_pipe = standard_input.has_value();
    // Under Inherit both fields stay as ProcessLaunch initialises them.
    if (policy == EnvironmentPolicy::Isolated) {
        launch.environment = isolated_environment();
        launch.current_directory = isolated_working_directory();
    }
    auto launched = win32::processes()->create_process(launch);
    if (!launched) {
        log_io_failure(command_id, "spawn", launched.error());
        return std::unexpected(ControlledCommandError::SpawnFailed);
    }
    win32::ChildProcess& child = *launched->process;
    // The child is already running at this point, so it has to be ended and waited for before
    // returning.
    if (!launched->stdout_pipe || !launched->stderr_pipe || (standard_input && !launched->stdin_pipe)) {
        discard(child);
        return std::unexpected(ControlledCommandError::ReaderFailed);
    }

    // Shared by both readers, and declared before them so that it is destroyed after their threads
    // have been joined.
    std::atomic<bool> limit_exceeded{false};
    std::optional<StreamReader> stdout_reader;
    std::optional<StreamReader> stderr_reader;
    try {
        stdout_reader.emplace(stdout_thread_name, std::move(launched->stdout_pipe), limits.max_stdout_bytes, limit_exceeded);
        stderr_reader.emplace(stderr_thread_name, std::move(launched->stderr_pipe), limits.max_stderr_bytes, limit_exceeded);
    } catch (...) {
        discard(child);
        return std::unexpected(ControlledCommandError::ReaderFailed);  // a reader that started is joined on the way out
    }
    std::optional<InputWriter> input_writer;
    if (standard_input) {
        try {
            input_writer.emplace(std::move(launched->stdin_pipe), *standard_input);
        } catch (...) {
            discard(child);
            return std::unexpected(ControlledCommandError::InputFailed);
        }
    }

    Outcome outcome = Outcome::WaitFailed;
    std::int32_t exit_code = 0;
    // The order of the checks is the order of precedence when several things happen at once:
    // cancellation, output limit, input failure, time-out, then exit. A child that has exited by
    // the time its time-out is noticed is therefore reported as timed out.
    for (;;) {
        if (cancel.stop_requested()) {
            outcome = Outcome::Cancelled;
            break;
        }
        if (limit_exceeded.load()) {
            outcome = Outcome::OutputLimitExceeded;
            break;
        }
        if (input_writer && input_writer->failed()) {
            outcome = Outcome::InputFailed;
            break;
        }
        // A timeout of zero ends the run on the first pass unless an earlier check does.
        if (Clock::now() - start >= limits.timeout) {
            outcome = Outcome::TimedOut;
            break;
        }
        auto polled = child.try_exit_code();
        if (!polled) {
            log_io_failure(command_id, "try_wait", polled.error());
            // The child is ended here because the termination step after the loop does not cover
            // WaitFailed.
            discard(child);
            outcome = Outcome::WaitFailed;
            break;
        }
        // An empty value means the child is still running.
        if (*polled) {
            // Codes above 2147483647 come out negative: 0xC0000005 becomes -1073741819.
            exit_code = static_cast<std::int32_t>(**polled);
            outcome = Outcome::Exited;
            break;
        }
        std::this_thread::sleep_for(poll_interval);
    }

    // A child that ended before taking its whole input did not get its request.
    if (input_writer && !input_writer->finish() && outcome == Outcome::Exited) outcome = Outcome::InputFailed;
    // After an input failure the child may have exited by itself, and then there is nothing to
    // end. A failed query counts as still running, so the child is terminated in that case as
    // well.
    if (outcome == Outcome::Cancelled || outcome == Outcome::TimedOut || outcome == Outcome::OutputLimitExceeded ||
        (outcome == Outcome::InputFailed && !child.try_exit_code().value_or(std::nullopt))) {
        (void)child.terminate(terminate_exit_code);
        if (auto waited = child.wait(); !waited) {
            log_io_failure(command_id, "wait_after_kill", waited.error());
            if (auto again = child.wait(); !again) log_io_failure(command_id, "wait_after_kill_retry", again.error());
            // Replaces the original cause even when the second wait succeeds.
            outcome = Outcome::WaitFailed;
        }
    }

    // Join the readers; a writer that escaped the child's group must not hold the run forever.
    const Clock::time_point drain_deadline = Clock::now() + reader_drain_limit;
    // Both readers share one deadline, so this takes three seconds at most, not three for each: if
    // standard output needs two, standard error has one left.
    for (auto* reader : {&*stdout_reader, &*stderr_reader}) {
        if (!reader->finished_by(drain_deadline)) reader->abandon();
    }
    StreamResult out = stdout_reader->join();
    StreamResult err = stderr_reader->join();
    bool reader_failed = false;
    for (const auto& [stream, result] : {std::pair<std::string_view, const StreamResult*>{"stdout", &out}, {"stderr", &err}}) {
        if (result->read_error) log_io_failure(command_id, "read", *result->read_error);
        if (result->abandoned) log::warn(log_target, "controlled_command_reader_abandoned command_id={} stream={}", command_id, stream);
        // An abandoned stream is only logged; a read error or an exception in the thread fails the
        // run.
        reader_failed = reader_failed || result->read_error || result->abnormal;
    }
    // Outranks every other outcome, a cancellation or time-out included.
    if (reader_failed) return std::unexpected(ControlledCommandError::ReaderFailed);

    // A fast child can exit before the loop sees limit_exceeded, so the final totals are compared
    // again now that both readers have ended.
    if (outcome == Outcome::Exited && (out.total > limits.max_stdout_bytes || err.total > limits.max_stderr_bytes))
        outcome = Outcome::OutputLimitExceeded;

    const std::string_view policy_name = environment_policy_name(policy);
    if (outcome != Outcome::Exited) {
        const ControlledCommandError error = error_of(outcome);
        log::info(log_target, "controlled_command_finished command_id={} environment_policy={} status={} stdout_bytes={} stderr_bytes={} elapsed_ms={}",
                  command_id, policy_name, controlled_command_error_name(error), out.total, err.total, core::shared::elapsed_ms(start));
        return std::unexpected(error);
    }
    ControlledCommandOutput output;
    // The limit check above guarantees that nothing was cut from kept.
    output.stdout_bytes = std::move(out.kept);
    output.stderr_bytes = err.total;
    output.exit_code = exit_code;
    output.elapsed_ms = core::shared::elapsed_ms(start);
    log::info(log_target, "controlled_command_finished command_id={} environment_policy={} status=completed success={} stdout_bytes={} stderr_bytes={} elapsed_ms={}",
              command_id, policy_name, exit_code == 0, out.total, err.total, core::shared::elapsed_ms(start));
    return output;
}

}  // namespace

ControlledCommandResult run(std::string_view command_id, const ExecutableIdentity& pinned,
                            const std::vector<std::string>& arguments, EnvironmentPolicy policy,
                            const ControlledCommandLimits& limits, std::stop_token cancel) {
    // nullopt means no input pipe at all, which is different from an empty payload.
    return run_child(command_id, pinned, arguments, policy, limits, std::move(cancel), std::nullopt);
}

ControlledCommandResult run_with_input(std::string_view command_id, const ExecutableIdentity& pinned,
                                       const std::vector<std::string>& arguments, EnvironmentPolicy policy,
                                       const ControlledCommandLimits& limits, std::stop_token cancel,
                                       std::string_view standard_input) {
    // Passing the view on is enough, because run_child joins the writer thread before it returns.
    return run_child(command_id, pinned, arguments, policy, limits, std::move(cancel), standard_input);
}

ControlledCommandResult run_tool(std::string_view command_id, const ExecutableIdentity& pinned,
                                 const std::vector<std::string>& arguments, EnvironmentPolicy policy,
                                 const ControlledCommandLimits& limits, std::stop_token cancel) {
    return run(command_id, pinned, arguments, policy, limits, std::move(cancel));
}

}  // namespace quillfern::platform::command::controlled
