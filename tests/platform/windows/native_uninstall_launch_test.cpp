// Launching uninstallers and waiting for their process trees, with real stand-in processes (copies
// of qf_cmd_linger on the sandbox drive) on an emulated machine whose "elevation" section the
// cases set.
#include "platform/windows/native_uninstall/launch.hpp"
#include "platform/windows/native_uninstall/started_process.hpp"

#include "core/shared/log.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/elevation.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace native_uninstall_launch_test {

using namespace quillfern;
using namespace quillfern::platform;
using namespace std::chrono_literals;
using core::applications::NativeUninstallFailure;
using core::applications::NativeUninstallFailureKind;
using core::filesystem::WindowsPath;
using tests::SandboxMachine;
namespace nu = platform::windows::native_uninstall;

namespace {

// A copy of the lingering stand-in at C:\Apps\<name>.
WindowsPath install_stand_in(const SandboxMachine& machine, const std::string& name) {
    // Launches take the Windows path, while copying needs the host path behind it, so both are
    // kept and the Windows one is returned.
    const std::string windows_path = R"(C:\Apps\)" + name;
    auto host = machine.host_path(windows_path);
    // copy_file does not create missing folders.
    std::filesystem::create_directories(host.parent_path());
    // Overwriting lets the same name be installed again without an error.
    std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / "qf_cmd_linger", host,
                               std::filesystem::copy_options::overwrite_existing);
    return WindowsPath(windows_path);
}

// A file that cannot be opened gives an empty string and no error; the check for a running process
// relies on that when the process has no /proc entry any more. Binary mode and the stream copy
// keep embedded NULs.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The NUL-separated records the stand-in's "args" mode wrote: its elevation mark, then its arguments.
std::vector<std::string> reported(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::string text = read_text(path);
    std::size_t start = 0;
    // A record counts only once its closing NUL is found, so an unfinished tail is dropped, while
    // an empty argument stays as an empty record. For example "0", NUL, "/S", NUL gives {"0",
    // "/S"}.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) out.push_back(text.substr(start, end - start));
    return out;
}

// std::stol throws on empty text, so a missing pid file fails the test and does not yield a
// made-up pid.
long read_pid(const std::filesystem::path& path) { return std::stol(read_text(path)); }

// Whether a process runs (an ended one that is not reaped yet does not).
bool running(long pid) {
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "pid (name) state ...", and the name may itself contain spaces and
    // parentheses, so the search runs from the end. In "12 (a) b) S 1" the last parenthesis is the
    // one after b, and two characters on stands the state S.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The sections are handed over at construction, so the machine has them before the first launch.
SandboxMachine::Options with_sections(nlohmann::json sections) {
    SandboxMachine::Options options;
    options.extra_sections = std::move(sections);
    return options;
}

// The pid keeps test processes that run side by side from sharing a program name, and the tag does
// the same for the tests within one process.
std::string unique_name(std::string_view tag) { return "QfUninst-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".exe"; }

}  // namespace

// Quoting and splitting must be inverses, both for a single argument and for many joined into one
// line.
TEST(CommandLineQuoting, QuotedPiecesComeBackUnchanged) {
    // Chosen for the hard spots of quoting: nothing at all, blanks and tabs, quotes, and
    // backslashes before a quote, at the end and in the middle.
    const std::vector<std::string> texts{
        "", "plain", "two words", R"(a"b)", R"(trailing\)", R"(C:\Program Files\App\)", R"(a\\"b)", R"(\\server\share\\)",
        R"(")", R"("")", R"(\")", "tab\there", R"(back\slash\inside)",
    };
    // Two lines are built side by side. This one starts with a program name, which the argv split
    // treats by its own rule; the other holds arguments only and ends in a blank, which must not
    // add an empty argument.
    std::string command_line = nu::quote_command_argument(R"(C:\Apps\uninst.exe)");
    std::string parameters;
    for (const auto& text : texts) {
        EXPECT_EQ(win32::split_command_line_arguments(nu::quote_command_argument(text)), std::vector<std::string>{text}) << text;
        command_line += " " + nu::quote_command_argument(text);
        parameters += nu::quote_command_argument(text) + " ";
    }
    EXPECT_EQ(win32::split_command_line_arguments(parameters), texts);
    auto argv = win32::command_line_to_argv(command_line);
    // Must hold before argv[0] and argv.begin() + 1 are used below.
    ASSERT_EQ(argv.size(), texts.size() + 1);
    EXPECT_EQ(argv[0], R"(C:\Apps\uninst.exe)");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), texts);
    // The inner quote gets a backslash, and the trailing backslash is doubled because the closing
    // quote follows it.
    EXPECT_EQ(nu::quote_command_argument(R"(a"b\)"), R"("a\"b\\")");
    // A backslash with no quote after it stays single.
    EXPECT_EQ(nu::quote_command_argument(R"(a\b)"), R"("a\b")");
}

