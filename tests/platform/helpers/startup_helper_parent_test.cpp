// The application's side of the startup helper against a stand-in helper: the request file and
// command line it writes, the checks of the response it reads back, the prompt's refusals, and
// that both message files are gone afterwards whatever happened.
#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "platform/helpers/startup_helper/parent_side.hpp"
#include "platform/helpers/startup_helper/protocol.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

namespace startup_helper_parent_test {

namespace {

using namespace quillfern::platform::windows::startup_helper;
namespace fs = quillfern::core::filesystem;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::core::startup::PlatformStartupChange;
using quillfern::core::startup::StartupConfiguredState;
using quillfern::core::startup::StartupDesiredState;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
using Json = nlohmann::json;

constexpr const char* fake_helper = R"(C:\Program Files\Quillfern\quillfern.exe)";

// The JSON lands in the "elevation" section of the machine's document, the same section that tests
// edit later through update_document to change how the prompt behaves.
SandboxMachine::Options options(Json elevation) {
    SandboxMachine::Options o;
    o.extra_sections["elevation"] = std::move(elevation);
    return o;
}

PlatformStartupChange change(std::string source, std::string id) {
    PlatformStartupChange c;
    c.source_id = std::move(source);
    c.provider_item_id = std::move(id);
    // Copied from the member because id has been moved from by now. The change and its nested item
    // carry the same identifier.
    c.item.provider_item_id = c.provider_item_id;
    c.desired_state = StartupDesiredState::Disabled;
    return c;
}

// By default the user is an administrator whose process is not elevated and who accepts the
// prompt, so a batch goes through a launch unless a test changes that.
struct StartupHelperParent : ::testing::Test {
    explicit StartupHelperParent(Json elevation = {{"administrator", true}, {"elevated", false}, {"prompt", "accept"}})
        : machine(options(std::move(elevation))) {
        // Asked of the code under test, so the fixture looks in the very folder the message files
        // go to. The machine is built in the initializer list, before this call.
        temp = temporary_directory().value();
        machine.make_directory(temp.text());
        launch.executable = quillfern::tests::install_stand_in(machine, fake_helper);
        // Exit code 0 without a response file: unless answer_with supplies one, the helper seems
        // to succeed but leaves nothing to read.
        quillfern::tests::set_stand_in_answers(machine, "quillfern.exe", Json::array({{{"exitCode", 0}}}));
    }

    // The message files in the temporary folder.
    std::vector<std::string> message_files() const {
        std::vector<std::string> names;
        // Lists the host folder directly, so handles held in the emulated file system have no
        // influence. The prefix matches requests and responses alike.
        for (const auto& entry : std::filesystem::directory_iterator(machine.host_path(temp.text())))
            if (entry.path().filename().string().starts_with("quillfern-startup-")) names.push_back(entry.path().filename().string());
        return names;
    }
    // Just before the launch: the request as written, and a response put in the helper's place.
    void answer_with(std::function<std::optional<std::string>(const HelperRequest&)> respond) {
        // The rule outlives this call, so it captures respond by value; a reference would dangle
        // by the time of the launch. It fires once, which is why each batch that needs a response
        // calls answer_with again.
        machine.faults().add(FaultRule::run("shell_execute_ex", fake_helper, [this, respond] {
                                 const auto names = message_files();
                                 // Exactly one file is expected, since only the request exists at
                                 // this point. A failed assertion leaves just this lambda: the
                                 // test is marked as failed, but the batch carries on.
                                 ASSERT_EQ(names.size(), 1u);
                                 // Kept as the exact text, because the digest on the command line
                                 // is computed over these bytes and a parsed request could not
                                 // reproduce them for certain.
                                 request_text = machine.read_file(temp.join(fs::WindowsPath(names[0])).text());
                                 auto request = parse_request(request_text);
                                 ASSERT_TRUE(request.has_value());
                                 // Without a body no response file appears, which plays a helper
                                 // that ended without answering. The path is derived from the
                                 // request's nonce, as the application derives it.
                                 if (auto body = respond(*request))
                                     machine.write_file(message_paths(request->nonce, temp)->response.text(), *body);
                             }).only(1));
    }
    // The items are spliced in as raw text, so a test can send an empty list with "" or an item
    // with a key that does not belong there.
    static std::string response(std::string_view nonce, const std::string& items) {
        return R"({"protocol":"quillfern-startup-helper-v2","nonce":")" + std::string(nonce) + R"(","items":[)" + items + "]}";
    }

