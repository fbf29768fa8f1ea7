/*
 * Runs commands through a CommandBridge and checks the exact answer, the thread it came from, the
 * log records written and the cancel tickets taken. Most tests send a command name and a JSON body
 * through call(), which waits for the answer and reports a second one as a failure. The first
 * group uses the standard registry as it is; the second adds its own handlers to that registry
 * before a bridge takes it over, so that throwing, dropped or blocked work can be staged.
 * RecordingControl stands in for the coordinator until the last tests, which use a real
 * coordinator and the factory's bridge.
 */
#include "app/bridge/command_bridge.hpp"
#include "app/bridge/factory.hpp"
#include "app/commands/arguments.hpp"
#include "app/commands/registry.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/app/bridge/bridge_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <semaphore>
#include <set>
#include <thread>

namespace dispatch_test {

namespace {

using quillfern::app::bridge::Bridge;
using quillfern::app::bridge::BridgeResponse;
using quillfern::app::bridge::CommandBridge;
using quillfern::test::Answer;
using quillfern::test::call;
using quillfern::test::RecordingControl;
namespace commands = quillfern::app::commands;
namespace qlog = quillfern::core::log;
using Kind = BridgeResponse::Kind;
using CancellableKind = commands::operations::CancellableKind;

// Sent with a body to mark it as raw bytes; the same command without this header has its body read
// as JSON.
const std::map<std::string, std::string> octet_stream = {{"content-type", "application/octet-stream"}};

// GoogleTest builds a new one for each test, so the recorded cancels start empty. The member order
// matters: control and hub must exist before the bridge's initialiser copies them, and the
// machine, declared first, is destroyed after the bridge.
struct Fixture : ::testing::Test {
    quillfern::tests::SandboxMachine machine;  // commands that reach the machine reach this one
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    std::shared_ptr<quillfern::app::events::EventHub> hub = std::make_shared<quillfern::app::events::EventHub>();
    CommandBridge bridge{commands::standard_registry(), control, hub};
};

// The whole expected body of a failed command, compared as text, so key order and spacing count.
// Doubled braces are fmt's escape for single ones: ("taskJoinFailed", "test_x", true) gives
// {"code":"taskJoinFailed","details":{"operation":"test_x"},"retryable":true}. The arguments are
// inserted without JSON escaping, so they must not contain quotes or backslashes.
std::string command_error(std::string_view code, std::string_view operation, bool retryable) {
    return fmt::format(R"({{"code":"{}","details":{{"operation":"{}"}},"retryable":{}}})", code, operation, retryable);
}

// ---- the command table ---------------------------------------------------------------------

TEST_F(Fixture, EveryCommandIsRegisteredWithItsMode) {
    const auto& registry = bridge.registry();
    // The total closes the gap the name lists leave open: 17 + 40 = 57, and a name cannot pass in
    // both lists because its mode would be wrong in one. A newly registered command therefore
    // fails here until it is added to a list and both that list's count and this total are raised.
    EXPECT_EQ(registry.size(), 57u);
    // Synchronous describes how the handler is started, not where its work ends up:
    // execute_system_maintenance belongs here although its work answers from another thread, as a
    // later test shows.
    const std::set<std::string> synchronous = {
        "cancel_cleanup_scan", "cancel_analysis", "cancel_large_files", "cancel_duplicate_files",
        "cancel_application_uninstall_catalog_scan", "cancel_application_uninstall_execution",
        "cancel_application_leftovers", "cancel_cleanup_execution", "cancel_startup_catalog_scan",
        "cancel_startup_change", "cancel_system_settings_scan", "cancel_system_maintenance_scan",
        "get_app_distribution", "get_system_maintenance_runtime", "execute_system_maintenance",
        "cancel_system_maintenance_execution", "open_application_log_directory",
    };
    const std::set<std::string> asynchronous = {
        "list_disks", "get_system_disk", "analyze_path", "delete_analysis_entry_permanently", "open_analysis_entry",
        "delete_files_permanently", "filter_directory_paths", "find_large_files", "open_large_file_entry",
        "find_duplicate_files", "get_duplicate_file_groups", "delete_duplicate_files_permanently",
        "open_duplicate_file_entry", "scan_cleanup_candidates", "execute_cleanup", "close_cleanup_applications",
        "scan_windows_previous_installations_with_privileges", "get_file_icons", "get_application_icons",
        "scan_application_uninstall_catalog", "close_application_uninstall_applications", "scan_application_leftovers",
        "execute_application_leftovers", "prepare_application_uninstall_batch", "execute_application_uninstall_batch",
        "scan_startup_catalog", "prepare_startup_change", "execute_startup_change", "scan_system_settings",
        "prepare_system_settings_change", "execute_system_settings_change", "open_privacy_settings",
        "open_macos_login_items_settings", "scan_system_maintenance", "list_history", "clear_history",
        "reveal_in_file_manager", "stage_feedback_attachment", "discard_feedback_attachments", "submit_feedback",
    };
    // A name written twice in a list collapses in the set, so these counts catch a repeat that the
    // lookups below would miss.
    EXPECT_EQ(synchronous.size(), 17u);
    EXPECT_EQ(asynchronous.size(), 40u);
    // Every name of both lists is registered with its mode, so a misspelt name fails either way.
    for (const auto* names : {&synchronous, &asynchronous}) {
        for (const auto& name : *names) {
            const auto* spec = registry.find(name);
            // ASSERT rather than EXPECT, because the next statement dereferences spec.
            ASSERT_NE(spec, nullptr) << name;
            // Comparing the list's address tells which of the two lists is being walked, so one
            // expression checks both modes.
            EXPECT_EQ(spec->mode == commands::CommandMode::Synchronous, names == &synchronous) << name;
        }
    }
}

// The empty object lacks the arguments some commands require, and a refusal for that reason is
// fine here: it still proves that the name was found. What is ruled out is the text "not found" in
// the body and a missing answer.
TEST_F(Fixture, EveryCommandAnswersSomethingOtherThanNotFound) {
    qlog::ScopedCapture capture;  // keep the placeholders' records out of the test output
    for (const auto& name : bridge.registry().names()) {
        Answer answer = call(bridge, name, "{}");
        EXPECT_EQ(answer.count, 1) << name;
        EXPECT_EQ(answer.response.body.find("not found"), std::string::npos) << name << ": " << answer.response.body;
    }
}

TEST_F(Fixture, UnknownNamesAreNotFound) {
    // Near misses of list_disks: another case, a trailing space, a missing letter, and an empty
    // name. Lookup is exact, with no trimming or case folding, and the refusal repeats the name as
    // it was sent, so the empty one gives "Command  not found" with two spaces.
    for (const std::string name : {"List_disks", "list_disks ", "list_disk", "", "LIST_DISKS"}) {
        Answer answer = call(bridge, name, "{}");
        EXPECT_EQ(answer.response.kind, Kind::Rejected);
        EXPECT_EQ(answer.response.body, "Command " + name + " not found");
        // There is no handler to run, so the refusal arrives before invoke returns.
        EXPECT_TRUE(answer.before_return);
    }
}

// ---- synchronous commands --------------------------------------------------------------------

TEST_F(Fixture, AppDistributionIsInstalled) {
    // The key is unknown to the command and does not disturb it. The answer is a JSON string,
    // which is why the quotes are part of the expected body.
    Answer answer = call(bridge, "get_app_distribution", R"({"ignored":1})");
    EXPECT_EQ(answer.response.kind, Kind::Ok);
    EXPECT_EQ(answer.response.body, "\"installed\"");
    EXPECT_TRUE(answer.before_return);
}

TEST_F(Fixture, ASynchronousCommandDecodesOnlyASmallBodyOnTheCallersThread) {
    // Builds a valid JSON object of exactly the given size: the opening takes 8 bytes and the
    // closing 2, so size 100 gets 90 letters of padding. Sizes below 10 would make the unsigned
    // subtraction wrap round.
    const auto body_of = [](std::size_t size) {
        std::string body = R"({"pad":")";
        return body + std::string(size - body.size() - 2, 'x') + R"("})";
    };
    const std::size_t limit = quillfern::app::bridge::max_inline_body_bytes;
    // The limit itself still counts as small; one byte more moves the decoding to a worker.
    for (std::size_t size : {limit, limit + 1, std::size_t{4'000'000}}) {
        SCOPED_TRACE(size);
        Answer answer = call(bridge, "get_app_distribution", body_of(size));
        EXPECT_EQ(answer.response.body, "\"installed\"");
        // Checked for small bodies only. A worker may answer a large one before or after invoke
        // returns, so before_return could be either; the thread's identity in the next check does
        // not depend on that timing.
        if (size <= limit) EXPECT_TRUE(answer.before_return);
        EXPECT_EQ(answer.thread == std::this_thread::get_id(), size <= limit);
    }
    // Refused the same way beyond the limit, from the worker that decoded it.
    Answer refused = call(bridge, "cancel_analysis", "[" + std::string(limit, ' ') + "x");
    // The body is limit + 2 bytes long and its x is no JSON value. A cancel command ignores the
    // content of its arguments, but the text still has to parse.
    EXPECT_EQ(refused.response.kind, Kind::Rejected);
    EXPECT_NE(refused.thread, std::this_thread::get_id());
}