TEST(CommandLineQuoting, SplitsAsWindowsDoes) {
    using V = std::vector<std::string>;
    // Backslashes count only before a quote. Three and a quote give one backslash and a literal
    // quote; four and a quote give two backslashes, and the quote opens a quoted stretch. A quote
    // in mid-word joins blanks to the word, so d"e f"g is the one argument "de fg". Characters
    // that a command shell would interpret are plain text here.
    const std::vector<std::pair<std::string, V>> cases{
        {R"("abc" d e)", V{"abc", "d", "e"}},
        {R"(a\\b d"e f"g h)", V{R"(a\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", V{R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", V{R"(a\\b c)", "d", "e"}},
        {"  /S \t /quiet  ", V{"/S", "/quiet"}},
        {R"("" x)", V{"", "x"}},
        {"", V{}},
        {R"(a;b|c&d $(e) `f`)", V{"a;b|c&d", "$(e)", "`f`"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(win32::split_command_line_arguments(text), expected) << text;
    // The program name: quoted up to the next quote, backslashes plain.
    EXPECT_EQ(win32::command_line_to_argv(R"("C:\A B\x.exe"y /S)"), (V{R"(C:\A B\x.exe)", "y", "/S"}));
    // Without quotes the program name ends at the first blank, and its trailing backslash is kept
    // as it is.
    EXPECT_EQ(win32::command_line_to_argv(R"(C:\x\ "a")"), (V{R"(C:\x\)", "a"}));
}

// The wait outlives a root that exits at once after starting a 1 s grandchild, and answers the
// root's own (wide) exit code, whichever launch started it.
TEST(UninstallerTreeWait, OutlivesTheRootAndAnswersItsCode) {
    SandboxMachine machine;
    const auto program = install_stand_in(machine, unique_name("tree"));
    const auto pid_file = machine.root() / "grandchild.pid";
    // Debug records are let through for the three waits below; the threshold goes back to Info
    // after them.
    core::log::set_threshold(core::log::Level::Debug);
    core::log::ScopedCapture capture;

    auto parameters = nu::quote_command_argument(pid_file.string()) + " 1 exit 3010";
    auto shell = nu::shell_launch(program, "grandchild " + parameters, "windows_registered", false);
    ASSERT_TRUE(shell.has_value());
    // A plain Linux exit status keeps only the low 8 bits, where 3010 would have become 194, so
    // this checks that the full code gets through.
    EXPECT_EQ(*shell, 3010u);
    // The grandchild has ended by the time the launch returns, so the wait covered it and not only
    // the root.
    EXPECT_FALSE(running(read_pid(pid_file)));
    // Otherwise the next check could read the first grandchild's pid and pass without looking at
    // the second.
    std::filesystem::remove(pid_file);

    // This launch takes a list of arguments where the shell launch takes ready text. The machine
    // is not elevated, so the program starts as a child of the current process, as the log records
    // below confirm.
    auto user = nu::run_in_shell_user_context(program, {"grandchild", pid_file.string(), "1", "exit", "1603"}, "windows_scoop");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(*user, 1603u);
    EXPECT_FALSE(running(read_pid(pid_file)));

    // A 32-bit code that is negative as a signed number, from a hidden child.
    auto hidden = nu::wait_process_tree(nu::hidden_child(program, {"code", "-1073741819", "0"}));
    ASSERT_TRUE(hidden.has_value());
    // The same 32 bits read as unsigned: 4294967296 - 1073741819 = 3221225477, which is
    // 0xC0000005.
    EXPECT_EQ(*hidden, 0xC0000005u);
    core::log::set_threshold(core::log::Level::Info);

    auto finished = capture->matching("windows_uninstaller_process_tree_finished descendant_count=");
    // One record for each of the three waits, in launch order. The first had a grandchild to
    // count; the last, the hidden child, had none.
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_TRUE(finished[0].starts_with("windows_uninstaller_process_tree_finished descendant_count=1 elapsed_ms="));
    EXPECT_TRUE(finished[2].starts_with("windows_uninstaller_process_tree_finished descendant_count=0 elapsed_ms="));
    auto shell_records = capture->matching("application_uninstall_shell_");
    // Only the first launch goes through the shell, so the other two must add nothing under this
    // prefix.
    ASSERT_EQ(shell_records.size(), 3u);
    EXPECT_EQ(shell_records[0], "application_uninstall_shell_launch_requested executor_kind=windows_registered launch_mode=shell_default");
    // The elapsed time differs from run to run, so records that end in it are compared by their
    // beginning.
    EXPECT_TRUE(shell_records[1].starts_with("application_uninstall_shell_process_started executor_kind=windows_registered "
                                             "launch_mode=shell_default elapsed_ms="));
    EXPECT_TRUE(shell_records[2].starts_with("application_uninstall_shell_process_finished executor_kind=windows_registered "
                                             "launch_mode=shell_default exit_code=3010 elapsed_ms="));
    auto user_records = capture->matching("application_uninstall_user_command_");
    ASSERT_EQ(user_records.size(), 2u);
    EXPECT_EQ(user_records[0], "application_uninstall_user_command_requested executor_kind=windows_scoop launch_context=current_process");
    EXPECT_TRUE(user_records[1].starts_with("application_uninstall_user_command_finished executor_kind=windows_scoop "
                                            "launch_context=current_process exit_code=1603 elapsed_ms="));
    // The arguments may hold private paths, so none of the captured messages may contain the pid
    // file's path, which was an argument of both grandchild launches.
    for (const auto& message : capture->messages()) EXPECT_EQ(message.find(pid_file.string()), std::string::npos) << message;
}

// Every process of the tree is told as the wait finds it, by an identity that names it while it
// runs: the root that exits at once and the child it left running (which a later run must still
// see as the uninstaller's).
TEST(UninstallerTreeWait, TellsEveryProcessOfTheTree) {
    SandboxMachine machine;
    const auto program = install_stand_in(machine, unique_name("told"));
    const auto pid_file = machine.root() / "told.pid";
    std::vector<std::pair<std::string, bool>> told;  // identity, running when told
    // Whether the process runs is asked inside the callback because the answer is different once
    // the wait is over. The identity arrives as a view and is stored as a string, so the list does
    // not depend on the view's lifetime.
    const core::applications::NativeUninstallerStarted started = [&](std::string_view identity) {
        told.emplace_back(identity, nu::process_identity_running(identity));
    };
    // Declared outside the block because the checks after it still need the pid when the launched
    // process is gone.
    std::uint32_t root = 0;
    {
        // The observer has to be in place before the process is created and waited for, and it is
        // in force only for this block.
        const nu::ScopedStartedObserver observer(started);
        auto launched = win32::processes()->create_process(nu::hidden_child(program, {"grandchild", pid_file.string(), "1", "exit"}));
        ASSERT_TRUE(launched.has_value());
        root = launched->process->process_id();
        ASSERT_TRUE(nu::wait_started_process_tree(*launched->process, root).has_value());
    }
    const auto child = read_pid(pid_file);
    // The tree outlived its first instants: told once that they were watched through.
    EXPECT_EQ(std::erase_if(told, [](const auto& entry) { return entry.first == core::applications::uninstaller_tree_on_record; }), 1u);
    ASSERT_EQ(told.size(), 2u);
    // An identity begins with the pid and a colon. The root is told before its child.
    EXPECT_TRUE(told[0].first.starts_with(std::to_string(root) + ":")) << told[0].first;
    EXPECT_TRUE(told[1].first.starts_with(std::to_string(child) + ":")) << told[1].first;
    // This is asked only of the child. The root exits at once, so it may already have ended when
    // it is told.
    EXPECT_TRUE(told[1].second);
    EXPECT_FALSE(nu::process_identity_running(told[1].first));  // ended with the wait
}

// An orphan keeps naming its launched root as its parent, as a Windows snapshot does.
TEST(UninstallerTreeWait, SnapshotsKeepTheRootAsTheParentOfOrphans) {
    SandboxMachine machine;
    const auto program = install_stand_in(machine, unique_name("orphan"));
    const auto pid_file = machine.root() / "orphan.pid";
    // The grandchild lives for 2 seconds, so that it is still there when the snapshot is taken
    // after the root's end.
    auto launched = win32::processes()->create_process(nu::hidden_child(program, {"grandchild", pid_file.string(), "2", "exit"}));
    ASSERT_TRUE(launched.has_value());
    auto& root = *launched->process;
    ASSERT_TRUE(root.wait().has_value());  // reaped: the orphan's host parent is another process now
    const auto orphan = static_cast<std::uint32_t>(read_pid(pid_file));
    auto snapshot = win32::processes()->create_snapshot();
    ASSERT_TRUE(snapshot.has_value());
    // Stays empty if the orphan is not in the snapshot at all, so that this shows up as its own
    // failure and not as a wrong parent.
    std::optional<std::uint32_t> parent;
    while (auto entry = (*snapshot)->next())
        if (entry->process_id == orphan) parent = entry->parent_process_id;
    ASSERT_TRUE(parent.has_value());
    // The host no longer links the orphan to the root, so the snapshot has to have kept the launch
    // relation itself.
    EXPECT_EQ(*parent, root.process_id());
    ::kill(static_cast<pid_t>(orphan), SIGKILL);
}

// "runas" per the elevation section: the prompt accepted, declined or failing, in an elevated
// session and not; a started program is marked elevated and receives its parameters unchanged.
TEST(UninstallerShellLaunch, ElevationTable) {
    // A case gives either a failure, with the program never started, or the elevation mark the
    // started program reports.
    struct Case {
        std::string name;
        nlohmann::json elevation;
        bool elevate;
        std::optional<NativeUninstallFailure> failure;  // none: started
        std::string mark;                               // the started program's elevation mark
        // Empty where no prompt is involved; the request record must then have no "prompt" key.
        std::optional<std::string> prompt;              // the shell record's "prompt"
    };
    // A failing prompt with its own code 1460 is a failed start, while the default code 5 is
    // reported as elevation being required. In a session that is already elevated "runas" brings
    // up no prompt, so the "decline" setting has no effect there and the program starts with mark
    // 1.
    const std::vector<Case> cases{
        {"accepted", {{"prompt", "accept"}}, true, std::nullopt, "1", "accepted"},
        {"declined", {{"prompt", "decline"}}, true, NativeUninstallFailure::cancelled_by_user(), "", "declined"},
        {"failed", {{"prompt", "fail"}, {"promptError", 1460}}, true, NativeUninstallFailure::start_failed(1460), "", "failed"},
        {"failed default", {{"prompt", "fail"}}, true, NativeUninstallFailure::elevation_required(5), "", "failed"},
        {"not an administrator", {{"administrator", false}, {"prompt", "accept"}}, true, std::nullopt, "1", "accepted"},
        {"elevated declines nothing", {{"elevated", true}, {"prompt", "decline"}}, true, std::nullopt, "1", std::nullopt},
        {"default verb", {{"prompt", "decline"}}, false, std::nullopt, "0", std::nullopt},
        {"default verb elevated", {{"elevated", true}}, false, std::nullopt, "1", std::nullopt},
    };
    // Inner quotes, a trailing backslash, a double blank and bare backslashes would each change if
    // the parameters were split or quoted again on the way.
    const std::vector<std::string> arguments{R"(say "hi")", R"(C:\dir\)", "two  spaces", R"(\\)"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine(with_sections({{"elevation", c.elevation}}));
        const auto program = install_stand_in(machine, unique_name("runas"));
        const auto out = machine.root() / "args.out";
        std::string parameters = "args " + nu::quote_command_argument(out.string());
        for (const auto& argument : arguments) parameters += " " + nu::quote_command_argument(argument);
        core::log::ScopedCapture capture;
        auto result = nu::shell_launch(program, parameters, "windows_msi", c.elevate);
        const std::string mode = c.elevate ? "runas" : "shell_default";
        if (c.failure) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.failure);
            // No output means the program never ran.
            EXPECT_FALSE(std::filesystem::exists(out));
            auto records = capture->records();
            ASSERT_FALSE(records.empty());
            // The outcome is the last thing logged, after the record of the request.
            const auto& last = records.back();
            // Declining is the user's own choice and is logged as Info under "cancelled", with
            // native code 1223. Other failures are warnings that carry the stage and the code.
            if (c.failure->kind == NativeUninstallFailureKind::user_cancelled) {
                EXPECT_EQ(last.level, core::log::Level::Info);
                EXPECT_TRUE(last.message.starts_with("application_uninstall_shell_launch_cancelled executor_kind=windows_msi "
                                                     "launch_mode=runas native_code=1223 elapsed_ms="))
                    << last.message;
            } else {
                EXPECT_EQ(last.level, core::log::Level::Warn);
                EXPECT_TRUE(last.message.starts_with("application_uninstall_shell_launch_failed executor_kind=windows_msi "
                                                     "launch_mode=runas stage=request native_code=" +
                                                     std::to_string(c.failure->native_code) + " elapsed_ms="))
                    << last.message;
            }
        } else {
            ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error().kind) << " " << result.error().native_code;
            EXPECT_EQ(*result, 0u);
            // The report starts with the elevation mark, followed by the arguments in their order.
            std::vector<std::string> expected{c.mark};
            expected.insert(expected.end(), arguments.begin(), arguments.end());
            EXPECT_EQ(reported(out), expected);
        }
        // The shell was asked exactly once, whether the launch succeeded or not, so a refused
        // prompt is not followed by a second try.
        auto requests = machine.document()["shell"]["requests"];
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["operation"], "shell_execute_ex");
        // The default verb is recorded as an empty string.
        EXPECT_EQ(requests[0]["verb"], c.elevate ? "runas" : "");
        if (c.prompt) {
            EXPECT_EQ(requests[0]["prompt"], *c.prompt);
        } else {
            EXPECT_FALSE(requests[0].contains("prompt"));
        }
    }
}

// Where no elevation prompt can appear, an elevated launch is not tried and is reported as needing
// administrator rights: the uninstaller never started, so there is no exit code to give.
TEST(UninstallerShellLaunch, NoPromptCanAppearNeedsAdministratorRights) {
    SandboxMachine machine(with_sections({{"elevation", {{"prompt", "unavailable"}}}}));
    const auto program = install_stand_in(machine, unique_name("noprompt"));
    const auto out = machine.root() / "args.out";
    core::log::ScopedCapture capture;
    // The last argument asks for elevation, which this machine's "unavailable" prompt rules out
    // from the start.
    auto result = nu::shell_launch(program, "args " + nu::quote_command_argument(out.string()), "windows_msi", true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, NativeUninstallFailureKind::requires_elevation);
    EXPECT_FALSE(std::filesystem::exists(out));
    const auto document = machine.document();
    // Either a missing section or an empty list is accepted. The order of the tests matters: the
    // document is const, and reading a key that is not there is not allowed on a const json value.
    EXPECT_FALSE(document.contains("shell") && document["shell"].contains("requests") && !document["shell"]["requests"].empty());
    EXPECT_EQ(capture->matching("application_uninstall_shell_launch_failed executor_kind=windows_msi launch_mode=runas stage=elevation_unavailable").size(), 1u);
    // Unelevated launches are not affected.
    auto plain = nu::shell_launch(program, "args " + nu::quote_command_argument(out.string()), "windows_registered", false);
    // The same program with the same arguments starts here, so only the elevation stood in the way
    // above.
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, 0u);
}

// Three requests that yield no process to wait for, told apart by their native code: 2 for a
// missing program, 31 for a document opened by its handler, 1155 for a document asked for with
// elevation.
TEST(UninstallerShellLaunch, FailuresOfTheRequest) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Apps\readme.txt)", "not a program");
    core::log::ScopedCapture capture;
    // Missing program: the shell's own error.
    auto missing = nu::shell_launch(WindowsPath(R"(C:\Apps\gone.exe)"), "", "windows_registered", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), NativeUninstallFailure::start_failed(2));
    // A document is handed to its handler: no process comes back.
    auto document = nu::shell_launch(WindowsPath(R"(C:\Apps\readme.txt)"), "", "windows_registered", false);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error(), NativeUninstallFailure::start_failed(31));
    // back() picks the document's record, the latest one at this point. Its stage is
    // process_handle: the request went through, but there was no process to wait for.
    EXPECT_TRUE(capture->matching("application_uninstall_shell_launch_failed").back().starts_with(
        "application_uninstall_shell_launch_failed executor_kind=windows_registered launch_mode=shell_default stage=process_handle "
        "native_code=31 elapsed_ms="));
    // Only programs are started elevated.
    auto elevated_document = nu::shell_launch(WindowsPath(R"(C:\Apps\readme.txt)"), "", "windows_registered", true);
    ASSERT_FALSE(elevated_document.has_value());
    EXPECT_EQ(elevated_document.error(), NativeUninstallFailure::start_failed(1155));
}

