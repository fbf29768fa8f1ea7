// The elevated disk clean-up helper with the real executable: the application side starts the
// built program through the emulated elevation prompt on a sandbox machine holding
// C:\Windows.old, which its registered handler measures and empties.
#include "core/cleanup/cleaners/registry.hpp"
#include "core/shared/log.hpp"
#include "core/shared/secret_token.hpp"
#include "platform/helpers/disk_cleanup_helper/application_side.hpp"
#include "platform/helpers/disk_cleanup_helper/protocol.hpp"
#include "platform/win32/loopback_sockets.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/named_events.hpp"
#include "platform/win32/shell.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace disk_cleanup_helper_test {

namespace {

using namespace quillfern::platform::disk_cleanup_helper;
using quillfern::core::cleanup::DiskCleanupAvailability;
using quillfern::core::cleanup::DiskCleanupExecutionStatus;
using quillfern::core::cleanup::DiskCleanupKind;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::tests::SandboxMachine;
using Json = nlohmann::json;
namespace win32 = quillfern::platform::win32;

constexpr const char* volume_caches = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\VolumeCaches)";
constexpr const char* handler_class = "{0C5D0F3A-0000-4000-8000-000000000001}";
constexpr const char* program = R"(C:\Program Files\Quillfern\quillfern.exe)";

SandboxMachine::Options with_elevation(Json elevation, Json faults = Json()) {
    SandboxMachine::Options options;
    options.extra_sections["elevation"] = std::move(elevation);
    options.extra_sections["registry"]["HKLM"]["subkeys"][std::string(volume_caches) + "\\Previous Installations"]["values"][""] = handler_class;
    options.extra_sections["volumeCacheHandlers"]["classes"][handler_class] = {{"folder", R"(C:\Windows.old)"}};
    if (!faults.is_null()) options.extra_sections["faults"] = std::move(faults);
    return options;
}

struct HelperMachine {
    SandboxMachine sandbox;
    LaunchOptions options;

    explicit HelperMachine(Json elevation = Json::object(), Json faults = Json()) : sandbox(with_elevation(std::move(elevation), std::move(faults))) {
        sandbox.make_directory(R"(C:\Windows\System32)");
        sandbox.write_file(R"(C:\Windows.old\Windows\System32\kernel.dll)", "0123456789");
        sandbox.write_file(R"(C:\Windows.old\Users\old.txt)", "12345");
        // The built application on the sandbox drive, as the helper the elevation prompt starts.
        const auto host = sandbox.host_path(program);
        std::filesystem::create_directories(host.parent_path());
        std::error_code ec;
        std::filesystem::create_hard_link(QUILLFERN_APP_EXECUTABLE, host, ec);
        if (ec) std::filesystem::copy_file(QUILLFERN_APP_EXECUTABLE, host);
        options.executable = WindowsPath(program);
        options.limits.process_wait = std::chrono::milliseconds(20);
    }

    Json shell_requests() const {
        auto document = sandbox.document();
        return document.contains("shell") ? document["shell"].value("requests", Json::array()) : Json::array();
    }
    std::size_t event_files() const {
        std::size_t count = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(sandbox.document_path().string() + ".events", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++count;
        return count;
    }
};

std::string finished_record(const quillfern::core::log::ScopedCapture& capture) {
    auto records = capture->matching("windows_disk_cleanup_elevation_finished");
    return records.size() == 1 ? records[0] : std::string("records: ") + std::to_string(records.size());
}

TEST(DiskCleanupHelper, EstimatesThenRemovesThePreviousInstallationsElevated) {
    HelperMachine m(Json{{"administrator", true}, {"prompt", "accept"}});
    quillfern::core::log::ScopedCapture capture;

    auto estimate = privileged_scan(m.options);
    ASSERT_TRUE(estimate) << estimate.error().message;
    EXPECT_EQ(estimate->kind, DiskCleanupKind::PreviousInstallations);
    EXPECT_EQ(estimate->availability, DiskCleanupAvailability::Ready);
    EXPECT_EQ(estimate->bytes, 15u);
    EXPECT_EQ(estimate->item_count, 1u);  // one handler measured something
    auto candidate = quillfern::core::cleanup::cleaners::windows_system_cleanup::candidate_from_estimate(*estimate);
    EXPECT_EQ(candidate.rule_id, "special.windows-previous-installations");
    EXPECT_EQ(candidate.bytes, 15u);
    EXPECT_TRUE(candidate.selectable);
    EXPECT_FALSE(candidate.recommended_selected);
    EXPECT_TRUE(finished_record(capture).starts_with(
        "windows_disk_cleanup_elevation_finished action=estimate response_ok=true cancellation_signalled=false helper_exit_code="))
        << finished_record(capture);
    EXPECT_EQ(capture->matching("windows_disk_cleanup_privileged_scan_finished").at(0).substr(0, 120),
              std::string("windows_disk_cleanup_privileged_scan_finished kind=previous_installations availability=Ready bytes=15 item_count=1 native_elapsed_ms=")
                  .substr(0, 120));
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Windows.old\Users\old.txt)"));

