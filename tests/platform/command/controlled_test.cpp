/*
 * Runs small helper programs through the controlled command runner on a sandbox machine and checks
 * what comes back. A runner test copies a helper onto the sandbox drive, captures its identity,
 * and passes that with limits, an environment policy and a stop token to the run functions. The
 * helpers answer through their output, exit codes and pid files, the runner through a result or an
 * error plus log lines caught by a scoped capture. The identity has to be captured after the last
 * change to the program file, and the capture has to exist before the run whose lines it inspects.
 * Two tests need no child: they check the error and policy names and the parsing of exit codes.
 */
#include "platform/command/controlled.hpp"

#include "core/shared/log.hpp"
#include "platform/win32/emulated/host_launch.hpp"
#include "platform/win32/emulated/wide_exit_code.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace controlled_test {

using namespace quillfern;
using namespace quillfern::platform::command::controlled;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;
using namespace std::chrono_literals;

namespace {

// 1,048,576 bytes. The shift is done in int, where it still fits, and is then widened to 64 bits.
constexpr std::uint64_t mib = 1 << 20;

// The order is standard output limit, standard error limit, time limit. Tests that aim at another
// failure use these values so that no limit ends the run first.
ControlledCommandLimits generous_limits() { return {mib, mib, std::chrono::seconds(60)}; }

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// getline drops the newline and still yields a last line without one; empty text gives no lines. A
// value that itself holds a newline would be split in two, so the values the tests send through it
// contain none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits (generously: only a hung child would exceed it) until a stand-in has written its file.
bool wait_for_file(const std::filesystem::path& path) {
    // 6000 polls with 10 ms between them give at least 60 seconds. The check comes before the
    // sleep, so a file that is already there costs no wait.
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Gives 0 when the file is missing or holds no number, and process_running counts 0 as not
// running.
long read_pid(const std::filesystem::path& path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return pid;
}

// Running: present and not a zombie (a killed orphan may wait a while for its reaper).
bool process_running(long pid) {
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or brackets,
    // so the search starts from the last closing bracket. In "42 (a) b) S 1" that is the one after
    // b, and the state letter S stands two characters further on. For a process that is gone the
    // file cannot be opened, the text stays empty and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return pid > 0 && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls for at least 60 seconds before giving up, then asks once more, so the answer describes the
// state after the last sleep rather than the one before it.
bool ends_eventually(long pid) {
    for (int i = 0; i < 6000 && process_running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !process_running(pid);
}

// Fixture for the tests that start a child. GoogleTest builds a new object for each test, so
// programs installed and variables set through one test's machine belong to that test's own
// sandbox object.
class ControlledRun : public ::testing::Test {
protected:
    // Copies a stand-in from the build's tool folder onto the sandbox drive.
    WindowsPath install(std::string_view tool, std::string_view windows_path) {
        auto host = machine.host_path(windows_path);
        // copy_file does not create missing folders, so the parent has to exist first.
        std::filesystem::create_directories(host.parent_path());
        std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / tool, host,
                                   std::filesystem::copy_options::overwrite_existing);
        return WindowsPath(windows_path);
    }

    // Installs the tool and captures its identity in one step, the copy first because the identity
    // describes the file found at that path. A fatal assertion cannot be used in a function that
    // returns a value, so a failed capture is recorded as a test failure and a default identity is
    // handed back.
    ExecutableIdentity pin(std::string_view tool, std::string_view windows_path) {
        auto identity = capture_executable_identity(install(tool, windows_path));
        EXPECT_TRUE(identity.has_value()) << windows_path;
        return identity.value_or(ExecutableIdentity{});
    }

    SandboxMachine machine;
};

}  // namespace

TEST(ControlledNames, ErrorAndPolicyNamesInOrder) {
    const std::vector<std::string_view> expected{"invalidExecutable", "executableChanged", "spawnFailed", "readerFailed",
                                                 "waitFailed",        "cancelled",         "timedOut",    "outputLimitExceeded",
                                                 "inputFailed"};
    // The index is cast to the enum, so this ties each name to its numeric value: an enumerator
    // inserted in the middle shifts the later ones and fails here.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(controlled_command_error_name(static_cast<ControlledCommandError>(i)), expected[i]);
    EXPECT_EQ(environment_policy_name(EnvironmentPolicy::Inherit), "inherit");
    EXPECT_EQ(environment_policy_name(EnvironmentPolicy::Isolated), "isolated");
}

TEST(WideExitCode, ParsesSignedAndUnsigned32BitDecimal) {
    using platform::win32::emulated::parse_wide_exit_code;
    // Accepted values run from -2147483648 to 4294967295, and a negative one maps to the same 32
    // bits: -1073741819 + 4294967296 = 3221225477, which is 0xC0000005. One step beyond either end
    // gives no value, as do empty text, trailing letters and a hexadecimal prefix. Surrounding
    // white space is tolerated.
    const std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> cases{
        {"3010", 3010u},
        {"1603\n", 1603u},
        {" 0 ", 0u},
        {"-1073741819", 0xC0000005u},
        {"3221225477", 0xC0000005u},
        {"4294967295", 0xFFFFFFFFu},
        {"-2147483648", 0x80000000u},
        {"4294967296", std::nullopt},
        {"-2147483649", std::nullopt},
        {"", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_wide_exit_code(text), expected) << text;
}

TEST_F(ControlledRun, StandardInputPayloadIsWrittenWholeWhileTheOutputIsDrained) {
    auto report = pin("qf_cmd_report", R"(C:\Tools\report.exe)");
    // More than a pipe holds, so the writer must wait for the child to read.
    const std::string payload(300'000, 'x');
    auto result = run_with_input("test.stdin", report, {}, EnvironmentPolicy::Inherit, generous_limits(), {}, payload);
    ASSERT_TRUE(result) << controlled_command_error_name(result.error());
    // The newline belongs to the searched text: without it a count such as 3000001 would match as
    // well.
    EXPECT_NE(text_of(result->stdout_bytes).find("stdin_bytes=300000\n"), std::string::npos);
    // Without a payload the child's input stays the null device.
    auto plain = run("test.stdin", report, {}, EnvironmentPolicy::Inherit, generous_limits(), {});
    ASSERT_TRUE(plain);
    EXPECT_NE(text_of(plain->stdout_bytes).find("stdin_bytes=0\n"), std::string::npos);
}

TEST_F(ControlledRun, AChildThatEndsBeforeTakingItsInputFailsTheRun) {
    auto emit = pin("qf_cmd_emit", R"(C:\Tools\emit.exe)");
    qlog::ScopedCapture capture;
    // A million bytes do not fit in a pipe of the usual size, so the write cannot finish into the
    // buffer alone while the child, asked for no output, simply exits.
    const std::string payload(1'000'000, 'x');
    auto result = run_with_input("test.stdin", emit, {"0", "0"}, EnvironmentPolicy::Inherit, generous_limits(), {}, payload);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlledCommandError::InputFailed);
    // A run that fails after its child has started still logs one finish line, with the error name
    // as its status.
    EXPECT_EQ(capture->matching("controlled_command_finished command_id=test.stdin environment_policy=inherit status=inputFailed").size(), 1u);
}

TEST_F(ControlledRun, OutputAtTheLimitSucceedsAndOneByteOverFails) {
    auto pinned = pin("qf_cmd_emit", R"(C:\Tools\emit.exe)");
    struct Case {
        // The first pair is what the child is told to write to each stream, the second pair is
        // what the run allows. No error means the run must succeed.
        std::uint64_t stdout_bytes, stderr_bytes, max_stdout, max_stderr;
        std::optional<ControlledCommandError> error;
    };
    // 100,000 bytes is more than a pipe holds: the reader must keep draining while the child writes.
    const std::vector<Case> cases{
        {100'000, 0, 100'000, 0, std::nullopt},
        {100'001, 0, 100'000, 0, ControlledCommandError::OutputLimitExceeded},
        {0, 0, 0, 0, std::nullopt},
        {1, 0, 0, mib, ControlledCommandError::OutputLimitExceeded},
        {0, 1, mib, 0, ControlledCommandError::OutputLimitExceeded},
        {5, 4'096, 5, 4'096, std::nullopt},
        {5, 4'097, 5, 4'096, ControlledCommandError::OutputLimitExceeded},
    };
    // Limits are inclusive and apply to each stream separately. 100,000 bytes against 100,000 pass
    // and 100,001 fail; a limit of 0 accepts an empty stream; one byte on standard output fails
    // against 0 even though standard error still has a whole mebibyte free.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stdout_bytes << "/" << c.stderr_bytes << " limits " << c.max_stdout << "/" << c.max_stderr);
        auto result = run("test.emit", pinned, {std::to_string(c.stdout_bytes), std::to_string(c.stderr_bytes)},
                          EnvironmentPolicy::Inherit, {c.max_stdout, c.max_stderr, std::chrono::seconds(60)}, {});
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << controlled_command_error_name(result.error());
            EXPECT_EQ(result->stdout_bytes.size(), c.stdout_bytes);
            EXPECT_EQ(text_of(result->stdout_bytes), std::string(c.stdout_bytes, 'o'));  // never standard error's bytes
            // Standard error comes back as a count, not as content, so it is compared with the
            // number directly.
            EXPECT_EQ(result->stderr_bytes, c.stderr_bytes);
            EXPECT_EQ(result->exit_code, 0);
        }
    }
}

TEST_F(ControlledRun, ChildFloodingPastItsLimitIsTerminated) {
    auto pinned = pin("qf_cmd_emit", R"(C:\Tools\emit.exe)");
    // The error tells which limit ended the run: had the flood gone on until the 60 seconds were
    // over, it would be TimedOut instead.
    auto result = run("test.flood", pinned, {"flood"}, EnvironmentPolicy::Inherit, {mib, mib, std::chrono::seconds(60)}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlledCommandError::OutputLimitExceeded);
}

TEST_F(ControlledRun, ExitCodesAreResultsNotErrorsAndWideCodesTravelThroughTheSideFile) {
    auto pinned = pin("qf_cmd_emit", R"(C:\Tools\emit.exe)");
    // A POSIX exit status carries just the low 8 bits, so 1603 would arrive as 67 and 3010 as 194.
    // The codes above 255 and the negative one therefore show that the full value came by another
    // way.
    for (std::int64_t code : {0LL, 1LL, 255LL, 1603LL, 3010LL, -1073741819LL, 3221225477LL}) {
        auto result = run("test.exit", pinned, {"0", "0", std::to_string(code)}, EnvironmentPolicy::Inherit, generous_limits(), {});
        ASSERT_TRUE(result) << code;
        // The result is the signed reading of the 32 bits. 3221225477 is 0xC0000005 and becomes
        // -1073741819, so the last two codes of the list expect the same result.
        EXPECT_EQ(result->exit_code, static_cast<std::int32_t>(static_cast<std::uint32_t>(code))) << code;
    }
}

TEST_F(ControlledRun, ArgumentsArriveUnchangedAndStandardInputIsEmpty) {
    auto pinned = pin("qf_cmd_report", R"(C:\Tools\report.exe)");
    // Picked for what quoting and joining tend to damage: spaces, an empty argument, an inner
    // quote, a trailing backslash, bytes outside ASCII and a leading dash.
    const std::vector<std::string> arguments{"plain", "with space", "", R"(quote"inside)", R"(back\slash\)", "ünïcødé", "-Command"};
    auto result = run("test.report", pinned, arguments, EnvironmentPolicy::Inherit, generous_limits(), {});
    ASSERT_TRUE(result);
    std::vector<std::string> received;
    bool stdin_empty = false;
    for (const auto& line : lines_of(text_of(result->stdout_bytes))) {
        // An empty argument arrives as a bare "arg=" and yields an empty string, so it keeps its
        // place in the list. Comparing whole vectors then also catches a dropped, split or
        // reordered argument.
        if (line.starts_with("arg=")) received.push_back(line.substr(4));
        if (line == "stdin_bytes=0") stdin_empty = true;
    }
    EXPECT_EQ(received, arguments);
    EXPECT_TRUE(stdin_empty);
}

TEST_F(ControlledRun, IsolatedPolicyKeepsOnlyTheSystemVariablesAndRunsInTheTemporaryFolder) {
    auto pinned = pin("qf_cmd_report", R"(C:\Tools\report.exe)");
    // Planted to be absent from the isolated run and present in the inherited one. PATH gets a
    // fixed value for the same reason, so the inherited line can be compared exactly.
    machine.set_environment("QUILLFERN_TEST_PRIVATE", "secret");
    machine.set_environment("PATH", "/usr/bin:/bin");

    auto isolated = run("test.isolated", pinned, {}, EnvironmentPolicy::Isolated, generous_limits(), {});
    ASSERT_TRUE(isolated);
    std::map<std::string, std::string> environment;
    std::string cwd;
    for (const auto& line : lines_of(text_of(isolated->stdout_bytes))) {
        if (line.starts_with("env=")) {
            // The search starts behind "env=". In "env=PATH=/usr/bin:/bin" it finds the sign at
            // index 8, so the name is the 4 characters from index 4 and the value starts at 9.
            // Further equals signs stay in the value.
            auto equals = line.find('=', 4);
            environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
        }
        if (line.starts_with("cwd=")) cwd = line.substr(4);
    }
    // The sandbox sets these in mixed case (SystemRoot, windir, ProgramData ...): found without
    // regard to case, passed under the upper-case name.
    EXPECT_EQ(environment["SYSTEMDRIVE"], "C:");
    EXPECT_EQ(environment["SYSTEMROOT"], R"(C:\Windows)");
    EXPECT_EQ(environment["WINDIR"], R"(C:\Windows)");
    EXPECT_EQ(environment["PROGRAMDATA"], R"(C:\ProgramData)");
    EXPECT_EQ(environment["USERPROFILE"], R"(C:\Users\alice)");
    EXPECT_EQ(environment["TEMP"], R"(C:\Users\alice\AppData\Local\Temp)");
    // Absence is tested with contains, because the index operator would insert the missing name
    // with an empty value.
    EXPECT_FALSE(environment.contains("PATH"));
    EXPECT_FALSE(environment.contains("QUILLFERN_TEST_PRIVATE"));
    EXPECT_FALSE(environment.contains("SystemRoot"));
    EXPECT_TRUE(environment.contains(platform::win32::emulated::exit_code_file_variable));
    EXPECT_EQ(environment[platform::win32::emulated::elevation_mark_variable], "0");  // the token of this unelevated process
    // The child runs on the same emulated machine, whatever the policy.
    EXPECT_EQ(environment[std::string(platform::win32::emulated::machine_document_variable)], machine.document_path().string());
    // The reverse check: whatever the child received must be on the isolated list or among the few
    // names the host side needs. It catches an unexpected variable that the checks by name above
    // would miss.
    for (const auto& [name, value] : environment) {
        bool listed = std::find(isolated_environment_variables.begin(), isolated_environment_variables.end(), name) !=
                      isolated_environment_variables.end();
        bool host_essential = name == "HOME" || name == "TMPDIR" || name == "LANG" || name == platform::win32::emulated::exit_code_file_variable ||
                              name == platform::win32::emulated::elevation_mark_variable ||
                              name == platform::win32::emulated::machine_document_variable;
        EXPECT_TRUE(listed || host_essential) << name;
    }
    // canonical resolves symbolic links in the sandbox path, so that it can equal the resolved
    // folder the child reports.
    EXPECT_EQ(std::filesystem::path(cwd), std::filesystem::canonical(machine.host_path(R"(C:\Users\alice\AppData\Local\Temp)")));

    auto inherited = run("test.inherit", pinned, {}, EnvironmentPolicy::Inherit, generous_limits(), {});
    ASSERT_TRUE(inherited);
    const std::string text = text_of(inherited->stdout_bytes);
    EXPECT_NE(text.find("env=QUILLFERN_TEST_PRIVATE=secret\n"), std::string::npos);
    EXPECT_NE(text.find("env=PATH=/usr/bin:/bin\n"), std::string::npos);
    EXPECT_NE(text.find("cwd=" + std::filesystem::current_path().string() + "\n"), std::string::npos);
}

TEST_F(ControlledRun, TimeOutOfZeroStartsAndTerminatesTheChild) {
    auto pinned = pin("qf_cmd_linger", R"(C:\Tools\linger.exe)");
    qlog::ScopedCapture capture;
    // The child would sleep 300 seconds, so with a limit of zero it has to be ended by the runner.
    auto result = run("test.timeout", pinned, {"sleep", "300"}, EnvironmentPolicy::Inherit, {mib, mib, 0ns}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlledCommandError::TimedOut);
    auto lines = capture->matching("controlled_command_finished");
    ASSERT_EQ(lines.size(), 1u);
    // regex_match must cover the whole line, so field order and surplus fields are checked too;
    // only the elapsed time may vary. A run that ends in an error has no success field, unlike a
    // completed one.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("controlled_command_finished command_id=test\\.timeout environment_policy=inherit "
                                                      "status=timedOut stdout_bytes=0 stderr_bytes=0 elapsed_ms=\\d+")))
        << lines[0];
}