// Elevated, the user-context launch runs the program with the desktop shell's (unelevated) token
// and its arguments arrive unchanged; without a desktop shell it fails at that stage.
TEST(UninstallerUserContext, ElevatedUsesTheDesktopShellsToken) {
    // The name is fixed before the machine is built because the machine's "processes" section must
    // say which program counts as the desktop shell.
    const auto shell_name = unique_name("shell");
    SandboxMachine machine(with_sections({{"elevation", {{"elevated", true}}}, {"processes", {{"shellExecutable", shell_name}}}}));
    const auto program = install_stand_in(machine, unique_name("user"));
    const auto out = machine.root() / "args.out";
    // Includes an empty argument, which is lost if the list is joined without quotes.
    const std::vector<std::string> arguments{R"(quote"inside)", R"(ends\)", "", "spaced out"};
    std::vector<std::string> with_out{"args", out.string()};
    with_out.insert(with_out.end(), arguments.begin(), arguments.end());

    core::log::ScopedCapture capture;
    // Runs before the shell program is installed or started, so there is no shell window to take a
    // token from.
    auto no_shell = nu::run_in_shell_user_context(program, with_out, "windows_registered_powershell");
    ASSERT_FALSE(no_shell.has_value());
    EXPECT_EQ(no_shell.error(), NativeUninstallFailure::start_failed(31));
    // The stage names the step that failed: finding the shell's window, before anything is
    // started.
    EXPECT_EQ(capture->matching("application_uninstall_shell_user_context_failed"),
              std::vector<std::string>{"application_uninstall_shell_user_context_failed stage=shell_window native_code=31"});

    const auto shell_program = install_stand_in(machine, shell_name);
    // Installing the program is not enough; the emulated machine reports a shell window only while
    // a process runs it. The child is started from its host path and sleeps for 30 seconds to
    // cover the rest of the test.
    test::ChildProcess desktop_shell(machine.host_path(shell_program.text()).string(), {"sleep", "30"});
    // Polls for up to 500 * 10 ms = 5 s, since the new process takes a moment to be seen as the
    // shell.
    for (int i = 0; i < 500 && win32::processes()->shell_window() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The emulated window handle is the pid of the shell process, which shows that this child was
    // found and not some other process.
    ASSERT_EQ(win32::processes()->shell_window(), static_cast<std::uint64_t>(desktop_shell.pid()));

    // Drops the records of the failed attempt, so that the count of two below belongs to this
    // launch alone.
    capture.sink().clear();
    auto result = nu::run_in_shell_user_context(program, with_out, "windows_registered_powershell");
    ASSERT_TRUE(result.has_value()) << result.error().native_code;
    EXPECT_EQ(*result, 0u);
    std::vector<std::string> expected{"0"};  // the shell's token is not elevated
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(reported(out), expected);
    auto records = capture->matching("application_uninstall_user_command_");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "application_uninstall_user_command_requested executor_kind=windows_registered_powershell "
                          "launch_context=interactive_shell");
    EXPECT_TRUE(records[1].starts_with("application_uninstall_user_command_finished executor_kind=windows_registered_powershell "
                                       "launch_context=interactive_shell exit_code=0 elapsed_ms="));

    // Not an absolute path to an existing file: unsupported, without a stage record.
    capture.sink().clear();
    // The bare file name is not absolute, so it is refused before the shell is looked up, although
    // the shell is running.
    auto relative = nu::run_in_shell_user_context(WindowsPath(program.file_name().value()), with_out, "windows_scoop");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().kind, NativeUninstallFailureKind::unsupported);
    EXPECT_TRUE(capture->matching("application_uninstall_shell_user_context_failed").empty());
    // The refusal comes from the launch's own check and not from a Windows call, so the native
    // code is "none".
    EXPECT_TRUE(capture->matching("application_uninstall_user_command_failed").back().starts_with(
        "application_uninstall_user_command_failed executor_kind=windows_scoop launch_context=interactive_shell "
        "platform_error=unsupported native_code=none elapsed_ms="));
}