TEST_F(Fixture, CancelCommandsCallTheirKindAndAnswerNull) {
    const std::pair<const char*, CancellableKind> table[] = {
        {"cancel_cleanup_scan", CancellableKind::CleanupScan},
        {"cancel_analysis", CancellableKind::Analysis},
        {"cancel_large_files", CancellableKind::LargeFiles},
        {"cancel_duplicate_files", CancellableKind::DuplicateFiles},
        {"cancel_application_uninstall_catalog_scan", CancellableKind::ApplicationScan},
        {"cancel_application_uninstall_execution", CancellableKind::Applications},
        {"cancel_application_leftovers", CancellableKind::ApplicationLeftoverCleanup},
        {"cancel_cleanup_execution", CancellableKind::Cleanup},
        {"cancel_startup_catalog_scan", CancellableKind::StartupScan},
        {"cancel_startup_change", CancellableKind::StartupChange},
        {"cancel_system_settings_scan", CancellableKind::SystemSettingsScan},
        {"cancel_system_maintenance_scan", CancellableKind::SystemMaintenanceScan},
    };
    // Filled in the order of the calls, so the comparison after the loop also catches a cancel
    // sent twice, sent to another kind or sent out of order.
    std::vector<CancellableKind> expected;
    for (const auto& [name, kind] : table) {
        Answer answer = call(bridge, name, R"({"scanScope":{"mode":"standard"}})");  // arguments are ignored
        EXPECT_EQ(answer.response.kind, Kind::Ok) << name;
        EXPECT_EQ(answer.response.body, "null") << name;
        EXPECT_TRUE(answer.before_return) << name;
        expected.push_back(kind);
    }
    EXPECT_EQ(control->cancels(), expected);
}