    SandboxMachine machine;
    fs::WindowsPath temp;
    LaunchOptions launch;
    std::string request_text;
};

TEST_F(StartupHelperParent, SendsTheRequestWithItsDigestAndMapsTheResponse) {
    // One change succeeds and one is refused, to show that a refused item does not fail the batch:
    // the outer result has a value, and the second entry holds its own error.
    answer_with([](const HelperRequest& request) {
        return response(request.nonce, R"({"outcome":{"previousState":"removed","configuredState":"disabled","verified":true},"errorCode":null},)"
                                       R"({"outcome":null,"errorCode":"accessDenied"})");
    });
    auto results = apply_elevated_batch({change("windows.registry.run", "a"), change("windows.registry.run", "b")}, launch);
    ASSERT_TRUE(results.has_value()) << results.error().message;
    ASSERT_EQ(results->size(), 2u);
    ASSERT_TRUE((*results)[0].has_value());
    // The wire word "removed" has no state of the same name here; it arrives as NotApplicable.
    EXPECT_EQ((*results)[0]->previous_state, StartupConfiguredState::NotApplicable);
    EXPECT_EQ((*results)[0]->configured_state, StartupConfiguredState::Disabled);
    EXPECT_EQ((*results)[1].error().kind, PlatformErrorKind::AccessDenied);
    EXPECT_EQ((*results)[1].error().message, "startup helper rejected the requested change");

    // Parses the text the hook saved at launch, since the file itself is gone by now.
    auto request = parse_request(request_text);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->items.size(), 2u);
    EXPECT_EQ(request->items[1].provider_item_id, "b");
    EXPECT_EQ(request->items[1].desired_state, WireState::Disabled);
    const auto paths = message_paths(request->nonce, temp).value();
    const auto calls = quillfern::tests::stand_in_calls(machine);
    ASSERT_EQ(calls.size(), 1u);
    // The whole argument list is compared, so its order is fixed: the switch, the request path,
    // the response path, then the digest in lower-case hex. Changing any of these changes what the
    // helper receives.
    EXPECT_EQ(calls[0]["arguments"], Json::array({std::string(helper_switch), paths.request.text(), paths.response.text(),
                                                  quillfern::core::shared::hex_lower(quillfern::core::shared::blake3(request_text))}));
    EXPECT_TRUE(message_files().empty());
    EXPECT_EQ(machine.document()["shell"]["requests"].back()["prompt"], "accepted");
}

TEST_F(StartupHelperParent, ResponsesThatDoNotFitTheRequestFailTheBatch) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const HelperRequest&)> respond;
        std::string message;
        PlatformErrorKind kind;
    };
    // A well-formed item, so that in the nonce cases the nonce is the one thing wrong.
    const std::string one_item = R"({"outcome":null,"errorCode":"itemChanged"})";
    // Turns the first letter from a to f into upper case and stops, giving a nonce of equal
    // hexadecimal value but different text. The comparison must be by exact text to refuse it.
    auto upper = [](std::string text) {
        for (auto& c : text)
            if (c >= 'a' && c <= 'f') { c = static_cast<char>(c - 'a' + 'A'); break; }
        return text;
    };
    const std::vector<Case> cases{
        {"another nonce", [&](const HelperRequest&) { return response(std::string(32, '0'), one_item); },
         "startup helper response correlation failed", PlatformErrorKind::InvalidData},
        {"the nonce in another case", [&](const HelperRequest& r) { return response(upper(r.nonce), one_item); },
         "startup helper response correlation failed", PlatformErrorKind::InvalidData},
        {"one item too few", [&](const HelperRequest& r) { return response(r.nonce, ""); },
         "startup helper response item count is invalid", PlatformErrorKind::InvalidData},
        {"an unknown key", [&](const HelperRequest& r) { return response(r.nonce, R"({"outcome":null,"errorCode":null,"desiredState":"enabled"})"); },
         "startup helper message is invalid", PlatformErrorKind::InvalidData},
        {"no response at all", [](const HelperRequest&) { return std::nullopt; }, "open startup helper message: NotFound", PlatformErrorKind::Io},
        {"a response one byte over the limit",
         [&](const HelperRequest& r) {
             // Trailing spaces are valid after a JSON value, so the body would still parse and its
             // size alone is at fault. The padding is computed from the body's length, which makes
             // the total exactly message_limit + 1.
             auto body = response(r.nonce, one_item);
             return body + std::string(message_limit + 1 - body.size(), ' ');
         },
         "startup helper message exceeds its size limit", PlatformErrorKind::InvalidData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed anew for each case, because the previous rule was used up by the previous
        // batch.
        answer_with(c.respond);
        auto results = apply_elevated_batch({change("windows.registry.run", "a")}, launch);
        ASSERT_FALSE(results.has_value());
        EXPECT_EQ(results.error().message, c.message);
        EXPECT_EQ(results.error().kind, c.kind);
        // Once the helper has started, a bad response says nothing about what it changed, so the
        // error has to admit a possible change.
        EXPECT_TRUE(results.error().mutation_possible) << "the helper ran";
        // Also needed by the next round: the hook expects a single message file, and a leftover
        // would break it.
        EXPECT_TRUE(message_files().empty());
    }

    // A response of exactly the limit is read; {} is an item without an outcome.
    answer_with([&](const HelperRequest& r) {
        // The same padding, one byte shorter, shows that the limit itself is still allowed. The
        // empty item passes validation and turns into an error of that item, not of the batch.
        auto body = response(r.nonce, "{}");
        return body + std::string(message_limit - body.size(), ' ');
    });
    auto results = apply_elevated_batch({change("windows.registry.run", "a")}, launch);
    ASSERT_TRUE(results.has_value()) << results.error().message;
    EXPECT_EQ((*results)[0].error().message, "startup helper returned no change outcome");
}