// Without elevation no token has to be borrowed, so no desktop shell is set up here and none may
// be looked for.
TEST(UninstallerUserContext, UnelevatedStartsAHiddenChildAndNeverAsksForTheShell) {
    SandboxMachine machine;
    const auto program = install_stand_in(machine, unique_name("hidden"));
    core::log::ScopedCapture capture;
    // The same relative program fails at process start when not elevated.
    auto relative = nu::run_in_shell_user_context(WindowsPath(program.file_name().value()), {"exit"}, "windows_scoop");
    ASSERT_FALSE(relative.has_value());
    // The path is not checked up front in this branch, so the same relative path gives not_started
    // here where the elevated branch gives unsupported.
    EXPECT_EQ(relative.error().kind, NativeUninstallFailureKind::not_started);
    EXPECT_TRUE(capture->matching("application_uninstall_shell_user_context_failed").empty());
    // The request is logged before the start is tried, so the record is there although nothing was
    // started.
    EXPECT_EQ(capture->matching("application_uninstall_user_command_requested"),
              std::vector<std::string>{"application_uninstall_user_command_requested executor_kind=windows_scoop launch_context=current_process"});
    // The token query fails: nothing is logged.
    capture.sink().clear();
    // Makes the elevation query itself fail with code 5.
    machine.faults().add(win32::emulated::FaultRule::fail("current_token_elevation", std::nullopt, 5));
    auto no_token = nu::run_in_shell_user_context(program, {"exit"}, "windows_scoop");
    ASSERT_FALSE(no_token.has_value());
    EXPECT_EQ(no_token.error(), NativeUninstallFailure::start_failed(5));
    // Whether the session is elevated decides the launch_context in the request record, so a
    // failed query ends the launch before the first record.
    EXPECT_TRUE(capture->messages().empty());
}

