// The maintenance helper and the application's session over real loopback connections: the helper
// is run in this process (on a thread, with a scripted task runner) where the session would start
// the elevated executable.
#include "platform/helpers/system_maintenance/helper_process.hpp"
#include "platform/helpers/system_maintenance/session.hpp"
#include "platform/helpers/system_maintenance/socket_stream.hpp"
#include "platform/win32/loopback_sockets.hpp"

#include "core/shared/log.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace system_maintenance_session_test {

using namespace quillfern::platform::system_maintenance_helper;
using quillfern::core::maintenance::SystemMaintenancePhase;
using quillfern::core::maintenance::SystemMaintenanceProgress;
using quillfern::core::shared::IoError;
using quillfern::core::shared::PlatformErrorKind;
namespace win32 = quillfern::platform::win32;
namespace qlog = quillfern::core::log;

namespace {

// Sixty-four hex digits, the length parse_arguments asks for. The last digit is a letter that one
// test changes to b to get a token differing in a single place.
const std::string token_a = std::string(63, '0') + "a";

// Builds the command line already split: program, switch, port, token. Tests rely on these
// positions, for instance when they replace entry 3 to damage the token.
std::vector<std::string> helper_line(std::string port, std::string token) {
    return {"quillfern", std::string(helper_switch), std::move(port), std::move(token)};
}

// The runner a test scripts: progress reports, then an outcome or a failure.
struct ScriptedRunner {
    std::vector<SystemMaintenanceProgress> reports;
    // When set, the runner still sends all its reports first and then returns this in place of an
    // outcome.
    std::optional<TaskRunFailure> failure;
    bool requires_restart = false;
    // Shared and not copied with the rest, so a test can read which tasks ran although the runner
    // works on its own copy of this struct.
    std::shared_ptr<std::vector<std::string>> tasks = std::make_shared<std::vector<std::string>>();