    auto execution = privileged_execute({}, m.options);
    ASSERT_TRUE(execution) << execution.error().message;
    EXPECT_EQ(*execution, (quillfern::core::cleanup::DiskCleanupExecutionResult{15, 15, 1, 0, DiskCleanupKind::PreviousInstallations,
                                                                                DiskCleanupExecutionStatus::Completed}));
    EXPECT_FALSE(m.sandbox.exists(R"(C:\Windows.old\Users)"));
    EXPECT_FALSE(m.sandbox.exists(R"(C:\Windows.old\Windows)"));
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Windows.old)"));  // the handler empties the folder, never removes it
    EXPECT_EQ(capture->matching("windows_disk_cleanup_privileged_execution_finished kind=previous_installations status=Completed bytes_expected=15 "
                                "released_bytes=15 affected_item_count=1 failed_item_count=0")
                  .size(),
              1u);

    // Both launches went through the prompt with the six-entry command line; no event is left.
    auto requests = m.shell_requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i]["verb"], "runas");
        EXPECT_EQ(requests[i]["prompt"], "accepted");
        const std::string parameters = requests[i]["parameters"];
        EXPECT_TRUE(parameters.starts_with(std::string(helper_switch) + (i == 0 ? " estimate " : " execute "))) << parameters;
        EXPECT_TRUE(parameters.ends_with(" " + std::to_string(::getpid()))) << parameters;
    }
    EXPECT_EQ(m.event_files(), 0u);
}

TEST(DiskCleanupHelper, ADeclinedPromptIsUserCancelledAndLeavesNothingBehind) {
    HelperMachine m(Json{{"prompt", "decline"}});
    quillfern::core::log::ScopedCapture capture;
    auto estimate = privileged_scan(m.options);
    ASSERT_FALSE(estimate);
    EXPECT_EQ(estimate.error().kind, PlatformErrorKind::UserCancelled);
    EXPECT_EQ(estimate.error().message, "disk cleanup helper elevation request failed");
    EXPECT_FALSE(estimate.error().mutation_possible);
    auto execution = privileged_execute({}, m.options);
    ASSERT_FALSE(execution);
    EXPECT_EQ(execution.error().kind, PlatformErrorKind::UserCancelled);
    EXPECT_FALSE(execution.error().mutation_possible);
    EXPECT_TRUE(capture->matching("windows_disk_cleanup_elevation_finished").empty());
    EXPECT_EQ(capture->matching("windows_disk_cleanup_elevation_requested").size(), 2u);
    EXPECT_EQ(m.event_files(), 0u);
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Windows.old\Users\old.txt)"));
}

TEST(DiskCleanupHelper, ACancelledExecutionIsSignalledOnceAndTheHelpersAnswerReturned) {
    HelperMachine m;
    quillfern::core::log::ScopedCapture capture;
    std::atomic<int> asked = 0;
    auto execution = privileged_execute([&] { return ++asked > 0; }, m.options);
    ASSERT_TRUE(execution) << execution.error().message;
    EXPECT_EQ(execution->status, DiskCleanupExecutionStatus::Cancelled);
    EXPECT_EQ(execution->released_bytes, 0u);
    EXPECT_EQ(asked.load(), 1);  // never asked again once it answered true
    EXPECT_EQ(capture->matching("windows_disk_cleanup_elevation_cancellation_requested action=execute").size(), 1u);
    EXPECT_TRUE(finished_record(capture).starts_with(
        "windows_disk_cleanup_elevation_finished action=execute response_ok=true cancellation_signalled=true"))
        << finished_record(capture);
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Windows.old\Users\old.txt)"));
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Windows.old\Windows\System32\kernel.dll)"));
}

