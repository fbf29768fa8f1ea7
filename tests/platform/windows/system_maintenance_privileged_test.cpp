#include "platform/windows/system_maintenance_privileged.hpp"

#include "core/maintenance/catalog.hpp"
#include "platform/win32/loopback_sockets.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

namespace system_maintenance_privileged_test {

using namespace quillfern::platform::windows::system_maintenance;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::maintenance::SystemMaintenancePhase;
using quillfern::core::maintenance::SystemMaintenanceProgress;
using quillfern::core::shared::IoCategory;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::platform::win32::LoopbackConnection;
using quillfern::tests::install_stand_in;
using quillfern::tests::SandboxMachine;
using quillfern::tests::set_stand_in_answers;
using quillfern::tests::stand_in_calls;
using nlohmann::json;
namespace task = quillfern::core::maintenance::task_id;

namespace {

constexpr std::string_view powershell_exe = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";

// The last entry is null because the encoded text is not spelled out here; tests that care about
// the script give it separately, under "script" or "scriptTemplate".
json encoded_arguments() { return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", nullptr}; }

// The sink captures this, so a Reports object must stay in place and outlive every sink taken from
// it. Several sinks from one object append to the same vector.
struct Reports {
    std::vector<SystemMaintenanceProgress> received;
    PrivilegedProgressSink sink() {
        return [this](const SystemMaintenanceProgress& p) { received.push_back(p); };
    }
};

// Callers connect before they first call read_progress, so the connect must complete without the
// channel being polled.
LoopbackConnection connect_to(const PrivilegedProgressChannel& channel) {
    auto connection = quillfern::platform::win32::connect_loopback(channel.port, std::chrono::seconds(2));
    EXPECT_TRUE(connection);
    return std::move(*connection);
}

// Sends exactly the bytes given, so callers write their own line endings. A failed ASSERT here
// leaves only this helper, and the calling test carries on.
void send(LoopbackConnection& socket, std::string_view bytes) {
    ASSERT_TRUE(socket.send_all(std::as_bytes(std::span(bytes))));
}

// Polls until the sink has `count` reports or the channel changed state.
void poll_until(PrivilegedProgressChannel& channel, Reports& reports, std::size_t count) {
    // At most 200 rounds of 5 ms, about a second, so a report that never arrives shows up as a
    // wrong count in the caller and not as a hang.
    for (int i = 0; i < 200 && reports.received.size() < count; ++i) {
        ASSERT_TRUE(read_progress(channel, reports.sink()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// GoogleTest builds a new fixture for each test, so a fault rule or a deleted program in one test
// does not reach the next.
class PrivilegedStepTest : public ::testing::Test {
public:
    SandboxMachine machine;
    void SetUp() override {
        install_stand_in(machine, powershell_exe);
        install_stand_in(machine, R"(C:\Windows\System32\wsreset.exe)");
    }
};

}  // namespace

TEST(PrivilegedProgressLines, AreReadByPhaseBarAndPercent) {
    using P = SystemMaintenancePhase;
    struct Case {
        std::string line;
        std::optional<SystemMaintenanceProgress> progress;
    };
    // The phase name must match in case and be followed by a bar, and it alone decides the step, 1
    // of 2 or 2 of 2. The percentage may be empty or carry a plus sign. 250 is accepted and capped
    // to 100, while 256, one more than eight bits hold, is refused, as is 0040 although its value
    // would be in range. The line "verifying|50" is refused too, even though Verifying is a phase
    // elsewhere.
    const std::vector<Case> cases = {
        {"repairingComponentImage|", SystemMaintenanceProgress{P::RepairingComponentImage, 1, 2, {}}},
        {"checkingSystemFiles|250", SystemMaintenanceProgress{P::CheckingSystemFiles, 2, 2, 100}},
        {"checkingSystemFiles|+40", SystemMaintenanceProgress{P::CheckingSystemFiles, 2, 2, 40}},
        {"checkingSystemFiles|256", std::nullopt},
        {"checkingSystemFiles|-5", std::nullopt},
        {"checkingSystemFiles|+", std::nullopt},
        {"checkingSystemFiles|0040", std::nullopt},
        {"verifying|50", std::nullopt},
        {"repairingComponentImage 50", std::nullopt},
        {"RepairingComponentImage|5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_of_line(c.line), c.progress) << c.line;
}

TEST(PrivilegedProgressChannelTest, AuthenticatesByTokenAndAssemblesSplitLines) {
    auto opened = open_progress_channel();
    ASSERT_TRUE(opened);
    PrivilegedProgressChannel& channel = *opened;
    EXPECT_EQ(channel.expected_token.size(), 64u);
    // The second channel is a temporary opened only for its token, to show that the token is drawn
    // per channel.
    EXPECT_NE(channel.expected_token, open_progress_channel()->expected_token);
    Reports reports;

    // A stranger first: its wrong first line closes it and counts it.
    auto stranger = connect_to(channel);
    send(stranger, "guess\r\n");
    // Connected while the stranger is still waiting, so the channel has to drop the first
    // connection and then go on to serve this one.
    auto script = connect_to(channel);
    // A rejected connection produces no report, so poll_until has nothing to wait for and the
    // counter is watched instead, for up to half a second.
    for (int i = 0; i < 100 && channel.rejected_connection_count == 0; ++i) {
        ASSERT_TRUE(read_progress(channel, reports.sink()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(channel.rejected_connection_count, 1u);

    // The token must be the first line. The send stops in the middle of a phase name, and the next
    // one supplies the rest of that line.
    send(script, channel.expected_token + "\r\nrepairingComp");
    poll_until(channel, reports, 0);
    // Completes "repairingComponentImage|12", then adds a line that is not valid progress and one
    // that is. The invalid line is dropped without an error and is not counted, which leaves two
    // reports and an event count of 2.
    send(script, "onentImage|12\r\nverifying|50\r\ncheckingSystemFiles|\r\n");
    poll_until(channel, reports, 2);
    EXPECT_TRUE(channel.ever_authenticated);
    ASSERT_EQ(reports.received.size(), 2u);
    EXPECT_EQ(reports.received[0], (SystemMaintenanceProgress{SystemMaintenancePhase::RepairingComponentImage, 1, 2, 12}));
    EXPECT_EQ(reports.received[1].phase, SystemMaintenancePhase::CheckingSystemFiles);
    EXPECT_EQ(channel.event_count, 2u);
}

TEST(PrivilegedProgressChannelTest, MoreThanTheBufferWithoutALineFeedEndsTheChannel) {
    auto channel = open_progress_channel();
    ASSERT_TRUE(channel);
    Reports reports;
    auto script = connect_to(*channel);
    send(script, channel->expected_token + "\n");
    // One byte over the limit and no line feed, so no line can ever be taken out of the buffer.
    const std::string flood(progress_buffer_limit + 1, 'x');
    // Written from a second thread because this one does the reading: a blocking send that fills
    // the socket buffers would otherwise wait forever.
    std::thread writer([&] { send(script, flood); });
    // A default-constructed expected<void> holds success, which lets the loop start; it ends at
    // the first failed read.
    std::expected<void, quillfern::core::shared::IoError> polled;
    for (int i = 0; i < 400 && polled; ++i) {
        polled = read_progress(*channel, reports.sink());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined before the next ASSERT, since returning from the test with a joinable std::thread
    // would terminate the program.
    writer.join();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().category(), IoCategory::InvalidData);
    // No Windows code, because the failure comes from the buffer limit and not from a system call.
    EXPECT_FALSE(polled.error().windows_code);

    // Exactly the limit is still kept.
    auto second = open_progress_channel();
    auto client = connect_to(*second);
    send(client, second->expected_token + "\n" + std::string(progress_buffer_limit, 'y'));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(read_progress(*second, reports.sink()));
}

TEST(PrivilegedScripts, NameTheirProgramsByTheWindowsDirectoryAsLiterals) {
    // The apostrophe shows the quoting: inside a single-quoted PowerShell literal it must be
    // doubled, so Win'dows becomes Win''dows. The unusual drive shows that chkdsk is given the
    // drive of the Windows directory, here 'D:'.
    const WindowsPath windows(R"(D:\Win'dows)");
    // A failing native program does not stop a PowerShell script by itself, so the exit code is
    // tested and passed on explicitly; otherwise the caller could not see that w32tm.exe failed.
    EXPECT_EQ(*privileged_script(task::time_sync, windows),
              "$service = Get-Service -Name W32Time -ErrorAction Stop; if ($service.Status -ne 'Running') { Start-Service -Name "
              "W32Time -ErrorAction Stop }; & 'D:\\Win''dows\\System32\\w32tm.exe' /resync /force; if ($LASTEXITCODE -ne 0) { exit "
              "$LASTEXITCODE }");
    EXPECT_EQ(*privileged_script(task::system_disk, windows),
              "& 'D:\\Win''dows\\System32\\chkdsk.exe' 'D:' /scan; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }");
    for (auto id : {task::print_queue, task::update_components, task::performance_counters, task::system_integrity}) {
        const auto script = *privileged_script(id, windows);
        // The directory is written into the text and not looked up through an environment variable
        // when the script runs.
        EXPECT_EQ(script.find("$env:"), std::string::npos) << id;
        EXPECT_NE(script.find("'D:\\Win''dows"), std::string::npos) << id;
    }
    EXPECT_FALSE(privileged_script(task::dns_cache, windows));
    // A service a step stops is started again in a finally block, whatever failed after the stop.
    for (auto [id, service] : {std::pair{task::search_index, "WSearch"}, std::pair{task::print_queue, "Spooler"}}) {
        const auto script = *privileged_script(id, windows);
        const auto stop = script.find("Stop-Service -Name " + std::string(service));
        const auto guarded = script.find("try {");
        const auto restart = script.find("} finally { if ($stopped) { Start-Service -Name " + std::string(service));
        ASSERT_NE(stop, std::string::npos) << id;
        // The stop lies inside the try block, so the finally block runs even when the stop itself
        // fails.
        EXPECT_LT(guarded, stop) << id;
        EXPECT_NE(restart, std::string::npos) << id;
        EXPECT_GT(script.find("Start-Service", stop), restart) << id;  // the finally block starts it, nothing before
    }
    const auto progress = progress_script(windows, 49152, std::string(64, 'c'));
    EXPECT_NE(progress.find("Connect([System.Net.IPAddress]::Loopback, 49152)"), std::string::npos);
    EXPECT_NE(progress.find("WriteLine('" + std::string(64, 'c') + "')"), std::string::npos);
    EXPECT_NE(progress.find("& 'D:\\Win''dows\\System32\\dism.exe' /Online"), std::string::npos);
    EXPECT_EQ(progress.find("$env:"), std::string::npos);
    EXPECT_EQ(progress.find("__"), std::string::npos);
}

TEST_F(PrivilegedStepTest, SystemIntegrityReportsTheScriptsProgressAndARestart) {
    // Matched by template because the real script carries a port and a token that differ from run
    // to run.
    set_stand_in_answers(machine, "powershell.exe",
                         json::array({{{"arguments", encoded_arguments()},
                                       {"scriptTemplate", progress_script_template(WindowsPath(R"(C:\Windows)"))},
                                       {"progress", {{"lines", {"repairingComponentImage|", "repairingComponentImage|40", "nonsense",
                                                                "checkingSystemFiles|", "checkingSystemFiles|100"}}}},
                                       {"exitCode", 3010}}}));
    Reports reports;
    auto run = run_privileged_script(task::system_integrity, reports.sink());
    ASSERT_TRUE(run) << run.error().error.message;
    EXPECT_TRUE(run->requires_restart);
    const auto& d = run->diagnostics;
    EXPECT_EQ(d.exit_code, 3010u);
    EXPECT_TRUE(d.exit_code_read_succeeded);
    EXPECT_EQ(d.wait_status, 0u);
    EXPECT_TRUE(d.progress_channel_enabled);
    EXPECT_TRUE(d.progress_channel_authenticated);
    EXPECT_FALSE(d.progress_channel_failed);
    // Five lines were sent and "nonsense" is dropped. The runner's own first report is not counted
    // either, as it does not come through the channel.
    EXPECT_EQ(d.progress_event_count, 4u);
    using P = SystemMaintenancePhase;
    // The first entry has no step numbers: it is reported by the runner itself, ahead of the four
    // that come from the script's lines.
    const std::vector<SystemMaintenanceProgress> expected = {
        {P::RepairingComponentImage, {}, {}, {}}, {P::RepairingComponentImage, 1, 2, {}}, {P::RepairingComponentImage, 1, 2, 40},
        {P::CheckingSystemFiles, 2, 2, {}},       {P::CheckingSystemFiles, 2, 2, 100},
    };
    EXPECT_EQ(reports.received, expected);
    auto calls = stand_in_calls(machine);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["answer"], 0);
}

TEST_F(PrivilegedStepTest, ExitCodesDecideTheStep) {
    struct Case {
        std::string_view task;
        std::int64_t exit_code;
        bool succeeds;
        bool restart;
    };
    // 0 and 3010 both count as success, and 3010 also asks for a restart. Other codes, here 87 and
    // 1, fail the step.
    for (const Case c : {Case{task::system_integrity, 87, false, false}, Case{task::time_sync, 3010, true, true},
                         Case{task::audio_service, 0, true, false}, Case{task::print_queue, 1, false, false}}) {
        SCOPED_TRACE(c.task);
        json answer{{"arguments", encoded_arguments()}, {"exitCode", c.exit_code}};
        // Every task here but system_integrity has a fixed script, which can be compared whole.
        if (c.task != task::system_integrity) answer["script"] = *privileged_script(c.task, WindowsPath(R"(C:\Windows)"));
        set_stand_in_answers(machine, "powershell.exe", json::array({answer}));
        Reports reports;
        auto run = run_privileged_script(c.task, reports.sink());
        ASSERT_EQ(run.has_value(), c.succeeds);
        ASSERT_FALSE(reports.received.empty());
        if (run) {
            EXPECT_EQ(run->requires_restart, c.restart);
            EXPECT_FALSE(run->diagnostics.progress_channel_enabled);
            continue;
        }
        EXPECT_EQ(run.error().stage, PrivilegedProcessStage::ProcessExit);
        EXPECT_EQ(run.error().error.message, "system maintenance privileged process failed");
        // The script did run, so it may have changed something before it failed.
        EXPECT_TRUE(run.error().error.mutation_possible);
        ASSERT_TRUE(run.error().diagnostics);
        EXPECT_EQ(run.error().diagnostics->exit_code, static_cast<std::uint32_t>(c.exit_code));
        // The exit code belongs in the diagnostics; native_error_code stays empty because no
        // Windows call failed.
        EXPECT_FALSE(run.error().native_error_code);
    }
}

TEST_F(PrivilegedStepTest, StoreCacheRunsWsresetWithoutAChannel) {
    set_stand_in_answers(machine, "wsreset.exe", json::array({{{"arguments", json::array()}, {"exitCode", 0}}}));
    Reports reports;
    auto run = run_privileged_script(task::store_cache, reports.sink());
    ASSERT_TRUE(run) << run.error().error.message;
    EXPECT_FALSE(run->diagnostics.progress_channel_enabled);
    // With no channel, the single report is the runner's own.
    ASSERT_EQ(reports.received.size(), 1u);
    EXPECT_EQ(reports.received[0].phase, SystemMaintenancePhase::ResettingStoreCache);
}

TEST_F(PrivilegedStepTest, FailuresBeforeTheProcessCarryNoDiagnostics) {
    Reports reports;
    auto unsupported = run_privileged_script(task::dns_cache, reports.sink());
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().error.message, "system maintenance helper task identifier is unsupported");
    EXPECT_EQ(unsupported.error().error.kind, PlatformErrorKind::Unsupported);
    EXPECT_EQ(unsupported.error().stage, PrivilegedProcessStage::Preparation);

    machine.faults().add(quillfern::platform::win32::emulated::FaultRule::fail("shell_execute_ex", std::string(powershell_exe), 740));
    auto refused = run_privileged_script(task::time_sync, reports.sink());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.message, "system maintenance privileged process launch failed: error_code=740");
    EXPECT_EQ(refused.error().stage, PrivilegedProcessStage::Launch);
    EXPECT_EQ(refused.error().native_error_code, 740);
    EXPECT_FALSE(refused.error().diagnostics);
    // A refused launch means that no process ran, so nothing can have changed.
    EXPECT_FALSE(refused.error().error.mutation_possible);

    // The launch fault is still active, yet the message differs, which shows that the executable
    // is looked for before a launch is tried.
    std::filesystem::remove(machine.host_path(powershell_exe));
    auto missing = run_privileged_script(task::time_sync, reports.sink());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error.message, "Windows PowerShell is unavailable");
    // The same Reports served all three attempts, so none of them announced a phase before
    // failing.
    EXPECT_TRUE(reports.received.empty());
    EXPECT_TRUE(stand_in_calls(machine).empty());
}

}  // namespace system_maintenance_privileged_test
