// The multi-call stand-in that tests install as choco.exe, winget.exe, sc.exe, powershell.exe ...:
// answers chosen by program name and argument list, exit codes (wide ones too), a delay the
// runner's time-out cuts, the file winget writes for --output, and the record of every start.
#include "platform/command/controlled.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace stand_in_program_test {

using namespace quillfern;
using namespace quillfern::platform::command::controlled;
using quillfern::tests::SandboxMachine;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t mib = 1 << 20;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class StandInProgram : public ::testing::Test {
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the capture
    // fails, the test is marked as failed and goes on with an empty identity.
    ExecutableIdentity pin(std::string_view windows_path) {
        auto identity = capture_executable_identity(tests::install_stand_in(machine, windows_path));
        EXPECT_TRUE(identity.has_value()) << windows_path;
        return identity.value_or(ExecutableIdentity{});
    }

    // Passes two limits of 1 << 20 = 1048576 bytes and a time-out. The default of 60 seconds
    // leaves ample room, so only a test that sets a short one is meant to reach it.
    ControlledCommandResult start(const ExecutableIdentity& pinned, std::vector<std::string> arguments,
                                  EnvironmentPolicy policy = EnvironmentPolicy::Inherit, std::chrono::nanoseconds timeout = 60s) {
        return run("test.stand_in", pinned, arguments, policy, {mib, mib, timeout}, {});
    }

    // Each test gets a new fixture and so a new machine, which is why the recorded calls can be
    // counted exactly.
    SandboxMachine machine;
};

TEST_F(StandInProgram, AnswersByProgramNameAndArgumentListAndRecordsEveryStart) {
    // Installed as "Choco.EXE" but scripted below as "choco.exe": the name is matched in any case,
    // while the record keeps the installed spelling.
    auto choco = pin(R"(C:\ProgramData\chocolatey\bin\Choco.EXE)");
    auto sc = pin(R"(C:\Windows\System32\sc.exe)");
    // An argument list has to match as a whole. {"list", "--limit-output"} lies between the two
    // entries and fits neither.
    tests::set_stand_in_answers(machine, "choco.exe",
                                json::array({{{"arguments", {"list", "--limit-output", "--no-color"}}, {"stdout", "git|2.44.0\n7zip|23.1.0\n"}},
                                             {{"arguments", {"list"}}, {"stderr", "unknown option"}, {"exitCode", 1}}}));
    // An entry without "arguments" fits any list, so the specific query stands before it.
    tests::set_stand_in_answers(machine, "sc.exe",
                                json::array({{{"arguments", {"query", "WSearch"}}, {"stdout", "STATE : 4 RUNNING\r\n"}},
                                             {{"stdout", "any other service"}, {"exitCode", 1060}}}));

    struct Case {
        // Points at the identities above, which have to outlive the table.
        const ExecutableIdentity* program;
        std::vector<std::string> arguments;
        std::string stdout_text;
        std::uint64_t stderr_bytes;
        std::int32_t exit_code;
    };
    // "unknown option" is 14 bytes. 1060 is 0x424, so an exit code cut to 8 bits would show up as
    // 36.
    const std::vector<Case> cases{
        {&choco, {"list", "--limit-output", "--no-color"}, "git|2.44.0\n7zip|23.1.0\n", 0, 0},
        {&choco, {"list"}, "", 14, 1},
        {&sc, {"query", "WSearch"}, "STATE : 4 RUNNING\r\n", 0, 0},
        {&sc, {"query", "bits"}, "any other service", 0, 1060},  // wider than 8 bits
        {&choco, {"list", "--limit-output"}, "", 0, 87},           // no answer fits
    };
    for (const auto& c : cases) {
        auto result = start(*c.program, c.arguments);
        ASSERT_TRUE(result) << c.arguments.size();
        EXPECT_EQ(text_of(result->stdout_bytes), c.stdout_text);
        // Where no answer fits, the row's 0 for stderr is not checked, only the empty output and
        // the exit code.
        if (c.exit_code != 87) {
            EXPECT_EQ(result->stderr_bytes, c.stderr_bytes);
        }
        EXPECT_EQ(result->exit_code, c.exit_code);
    }

    // The calls are recorded in the order of the starts, so calls[i] belongs to cases[i].
    auto calls = tests::stand_in_calls(machine);
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[0], json({{"program", "Choco.EXE"}, {"arguments", {"list", "--limit-output", "--no-color"}}, {"answer", 0}}));
    EXPECT_EQ(calls[1]["answer"], 1);
    // "answer" is the position in the program's own list: "bits" got the second entry, hence 1.
    EXPECT_EQ(calls[3], json({{"program", "sc.exe"}, {"arguments", {"query", "bits"}}, {"answer", 1}}));
    // A start that no answer fits is recorded all the same, with null for the answer.
    EXPECT_EQ(calls[4]["answer"], nullptr);
}