// A helper that ends without answering: the execution may have changed something, the estimate
// not; the finished record shows the helper's exit code.
TEST(DiskCleanupHelper, AHelperThatExitsWithoutAResponseFails) {
    HelperMachine m;
    const auto host = m.sandbox.host_path(R"(C:\Tools\false.exe)");
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file("/bin/false", host);
    m.options.executable = WindowsPath(R"(C:\Tools\false.exe)");
    quillfern::core::log::ScopedCapture capture;
    auto execution = privileged_execute({}, m.options);
    ASSERT_FALSE(execution);
    EXPECT_EQ(execution.error().message, "disk cleanup helper exited without a response");
    EXPECT_EQ(execution.error().kind, PlatformErrorKind::OperationFailed);
    EXPECT_TRUE(execution.error().mutation_possible);
    EXPECT_TRUE(finished_record(capture).starts_with("windows_disk_cleanup_elevation_finished action=execute response_ok=false "
                                                     "cancellation_signalled=false helper_exit_code=1 rejected_connection_count=0 elapsed_ms="))
        << finished_record(capture);
    auto estimate = privileged_scan(m.options);
    ASSERT_FALSE(estimate);
    EXPECT_EQ(estimate.error().message, "disk cleanup helper exited without a response");
    EXPECT_FALSE(estimate.error().mutation_possible);
    // A program outside the machine's drives cannot be started.
    m.options.executable = WindowsPath(R"(C:\Tools\missing.exe)");
    auto missing = privileged_scan(m.options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "disk cleanup helper executable is invalid");
    EXPECT_EQ(missing.error().kind, PlatformErrorKind::InvalidPath);
    EXPECT_EQ(m.event_files(), 0u);
}

// A stand-in helper that answers whatever it is told: each answer is mapped to the caller's result
// as the action expects, and only a fitting payload counts as a response.
TEST(DiskCleanupHelper, AnswersThatDoNotFitTheActionFail) {
    HelperMachine m;
    const char* stand_in = R"(C:\Tools\answer.exe)";
    const auto answer_with = [&](const std::string& payload, bool upper_case_token = false) {
        const auto host = m.sandbox.host_path(stand_in);
        std::filesystem::create_directories(host.parent_path());
        std::filesystem::remove(host);
        {
            std::ofstream script(host);
            script << "#!/bin/bash\n"
                   << "exec 3<>/dev/tcp/127.0.0.1/$3\n"
                   << "printf '{\"protocol\":\"quillfern-disk-cleanup-helper-v2\",\"token\":\"%s\",\"payload\":" << payload << "}' "
                   << (upper_case_token ? "\"${4^^}\"" : "\"$4\"") << " >&3\n"
                   // Still running when its answer is read: a refused answer is only counted then.
                   << (upper_case_token ? "exec 3>&-\nsleep 0.3\n" : "");
        }
        std::filesystem::permissions(host, std::filesystem::perms::owner_all);
        m.options.executable = WindowsPath(stand_in);
    };
    const std::string estimate_payload = R"({"kind":"estimate","availability":"ready","bytes":1,"item_count":1,"elapsed_ms":1})";
    const std::string execution_payload =
        R"({"kind":"execution","status":"completed","bytes_expected":1,"released_bytes":1,"affected_item_count":1,"failed_item_count":0})";
    struct Case {
        const char* name;
        HelperAction action;
        std::string payload;
        bool upper_case_token;
        std::string message;
        PlatformErrorKind kind;
        bool mutation_possible;
        bool response_ok;
    };
    const std::vector<Case> cases{
        {"estimate answered as an execution", HelperAction::Estimate, execution_payload, false,
         "disk cleanup helper returned an unexpected estimate response", PlatformErrorKind::InvalidData, false, true},
        {"execution answered as an estimate", HelperAction::Execute, estimate_payload, false,
         "disk cleanup helper returned an unexpected execution response", PlatformErrorKind::InvalidData, true, true},
        {"estimate answered invalidData", HelperAction::Estimate, R"({"kind":"error","code":"invalidData"})", false, "disk cleanup helper failed",
         PlatformErrorKind::InvalidData, false, false},
        {"execution answered operationFailed", HelperAction::Execute, R"({"kind":"error","code":"operationFailed"})", false,
         "disk cleanup helper failed", PlatformErrorKind::OperationFailed, false, false},
        {"execution answered with the token in upper case", HelperAction::Execute, execution_payload, true,
         "disk cleanup helper exited without a response", PlatformErrorKind::OperationFailed, true, false},
    };
    for (const auto& c : cases) {
        answer_with(c.payload, c.upper_case_token);
        quillfern::core::log::ScopedCapture capture;
        std::optional<quillfern::core::shared::PlatformError> error;
        if (c.action == HelperAction::Estimate) {
            if (auto estimate = privileged_scan(m.options); !estimate) error = estimate.error();
        } else if (auto execution = privileged_execute({}, m.options); !execution) {
            error = execution.error();
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->message, c.message) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name;
        EXPECT_EQ(error->mutation_possible, c.mutation_possible) << c.name;
        EXPECT_NE(finished_record(capture).find(c.response_ok ? " response_ok=true " : " response_ok=false "), std::string::npos)
            << c.name << ": " << finished_record(capture);
        if (c.upper_case_token) EXPECT_NE(finished_record(capture).find(" rejected_connection_count=1 "), std::string::npos) << finished_record(capture);
    }
}