TEST_F(ControlledRun, CancelledBeforeStartStartsNothingAndLogsNothing) {
    auto pinned = pin("qf_cmd_linger", R"(C:\Tools\linger.exe)");
    // The helper writes its pid to the path given as its third argument, so this file appearing
    // would prove that a child ran.
    auto marker = machine.root() / "started.pid";
    std::stop_source stop;
    stop.request_stop();
    qlog::ScopedCapture capture;
    auto result = run("test.cancel", pinned, {"sleep", "0", marker.string()}, EnvironmentPolicy::Inherit, generous_limits(), stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlledCommandError::Cancelled);
    // Searches for the shared beginning of the event names, so it covers error and
    // abandoned-reader lines as well as the finish line.
    EXPECT_TRUE(capture->matching("controlled_command").empty());
    std::this_thread::sleep_for(50ms);  // a child, had one started, would have written by now
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ControlledRun, CancelledWhileRunningEndsTheChild) {
    auto pinned = pin("qf_cmd_linger", R"(C:\Tools\linger.exe)");
    auto marker = machine.root() / "started.pid";
    std::stop_source stop;
    // Waiting for the marker makes sure the stop arrives while the child is running, not before
    // its start. The thread is declared after the marker and the stop source it refers to, so it
    // is joined before either is destroyed.
    std::jthread canceller([&] {
        if (wait_for_file(marker)) stop.request_stop();
    });
    qlog::ScopedCapture capture;
    auto result = run("test.cancel", pinned, {"sleep", "300", marker.string()}, EnvironmentPolicy::Isolated,
                      generous_limits(), stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlledCommandError::Cancelled);
    // The returned error alone would not show that the process is gone, so its pid is followed
    // until it has ended or is a zombie.
    EXPECT_TRUE(ends_eventually(read_pid(marker)));
    auto lines = capture->matching("controlled_command_finished");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" environment_policy=isolated status=cancelled "), std::string::npos) << lines[0];
}