    // The returned function holds a copy of the whole script, which makes
    // ScriptedRunner{}.runner() usable after the temporary is gone. Changes made to the original
    // afterwards have no effect, except through the shared task list.
    TaskRunner runner() const {
        return [copy = *this](std::string_view task, const std::function<void(const SystemMaintenanceProgress&)>& progress)
                   -> std::expected<TaskRunOutcome, TaskRunFailure> {
            copy.tasks->emplace_back(task);
            for (const auto& report : copy.reports) progress(report);
            if (copy.failure) return std::unexpected(*copy.failure);
            PrivilegedProcessDiagnostics diagnostics;
            diagnostics.exit_code_read_succeeded = true;
            // The exit code follows the flag, so diagnostics and outcome agree: 3010 with a
            // required restart, 0 without.
            diagnostics.exit_code = copy.requires_restart ? 3010 : 0;
            diagnostics.elapsed_ms = 5;
            return TaskRunOutcome{copy.requires_restart, diagnostics};
        };
    }
};

// The parent's end of one conversation with a helper run on a thread.
class ParentEnd {
public:
    // Binds, starts the helper and accepts, in that order. The port has to be listening before the
    // helper connects, and accept blocks until it does. Afterwards the parent is ready to read the
    // helper's Ready event.
    explicit ParentEnd(const TaskRunner& runner, std::string token = token_a) : token_(std::move(token)) {
        listener_ = std::move(*win32::bind_loopback_listener());
        const auto port = *listener_.local_port();
        helper_ = std::async(std::launch::async, [port, runner, t = token_] { return run_helper(port, t, runner); });
        auto accepted = listener_.accept();  // the listener blocks
        connection_ = accepted && *accepted ? std::move(**accepted) : win32::LoopbackConnection();
        // Writer and source each own a handle to the same connection. The duplicate has to be
        // taken first, because the next line moves connection_ away.
        writer_ = std::make_unique<SocketWriter>(std::move(*connection_.duplicate()));
        source_ = std::make_unique<SocketSource>(std::move(connection_));
        reader_ = std::make_unique<LineReader>(*source_);
    }
    // Blocks until a whole line has arrived or the helper closes its end, so a test should call it
    // only when one of the two is due.
    PlatformResult<HelperEvent> read() { return read_event(*reader_); }
    // The assertion leaves only this function when it fails; the calling test goes on with its
    // next statement.
    void send(const HelperRequest& request) { ASSERT_TRUE(write_request(*writer_, request)); }
    // Ids are chosen by the test, because the helper accepts only rising ones and some tests send
    // a bad id on purpose.
    HelperRequest ping(std::uint64_t id) { return {RequestType::Ping, std::string(protocol_name), token_, id, {}}; }
    HelperRequest execute(std::uint64_t id, std::string task = "windows.maintenance.time-sync") {
        return {RequestType::Execute, std::string(protocol_name), token_, id, std::move(task)};
    }
    // Both handles have to go, since the helper sees the end only when no copy of the connection
    // is open. The reader was built on the source and is dropped before it.
    void close() {
        writer_.reset();
        reader_.reset();
        source_.reset();
    }
    // Waits for the helper thread and works once, since get() uses up the future. The conversation
    // must be over first, through close() or a refused request; otherwise the helper is still
    // waiting for a line and this never returns.
    PlatformResult<void> helper_result() { return helper_.get(); }

private:
    std::string token_;
    win32::LoopbackListener listener_;
    win32::LoopbackConnection connection_;
    // Declared before the writer, source and reader on purpose. Members are destroyed in reverse
    // order, so the connection closes first and the helper can finish; the destructor of a future
    // from std::async then waits for it. Declared after them, a test that returns early would hang
    // here.
    std::future<PlatformResult<void>> helper_;
    std::unique_ptr<SocketWriter> writer_;
    std::unique_ptr<SocketSource> source_;
    std::unique_ptr<LineReader> reader_;
};

// A helper "process" on a thread: the exit code once its conversation has ended.
class ThreadHelper final : public quillfern::platform::win32::ChildProcess {
public:
    // The shared value is -1 while the body runs and the body's result afterwards, so a body must
    // not return a negative number. The thread holds its own share of it.
    ThreadHelper(std::function<int()> body) : done_(std::make_shared<std::atomic<int>>(-1)) {
        thread_ = std::thread([done = done_, body = std::move(body)] { done->store(body()); });
    }
    // Destroying a std::thread that was neither joined nor detached ends the whole program. After
    // detaching, the thread can outlive this object, which is why done_ is shared.
    ~ThreadHelper() override { thread_.detach(); }
    std::uint32_t process_id() const override { return 1; }
    // Gives an empty optional while the body is running and never blocks. The 0 used for a
    // negative code is only there to build the value and is cleared on the next line.
    quillfern::platform::win32::IoResult<std::optional<std::uint32_t>> try_exit_code() override {
        const int code = done_->load();
        std::optional<std::uint32_t> exit_code(static_cast<std::uint32_t>(code < 0 ? 0 : code));
        if (code < 0) exit_code.reset();
        return exit_code;
    }
    // Polls every 5 milliseconds, because the thread signals its end only through the atomic
    // value.
    quillfern::platform::win32::IoResult<std::uint32_t> wait() override {
        while (done_->load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return static_cast<std::uint32_t>(done_->load());
    }
    // A thread cannot be ended from outside, so this reports success and leaves the body to run to
    // its end.
    quillfern::platform::win32::IoStatus terminate(std::uint32_t) override { return {}; }

private:
    std::shared_ptr<std::atomic<int>> done_;
    std::thread thread_;
};

// A helper the test scripts message by message: connected and Ready sent.
class RawHelper {
public:
    // Connects like the real helper and sends Ready as its first message. If the connection fails,
    // the three pointers stay null, and send and next_request then do nothing.
    RawHelper(std::uint16_t port, std::string token) : token_(std::move(token)) {
        auto connection = win32::connect_loopback(port, std::chrono::seconds(5));
        if (!connection) return;
        writer_ = std::make_unique<SocketWriter>(std::move(*connection->duplicate()));
        source_ = std::make_unique<SocketSource>(std::move(*connection));
        reader_ = std::make_unique<LineReader>(*source_);
        send(ReadyEvent{std::string(protocol_name), token_});
    }
    // A failed write is ignored, since the session may already have closed the channel; the tests
    // judge what the session reports.
    void send(const HelperEvent& event) {
        if (writer_) (void)write_event(*writer_, event);
    }
    // Returns nothing when there is no connection, when the line cannot be read, and when the
    // parent has closed. Token and id are not checked, so a test can look at exactly what the
    // session sent.
    std::optional<HelperRequest> next_request() {
        if (!reader_) return std::nullopt;
        auto received = receive_request(*reader_);
        if (!received || received->closed) return std::nullopt;
        return received->request;
    }
    // Answers a request as a successful task with exit code 0 and no restart. The id must be that
    // of the request, as the session matches answers by it.
    void complete(std::uint64_t id) {
        PrivilegedProcessDiagnostics diagnostics;
        diagnostics.exit_code_read_succeeded = true;
        diagnostics.exit_code = 0;
        send(CompletedEvent{std::string(protocol_name), id, false, diagnostics});
    }
    void close() {
        writer_.reset();
        reader_.reset();
        source_.reset();
    }

private:
    std::string token_;
    std::unique_ptr<SocketWriter> writer_;
    std::unique_ptr<SocketSource> source_;
    std::unique_ptr<LineReader> reader_;
};

// Session settings whose launcher runs the helper mode on a thread; `launches` counts the prompts.
struct FakeElevation {
    // The launcher made by settings() keeps a pointer to this object, so it has to outlive the
    // session slot. The tests declare it first, which destroys it last.
    explicit FakeElevation(TaskRunner helper_runner) : runner(std::move(helper_runner)) {}
    TaskRunner runner;
    std::atomic<int> launches{0};
    // When set, the launcher fails with this Windows error code and starts nothing. The attempt is
    // still counted in launches.
    std::optional<std::uint32_t> refuse_with;
    // Receives the split command line before it is parsed and returns the one to use, so a test
    // can damage one argument.
    std::function<std::vector<std::string>(std::vector<std::string>)> edit_arguments;
    std::function<void(RawHelper&)> raw_body;  // in place of the helper mode