// A helper killed before its response: what it had told of its progress is what is known of the
// work, answered as unconfirmed with the released bytes an estimate; killed before it told
// anything, the execution may still have changed something. The stand-in tells what a helper
// removing 3,015 bytes tells, as far as each case goes, then kills itself.
TEST(DiskCleanupHelper, AHelperKilledBeforeItsResponseLeavesWhatItHadTold) {
    HelperMachine m;
    const char* stand_in = R"(C:\Tools\killed.exe)";
    const auto told_then_killed = [&](const std::vector<std::string>& payloads) {
        const auto host = m.sandbox.host_path(stand_in);
        std::filesystem::create_directories(host.parent_path());
        std::filesystem::remove(host);
        {
            std::ofstream script(host);
            script << "#!/bin/bash\nport=$3\ntoken=$4\n";
            for (const auto& payload : payloads)
                script << "exec 3<>/dev/tcp/127.0.0.1/$port\n"
                       << "printf '{\"protocol\":\"quillfern-disk-cleanup-helper-v2\",\"token\":\"%s\",\"payload\":" << payload << "}' \"$token\" >&3\n"
                       << "exec 3>&-\n";
            script << "kill -9 $$\n";
        }
        std::filesystem::permissions(host, std::filesystem::perms::owner_all);
        m.options.executable = WindowsPath(stand_in);
    };
    const auto progress = [](std::uint64_t released, std::uint64_t affected) {
        return R"({"kind":"progress","bytes_expected":3015,"released_bytes":)" + std::to_string(released) + R"(,"affected_item_count":)" +
               std::to_string(affected) + R"(,"failed_item_count":0})";
    };
    using Result = quillfern::core::cleanup::DiskCleanupExecutionResult;
    const auto unconfirmed = [](std::uint64_t released, std::uint64_t affected) {
        Result result{3015, released, affected, 1, DiskCleanupKind::PreviousInstallations, DiskCleanupExecutionStatus::VerificationFailed};
        result.released_bytes_is_estimate = true;
        return result;
    };
    struct Case {
        const char* name;
        std::vector<std::string> told;
        std::optional<Result> result;  // none: the execution fails, possibly having changed something
    };
    const std::vector<Case> cases{
        {"before it told anything", {}, std::nullopt},
        {"before the purge began", {progress(0, 0)}, unconfirmed(0, 0)},
        {"mid-purge", {progress(0, 0), progress(1000, 0), progress(2200, 0)}, unconfirmed(2200, 0)},
        {"after the last purge, before its response", {progress(0, 0), progress(2200, 0), progress(3015, 1)}, unconfirmed(3015, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told_then_killed(c.told);
        quillfern::core::log::ScopedCapture capture;
        auto execution = privileged_execute({}, m.options);
        EXPECT_TRUE(finished_record(capture).starts_with("windows_disk_cleanup_elevation_finished action=execute response_ok=false"))
            << finished_record(capture);
        EXPECT_NE(finished_record(capture).find(" rejected_connection_count=0 "), std::string::npos) << finished_record(capture);
        if (!c.result) {
            ASSERT_FALSE(execution);
            EXPECT_EQ(execution.error().message, "disk cleanup helper exited without a response");
            EXPECT_TRUE(execution.error().mutation_possible);
            continue;
        }
        ASSERT_TRUE(execution) << execution.error().message;
        EXPECT_EQ(*execution, *c.result);
        EXPECT_EQ(capture->matching("windows_disk_cleanup_helper_ended_before_response action=execute").size(), 1u);
    }
}

// A local client that reads the port and connects before the helper is dropped and counted; the
// helper's response still wins.
TEST(DiskCleanupHelper, RogueClientsAreCountedAndTheTrueResponseWins) {
    // The helper's first look at C:\Windows.old takes a while, so the rogue clients come first.
    HelperMachine m(Json::object(), Json::array({{{"operation", "create_file"}, {"path", R"(C:\Windows.old)"}, {"code", 0}, {"delayMs", 1500}, {"times", 1}}}));
    quillfern::core::log::ScopedCapture capture;
    std::thread rogue([&] {
        std::string parameters;
        for (int i = 0; i < 400 && parameters.empty(); ++i) {
            auto requests = m.shell_requests();
            if (!requests.empty()) parameters = requests.back().value("parameters", "");
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(parameters.empty());
        std::istringstream split(parameters);
        std::string helper, action, port;
        split >> helper >> action >> port;
        const auto port_number = static_cast<std::uint16_t>(std::stoul(port));
        for (const std::string bytes : {std::string("garbage"),
                                        encode_response({std::string(protocol_value), std::string(64, 'b'),
                                                         EstimatePayload{DiskCleanupAvailability::Ready, 999, 9, 9}})}) {
            auto connection = win32::connect_loopback(port_number, std::chrono::seconds(5));
            ASSERT_TRUE(connection);
            ASSERT_TRUE(connection->send_all(std::as_bytes(std::span(bytes))));
        }
    });
    auto estimate = privileged_scan(m.options);
    rogue.join();
    ASSERT_TRUE(estimate) << estimate.error().message;
    EXPECT_EQ(estimate->bytes, 15u);
    auto record = finished_record(capture);
    EXPECT_NE(record.find(" rejected_connection_count=2 "), std::string::npos) << record;
}

// Waits until the process of the newest shell launch has ended, so nothing outlives the sandbox.
void wait_for_launched_helper(const HelperMachine& m) {
    auto requests = m.shell_requests();
    if (requests.empty() || !requests.back().contains("processId")) return;
    const auto proc = "/proc/" + std::to_string(requests.back()["processId"].get<int>());
    for (int i = 0; i < 1000 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// An estimate that outlives its limit is told to stop and given up; the helper still runs then.
TEST(DiskCleanupHelper, AnEstimatePastItsLimitIsSignalledAndTimesOut) {
    HelperMachine m(Json::object(), Json::array({{{"operation", "create_file"}, {"path", R"(C:\Windows.old)"}, {"code", 0}, {"delayMs", 1500}, {"times", 1}}}));
    m.options.limits.estimate_timeout = std::chrono::milliseconds(300);
    quillfern::core::log::ScopedCapture capture;
    auto estimate = privileged_scan(m.options);
    ASSERT_FALSE(estimate);
    EXPECT_EQ(estimate.error().message, "disk cleanup helper response timed out");
    EXPECT_EQ(estimate.error().kind, PlatformErrorKind::OperationFailed);
    EXPECT_FALSE(estimate.error().mutation_possible);
    EXPECT_TRUE(finished_record(capture).starts_with("windows_disk_cleanup_elevation_finished action=estimate response_ok=false "
                                                     "cancellation_signalled=false helper_exit_code=259 rejected_connection_count=0"))
        << finished_record(capture);
    EXPECT_TRUE(capture->matching("windows_disk_cleanup_elevation_waiting").empty());
    wait_for_launched_helper(m);
}

// An execution has no limit: it is waited for, with a record each period.
TEST(DiskCleanupHelper, AnExecutionIsWaitedForAndSaysSoEachPeriod) {
    HelperMachine m(Json::object(), Json::array({{{"operation", "create_file"}, {"path", R"(C:\Windows.old)"}, {"code", 0}, {"delayMs", 1500}, {"times", 1}}}));
    m.options.limits.estimate_timeout = std::chrono::milliseconds(300);  // not an execution's
    m.options.limits.waiting_log_period = std::chrono::milliseconds(500);
    quillfern::core::log::ScopedCapture capture;
    auto execution = privileged_execute({}, m.options);
    ASSERT_TRUE(execution) << execution.error().message;
    EXPECT_EQ(execution->status, DiskCleanupExecutionStatus::Completed);
    EXPECT_EQ(execution->released_bytes, 15u);
    const auto waiting = capture->matching("windows_disk_cleanup_elevation_waiting action=execute helper_running=true elapsed_ms=");
    EXPECT_GE(waiting.size(), 2u);  // the helper waits 1.5 s on the disk: at 0.5 s, 1 s and perhaps later
}

// The helper minds its parent: once the parent has ended, the work stops at its next check and
// the response has nowhere to go.
TEST(DiskCleanupHelper, AHelperWhoseParentEndsStopsAndExitsWith70) {
    HelperMachine m(Json::object(), Json::array({{{"operation", "create_file"}, {"path", R"(C:\Windows.old)"}, {"code", 0}, {"delayMs", 1500}, {"times", 1}}}));
    quillfern::test::ChildProcess parent("/bin/sleep", {"30"});
    auto listener = win32::bind_loopback_listener();
    ASSERT_TRUE(listener);
    const auto port = *listener->local_port();
    const std::string token = *quillfern::core::shared::generate_secret_token();
    auto event = win32::named_events()->create_event(event_name(token));
    ASSERT_TRUE(event);
    win32::ShellExecuteRequest request;
    request.verb = "runas";
    request.file = WindowsPath(program);
    request.parameters = std::string(helper_switch) + " execute " + std::to_string(port) + " " + token + " " + std::to_string(parent.pid());
    auto launched = win32::shell()->shell_execute_ex(request);
    ASSERT_TRUE(launched && launched->process);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the helper has opened its parent and waits on the disk
    ::kill(parent.pid(), SIGKILL);
    (void)parent.wait();
    listener->reset();  // the parent's listener ends with it
    auto exit_code = launched->process->wait();
    ASSERT_TRUE(exit_code);
    EXPECT_EQ(*exit_code, 70u);
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Windows.old\Users\old.txt)"));
    EXPECT_TRUE(m.sandbox.exists(R"(C:\Windows.old\Windows\System32\kernel.dll)"));
}

// Started by hand, not elevated: the helper still answers, with an error, and exits with 0.
TEST(DiskCleanupHelper, AnUnelevatedHelperAnswersOperationFailed) {
    HelperMachine m;
    auto listener = win32::bind_loopback_listener();
    ASSERT_TRUE(listener);
    const auto port = *listener->local_port();
    const std::string token(64, 'C');
    auto event = win32::named_events()->create_event(event_name(token));
    ASSERT_TRUE(event);
    quillfern::test::ChildProcess helper(m.sandbox.host_path(program).string(),
                                         {std::string(helper_switch), "estimate", "+" + std::to_string(port), token, std::to_string(::getpid())});
    std::optional<win32::LoopbackConnection> accepted;
    for (int i = 0; i < 1000 && !accepted; ++i) {
        auto next = listener->accept();
        ASSERT_TRUE(next);
        if (*next) accepted = std::move(*next);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(accepted);
    auto response = read_response(*accepted, token, std::chrono::seconds(5));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->payload, HelperPayload(ErrorPayload{HelperErrorCode::OperationFailed}));
    EXPECT_EQ(helper.wait(), 0);
}

}  // namespace

}  // namespace disk_cleanup_helper_test