// A grandchild that keeps the output pipes open must not hold the run: the child's whole group
// is ended on a time-out or a cancellation, and the readers stop waiting after a bounded drain
// when a descendant outlives a child that exited by itself.
TEST_F(ControlledRun, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
    auto pinned = pin("qf_cmd_linger", R"(C:\Tools\linger.exe)");
    // Lies far enough below 300 seconds that a run which waited for the grandchild would fail the
    // check, while a slow machine still passes.
    const auto generous_bound = std::chrono::seconds(60);  // the grandchild sleeps 300 s

    {
        SCOPED_TRACE("time-out");
        auto pid_file = machine.root() / "timeout.pid";
        qlog::ScopedCapture capture;
        auto started = std::chrono::steady_clock::now();
        // The last argument decides what the child does after starting the grandchild: with "wait"
        // it stays until the run ends it, with "exit" it leaves the grandchild behind.
        auto result = run("test.grandchild", pinned, {"grandchild", pid_file.string(), "300", "wait"},
                          EnvironmentPolicy::Inherit, {mib, mib, std::chrono::seconds(2)}, {});
        EXPECT_LT(std::chrono::steady_clock::now() - started, generous_bound);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ControlledCommandError::TimedOut);
        // Ended with the child's group (the time-out leaves the child ample time to start it), so
        // the pipes closed and the readers did not have to be abandoned.
        if (std::filesystem::exists(pid_file)) {
            EXPECT_TRUE(ends_eventually(read_pid(pid_file)));
        }
        EXPECT_TRUE(capture->matching("controlled_command_reader_abandoned").empty());
    }
    {
        SCOPED_TRACE("cancel");
        auto pid_file = machine.root() / "cancel.pid";
        qlog::ScopedCapture capture;
        std::stop_source stop;
        std::jthread canceller([&] {
            if (wait_for_file(pid_file)) stop.request_stop();
        });
        auto started = std::chrono::steady_clock::now();
        auto result = run("test.grandchild", pinned, {"grandchild", pid_file.string(), "300", "wait"},
                          EnvironmentPolicy::Inherit, generous_limits(), stop.get_token());
        EXPECT_LT(std::chrono::steady_clock::now() - started, generous_bound);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ControlledCommandError::Cancelled);
        // No check for the file is needed here, unlike in the time-out case: the stop was
        // requested only after the file had appeared.
        EXPECT_TRUE(ends_eventually(read_pid(pid_file)));
        EXPECT_TRUE(capture->matching("controlled_command_reader_abandoned").empty());
    }
    {
        SCOPED_TRACE("child exits, grandchild stays");
        auto pid_file = machine.root() / "exit.pid";
        qlog::ScopedCapture capture;
        auto started = std::chrono::steady_clock::now();
        auto result = run("test.grandchild", pinned, {"grandchild", pid_file.string(), "300", "exit"},
                          EnvironmentPolicy::Inherit, generous_limits(), {});
        EXPECT_LT(std::chrono::steady_clock::now() - started, generous_bound);
        ASSERT_TRUE(result) << controlled_command_error_name(result.error());
        EXPECT_EQ(text_of(result->stdout_bytes), "started\n");  // what the child wrote is all there
        // One line for each of the two output streams, since the surviving grandchild holds both
        // pipes open. Abandoning the readers does not turn the run into a failure.
        EXPECT_EQ(capture->matching("controlled_command_reader_abandoned").size(), 2u);
        // This grandchild outlives the run and would sleep on for its 300 seconds, so the test
        // ends it itself. The run may return before the pid has been written, hence the wait.
        ASSERT_TRUE(wait_for_file(pid_file));
        ::kill(static_cast<pid_t>(read_pid(pid_file)), SIGKILL);
    }
}