// A dropped handle of a launched uninstaller leaves it running, as a closed process handle does;
// the controlled runner's children end with their handle.
TEST(UninstallerLaunchHandles, ClosingTheHandleLeavesTheUninstallerRunning) {
    SandboxMachine machine;
    const auto program = install_stand_in(machine, unique_name("handle"));
    const auto marker = machine.root() / "kept.pid";
    {
        // The handle belongs to this inner block and is closed at its end; the process is then
        // checked without it.
        auto launched = win32::processes()->create_process(nu::hidden_child(program, {"sleep", "30", marker.string()}));
        ASSERT_TRUE(launched.has_value());
        // Waits up to 5 s for the pid file, so that the handle is not closed before the child has
        // started its work.
        for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    }
    const long kept = read_pid(marker);
    EXPECT_TRUE(running(kept));
    ::kill(static_cast<pid_t>(kept), SIGKILL);

    const auto ended_marker = machine.root() / "ended.pid";
    auto launch = nu::hidden_child(program, {"sleep", "30", ended_marker.string()});
    // The only difference from the first launch: with this set, closing the handle ends the child.
    launch.close_ends_tree = true;
    {
        auto launched = win32::processes()->create_process(launch);
        ASSERT_TRUE(launched.has_value());
        for (int i = 0; i < 500 && !std::filesystem::exists(ended_marker); ++i) std::this_thread::sleep_for(10ms);
    }
    // There is no polling before this check, so the child must already have ended when the
    // handle's closing returns.
    EXPECT_FALSE(running(read_pid(ended_marker)));
}