// The command is registered as synchronous, so its handler starts on the caller's thread. The test
// separates the two halves of that: decoding, which may answer there, and the work, which may not.
TEST_F(Fixture, ExecuteSystemMaintenanceNeverAnswersOnTheEventLoop) {
    qlog::ScopedCapture capture;
    // A decoding failure is answered at once ...
    Answer refused = call(bridge, "execute_system_maintenance", R"({"request":{"scanId":"s"}})");
    // The body has a scanId but neither taskId nor authorizationPrompt, so it fails before any
    // work is handed over.
    EXPECT_EQ(refused.response.kind, Kind::Rejected);
    EXPECT_TRUE(refused.before_return);
    // ... the work runs on the blocking pool and answers from there.
    Answer answer = call(bridge, "execute_system_maintenance",
                         R"({"request":{"scanId":"s","taskId":"t","authorizationPrompt":"p"}})");
    EXPECT_EQ(answer.response.kind, Kind::CommandError);
    EXPECT_NE(answer.thread, std::this_thread::get_id());
}

// ---- shell rejections ------------------------------------------------------------------------

TEST_F(Fixture, UndecodableArgumentsAreRefusedWithTheShellsText) {
    // One refused call: the command, its body, its headers and the complete text of the refusal.
    // The text is compared whole, so a change of wording in the argument decoder shows up here.
    struct Case {
        const char* command;
        std::string body;
        std::map<std::string, std::string> headers;
        const char* text;
    };
    // The refusal names the top-level argument even when the fault lies deeper: a repeated scanId
    // inside selection is reported against `selection`. In the first case path is null and the
    // complaint is about refresh, so a null path is accepted while a missing refresh is not. A
    // bytes payload fails at the first key the command asks for.
    const Case cases[] = {
        {"analyze_path", R"({"path":null})", {},
         "invalid args `refresh` for command `analyze_path`: command analyze_path missing required key refresh"},
        {"find_large_files", R"({"path":"C:\\","minimumBytes":"x","refresh":true})", {},
         "invalid args `minimumBytes` for command `find_large_files`: invalid type: string \"x\", expected u64"},
        {"find_large_files", R"({"minimumBytes":-1,"refresh":true})", {},
         "invalid args `minimumBytes` for command `find_large_files`: invalid value: integer `-1`, expected u64"},
        {"analyze_path", "raw bytes", octet_stream,
         "invalid args `path` for command `analyze_path`: command analyze_path expected a value for key path but "
         "the IPC call used a bytes payload"},
        {"execute_startup_change", R"({"planId":"a","planId":"b","authorizationPrompt":""})", {},
         "invalid args `planId` for command `execute_startup_change`: duplicate field `planId`"},
        {"prepare_startup_change",
         R"({"selection":{"scanId":"s","itemIds":[],"desiredState":"disabled","scanId":"t"}})", {},
         "invalid args `selection` for command `prepare_startup_change`: duplicate field `scanId`"},
        {"prepare_startup_change", R"({"selection":{"scanId":"s","itemIds":[],"desiredState":"paused"}})", {},
         "invalid args `selection` for command `prepare_startup_change`: unknown variant `paused`, expected one of "
         "`enabled`, `disabled`, `removed`"},
        {"get_file_icons", R"({"requests":{"path":"C:\\a","kind":"file","mode":"path"}})", {},
         "invalid args `requests` for command `get_file_icons`: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the check for no records concerns this command
        // alone.
        qlog::ScopedCapture capture;
        Answer answer = call(bridge, c.command, c.body, c.headers);
        EXPECT_EQ(answer.response.kind, Kind::Rejected) << c.command;
        EXPECT_EQ(answer.response.body, c.text);
        EXPECT_TRUE(capture->records().empty()) << "a refused command logs nothing: " << c.command;
    }
}

TEST_F(Fixture, ABodyThatIsNotJsonIsRefused) {
    Answer answer = call(bridge, "analyze_path", R"({"path":)");
    EXPECT_EQ(answer.response.kind, Kind::Rejected);
    // No argument is named, because parsing fails before one is looked up. The check stops at the
    // prefix, since the rest is the parser's own message.
    EXPECT_TRUE(answer.response.body.starts_with("invalid args for command `analyze_path`: ")) << answer.response.body;
}

// Contrast with the repeated planId refused above: a duplicate matters for a key the command
// reads, not for one it ignores. CommandError rather than Rejected is the sign that decoding
// succeeded.
TEST_F(Fixture, ExtraTopLevelKeysAndTheirRepeatsAreIgnored) {
    qlog::ScopedCapture capture;
    Answer answer = call(bridge, "execute_system_settings_change", R"({"planId":"p","other":1,"other":2})");
    EXPECT_EQ(answer.response.kind, Kind::CommandError) << answer.response.body;  // reached the command
}

TEST_F(Fixture, MacOsOpenersFailOnThisPlatform) {
    {
        qlog::ScopedCapture capture;
        Answer answer = call(bridge, "open_privacy_settings", R"({"destination":"fullDiskAccess"})");
        EXPECT_EQ(answer.response.body, command_error("operationFailed", "open_macos_privacy_settings", true));
        // The full list in order: the request is logged before the attempt and the failure after
        // it. The argument's fullDiskAccess appears in the log as full_disk_access.
        EXPECT_EQ(capture->messages(),
                  (std::vector<std::string>{
                      "macos_privacy_settings_open_requested destination=full_disk_access",
                      "command_failed operation=open_macos_privacy_settings error=macOS privacy settings are "
                      "unavailable on this platform"}));
    }
    {
        qlog::ScopedCapture capture;
        Answer answer = call(bridge, "open_privacy_settings", R"({"destination":"camera"})");
        // An unknown destination fails in decoding, so not even the request record is written.
        EXPECT_EQ(answer.response.kind, Kind::Rejected);
        EXPECT_TRUE(capture->records().empty());
    }
    {
        qlog::ScopedCapture capture;
        // No body is passed, so call sends an empty string; a command without arguments accepts
        // that as well as an empty object.
        Answer answer = call(bridge, "open_macos_login_items_settings");
        EXPECT_EQ(answer.response.body, command_error("operationFailed", "open_macos_login_items_settings", true));
        EXPECT_EQ(capture->matching("macos_login_items_settings_open_requested").size(), 1u);
    }
}

TEST_F(Fixture, FilterDirectoryPathsRefusesMoreThan64Paths) {
    // Makes the body for a given number of paths: 2 gives a "paths" array of C:\folder0 and
    // C:\folder1, with the backslashes escaped by dump.
    auto paths = [](int count) {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < count; ++i) list.push_back(fmt::format("C:\\folder{}", i));
        return nlohmann::json{{"paths", list}}.dump();
    };
    {
        qlog::ScopedCapture capture;
        Answer answer = call(bridge, "filter_directory_paths", paths(65));
        // One path over the limit refuses the whole request, with retryable false because the same
        // request would fail again. The 64 paths below are the largest request that gets through.
        EXPECT_EQ(answer.response.body, command_error("invalidInput", "filter_directory_paths", false));
        EXPECT_EQ(capture->messages(), (std::vector<std::string>{"directory_entries_rejected "
                                                                 "reason=request_limit_exceeded requested_count=65 "
                                                                 "maximum_count=64"}));
    }
    {
        qlog::ScopedCapture capture;
        Answer answer = call(bridge, "filter_directory_paths", paths(64));
        ASSERT_EQ(answer.response.kind, Kind::Ok) << answer.response.body;
        // The request succeeds although each of its 64 paths is turned down: rejected paths are
        // counted in the answer, while the limit is about the request as a whole. The ASSERT
        // before this keeps an error body from being read as a result.
        EXPECT_EQ(nlohmann::json::parse(answer.response.body)["rejectedCount"], 64);
        EXPECT_TRUE(capture->matching("directory_entries_rejected").empty());
    }
}