TEST_F(StandInProgram, WingetWritesItsOutputFileWhereverTheArgumentPoints) {
    auto winget = pin(R"(C:\Program Files\WindowsApps\Microsoft.DesktopAppInstaller_1.22.10582.0_x64__8wekyb3d8bbwe\winget.exe)");
    const std::string document = R"({"Sources":[]})";
    // A null in the argument list fits any text in that place, and "pathAfter" takes the argument
    // that follows "--output" as the file to write. The answer thus works for whatever path the
    // caller picks.
    tests::set_stand_in_answers(machine, "winget.exe",
                                json::array({{{"arguments", {"export", "--output", nullptr, "--include-versions"}},
                                              {"writeFile", {{"pathAfter", "--output"}, {"content", document}}}},
                                             {{"arguments", {"export", "--output", nullptr}}, {"exitCode", 1}}}));
    // The folder is spelt in another case than on disk: the path resolves as Windows resolves it.
    auto written = start(winget, {"export", "--output", R"(C:\USERS\alice\AppData\Local\Temp\export-1.json)", "--include-versions"});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->exit_code, 0);
    EXPECT_EQ(machine.read_file(R"(C:\Users\alice\AppData\Local\Temp\export-1.json)"), document);

    auto failed = start(winget, {"export", "--output", R"(C:\Users\alice\AppData\Local\Temp\export-2.json)"});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit_code, 1);
    // The answer chosen here has no "writeFile", so a failed export leaves no file behind.
    EXPECT_FALSE(machine.exists(R"(C:\Users\alice\AppData\Local\Temp\export-2.json)"));
}

TEST_F(StandInProgram, AnswersUnderTheIsolatedPolicyToo) {
    auto ipconfig = pin(R"(C:\Windows\System32\ipconfig.exe)");
    // A single answer may be given as an object instead of a list. The point of the test is that
    // the program still finds it when started under the isolated policy.
    tests::set_stand_in_answers(machine, "ipconfig.exe", {{"arguments", {"/flushdns"}}, {"stdout", "flushed"}});
    auto result = start(ipconfig, {"/flushdns"}, EnvironmentPolicy::Isolated);
    ASSERT_TRUE(result);
    EXPECT_EQ(text_of(result->stdout_bytes), "flushed");
    EXPECT_EQ(result->exit_code, 0);
}

TEST_F(StandInProgram, ADelayLongerThanTheTimeOutEndsInTimedOut) {
    auto choco = pin(R"(C:\ProgramData\chocolatey\bin\choco.exe)");
    // 600000 ms is ten minutes against a time-out of 200 ms, so the test ends soon only if the
    // runner stops the program.
    tests::set_stand_in_answers(machine, "choco.exe", {{"delayMs", 600000}, {"stdout", "late"}});
    auto result = start(choco, {"list"}, EnvironmentPolicy::Inherit, 200ms);
    // A time-out gives an error in place of a result, so there is no exit code or output to look
    // at.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlledCommandError::TimedOut);
}

}  // namespace

}  // namespace stand_in_program_test