// A snapshot that fails during the wait ends it with the failure; the uninstaller runs on.
TEST(UninstallerTreeWait, AFailingSnapshotEndsTheWait) {
    SandboxMachine machine;
    const auto program = install_stand_in(machine, unique_name("unwatched"));
    const auto marker = machine.root() / "unwatched.pid";
    // The wait finds the tree's processes through snapshots, so this failure with code 8 strikes
    // after the program has started.
    machine.faults().add(win32::emulated::FaultRule::fail("create_snapshot", std::nullopt, 8));
    core::log::ScopedCapture capture;
    auto result = nu::shell_launch(program, "sleep 30 " + nu::quote_command_argument(marker.string()), "windows_chocolatey", true);
    ASSERT_FALSE(result.has_value());
    // A native failure and not start_failed: the program did start, and only the watching of it
    // broke off.
    EXPECT_EQ(result.error(), NativeUninstallFailure::native(8));
    // The record speaks of the wait and not of the launch, and there is exactly one, so the
    // failure is not reported twice.
    auto failed = capture->matching("application_uninstall_shell_process_wait_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("application_uninstall_shell_process_wait_failed executor_kind=windows_chocolatey launch_mode=runas "
                                      "platform_error=native_failure native_code=8 elapsed_ms="))
        << failed[0];
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    const long uninstaller = read_pid(marker);
    // The uninstaller outlives the broken wait, which is why the test has to kill it itself.
    EXPECT_TRUE(running(uninstaller));
    ::kill(static_cast<pid_t>(uninstaller), SIGKILL);
}