TEST_F(Fixture, StageFeedbackAttachmentWithAJsonBodyIsAnInvalidAttachment) {
    qlog::ScopedCapture capture;
    Answer answer = call(bridge, "stage_feedback_attachment", R"({"bytes":[1,2]})");
    // Written out because the details carry a reason besides the operation, which command_error
    // does not produce. Unlike the undecodable arguments above, a JSON body here yields the
    // command's own error and a log record.
    EXPECT_EQ(answer.response.body,
              R"({"code":"invalidInput","details":{"operation":"stage_feedback_attachment","reason":"invalidAttachment"},"retryable":false})");
    EXPECT_EQ(capture->matching("command_failed operation=stage_feedback_attachment error=invalid_feedback_attachment")
                  .size(),
              1u);
}

// ---- a test registry: task failures, exact integers, dispatch tickets -------------------------

commands::CommandSpec test_command(std::string name, commands::CommandMode mode, commands::CommandHandler handler,
                                   std::optional<CancellableKind> holds = std::nullopt) {
    // holds is the kind whose dispatch ticket the bridge takes for this command; left out, the
    // command runs without one.
    return commands::CommandSpec{std::move(name), mode, std::move(handler), holds};
}

// For tests that need their own handlers. Add them to registry first and call make() once: it
// moves the registry into the bridge, so a command added afterwards would not reach that bridge.
struct TestRegistry : ::testing::Test {
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    commands::CommandRegistry registry = commands::standard_registry();

