// The executable end to end: mode selection, the loopback host's start-up line, start-up failures,
// the single-instance hand-over and the window host under a virtual display.
#include "app/process_mode.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <regex>
#include <sstream>

namespace process_test {

namespace {

using namespace std::chrono_literals;
using quillfern::test::shell::ChildProcess;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::quillfern_executable;
using quillfern::test::shell::read_text;
using quillfern::test::shell::sandbox_environment;
using quillfern::test::shell::sandbox_local_app_dir;
using quillfern::test::shell::sandbox_roaming_app_dir;
using quillfern::test::shell::start_desktop;
using quillfern::test::shell::xvfb_run_arguments;

// The exit code is the only thing these launches may report: a helper that gets no request, an
// unreadable one or one it may not carry out ends with 70 and leaves both streams empty. All the
// launches share one home folder, so the single look for a logs folder after the loop covers every
// line in the table.
TEST(ProcessModes, HelperSwitchesSelectAHelperThatFailsSilently) {
    TempDir home;
    const std::vector<std::vector<std::string>> helper_lines = {
        {"--quillfern-startup-helper-v2"},
        {"--quillfern-system-settings-helper-v2"},
        {"--quillfern-system-maintenance-helper-v1"},
        {"--quillfern-disk-cleanup-helper-v2"},
        {"--quillfern-startup-helper-v2", "--request", "/no/such/file"},
        // Well-formed, but the process is not elevated.
        {"--quillfern-system-maintenance-helper-v1", "+65000", std::string(64, 'a')},
    };
    for (const auto& arguments : helper_lines) {
        SCOPED_TRACE(arguments[0]);
        ChildProcess helper(quillfern_executable(), arguments, sandbox_environment(home.path()));
        auto code = helper.wait(30s);
        // The optional is empty when no exit code was obtained in time. The fatal assertion has to
        // come before the dereference, because reading an empty optional is undefined behaviour.
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 70);
        EXPECT_EQ(helper.stdout_text(), "");
        EXPECT_EQ(helper.stderr_text(), "");
    }
    // Helpers set up no logging and start no application.
    EXPECT_FALSE(std::filesystem::exists(sandbox_local_app_dir(home.path()) / "logs"));
}

// A helper is chosen only when the first argument equals a known switch byte for byte. The table
// varies one thing at a time: letter case, a trailing space, the version suffix, and a valid
// switch in second place behind a file name. The last entry is not valid UTF-8 and must not stop
// the start either.
TEST(ProcessModes, AnythingElseStartsTheDesktopApplication) {
    const std::vector<std::vector<std::string>> desktop_lines = {
        {},
        {"--QUILLFERN-STARTUP-HELPER-V2"},
        {"--quillfern-startup-helper-v2 "},
        {"--quillfern-startup-helper-v3"},
        {"--quillfern-disk-cleanup-helper-v1"},
        {"somefile.txt", "--quillfern-startup-helper-v2"},
        {"\xff\xfe"},
    };
    for (const auto& arguments : desktop_lines) {
        SCOPED_TRACE(arguments.empty() ? std::string("(none)") : arguments[0]);
        // Each launch gets its own home, so files and instance state left by one line cannot
        // influence the next.
        TempDir home;
        auto desktop = start_desktop(home, arguments);
        ASSERT_FALSE(desktop.url_line.empty()) << desktop.process->stderr_text();
        // The application turns SIGTERM into an orderly end, which is why the expected result is
        // exit code 0 and not death by a signal.
        desktop.process->send_signal(SIGTERM);
        auto code = desktop.process->wait(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
    }
}

// The client needs the token, so standard output has to carry it, but exactly once. The
// authenticated requests run before the output and log are examined, so the check also covers
// whatever the host records while it serves them.
TEST(DesktopStart, PrintsTheUrlOnceAndKeepsTheTokenOutOfTheLogs) {
    TempDir home;
    auto desktop = start_desktop(home);
    ASSERT_NE(desktop.port, 0) << desktop.url_line;

    httplib::Client client("127.0.0.1", desktop.port);
    httplib::Headers auth{{"x-quillfern-token", desktop.token}};
    auto version = client.Post("/shell/app.version", auth, "{}", "application/json");
    ASSERT_TRUE(version);
    // Successful results come back as JSON, so a string keeps its quotation marks in the body. The
    // dialog error further down is compared as plain text without quotes.
    EXPECT_EQ(version->body, "\"1.0.8\"");
    auto dialog = client.Post("/shell/dialog.open_folder", auth, "{}", "application/json");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->status, 400);
    EXPECT_EQ(dialog->body, "folder dialog is not available without a window");
    auto command = client.Post("/ipc/get_app_distribution", auth, "{}", "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 200);
    EXPECT_EQ(command->body, "\"installed\"");
    // A message sent by the page is logged under the target quillfern_ui, while the application's
    // own records use quillfern_lib. The log check below relies on that difference.
    auto logged = client.Post("/shell/log.write", auth, R"({"level":"info","message":"ui_mounted"})", "application/json");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->status, 200);

    // The process must have ended before its output and log file are read, otherwise a later
    // mention of the token could be missed.
    desktop.process->send_signal(SIGTERM);
    ASSERT_EQ(desktop.process->wait(30s), std::optional<int>(0));

    const auto out = desktop.process->stdout_text();
    std::size_t url_lines = 0, token_mentions = 0;
    // Each search resumes one character after the start of the previous match, so every occurrence
    // is counted and the loop ends at npos.
    for (std::size_t at = out.find("QUILLFERN_URL="); at != std::string::npos; at = out.find("QUILLFERN_URL=", at + 1))
        ++url_lines;
    for (std::size_t at = out.find(desktop.token); at != std::string::npos; at = out.find(desktop.token, at + 1))
        ++token_mentions;
    EXPECT_EQ(url_lines, 1u);
    EXPECT_EQ(token_mentions, 1u);  // only in the URL line

    const auto log = read_text(sandbox_local_app_dir(home.path()) / "logs" / "Quillfern.log");
    // The newline at the end of the expected text pins the end of the record: nothing may follow
    // the distribution.
    EXPECT_NE(log.find("[quillfern_lib][INFO] application_started version=1.0.8 distribution=installed\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[quillfern_ui][INFO] ui_mounted\n"), std::string::npos);
    EXPECT_EQ(log.find(desktop.token), std::string::npos);
    EXPECT_EQ(log.find("QUILLFERN_URL"), std::string::npos);
}

TEST(DesktopStart, FixedPortFromTheEnvironment) {
    TempDir home;
    // Find a free port, release it, then ask for it.
    int port = 0;
    {
        // The zero-initialised address leaves the port at 0, which makes the kernel pick a free
        // one on bind; getsockname then reveals the choice. If either call fails, port stays 0 and
        // the assertion after the block ends the test.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(probe);
    }
    ASSERT_GT(port, 0);
    auto desktop = start_desktop(home, {}, {{"QUILLFERN_SHELL_PORT", std::to_string(port)}});
    EXPECT_EQ(desktop.port, port) << desktop.process->stderr_text();
    desktop.process->send_signal(SIGTERM);
    EXPECT_EQ(desktop.process->wait(30s), std::optional<int>(0));
}

// Two kinds of failure share exit code 101 and differ in their message: a data folder that cannot
// be used fails inside the setup hook, while a bad host name or port is reported as a failure to
// start. Port 70000 is out of range because a port has 16 bits and ends at 65535.
TEST(DesktopStart, FatalStartFailuresExitWith101) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> drop;
        // Only the beginning of the message is compared, so the detail after the colon may vary.
        const char* stderr_prefix;
    } cases[] = {
        {"no local application data folder", {{"LOCALAPPDATA", R"(C:\Users\alice\Missing)"}}, {},
         "Failed to setup app: error encountered during setup hook: "},
        {"relative data folder", {{"LOCALAPPDATA", R"(relative\home)"}}, {}, "Failed to setup app: error encountered during setup hook: "},
        {"unknown host", {{"QUILLFERN_SHELL_HOST", "tray"}}, {}, "Quillfern failed to start: "},
        {"bad port", {{"QUILLFERN_SHELL_PORT", "70000"}}, {}, "Quillfern failed to start: "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir home;
        auto env = sandbox_environment(home.path());
        // Removals come before additions, so a key named in both would end up set.
        for (const auto& key : test.drop) env.erase(key);
        for (const auto& [key, value] : test.env) env[key] = value;
        ChildProcess process(quillfern_executable(), {}, env);
        auto code = process.wait(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 101);
        EXPECT_TRUE(process.stderr_text().starts_with(test.stderr_prefix)) << process.stderr_text();
        // A start that failed must not announce an address, since a reader of standard output
        // would take that line as proof of a running host.
        EXPECT_EQ(process.stdout_text().find("QUILLFERN_URL="), std::string::npos);
    }
}