// A registered uninstaller's own argument text reaches it as written, elevated (the desktop
// shell's token) or not (a hidden child).
TEST(UninstallerUserContext, ArgumentTextIsPassedAsWritten) {
    // Both ways of launching must deliver the same arguments, so one expectation serves the two
    // rounds.
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated);
        const auto shell_name = unique_name("textshell");
        SandboxMachine machine(with_sections({{"elevation", {{"elevated", elevated}}}, {"processes", {{"shellExecutable", shell_name}}}}));
        const auto program = install_stand_in(machine, unique_name("text"));
        const auto shell_program = install_stand_in(machine, shell_name);
        // Started in both rounds, though only the elevated one launches through it, as the
        // launch_context check at the end shows.
        test::ChildProcess desktop_shell(machine.host_path(shell_program.text()).string(), {"sleep", "30"});
        for (int i = 0; i < 500 && win32::processes()->shell_window() == 0; ++i) std::this_thread::sleep_for(10ms);
        const auto out = machine.root() / "args.out";
        // After the output path comes text as a registration might hold it: a plain switch, a
        // quoted path with a blank, and an escaped quote. Quoting it once more would turn it into
        // different arguments.
        const std::string text = "args " + nu::quote_command_argument(out.string()) + R"( /S "C:\Program Files\App" x\"y)";
        core::log::ScopedCapture capture;
        auto result = nu::run_command_in_shell_user_context(program, text, "windows_registered");
        ASSERT_TRUE(result.has_value()) << result.error().native_code;
        // The mark is "0" in both rounds: the plain session is not elevated, and the elevated one
        // launches with the shell's unelevated token. The escaped quote in x\"y arrives as x"y,
        // split once by the program and not before.
        EXPECT_EQ(reported(out), (std::vector<std::string>{"0", "/S", R"(C:\Program Files\App)", R"(x"y)"}));
        EXPECT_EQ(capture->matching("application_uninstall_user_command_requested"),
                  std::vector<std::string>{std::string("application_uninstall_user_command_requested executor_kind=windows_registered "
                                                       "launch_context=") +
                                           (elevated ? "interactive_shell" : "current_process")});
    }
}

}  // namespace native_uninstall_launch_test