    CommandBridge make() {
        return CommandBridge(std::move(registry), control, std::make_shared<quillfern::app::events::EventHub>());
    }
};

TEST_F(TestRegistry, ABodyThatThrowsAnswersTaskJoinFailed) {
    // The four handlers fail in different places: inside work given to answer_blocking, in an
    // asynchronous handler itself, in a synchronous handler, and by ending without an answer. In
    // each case the caller must still get one answer.
    registry.add(test_command("test_blocking_throw", commands::CommandMode::Asynchronous, [](commands::Invocation& invocation) {
                      commands::answer_blocking(invocation, []() -> std::expected<int, std::string> {
                          throw std::runtime_error("boom");
                      });
                  }));
    registry.add(test_command("test_task_throw", commands::CommandMode::Asynchronous,
                  [](commands::Invocation&) { throw std::runtime_error("task boom"); }));
    registry.add(test_command("test_sync_throw", commands::CommandMode::Synchronous,
                  [](commands::Invocation&) { throw std::logic_error("sync boom"); }));
    // The closure owns the invocation, so the invocation is destroyed unanswered along with the
    // finished work. That is the point at which the failure must be answered; otherwise call would
    // wait its full 60 seconds.
    registry.add(test_command("test_dropped", commands::CommandMode::Asynchronous, [](commands::Invocation& invocation) {
                      // Work that ends without answering (e.g. dropped by the runtime).
                      commands::runtime::spawn_blocking([held = std::move(invocation)] {});
                  }));
    auto bridge = make();
    const std::pair<const char*, const char*> cases[] = {
        {"test_blocking_throw", "command_worker_join_failed operation=test_blocking_throw error=boom"},
        {"test_task_throw", "command_worker_join_failed operation=test_task_throw error=task boom"},
        {"test_sync_throw", "command_worker_join_failed operation=test_sync_throw error=sync boom"},
        {"test_dropped", "command_worker_join_failed operation=test_dropped error=the command task ended without an answer"},
    };
    for (const auto& [name, record] : cases) {
        qlog::ScopedCapture capture;
        Answer answer = call(bridge, name, "{}");
        EXPECT_EQ(answer.response.kind, Kind::CommandError) << name;
        EXPECT_EQ(answer.response.body, command_error("taskJoinFailed", name, true));
        // Exactly one record per failure. The capture is read as soon as the answer arrives, so
        // the record has to be written before the answer is sent.
        EXPECT_EQ(capture->messages(), std::vector<std::string>{record});
    }
    // The runtime goes on serving commands.
    EXPECT_EQ(call(bridge, "get_app_distribution").response.body, "\"installed\"");
}