// Both launches use the same home folder, and that is what makes them one instance. The second
// counts as successful: it exits with 0 and repeats the first one's URL line unchanged, so its
// caller can reach the running application with the right port and token.
TEST(SingleInstance, ASecondLaunchHandsOverPrintsTheRunningAddressAndEnds) {
    TempDir home;
    auto first = start_desktop(home);
    ASSERT_NE(first.port, 0);
    ChildProcess second(quillfern_executable(), {"--some-argument"}, sandbox_environment(home.path()));
    auto code = second.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(second.stdout_text(),
              "Quillfern is already running; it can be reached at the address below.\n" + first.url_line + "\n");
    EXPECT_EQ(second.stderr_text(), "");
    // The first process handles the hand-over on its own schedule, so its record may appear after
    // the second has gone. The loopback host has no main window to bring forward, hence the
    // expected warning.
    EXPECT_TRUE(first.process->wait_for_output("single_instance_focus_failed", 30s));
    const auto out = first.process->stdout_text();
    EXPECT_NE(out.find("[quillfern_lib][INFO] secondary_instance_requested"), std::string::npos) << out;
    EXPECT_NE(out.find("[quillfern_lib][WARN] single_instance_focus_failed reason=main_window_missing"),
              std::string::npos);
    first.process->send_signal(SIGTERM);
    EXPECT_EQ(first.process->wait(30s), std::optional<int>(0));

    // Once the first instance has ended, a new launch runs normally.
    auto again = start_desktop(home);
    // Ending the first instance must release its claim on the home folder; otherwise this launch
    // would hand over to a process that no longer exists.
    EXPECT_NE(again.port, 0);
    again.process->send_signal(SIGTERM);
    EXPECT_EQ(again.process->wait(30s), std::optional<int>(0));
}