    SessionSettings settings() {
        SessionSettings settings;
        // Only a value for the session to pass on; the launcher below never opens this path.
        settings.executable = [] { return quillfern::core::filesystem::WindowsPath(R"(C:\Program Files\Quillfern\quillfern.exe)"); };
        settings.launcher = [this](const HelperLaunch& launch)
            -> std::expected<std::unique_ptr<quillfern::platform::win32::ChildProcess>, IoError> {
            // Counted before anything can fail, because a declined prompt has been shown to the
            // user as well.
            ++launches;
            if (refuse_with) return std::unexpected(IoError::from_windows(*refuse_with));
            std::vector<std::string> arguments{"quillfern"};
            std::string rest = launch.parameters;
            // Splits the parameters at each space. Every round takes the text before the space and
            // erases it together with the space; the last piece has no space after it and is added
            // below the loop. Switch, port and token become entries 1 to 3 behind the program
            // name. Quotation marks get no special treatment.
            for (std::size_t space; (space = rest.find(' ')) != std::string::npos; rest.erase(0, space + 1))
                arguments.push_back(rest.substr(0, space));
            arguments.push_back(rest);
            if (edit_arguments) arguments = edit_arguments(arguments);
            if (raw_body) {
                auto parsed = parse_arguments(arguments);
                // The script owns the conversation. When it returns, the RawHelper goes out of
                // scope, which closes the connection, and the thread reports exit code 0.
                return std::make_unique<ThreadHelper>([parsed, raw = raw_body] {
                    RawHelper helper(parsed->port, parsed->token);
                    raw(helper);
                    return 0;
                });
            }
            // Follows the steps of the helper mode: arguments that do not parse end it without a
            // connection, and otherwise the result of the conversation becomes the exit code.
            // Arguments and runner are copied in, since the thread goes on after the launcher has
            // returned.
            auto body = [arguments, runner = runner] {
                auto parsed = parse_arguments(arguments);
                if (!parsed) return helper_exit_failure;
                return run_helper(parsed->port, parsed->token, runner) ? helper_exit_success : helper_exit_failure;
            };
            return std::make_unique<ThreadHelper>(body);
        };
        return settings;
    }
};

// Collects reports in order of arrival. The sink points back to this object, so it must live until
// the task has returned.
struct ProgressLog {
    std::vector<SystemMaintenanceProgress> reports;
    HelperProgressSink sink() {
        return [this](const SystemMaintenanceProgress& p) { reports.push_back(p); };
    }
};

}  // namespace

// The number of arguments is checked first, then the port, then the token, and each has its own
// message. A port may carry a plus sign and must lie between 1 and 65535; a token is exactly 64
// hex digits in either case.
TEST(MaintenanceHelperArguments, PortAndTokenAreCheckedInOrder) {
    struct Case {
        std::vector<std::string> line;
        // Empty means that the line must parse.
        std::optional<std::string> error;
    };
    const std::string upper(64, 'F');
    const std::vector<Case> cases = {
        {helper_line("+8080", token_a), std::nullopt},
        {helper_line("65535", upper), std::nullopt},
        {{"quillfern", std::string(helper_switch), "8080"}, "system maintenance helper arguments are invalid"},
        {{"quillfern", std::string(helper_switch), "8080", token_a, "extra"}, "system maintenance helper arguments are invalid"},
        {helper_line("0", token_a), "system maintenance helper port is invalid"},
        {helper_line("+0", token_a), "system maintenance helper port is invalid"},
        {helper_line("+", token_a), "system maintenance helper port is invalid"},
        {helper_line("65536", token_a), "system maintenance helper port is invalid"},
        {helper_line("-1", token_a), "system maintenance helper port is invalid"},
        {helper_line(" 80", token_a), "system maintenance helper port is invalid"},
        {helper_line("80", std::string(63, 'a')), "system maintenance helper token is invalid"},
        {helper_line("80", std::string(65, 'a')), "system maintenance helper token is invalid"},
        {helper_line("80", std::string(63, 'a') + "g"), "system maintenance helper token is invalid"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_arguments(c.line);
        EXPECT_EQ(parsed.has_value(), !c.error) << c.line[2];
        if (!parsed) {
            EXPECT_EQ(parsed.error().message, *c.error);
            EXPECT_EQ(parsed.error().kind, PlatformErrorKind::InvalidData);
        }
    }
    // The plus sign is dropped and an upper-case token comes back in lower case, so later
    // comparisons see a single spelling.
    EXPECT_EQ(parse_arguments(helper_line("+8080", token_a))->port, 8080);
    EXPECT_EQ(parse_arguments(helper_line("80", upper))->token, std::string(64, 'f'));
}

// The third argument is the request's id and the last one the id accepted before it. A wrong
// protocol or token is AccessDenied, and an id that does not rise is InvalidData.
TEST(MaintenanceHelperArguments, RequestsMustCarryTheTokenAndRisingIds) {
    std::uint64_t last = 0;
    // Ids have to rise but may skip: 5 is accepted right after 2.
    for (std::uint64_t id : {1, 2, 5}) {
        ASSERT_TRUE(authorize_request(protocol_name, token_a, id, token_a, last));
        last = id;
    }
    // The last accepted id is 5 by now, so 5 is a repeat and 4 a step back. The check below shows
    // that 0 fails even with nothing accepted yet, so the first usable id is 1.
    for (std::uint64_t id : {5, 4}) EXPECT_EQ(authorize_request(protocol_name, token_a, id, token_a, last).error().message,
                                              "system maintenance helper request sequence is invalid");
    EXPECT_EQ(authorize_request(protocol_name, token_a, 0, token_a, 0).error().kind, PlatformErrorKind::InvalidData);
    auto other_protocol = authorize_request("quillfern-system-maintenance-helper-v2", token_a, 1, token_a, 0);
    EXPECT_EQ(other_protocol.error().message, "system maintenance helper request authentication failed");
    EXPECT_EQ(other_protocol.error().kind, PlatformErrorKind::AccessDenied);
    // The expected token with one more character is refused, so a matching beginning is not
    // enough.
    EXPECT_FALSE(authorize_request(protocol_name, token_a + "0", 1, token_a, 0));
}

// The arguments here are good, so the missing rights alone cause the failure. The open listener is
// there to prove that no connection was attempted.
TEST(MaintenanceHelperProcess, AnUnelevatedHelperEndsWith70WithoutConnecting) {
    quillfern::tests::SandboxMachine machine;  // not elevated
    auto listener = std::move(*win32::bind_loopback_listener());
    // Otherwise the accept below would block forever, because the test expects that nobody
    // connects.
    ASSERT_TRUE(listener.set_non_blocking());
    const auto port = std::to_string(*listener.local_port());
    auto outcome = try_run_system_maintenance_helper(helper_line(port, token_a), ScriptedRunner{}.runner());
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.exit_code, helper_exit_failure);
    auto pending = listener.accept();
    // The call itself succeeds and holds an empty optional, which means that no connection is
    // waiting.
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);