TEST_F(ControlledRun, SummaryLinesOfCompletedRuns) {
    auto pinned = pin("qf_cmd_emit", R"(C:\Tools\emit.exe)");
    qlog::ScopedCapture capture;
    ASSERT_TRUE(run("test.ok", pinned, {"5", "3"}, EnvironmentPolicy::Inherit, generous_limits(), {}));
    // The third argument is the exit code. With 2 the call still returns a value, and the
    // difference shows in the log: status=completed because the child ended by itself,
    // success=false because the code is not zero.
    ASSERT_TRUE(run_tool("test.failing", pinned, {"0", "7", "2"}, EnvironmentPolicy::Isolated, generous_limits(), {}));
    // Nine bytes against a limit of 8. The summary is expected to report 9, so the byte that broke
    // the limit is counted too.
    ASSERT_FALSE(run("test.over", pinned, {"9", "0"}, EnvironmentPolicy::Inherit, {8, 8, std::chrono::seconds(60)}, {}));
    auto lines = capture->matching("controlled_command_finished");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("controlled_command_finished command_id=test\\.ok environment_policy=inherit "
                                                      "status=completed success=true stdout_bytes=5 stderr_bytes=3 elapsed_ms=\\d+")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("controlled_command_finished command_id=test\\.failing environment_policy=isolated "
                                                      "status=completed success=false stdout_bytes=0 stderr_bytes=7 elapsed_ms=\\d+")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("controlled_command_finished command_id=test\\.over environment_policy=inherit "
                                                      "status=outputLimitExceeded stdout_bytes=9 stderr_bytes=0 elapsed_ms=\\d+")))
        << lines[2];
    // Looks at all captured records, not just the three finish lines, so a record logged under
    // another target would fail here.
    for (const auto& record : capture.sink().records()) EXPECT_EQ(record.target, "quillfern_platform::command::controlled");
}