TEST_F(TestRegistry, UnsignedIntegersRoundTripExactly) {
    registry.add(test_command("test_echo", commands::CommandMode::Asynchronous, [](commands::Invocation& invocation) {
                      commands::ArgumentReader args(invocation);
                      auto value = args.required<std::uint64_t>("value");
                      // When an argument was bad, finish has already answered with the refusal, so
                      // the handler must return without using value or answering again.
                      if (!args.finish(invocation)) return;
                      commands::answer(invocation, commands::error::CommandResult<std::uint64_t>(value));
                  }));
    auto bridge = make();
    // The largest 64-bit unsigned value, 2^64 - 1. The next one, 2^53 + 1, is the first whole
    // number a double cannot hold; a detour through floating point would return 9007199254740992.
    EXPECT_EQ(call(bridge, "test_echo", R"({"value":18446744073709551615})").response.body, "18446744073709551615");
    EXPECT_EQ(call(bridge, "test_echo", R"({"value":9007199254740993})").response.body, "9007199254740993");
    // 2^64 no longer fits an unsigned 64-bit integer, so the JSON parser reads it as a double.
    // That is why the refusal speaks of a floating point value and not of a range.
    Answer beyond = call(bridge, "test_echo", R"({"value":18446744073709551616})");
    EXPECT_EQ(beyond.response.kind, Kind::Rejected);
    EXPECT_TRUE(beyond.response.body.starts_with(
        "invalid args `value` for command `test_echo`: invalid type: floating point `1.8446744073709552e+19`"))
        << beyond.response.body;
    EXPECT_EQ(call(bridge, "test_echo", R"({"value":2.5})").response.body,
              "invalid args `value` for command `test_echo`: invalid type: floating point `2.5`, expected u64");
}