    // The switch is matched with its letter case. A command line without it is not handled, which
    // leaves it to the normal start of the application.
    EXPECT_FALSE(try_run_system_maintenance_helper({"quillfern", "--QUILLFERN-SYSTEM-MAINTENANCE-HELPER-V1", port, token_a}).handled);
    EXPECT_FALSE(try_run_system_maintenance_helper({"quillfern"}).handled);
    // Once the switch is present the line belongs to the helper. A wrong number of arguments ends
    // in the failure code and does not fall through to a normal start.
    auto five = try_run_system_maintenance_helper({"quillfern", std::string(helper_switch), port, token_a, "x"});
    EXPECT_EQ(five.exit_code, helper_exit_failure);
}

// One conversation from start to end: Ready, a ping, a task with its reports, another ping, then
// the parent closes. Each answer carries the id of its request, and the jump from 2 to 5 shows
// that ids may skip.
TEST(MaintenanceHelperProcess, ServesPingsAndTasksInTurnUntilTheParentCloses) {
    ScriptedRunner scripted;
    scripted.reports = {{SystemMaintenancePhase::SynchronizingTime, {}, {}, {}}, {SystemMaintenancePhase::Verifying, 1, 2, 50}};
    scripted.requires_restart = true;
    ParentEnd parent(scripted.runner(), std::string(64, 'b'));
    auto ready = parent.read();
    ASSERT_TRUE(ready);
    EXPECT_EQ(std::get<ReadyEvent>(*ready), (ReadyEvent{std::string(protocol_name), std::string(64, 'b')}));

    parent.send(parent.ping(1));
    EXPECT_EQ(std::get<PongEvent>(*parent.read()).request_id, 1u);
    parent.send(parent.execute(2));
    // Reports arrive before the completed event, in the order the runner made them, and all carry
    // the id of the execute request.
    for (const auto& expected : scripted.reports) {
        auto event = parent.read();
        ASSERT_TRUE(event);
        EXPECT_EQ(std::get<ProgressEvent>(*event), (ProgressEvent{std::string(protocol_name), 2, expected}));
    }
    auto completed = parent.read();
    ASSERT_TRUE(completed);
    EXPECT_TRUE(std::get<CompletedEvent>(*completed).requires_restart);
    EXPECT_EQ(std::get<CompletedEvent>(*completed).request_id, 2u);
    parent.send(parent.ping(5));
    EXPECT_EQ(std::get<PongEvent>(*parent.read()).request_id, 5u);
    // The helper serves until the channel ends, so closing has to come before waiting for its
    // result. An end made by the parent counts as success.
    parent.close();
    EXPECT_TRUE(parent.helper_result());
    // Only the execute request reached the runner; the pings were answered without it.
    EXPECT_EQ(*scripted.tasks, std::vector<std::string>{"windows.maintenance.time-sync"});
}