// One classification of a failed elevated launch: declined, not granted, or a helper that is
// missing, damaged or could not be started, which says so instead of blaming the rights.
TEST_F(StartupHelperParent, AFailedElevatedLaunchGivesItsOwnReason) {
    // Both kinds of message begin with this text: alone it means declined or not granted, while
    // the longer form says that the program could not be started.
    constexpr std::string_view context = "startup helper elevation request failed";
    const std::string unavailable = std::string(context) + ": the program is missing or could not be started: ";
    struct Case {
        const char* name;
        Json prompt;
        bool helper_is_a_program;
        PlatformErrorKind kind;
        std::string message;
    };
    // The damaged helper has to stay last, because its round replaces the installed program for
    // good. It also sets the prompt back to "accept", so the failure lies with the program. Its
    // expected text ends after the prefix, leaving the system's own wording open.
    const Case cases[] = {
        {"declined", {{"prompt", "decline"}}, true, PlatformErrorKind::UserCancelled, std::string(context)},
        {"rights refused", {{"prompt", "fail"}, {"promptError", 5}}, true, PlatformErrorKind::AccessDenied, std::string(context)},
        {"prompt timed out", {{"prompt", "fail"}, {"promptError", 1460}}, true, PlatformErrorKind::OperationFailed,
         unavailable + "This operation returned because the timeout period expired. (os error 1460)"},
        {"helper damaged", {{"prompt", "accept"}}, false, PlatformErrorKind::OperationFailed, unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.update_document([&](Json& document) {
            for (const auto& [key, value] : c.prompt.items()) document["elevation"][key] = value;
        });
        if (!c.helper_is_a_program) {
            // Removed first, so that the text goes into a new file instead of overwriting the
            // installed program in place.
            std::filesystem::remove(machine.host_path(fake_helper));
            machine.write_file(fake_helper, "not a program");
        }
        auto refused = apply_elevated_batch({change("windows.registry.run", "a")}, launch);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_TRUE(refused.error().message.starts_with(c.message)) << refused.error().message;
        // The prefix check alone would also accept the longer message, which starts with the same
        // words, so rows that expect the short one are compared in full.
        if (c.message == context) EXPECT_EQ(refused.error().message, c.message);
        // No helper ran, so the caller may rely on nothing having changed.
        EXPECT_FALSE(refused.error().mutation_possible);
        EXPECT_TRUE(message_files().empty());
    }
}

TEST_F(StartupHelperParent, RefusalsBeforeTheHelperRunsChangeNothing) {
    // Together with the empty batch this tries both ends of the size check; in the loop a null
    // pointer stands for the empty batch.
    const std::vector<PlatformStartupChange> too_many(129, change("windows.registry.run", "a"));
    for (const auto* batch : {&too_many, static_cast<const std::vector<PlatformStartupChange>*>(nullptr)}) {
        auto results = apply_elevated_batch(batch ? *batch : std::vector<PlatformStartupChange>{}, launch);
        ASSERT_FALSE(results.has_value());
        EXPECT_EQ(results.error().message, "startup helper batch size is invalid");
        EXPECT_FALSE(results.error().mutation_possible);
    }
    EXPECT_TRUE(quillfern::tests::stand_in_calls(machine).empty());

    // The stand-in failing is a helper that failed after it started.
    quillfern::tests::set_stand_in_answers(machine, "quillfern.exe", Json::array({{{"exitCode", 70}}}));
    auto failed = apply_elevated_batch({change("windows.registry.run", "a")}, launch);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "startup helper process failed");
    EXPECT_EQ(failed.error().kind, PlatformErrorKind::OperationFailed);
    // The exit code tells that the helper failed, not how far it got, so a change stays possible.
    EXPECT_TRUE(failed.error().mutation_possible);
    EXPECT_TRUE(message_files().empty());

    // A declined prompt is the user's cancellation; a prompt that cannot appear or fails means the
    // rights were not granted.
    for (const auto& [prompt, kind] : {std::pair{"decline", PlatformErrorKind::UserCancelled},
                                       {"fail", PlatformErrorKind::AccessDenied},
                                       {"unavailable", PlatformErrorKind::AccessDenied}}) {
        SCOPED_TRACE(prompt);
        // Only this key changes. With "fail" and no promptError given, the refusal counts as
        // missing rights.
        machine.update_document([&](Json& document) { document["elevation"]["prompt"] = prompt; });
        auto refused = apply_elevated_batch({change("windows.registry.run", "a")}, launch);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "startup helper elevation request failed");
        EXPECT_EQ(refused.error().kind, kind);
        EXPECT_FALSE(refused.error().mutation_possible);
        EXPECT_TRUE(message_files().empty());
    }
    // The single call is the run that exited with 70; the three refused prompts added none.
    EXPECT_EQ(quillfern::tests::stand_in_calls(machine).size(), 1u);
}

