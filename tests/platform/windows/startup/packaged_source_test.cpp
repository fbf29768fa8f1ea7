// The packaged startup-task source with the stand-in playing powershell.exe: the records and their
// items, malformed output, the runner's limits, exit codes and cancellation.
#include "platform/windows/startup/packaged_source.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace packaged_source_test {

namespace {

using namespace quillfern::core::startup;
namespace packaged = quillfern::platform::windows::startup::packaged;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

constexpr const char* powershell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";

// Builds one complete record; a record lacking one of these keys makes the whole reply invalid, as
// the "missing key" case shows. The blank description and display name are there to exercise the
// fallbacks. The executable is relative to installLocation despite its leading backslash, so the
// default gives C:\Program Files\WindowsApps\X\bin\App.exe.
json record(std::string family, std::string task, std::string executable = R"(\bin\App.exe)") {
    return {{"packageFamilyName", std::move(family)}, {"packageName", "Vendor.Tool"}, {"version", "1.2.3.0"},
            {"publisher", "Vendor"}, {"description", "  "}, {"installLocation", R"(C:\Program Files\WindowsApps\X)"},
            {"applicationId", "App"}, {"taskId", std::move(task)}, {"displayName", ""}, {"executable", std::move(executable)}};
}

struct PackagedSourceTest : ::testing::Test {
    SandboxMachine machine;
    PackagedSourceTest() { quillfern::tests::install_stand_in(machine, powershell); }
    // Takes the reply by value because it adds the expected command line to it. The fourth
    // argument, the script text, stays null here; RecordsBecomeItems compares it with
    // startup_task_script() from the recorded call instead.
    void answer(json reply) {
        reply["arguments"] = {"-NoProfile", "-NonInteractive", "-Command", nullptr};
        quillfern::tests::set_stand_in_answers(machine, "powershell.exe", json::array({reply}));
    }
};

TEST_F(PackagedSourceTest, RecordsBecomeItems) {
    // The program has to exist for the first item to get a modification time and to stay free of
    // the MissingTarget issue.
    machine.write_file(R"(C:\Program Files\WindowsApps\X\bin\App.exe)", "app");
    // The record with a family name of spaces only must be dropped. The other two test an empty
    // executable and a program that is not on the disk.
    json records = json::array({record("Vendor.Tool_1a2b3c4d5e6f7", "StartTask"), record("   ", "Dropped"),
                                record("Other_abc", "NoProgram", ""), record("Gone_abc", "T", R"(/missing.exe)")});
    // A record may also come as a plain array, its ten values in the same order as the keys in
    // record(). With it the reply holds five records, of which four become items.
    records.push_back(json::array({"Array_abc", "Array", "", "", "", R"(C:\A)", "App", "T", "Shown", ""}));
    // Line breaks and spaces around the list must not make the output count as malformed.
    answer({{"stdout", "\r\n " + records.dump() + " \n"}});

    auto report = packaged::query_startup_tasks([] { return false; });
    EXPECT_EQ(report.source_id, "windows.packaged_startup_tasks");
    EXPECT_FALSE(report.required);
    // Every usable record was read, yet the report is only Partial, because the script's records
    // do not say whether a task is enabled. The same gap shows in each item as an Unknown state
    // and a StateUnavailable issue.
    EXPECT_EQ(report.status, StartupCoverageStatus::Partial);
    EXPECT_EQ(report.reason, StartupCoverageReason::StateUnavailable);
    ASSERT_EQ(report.items.size(), 4u);

    const auto& tool = report.items[0];
    // Family name, application id and task id, joined by colons and lower-cased.
    EXPECT_EQ(tool.provider_item_id, "packaged-task:vendor.tool_1a2b3c4d5e6f7:app:starttask");
    // The owner key holds the family name alone, so tasks of one package share it, while the item
    // id above also tells the tasks apart.
    EXPECT_EQ(tool.owner_identity_key, "package:vendor.tool_1a2b3c4d5e6f7");
    EXPECT_EQ(tool.target.identity_key, "package:vendor.tool_1a2b3c4d5e6f7");
    EXPECT_EQ(tool.target.kind, StartupTargetKind::Application);
    EXPECT_EQ(tool.target.path, R"(C:\Program Files\WindowsApps\X\bin\App.exe)");
    EXPECT_EQ(tool.target.executable_name, "App.exe");
    EXPECT_EQ(tool.display_name, "Vendor.Tool");  // a blank display name gives the package name
    EXPECT_EQ(tool.owner_name, "Vendor.Tool");
    EXPECT_EQ(tool.publisher, "Vendor");
    // A description of two spaces counts as none, but the source of the summary is still named.
    EXPECT_FALSE(tool.summary.has_value());
    EXPECT_EQ(tool.summary_source, StartupSummarySource::PackageManifest);
    EXPECT_EQ(tool.version, "1.2.3.0");
    EXPECT_EQ(tool.icon_path, tool.target.path);
    EXPECT_TRUE(tool.modified_at_ms.has_value());
    EXPECT_EQ(tool.identity_confidence, StartupIdentityConfidence::Exact);
    EXPECT_EQ(tool.configured_state, StartupConfiguredState::Unknown);
    EXPECT_EQ(tool.control_capability, StartupControlCapability::SystemManaged);
    EXPECT_EQ(tool.trust, StartupTrust::Unknown);
    EXPECT_EQ(tool.scope, StartupScope::CurrentUser);
    EXPECT_EQ(tool.issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::StateUnavailable});