// The error text can hold private details such as a user's folder, so only its digest crosses the
// channel. A failed task is an ordinary answer and does not end the helper.
TEST(MaintenanceHelperProcess, AFailedTaskTravelsAsItsDigestAndTheHelperServesOn) {
    ScriptedRunner scripted;
    scripted.failure = TaskRunFailure{quillfern::core::shared::PlatformError::make(PlatformErrorKind::AccessDenied, "secret C:\\Users\\alice"),
                                      std::nullopt, std::nullopt, PrivilegedProcessStage::Preparation};
    ParentEnd parent(scripted.runner());
    ASSERT_TRUE(parent.read());
    parent.send(parent.execute(1));
    auto failed = parent.read();
    ASSERT_TRUE(failed);
    const auto& event = std::get<FailedEvent>(*failed);
    EXPECT_EQ(event.error_code, PlatformErrorKind::AccessDenied);
    // The digest is computed here from the same text. Whoever knows the text can match it to the
    // message, while the message itself does not show it.
    EXPECT_EQ(event.diagnostic_digest, text_digest("secret C:\\Users\\alice"));
    EXPECT_EQ(event.diagnostic_digest.size(), 64u);
    EXPECT_EQ(encode(*failed).find("secret"), std::string::npos);
    parent.send(parent.ping(2));
    EXPECT_TRUE(parent.read());
    parent.close();
    EXPECT_TRUE(parent.helper_result());
}

// A bad token or id ends the conversation at once. The parent only sees the channel close, and the
// reason stays in the helper's own result.
TEST(MaintenanceHelperProcess, ARefusedRequestEndsTheHelperWithoutAnAnswer) {
    struct Case {
        // Takes the parent because the request is built from that parent's token and then spoiled.
        std::function<HelperRequest(ParentEnd&)> request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[](ParentEnd& p) {
             auto ping = p.ping(1);
             ping.token.back() = 'b';
             return ping;
         },
         "system maintenance helper request authentication failed"},
        {[](ParentEnd& p) { return p.ping(0); }, "system maintenance helper request sequence is invalid"},
    };
    for (const auto& c : cases) {
        ParentEnd parent(ScriptedRunner{}.runner());
        ASSERT_TRUE(parent.read());
        parent.send(c.request(parent));
        // Reading waits until the helper has closed its end, so the result can be fetched
        // afterwards without calling close() first.
        auto answer = parent.read();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "system maintenance helper channel closed");
        auto result = parent.helper_result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
}

// Binding and then releasing a listener gives a port number on which nobody is listening any more.
TEST(MaintenanceHelperProcess, NoListenerMeansTheConnectFails) {
    auto listener = std::move(*win32::bind_loopback_listener());
    const auto port = *listener.local_port();
    listener.reset();
    auto result = run_helper(port, token_a, ScriptedRunner{}.runner());
    ASSERT_FALSE(result);
    // Only the beginning is compared, since the rest is the reason given by the system. With 0 as
    // the position, rfind tests for a prefix.
    EXPECT_EQ(result.error().message.rfind("connect system maintenance helper channel: ", 0), 0u) << result.error().message;
}

// The first task starts a helper and the second reuses it after a ping. Ids are counted over the
// session and not per task: the first task has 1, the ping takes 2 and the second task has 3,
// which the log records confirm.
TEST(MaintenanceHelperSession, StartsOnceThenReusesAfterAPing) {
    qlog::ScopedCapture capture;
    ScriptedRunner scripted;
    scripted.reports = {{SystemMaintenancePhase::RepairingComponentImage, 1, 2, 40}};
    scripted.requires_restart = true;
    FakeElevation elevation{scripted.runner()};
    HelperSessionSlot slot(elevation.settings());

    ProgressLog first;
    auto outcome = slot.run_task("windows.maintenance.system-integrity", first.sink());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->requires_restart);
    ASSERT_EQ(first.reports.size(), 2u);
    // This report comes from the session itself, before the helper exists, to tell the user that a
    // prompt is waiting. The helper's own report follows it.
    EXPECT_EQ(first.reports[0], (SystemMaintenanceProgress{SystemMaintenancePhase::WaitingForAuthorization, {}, {}, {}}));
    EXPECT_EQ(first.reports[1], scripted.reports[0]);

    ProgressLog second;
    ASSERT_TRUE(slot.run_task("windows.maintenance.time-sync", second.sink()));
    EXPECT_EQ(second.reports, scripted.reports);  // no prompt
    EXPECT_EQ(elevation.launches.load(), 1);
    EXPECT_EQ(capture->matching("windows_system_maintenance_helper_session_reused").size(), 1u);
    auto finished = capture->matching("windows_system_maintenance_helper_task_finished");
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_NE(finished[0].find("request_id=1 status=completed restart_required=true"), std::string::npos) << finished[0];
    EXPECT_NE(finished[1].find("request_id=3 "), std::string::npos) << finished[1];
    auto process = capture->matching("windows_system_maintenance_privileged_process_finished");
    ASSERT_FALSE(process.empty());
    // The exit code 3010 comes from the scripted runner, so this also shows that diagnostics
    // travel from the helper into the application's log.
    EXPECT_NE(process[0].find("status=completed failure_stage=None wait_status=0 wait_error_code=none exit_code_read_succeeded=true "
                              "exit_code=3010"),
              std::string::npos)
        << process[0];
    EXPECT_EQ(capture->matching("windows_system_maintenance_helper_session_started").size(), 1u);
    EXPECT_EQ(*scripted.tasks, (std::vector<std::string>{"windows.maintenance.system-integrity", "windows.maintenance.time-sync"}));
}