TEST_F(StartupHelperParent, TheRequestCannotBeChangedThroughTheFileSystemWhileTheHelperRuns) {
    // Left empty if the hook never runs, and an error without a code turns into 0, so neither case
    // can be mistaken for the expected 32.
    std::optional<std::uint32_t> write_code, delete_code;
    // The attempts are made inside the launch call, after the request was written and while the
    // application has to keep its handle open.
    machine.faults().add(FaultRule::run("shell_execute_ex", fake_helper, [&] {
                             const auto names = message_files();
                             ASSERT_EQ(names.size(), 1u);
                             const auto path = temp.join(fs::WindowsPath(names[0]));
                             auto files = quillfern::platform::win32::files();
                             fs::OpenRequest writing;
                             writing.desired_access = fs::access_right::generic_write;
                             auto opened = files->create_file(path, writing);
                             write_code = opened ? 0 : opened.error().windows_code.value_or(0);
                             auto deleted = files->delete_file(path);
                             delete_code = deleted ? 0 : deleted.error().windows_code.value_or(0);
                         }).only(1));
    (void)apply_elevated_batch({change("windows.registry.run", "a")}, launch);
    EXPECT_EQ(write_code, 32u);
    EXPECT_EQ(delete_code, 32u);
    // The handle that blocks others must not stop the application from removing its own request
    // afterwards.
    EXPECT_TRUE(message_files().empty());
}