TEST_F(TestRegistry, ResultsThatCannotBeSerialisedAreRejectedWithTheSerialisersText) {
    registry.add(test_command("test_bad_result", commands::CommandMode::Asynchronous, [](commands::Invocation& invocation) {
                      // The bytes 0xFF and 0xFE never occur in valid UTF-8, so the handler
                      // succeeds and it is turning its result into JSON that fails.
                      commands::answer(invocation, commands::error::CommandResult<std::string>(std::string("\xff\xfe")));
                  }));
    auto bridge = make();
    Answer answer = call(bridge, "test_bad_result");
    EXPECT_EQ(answer.response.kind, Kind::Rejected);
    EXPECT_NE(answer.response.body.find("UTF-8"), std::string::npos) << answer.response.body;
}

// Forces the order dispatch, cancel, begin. The latch holds the scan's work back until the cancel
// has been answered, so the outcome does not depend on thread timing.
TEST_F(TestRegistry, ACancelArrivingBeforeTheOperationBeginsTakesEffect) {
    std::latch cancel_sent(1);
    // A lambda cannot capture a fixture member by name, so a local copy of the shared pointer is
    // captured instead; it also keeps the control alive for as long as the handler exists.
    auto control_ref = control;
    registry.add(test_command("test_scan", commands::CommandMode::Asynchronous,
                  [control_ref, &cancel_sent](commands::Invocation& invocation) {
                      commands::answer_blocking(invocation, [control_ref, &cancel_sent]() -> quillfern::core::shared::Result<int> {
                          cancel_sent.wait();  // the scan's task has not begun its operation yet
                          // The cancel found no running Analysis but one held ticket, so
                          // RecordingControl kept it as pending; begin uses it up and returns
                          // false. Had the cancel been lost, the scan would answer 7.
                          if (!control_ref->begin(CancellableKind::Analysis)) {
                              return std::unexpected(quillfern::core::shared::operation::operation_cancelled_error());
                          }
                          return 7;
                      });
                  },
                  CancellableKind::Analysis));
    auto bridge = make();
    qlog::ScopedCapture capture;

    std::promise<BridgeResponse> scan_answer;
    // Uses invoke directly, because call would wait for an answer that cannot come until the latch
    // is released further down.
    bridge.invoke({"test_scan", "{}", {}}, [&](BridgeResponse response) { scan_answer.set_value(std::move(response)); });
    EXPECT_EQ(control->holds(CancellableKind::Analysis), 1) << "the ticket is held from dispatch on";

    Answer cancelled = call(bridge, "cancel_analysis");
    EXPECT_EQ(cancelled.response.body, "null");
    cancel_sent.count_down();

    auto future = scan_answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(future.get().body, command_error("operationCancelled", "test_scan", false));
    EXPECT_EQ(capture->matching("command_cancelled operation=test_scan").size(), 1u);
    // Read straight after the answer, so the ticket must be released no later than the answer is
    // delivered.
    EXPECT_EQ(control->holds(CancellableKind::Analysis), 0) << "the ticket ends with the answer";
}

TEST_F(TestRegistry, TicketsAreHeldOnlyByCommandsWhoseKindHasACancelCommand) {
    auto bridge = make();
    qlog::ScopedCapture capture;
    const std::map<std::string, std::string> held = {
        {"analyze_path", R"({"refresh":true})"},
        {"find_large_files", R"({"minimumBytes":0,"refresh":true})"},
        {"find_duplicate_files", R"({"roots":[],"minimumBytes":0})"},
        // An empty volume selection is refused before any scan starts.
        {"scan_cleanup_candidates", R"({"scanScope":{"mode":"selectedVolumes","volumeMountPoints":[]}})"},
        {"execute_cleanup", R"({"request":{"ruleIds":[],"dryRun":true},"deepCleanupOperationId":"d"})"},
        {"scan_application_uninstall_catalog", "{}"},
        {"execute_application_leftovers", R"({"reviewedItems":[],"dryRun":true,"deepCleanupOperationId":"d"})"},
        {"execute_application_uninstall_batch", "{}"},
        {"scan_startup_catalog", "{}"},
        {"prepare_startup_change", "{}"},
        {"execute_startup_change", "{}"},
        {"scan_system_maintenance", "{}"},
    };
    for (const auto& [name, body] : held) call(bridge, name, body);
    // Counts tickets taken so far, a number that never falls, because the tickets themselves are
    // gone once the calls have been answered. It depends on dispatch and not on whether the
    // command then succeeded.
    EXPECT_EQ(control->holds_taken(), static_cast<int>(held.size()));
    for (const std::string name : {"list_disks", "get_app_distribution", "close_cleanup_applications",
                                   "delete_files_permanently", "cancel_analysis"}) {
        call(bridge, name, "{}");
    }
    // Unchanged by the second group, so none of those commands took a ticket, the cancel command
    // included.
    EXPECT_EQ(control->holds_taken(), static_cast<int>(held.size()));
}