    const auto& no_program = report.items[1];
    // An empty executable leaves all four fields unset. It is not reported as a missing target
    // either, since there is no path to look for.
    EXPECT_FALSE(no_program.target.path || no_program.icon_path || no_program.target.executable_name || no_program.modified_at_ms);
    EXPECT_EQ(no_program.issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::StateUnavailable});

    // The forward slash in "/missing.exe" is turned round when the path is joined, and the path is
    // kept although no file lies there.
    EXPECT_EQ(report.items[2].target.path, R"(C:\Program Files\WindowsApps\X\missing.exe)");
    EXPECT_EQ(report.items[2].issues,
              (std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::StateUnavailable, StartupItemDiagnostic::MissingTarget}));
    EXPECT_EQ(report.items[3].display_name, "Shown");

    auto calls = quillfern::tests::stand_in_calls(machine);
    // One query starts PowerShell once. The size checks stop the test before the indexing below
    // could go out of range.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0]["arguments"].size(), 4u);
    EXPECT_EQ(calls[0]["arguments"][3], std::string(packaged::startup_task_script()));
}

TEST_F(PackagedSourceTest, OutputsAndRunsThatGiveNoItems) {
    json no_executable = record("A_b", "T");
    no_executable.erase("executable");
    // A json object cannot hold the same key twice, so the second taskId is put into the dumped
    // text, just before the closing brace.
    std::string repeated = record("A_b", "T").dump();
    repeated.insert(repeated.size() - 1, R"(,"taskId":"Again")");
    struct Case {
        const char* name;
        json reply;
        StartupCoverageStatus status;
        std::optional<StartupCoverageReason> reason;
        // Room for the stand-in to start and answer on a busy machine; only the time-out case
        // gives it less than it takes.
        std::chrono::milliseconds budget{30'000};
    };
    // Failed means that text arrived but was not a valid list of records; Unavailable means that
    // the run or its bytes could not be used. The byte ff cannot occur in UTF-8, an exit code of 1
    // outweighs a valid empty list, and the flood of 1024 * 64 = 65536 bytes exceeds the 16384
    // allowed below.
    const std::vector<Case> cases{
        {"empty list", {{"stdout", "[]"}}, StartupCoverageStatus::Complete, std::nullopt},
        {"missing key", {{"stdout", json::array({no_executable}).dump()}}, StartupCoverageStatus::Failed, StartupCoverageReason::InvalidData},
        {"repeated key", {{"stdout", "[" + repeated + "]"}}, StartupCoverageStatus::Failed, StartupCoverageReason::InvalidData},
        {"null value", {{"stdout", R"([{"packageFamilyName":null}])"}}, StartupCoverageStatus::Failed, StartupCoverageReason::InvalidData},
        {"not a list", {{"stdout", record("A_b", "T").dump()}}, StartupCoverageStatus::Failed, StartupCoverageReason::InvalidData},
        {"not utf-8", {{"stdoutHex", "5bff5d"}}, StartupCoverageStatus::Unavailable, StartupCoverageReason::InvalidData},
        {"exit code", {{"stdout", "[]"}, {"exitCode", 1}}, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable},
        {"time-out", {{"stdout", "[]"}, {"delayMs", 10'000}}, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable,
         std::chrono::milliseconds(300)},
        {"flood", {{"stdout", std::string(1024, ' ')}, {"stdoutRepeat", 64}}, StartupCoverageStatus::Unavailable,
         StartupCoverageReason::ApiUnavailable},
    };
    for (const auto& c : cases) {
        // All cases share the assertions below, so the name is what tells which one failed.
        SCOPED_TRACE(c.name);
        answer(c.reply);
        const packaged::QueryLimits limits{.max_stdout_bytes = 16 * 1024, .max_stderr_bytes = 1024, .timeout = c.budget};
        auto report = packaged::query_startup_tasks([] { return false; }, limits);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_TRUE(report.items.empty());
    }
}

TEST_F(PackagedSourceTest, CancellationAndAMissingPowerShell) {
    // The check says yes from the first time it is asked, so PowerShell is never started and the
    // status is Cancelled itself.
    auto before = packaged::query_startup_tasks([] { return true; });
    EXPECT_EQ(before.status, StartupCoverageStatus::Cancelled);
    EXPECT_EQ(before.reason, StartupCoverageReason::Cancelled);
    EXPECT_TRUE(quillfern::tests::stand_in_calls(machine).empty());

    // Cancelled while the script runs: unavailable, for the reason of the cancellation.
    answer({{"stdout", "[]"}, {"delayMs", 10'000}});
    // The first ask gives 1 > 1, false, which lets the script start; the second gives 2 > 1 and
    // cancels it during its ten-second delay. The count is atomic, so it holds even if the asks
    // come from different threads.
    std::atomic<int> asked{0};
    auto during = packaged::query_startup_tasks([&] { return ++asked > 1; });
    EXPECT_EQ(during.status, StartupCoverageStatus::Unavailable);
    EXPECT_EQ(during.reason, StartupCoverageReason::Cancelled);

    std::filesystem::remove(machine.host_path(powershell));
    auto missing = packaged::query_startup_tasks([] { return false; });
    EXPECT_EQ(missing.status, StartupCoverageStatus::Unavailable);
    EXPECT_EQ(missing.reason, StartupCoverageReason::ApiUnavailable);
}

}  // namespace

}  // namespace packaged_source_test