// The helper's log records, as "<level> <message>".
struct HelperLog final : quillfern::core::log::Sink {
    void write(const quillfern::core::log::Record& record) override {
        // Other parts of the program log through the same sink, and their records would upset the
        // exact comparisons below.
        if (record.target != log_target) return;
        std::lock_guard lock(mutex);
        lines.push_back(std::string(record.level == quillfern::core::log::Level::Warn ? "warn " : "info ") + record.message);
    }
    // Hands over the lines and empties the list, so each check sees only what was logged since the
    // one before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(StartupHelperParent, EachBatchLogsItsStartAndHowItEnded) {
    auto log = std::make_shared<HelperLog>();
    quillfern::core::log::SinkRegistration registration(log);
    // Three changes share one source and the fourth has another, which gives item_count=4 and
    // source_count=2.
    const std::vector<PlatformStartupChange> four{change("windows.registry.run", "a"), change("windows.registry.run", "b"),
                                                  change("windows.registry.run", "c"), change("windows.services", "d")};

    // Two outcomes, one empty item and one error code: the empty item counts as failed, hence 2
    // succeeded and 2 failed.
    answer_with([](const HelperRequest& request) {
        const std::string ok = R"({"outcome":{"previousState":"enabled","configuredState":"disabled","verified":true},"errorCode":null})";
        return response(request.nonce, ok + "," + ok + ",{}," + R"({"outcome":null,"errorCode":"io"})");
    });
    ASSERT_TRUE(apply_elevated_batch(four, launch).has_value());
    // Comparing the whole list proves that a batch logs these two records and nothing between
    // them.
    EXPECT_EQ(log->take(), (std::vector<std::string>{"info startup_helper_change_started item_count=4 source_count=2",
                                                     "info startup_helper_change_finished item_count=4 source_count=2 succeeded_count=2 failed_count=2"}));

    // The nonce is right but one item answers four changes, so validation stops at the count and
    // the log names the number received.
    answer_with([](const HelperRequest& request) { return response(request.nonce, "{}"); });
    ASSERT_FALSE(apply_elevated_batch(four, launch).has_value());
    EXPECT_EQ(log->take().back(),
              "warn startup_helper_change_failed item_count=4 source_count=2 failure_stage=response_validation reason=InvalidData "
              "validation_reason=result_count_mismatch response_item_count=1");

    // One item for one change, so the count fits and only the foreign nonce can be the reason.
    answer_with([](const HelperRequest&) { return response(std::string(32, 'a'), "{}"); });
    ASSERT_FALSE(apply_elevated_batch({four[0]}, launch).has_value());
    EXPECT_EQ(log->take().back(),
              "warn startup_helper_change_failed item_count=1 source_count=1 failure_stage=response_validation reason=InvalidData "
              "validation_reason=correlation_mismatch");

    EXPECT_FALSE(apply_elevated_batch({}, launch).has_value());
    EXPECT_TRUE(log->take().empty()) << "a refused batch size logs nothing";

    machine.update_document([](Json& document) { document["elevation"]["prompt"] = "decline"; });
    ASSERT_FALSE(apply_elevated_batch({four[0]}, launch).has_value());
    // The log carries a digest of the error message and not its text, so rewording the message
    // changes this line too.
    const std::string digest = quillfern::core::shared::hex_lower(quillfern::core::shared::blake3("startup helper elevation request failed"));
    EXPECT_EQ(log->take(), (std::vector<std::string>{
                               "info startup_helper_change_started item_count=1 source_count=1",
                               "warn startup_helper_change_failed item_count=1 source_count=1 failure_stage=launch_or_response reason=UserCancelled "
                               "mutation_state=NotAttempted diagnostic_digest=" + digest}));
}

}  // namespace

}  // namespace startup_helper_parent_test