// A failed task is still a well-formed answer, so the channel stays usable and the slot keeps it.
// Kind, stage, native code and the mark for possible changes all survive the trip; the text is
// replaced by its digest.
TEST(MaintenanceHelperSession, AFailedTaskKeepsTheSession) {
    qlog::ScopedCapture capture;
    ScriptedRunner scripted;
    scripted.failure = TaskRunFailure{quillfern::core::shared::PlatformError::make(PlatformErrorKind::AccessDenied, "text", true),
                                      7, std::nullopt, PrivilegedProcessStage::Launch};
    FakeElevation elevation{scripted.runner()};
    HelperSessionSlot slot(elevation.settings());
    // An empty sink is accepted: the caller gets no reports, but the task runs as usual.
    auto failed = slot.run_task("windows.maintenance.time-sync", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "system maintenance helper task failed: diagnostic_digest=" + text_digest("text"));
    EXPECT_EQ(failed.error().kind, PlatformErrorKind::AccessDenied);
    EXPECT_TRUE(failed.error().mutation_possible);
    EXPECT_TRUE(slot.holds_session());
    auto records = capture->matching("windows_system_maintenance_helper_task_failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("code=AccessDenied failure_stage=Launch native_error_code=7 mutation_possible=true"), std::string::npos)
        << records[0];
    EXPECT_EQ(records[0].find("text "), std::string::npos);
    // The scripted runner fails each time, so this fails too. The launch count staying at 1 is the
    // point, since it shows that the same helper was asked again.
    EXPECT_FALSE(slot.run_task("windows.maintenance.time-sync", {}));
    EXPECT_EQ(elevation.launches.load(), 1);
}

// The lock is checked before the launcher is called, so a slot in this state refuses without
// showing a prompt.
TEST(MaintenanceHelperSession, APoisonedLockRefusesBeforeAnythingElse) {
    FakeElevation elevation{ScriptedRunner{}.runner()};
    HelperSessionSlot slot(elevation.settings());
    slot.poison();
    auto refused = slot.run_task("windows.maintenance.time-sync", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "system maintenance helper session lock is unavailable");
    EXPECT_EQ(refused.error().kind, PlatformErrorKind::OperationFailed);
    EXPECT_EQ(elevation.launches.load(), 0);
}

// A session found unusable by the ping, before the next task is sent, is replaced without the
// caller seeing an error. No task was under way, so starting over cannot run one twice. The new
// helper gets a new token and ids from 1.
TEST(MaintenanceHelperSession, AHelperThatWentAwayOrAnsweredWronglyExpiresAndAFreshOneStartsAtOne) {
    struct Case {
        std::string name;
        std::function<void(RawHelper&)> after_first_task;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"ended", [](RawHelper& helper) { helper.close(); }, "code=Io"},
        {"wrong pong",
         [](RawHelper& helper) {
             auto ping = helper.next_request();
             ASSERT_TRUE(ping);
             // The first task used id 1, so the ping before the second one has id 2. Answering
             // with 3 breaks the match between question and answer.
             EXPECT_EQ(ping->request_id, 2u);
             helper.send(PongEvent{std::string(protocol_name), ping->request_id + 1});
         },
         "code=InvalidData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlog::ScopedCapture capture;
        std::vector<std::pair<std::uint64_t, std::string>> executes;  // request id, token
        std::mutex mutex;
        FakeElevation elevation{ScriptedRunner{}.runner()};
        // Runs once for each launch. The first run finishes its task and then follows the case's
        // script; the second finishes its task and waits, so that the new session stays open.
        elevation.raw_body = [&](RawHelper& helper) {
            auto execute = helper.next_request();
            if (!execute) return;
            {
                // Each launch has its own thread, and both write to the same list.
                std::lock_guard lock(mutex);
                executes.emplace_back(execute->request_id, execute->token);
            }
            helper.complete(execute->request_id);
            if (executes.size() == 1) c.after_first_task(helper);
            else helper.next_request();  // idle until the parent closes
        };
        HelperSessionSlot slot(elevation.settings());
        ASSERT_TRUE(slot.run_task("windows.maintenance.time-sync", {}));
        ProgressLog second;
        auto outcome = slot.run_task("windows.maintenance.time-sync", second.sink());
        ASSERT_TRUE(outcome) << outcome.error().message;
        // The second launch is a second prompt, which is why the second log starts with
        // WaitingForAuthorization again.
        EXPECT_EQ(elevation.launches.load(), 2);
        ASSERT_EQ(executes.size(), 2u);
        EXPECT_EQ(executes[0].first, 1u);
        EXPECT_EQ(executes[1].first, 1u);
        // Tokens belong to one launch, so the old helper's token is of no use in the new session.
        EXPECT_NE(executes[0].second, executes[1].second);
        ASSERT_FALSE(second.reports.empty());
        EXPECT_EQ(second.reports[0].phase, SystemMaintenancePhase::WaitingForAuthorization);
        auto expired = capture->matching("windows_system_maintenance_helper_session_expired");
        // Expiry is logged once, with the kind of error that the ping ran into: Io for a closed
        // channel, InvalidData for a wrong answer.
        ASSERT_EQ(expired.size(), 1u);
        EXPECT_NE(expired[0].find(c.code), std::string::npos) << expired[0];
    }
}

// Here the channel fails after the task was sent. The session cannot know how far the helper got,
// so the error says that changes are possible and the slot drops the session. This differs from a
// failed ping, where a new start is harmless.
TEST(MaintenanceHelperSession, ATransportFailureDuringATaskDiscardsTheSession) {
    struct Case {
        std::string name;
        std::function<void(RawHelper&, std::uint64_t id)> answer;
        std::string message;
        std::string stage;
    };
    const std::vector<Case> cases = {
        {"dies", [](RawHelper& helper, std::uint64_t) { helper.close(); }, "system maintenance helper channel closed", "ReadResponse"},
        {"other request id",
         [](RawHelper& helper, std::uint64_t id) {
             // The kind of event would be fine here; only its id belongs to no open request. The
             // next case is the reverse, with the right id on an event that does not answer a
             // task.
             helper.send(ProgressEvent{std::string(protocol_name), id + 1, {}});
         },
         "system maintenance helper response correlation failed", "CorrelateResponse"},
        {"pong", [](RawHelper& helper, std::uint64_t id) { helper.send(PongEvent{std::string(protocol_name), id}); },
         "system maintenance helper response correlation failed", "CorrelateResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlog::ScopedCapture capture;
        FakeElevation elevation{ScriptedRunner{}.runner()};
        elevation.raw_body = [&](RawHelper& helper) {
            auto execute = helper.next_request();
            if (!execute) return;
            c.answer(helper, execute->request_id);
            // Waits so that the connection stays open after the wrong answer. If it closed at
            // once, the session might report a closed channel instead. In the case that has
            // already closed, this returns immediately.
            helper.next_request();
        };
        HelperSessionSlot slot(elevation.settings());
        auto failed = slot.run_task("windows.maintenance.time-sync", {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, c.message);
        EXPECT_TRUE(failed.error().mutation_possible);
        EXPECT_FALSE(slot.holds_session());
        auto discarded = capture->matching("windows_system_maintenance_helper_session_discarded");
        ASSERT_EQ(discarded.size(), 1u);
        EXPECT_NE(discarded[0].find("reason=transport_failure stage=" + c.stage), std::string::npos) << discarded[0];
        // The log carries the digest of the error text and not the text. The same digest can be
        // computed from the message the caller received.
        EXPECT_NE(discarded[0].find("mutation_state=MayHaveChanged error_digest=" + text_digest(c.message)), std::string::npos);
    }
}

// Nothing was started, so no change is possible and the slot stays empty. For the declined and the
// denied prompt the message is the short context alone, while another failure adds the system's
// reason behind it.
TEST(MaintenanceHelperSession, DeclinedOrFailedLaunchesLeaveTheSlotEmpty) {
    qlog::ScopedCapture capture;
    struct Case {
        std::uint32_t code;
        PlatformErrorKind kind;
        std::string_view message;
    };
    // A declined prompt is the user's cancellation and access denied means the rights were not
    // granted; any other failed launch is the helper's own failure and says so.
    constexpr std::string_view context = "system maintenance helper elevation request failed";
    for (const Case c : {Case{1223, PlatformErrorKind::UserCancelled, context}, Case{5, PlatformErrorKind::AccessDenied, context},
                         Case{1460, PlatformErrorKind::OperationFailed,
                              "system maintenance helper elevation request failed: the program is missing or could not be "
                              "started: This operation returned because the timeout period expired. (os error 1460)"}}) {
        FakeElevation elevation{ScriptedRunner{}.runner()};
        elevation.refuse_with = c.code;
        HelperSessionSlot slot(elevation.settings());
        auto failed = slot.run_task("windows.maintenance.time-sync", {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, c.message);
        EXPECT_EQ(failed.error().kind, c.kind);
        EXPECT_FALSE(failed.error().mutation_possible);
        EXPECT_FALSE(slot.holds_session());
        // A refusal is not remembered: the next task launches again, which gives the user another
        // chance to agree.
        ASSERT_FALSE(slot.run_task("windows.maintenance.time-sync", {}));
        EXPECT_EQ(elevation.launches.load(), 2);  // asked again
    }
    auto records = capture->matching("windows_system_maintenance_helper_elevation_failed");
    ASSERT_FALSE(records.empty());
    // The capture spans all cases, so the first record belongs to the first one, the declined
    // prompt.
    EXPECT_NE(records[0].find(" stage=launch error_code=1223"), std::string::npos) << records[0];
}

// The helper refuses its arguments and ends before it connects. The session has to watch for the
// exit as well as for a connection, or it would wait here until its time limit.
TEST(MaintenanceHelperSession, AHelperThatEndsBeforeConnectingIsReported) {
    qlog::ScopedCapture capture;
    FakeElevation elevation{ScriptedRunner{}.runner()};
    elevation.edit_arguments = [](std::vector<std::string> arguments) {
        // Entry 3 is the token. Switch and port stay good, so only the token check can fail.
        arguments[3] = "not-a-token";
        return arguments;
    };
    HelperSessionSlot slot(elevation.settings());
    auto failed = slot.run_task("windows.maintenance.time-sync", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "system maintenance helper exited before authentication");
    auto records = capture->matching("windows_system_maintenance_helper_start_failed");
    ASSERT_EQ(records.size(), 1u);
    // Exit code 70 is the helper's failure code. No connection was rejected, because none was
    // made.
    EXPECT_NE(records[0].find("wait_status=0 exit_code_read_succeeded=true exit_code=70 rejected_connection_count=0"), std::string::npos)
        << records[0];
}

// Other local programs can reach the port too, so the session must turn them away, count them and
// go on waiting for the helper with the right token.
TEST(MaintenanceHelperSession, ARogueConnectionIsRejectedAndCountedAndTheHelperStillGetsIn) {
    qlog::ScopedCapture capture;
    ScriptedRunner scripted;
    FakeElevation elevation{scripted.runner()};
    auto settings = elevation.settings();
    // Shorter than the second by which the slow connection spreads its ten bytes. That connection
    // is therefore dropped by the time limit and not because it ended.
    settings.handshake_timeout = std::chrono::milliseconds(300);
    // Copied before the launcher is replaced, because the new one calls it at the end.
    auto real_launcher = settings.launcher;
    std::vector<std::thread> rogues;
    settings.launcher = [&](const HelperLaunch& launch) {
        // The parameters are the switch, a space, the port, a space and the token. Skipping the
        // switch and one space leaves the port in front, and stoi stops at the next space.
        const auto port = static_cast<std::uint16_t>(std::stoi(launch.parameters.substr(helper_switch.size() + 1)));
        // Two local programs reach the listener first: one sends a wrong Ready, one trickles bytes.
        auto wrong = win32::connect_loopback(port, std::chrono::seconds(1));
        EXPECT_TRUE(wrong);
        SocketWriter wrong_writer(std::move(*wrong));
        EXPECT_TRUE(write_event(wrong_writer, ReadyEvent{std::string(protocol_name), std::string(64, 'e')}));
        // Shared with the thread below, which keeps the connection open after the launcher has
        // returned.
        auto trickle = std::make_shared<win32::LoopbackConnection>(std::move(*win32::connect_loopback(port, std::chrono::seconds(1))));
        rogues.emplace_back([trickle] {
            for (int i = 0; i < 10; ++i) {
                (void)trickle->send_all(std::as_bytes(std::span(" ", 1)));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // Gives both connections time to be in line before the real helper starts, so the session
        // meets them first.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return real_launcher(launch);
    };
    HelperSessionSlot slot(settings);
    auto outcome = slot.run_task("windows.maintenance.time-sync", {});
    // Joined before the assertion. A failed ASSERT_TRUE returns from the test, and destroying a
    // thread that was not joined would end the whole program.
    for (auto& rogue : rogues) rogue.join();
    ASSERT_TRUE(outcome) << outcome.error().message;
    auto started = capture->matching("windows_system_maintenance_helper_session_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("rejected_connection_count=2"), std::string::npos) << started[0];
}

// The helper runs for 600 milliseconds without connecting, longer than the limit of 200. It must
// still be running when the limit passes; otherwise the session would report an early exit and not
// a timeout.
TEST(MaintenanceHelperSession, ATimeLimitEndsTheWaitForTheHelper) {
    FakeElevation elevation{ScriptedRunner{}.runner()};
    auto settings = elevation.settings();
    settings.connect_limit = std::chrono::milliseconds(200);
    settings.launcher = [](const HelperLaunch&) -> std::expected<std::unique_ptr<quillfern::platform::win32::ChildProcess>, IoError> {
        return std::make_unique<ThreadHelper>([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            return 0;
        });
    };
    HelperSessionSlot slot(settings);
    auto failed = slot.run_task("windows.maintenance.time-sync", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "system maintenance helper connection timed out");
    EXPECT_FALSE(slot.holds_session());
}

// The slot lets one task through at a time. The runner records how many tasks were ever inside it
// together, and that number has to stay at 1.
TEST(MaintenanceHelperSession, TwoCallersRunTheirTasksOneAfterTheOther) {
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    TaskRunner runner = [running, most](std::string_view, const std::function<void(const SystemMaintenanceProgress&)>&)
        -> std::expected<TaskRunOutcome, TaskRunFailure> {
        const int now = ++*running;
        // Raises the recorded maximum to this count unless it is already as high. A failed
        // exchange loads the current value into seen, and the condition is then tested again.
        for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
        }
        // Keeps each task inside long enough that a second one running at the same time would be
        // counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --*running;
        return TaskRunOutcome{};
    };
    FakeElevation elevation(runner);
    HelperSessionSlot slot(elevation.settings());
    auto first = std::async(std::launch::async, [&] { return slot.run_task("windows.maintenance.time-sync", {}); });
    auto second = std::async(std::launch::async, [&] { return slot.run_task("windows.maintenance.print-queue", {}); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(most->load(), 1);
    // Whichever caller came second found the session of the first and used it, so only one prompt
    // appeared.
    EXPECT_EQ(elevation.launches.load(), 1);
}

}  // namespace system_maintenance_session_test