// The same with the real coordinator: the ticket taken at dispatch carries the cancel to the begin.
TEST(RealCoordinator, ACancelBetweenDispatchAndBeginTakesEffectOnlyForTicketHolders) {
    namespace op = quillfern::core::shared::operation;
    namespace storage_paths = quillfern::core::shared::storage_paths;
    quillfern::test::TempDir dir;
    storage_paths::StoragePathsCell storage{*storage_paths::ApplicationStoragePaths::from_roots(dir.path(), dir.path())};
    op::OperationCoordinator coordinator(storage);

    // A semaphore and not a latch, since the loop below blocks and releases a scan twice and a
    // latch opens only once.
    std::binary_semaphore cancel_sent(0);
    // Both commands share this handler and differ only in the ticket, so a difference in their
    // answers can come from nothing else.
    auto scan = [&coordinator, &cancel_sent](commands::Invocation& invocation) {
        commands::answer_blocking(invocation, [&coordinator, &cancel_sent]() -> quillfern::core::shared::Result<int> {
            cancel_sent.acquire();  // the operation has not begun yet
            // With a ticket held since dispatch, begin returns the cancellation as its error,
            // which is passed on as the answer. Without one the earlier cancel has left no trace
            // and the operation starts normally.
            auto guard = coordinator.begin(op::OperationKind::Analysis);
            if (!guard) return std::unexpected(std::move(guard.error()));
            guard->mark_completed();
            return 7;
        });
    };
    auto registry = commands::standard_registry();
    registry.add(test_command("test_held_scan", commands::CommandMode::Asynchronous, scan, CancellableKind::Analysis));
    registry.add(test_command("test_unheld_scan", commands::CommandMode::Asynchronous, scan));
    CommandBridge bridge(std::move(registry), commands::operations::coordinator_control(coordinator),
                         std::make_shared<quillfern::app::events::EventHub>());
    qlog::ScopedCapture capture;

    // The held scan goes first, so the 7 from the second also shows that neither its own early
    // cancel nor the one from the round before lingers in the coordinator.
    for (const auto& [name, expected] :
         {std::pair<std::string, std::string>{"test_held_scan", command_error("operationCancelled", "test_held_scan", false)},
          std::pair<std::string, std::string>{"test_unheld_scan", "7"}}) {
        std::promise<BridgeResponse> answer;
        bridge.invoke({name, "{}", {}}, [&](BridgeResponse response) { answer.set_value(std::move(response)); });
        // The cancel answers null whether or not it will take effect. Waiting for that answer
        // before the release is what guarantees that it comes ahead of the begin.
        EXPECT_EQ(call(bridge, "cancel_analysis").response.body, "null");
        cancel_sent.release();
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(future.get().body, expected) << name;
    }
    EXPECT_EQ(coordinator.snapshot().pending_dispatches, 0u) << "tickets end with their commands";
}

// Goes through the Bridge interface alone, without a control or hub supplied by the test. The
// cancel shows that the factory's bridge also handles a cancel when this test has started nothing
// to cancel.
TEST(Factory, MakesTheStandardBridge) {
    std::shared_ptr<Bridge> bridge = quillfern::app::bridge::make_bridge();
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(call(*bridge, "get_app_distribution").response.body, "\"installed\"");
    qlog::ScopedCapture capture;
    EXPECT_EQ(call(*bridge, "cancel_cleanup_scan").response.body, "null");
}

}  // namespace

}  // namespace dispatch_test