// Being the only instance and being reachable are separate matters. The first launch starts
// although it cannot listen for others, and later launches still notice it, but with no answer
// they have no address to print and so fail with 101.
TEST(SingleInstance, AnInstanceThatCannotBeReachedStillKeepsASecondOneFromStarting) {
    TempDir home;
    const auto runtime = sandbox_local_app_dir(home.path()) / "runtime";
    std::filesystem::create_directories(runtime / "instance.sock");  // no socket can be bound there
    auto first = start_desktop(home);
    ASSERT_NE(first.port, 0) << first.process->stderr_text();
    EXPECT_TRUE(first.process->wait_for_output("single_instance_unavailable", 30s));

    // Each later launch says so on standard error and fails; none starts an application of its own.
    for (int launch = 0; launch < 2; ++launch) {
        // The second pass shows that a refused launch does not clear the way for the next one.
        ChildProcess second(quillfern_executable(), {}, sandbox_environment(home.path()));
        auto code = second.wait(60s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 101);
        EXPECT_EQ(second.stdout_text(), "");
        EXPECT_EQ(second.stderr_text(), "Quillfern is already running, but it did not answer.\n");
    }
    first.process->send_signal(SIGTERM);
    EXPECT_EQ(first.process->wait(30s), std::optional<int>(0));
    const auto log = read_text(sandbox_local_app_dir(home.path()) / "logs" / "Quillfern.log");
    // The inner search finds the first start record and the outer one continues just behind it, so
    // a hit would mean that a second application had started in this home.
    EXPECT_EQ(log.find("application_started", log.find("application_started") + 1), std::string::npos) << "one start only";
}

TEST(DesktopStart, TemporaryFilesOfKilledHistoryWritesAreRemovedAtTheNextStart) {
    TempDir home;
    const auto data = sandbox_local_app_dir(home.path()) / "data";
    std::filesystem::create_directories(data);
    // The flag says whether the file should be gone after the start. Only the first name has both
    // the history prefix and a hexadecimal middle part; the second fails on the middle part and
    // the third belongs to another file, which gives the expected count of 1.
    const std::pair<const char*, bool> files[] = {
        {".history.json.00000000deadbeef.tmp", true},
        {".history.json.not-from-a-write.tmp", false},
        {".settings.json.00000000deadbeef.tmp", false},
    };
    for (const auto& [name, removed] : files) quillfern::test::shell::write_text(data / name, "partial");
    auto desktop = start_desktop(home);
    ASSERT_NE(desktop.port, 0);
    // The removal may finish after the URL line is printed, so the test waits for its record
    // before it looks at the folder.
    EXPECT_TRUE(desktop.process->wait_for_output("history_temporary_files_removed count=1", 30s));
    for (const auto& [name, removed] : files) EXPECT_EQ(std::filesystem::exists(data / name), !removed) << name;
    desktop.process->send_signal(SIGTERM);
    EXPECT_EQ(desktop.process->wait(30s), std::optional<int>(0));
}