TEST_F(ControlledRun, ProgramThatCannotBeStartedLogsTheSpawnFailureAsADigest) {
    // An executable file that is no program: the start fails, not the verification.
    install("qf_cmd_emit", R"(C:\Tools\broken.exe)");
    // Truncating replaces the content but leaves the file's permissions alone, so it stays
    // executable. The temporary stream closes at the end of the statement, so the text is on disk
    // before the identity is captured. Were the order reversed, the changed content would no
    // longer match the identity and the start itself would not be what is tested.
    std::ofstream(machine.host_path(R"(C:\Tools\broken.exe)"), std::ios::trunc) << "not a program";
    auto pinned = capture_executable_identity(WindowsPath(R"(C:\Tools\broken.exe)"));
    ASSERT_TRUE(pinned);
    qlog::ScopedCapture capture;
    auto result = run("test.spawn", *pinned, {}, EnvironmentPolicy::Inherit, generous_limits(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlledCommandError::SpawnFailed);
    auto lines = capture->matching("controlled_command_error");
    ASSERT_EQ(lines.size(), 1u);
    // The line carries an error kind, a numeric system code and a digest of 64 hexadecimal digits,
    // which is 32 bytes. Since the whole line must match, the plain message text cannot appear in
    // it.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("controlled_command_error command_id=test\\.spawn stage=spawn "
                                                      "error_kind=[A-Za-z]+ os_error_code=\\d+ error_digest=[0-9a-f]{64}")))
        << lines[0];
    // No child was started, so there is no run to summarise: the single warning is the one record
    // expected.
    EXPECT_TRUE(capture->matching("controlled_command_finished").empty());
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qlog::Level::Warn);
}

}  // namespace controlled_test