TEST(WindowHost, StartsUnderAVirtualDisplayAndEndsOnSigterm) {
    if (!std::filesystem::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    TempDir home;
    auto env = sandbox_environment(home.path());
    // This switches from the loopback host to the real window, so there is no URL line to wait for
    // and the log file has to show the start instead.
    env["QUILLFERN_SHELL_HOST"] = "window";
    // xvfb-run starts the server, runs the application and forwards its exit code; the script sends
    // SIGTERM to the application once it has logged its start.
    const std::string script =
        "\"$0\" & pid=$!; "
        "for i in $(seq 1 600); do grep -q application_started \"" + (sandbox_local_app_dir(home.path()) / "logs").string() +
        "/Quillfern.log\" 2>/dev/null && break; sleep 0.1; done; "
        "sleep 1; kill -TERM $pid; wait $pid";
    // With sh -c, the argument after the script becomes $0, which passes the executable's path
    // without quoting it into the text. The script polls up to 600 times at 0.1 seconds, about 60
    // seconds, which fits in the 120 allowed below. Its final wait makes the application's exit
    // code the script's own.
    ChildProcess process("/usr/bin/xvfb-run",
                         xvfb_run_arguments({"/bin/sh", "-c", script, quillfern_executable().string()}), env);
    auto code = process.wait(120s);
    ASSERT_TRUE(code.has_value()) << process.stderr_text();
    EXPECT_EQ(*code, 0) << process.stdout_text() << process.stderr_text();
    const auto log = read_text(sandbox_local_app_dir(home.path()) / "logs" / "Quillfern.log");
    EXPECT_NE(log.find("application_started version=1.0.8"), std::string::npos);
    EXPECT_EQ(log.find("window_state_restore_skipped"), std::string::npos);  // the window exists
    // The home folder was new, so this file can only come from the run itself.
    EXPECT_TRUE(std::filesystem::exists(sandbox_roaming_app_dir(home.path()) / ".window-state.json"));
}

}  // namespace

namespace {

TEST(DesktopStart, RestartStartsTheApplicationAgainWithANewToken) {
    TempDir home;
    auto desktop = start_desktop(home);
    ASSERT_NE(desktop.port, 0);
    httplib::Client client("127.0.0.1", desktop.port);
    auto restarted = client.Post("/shell/app.restart", {{"x-quillfern-token", desktop.token}}, "{}", "application/json");
    ASSERT_TRUE(restarted);
    // The answer has to reach the client before the restart takes the server down.
    EXPECT_EQ(restarted->status, 200);
    // The same process runs the application again: a second URL line with a fresh token.
    ASSERT_TRUE(desktop.process->wait_for_output("application_restart_requested", 30s));
    // The whole output is parsed again on each call. When getline stops at the end of the text
    // instead of at a newline, eof is set and the line is left out, so a half-written URL line
    // with a cut-off token is never taken for a complete one.
    auto url_lines = [&] {
        std::vector<std::string> lines;
        std::istringstream out(desktop.process->stdout_text());
        for (std::string line; std::getline(out, line);)
            if (line.starts_with("QUILLFERN_URL=") && !out.eof()) lines.push_back(line);
        return lines;
    };
    // The text waited for is not expected to appear; the call just lets up to 100 ms pass while
    // output arrives. With 600 rounds the limit is about 60 seconds.
    for (int i = 0; i < 600 && url_lines().size() < 2; ++i) desktop.process->wait_for_line("(pump)", 100ms);
    const auto lines = url_lines();
    // Anything other than exactly two URL lines leaves this empty, and the assertion then prints
    // both streams.
    const std::string second_line = lines.size() == 2 ? lines[1] : "";
    ASSERT_FALSE(second_line.empty()) << desktop.process->stdout_text() << desktop.process->stderr_text();
    EXPECT_EQ(second_line.find(desktop.token), std::string::npos);
    // The restart stays within the same process, so the original handle still delivers the signal
    // and collects the exit code.
    desktop.process->send_signal(SIGTERM);
    EXPECT_EQ(desktop.process->wait(30s), std::optional<int>(0));
}

}  // namespace

}  // namespace process_test
