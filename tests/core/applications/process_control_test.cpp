/*
 * Checks closing applications against a scripted platform that closes nothing real. A test builds
 * targets with the helpers, queues one outcome per target in the same order, calls
 * close_applications, and then looks at the result, the calls the platform recorded and the
 * captured log. The queue has to be filled before the call, because outcomes are matched to
 * targets by position and a target without one counts as failed. Input outside the limits must be
 * refused before the platform is called. The last test covers reading the close mode from JSON.
 */
#include "core/applications/process_control.hpp"

#include "core/applications/process_control_json.hpp"
#include "core/shared/json_decode.hpp"
#include "core/shared/log.hpp"
#include "tests/support/scripted_application_platform.hpp"

#include <gtest/gtest.h>

namespace process_control_test {


using namespace quillfern::core::applications;
using namespace quillfern::core::applications::process_control;
using quillfern::core::log::ScopedCapture;
using quillfern::core::shared::PlatformError;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::core::shared::PlatformResult;
using ScriptedProcesses = quillfern::tests::ScriptedApplicationPlatform;

namespace {

// By default a target has one executable name and no path, the least that makes it valid. Names
// and paths are set apart because the limit applies to both together.
ApplicationCloseTarget target(std::string id, std::size_t names = 1, std::size_t paths = 0) {
    ApplicationCloseTarget out{std::move(id), {}, {}};
    for (std::size_t i = 0; i < names; ++i) out.executable_names.push_back("app" + std::to_string(i) + ".exe");
    for (std::size_t i = 0; i < paths; ++i) out.image_paths.emplace_back(R"(C:\Apps\app)" + std::to_string(i) + ".exe");
    return out;
}

// The ids t0, t1 and so on are all different, so a long list can only offend by its length.
std::vector<ApplicationCloseTarget> numbered(std::size_t count) {
    std::vector<ApplicationCloseTarget> targets;
    for (std::size_t i = 0; i < count; ++i) targets.push_back(target("t" + std::to_string(i)));
    return targets;
}

}  // namespace

// Each limit is tried at its last allowed value and one past it: 64 and 65 targets, 128 and 129 id
// bytes, 128 and 129 identities.
TEST(ApplicationClose, TargetLimits) {
    const std::string count = "the application close target count is invalid";
    const std::string identity = "the application close target identity is invalid";
    const std::string identities = "the application close process identity count is invalid";
    struct Case {
        std::string label;
        std::vector<ApplicationCloseTarget> targets;
        std::string expected;
    };
    // An id of spaces and tabs counts as blank, but ids are compared untrimmed, so "a" and "a "
    // are two targets. Names and paths add up: 100 + 28 = 128 passes, 100 + 29 = 129 does not. In
    // the last row both targets are bad, and the message is the first one's.
    const std::vector<Case> cases{
        {"no targets", {}, count},
        {"64 targets", numbered(64), "ok"},
        {"65 targets", numbered(65), count},
        {"id of 128 bytes", {target(std::string(128, 'i'))}, "ok"},
        {"id of 129 bytes", {target(std::string(129, 'i'))}, identity},
        {"id of spaces", {target(" \t ")}, identity},
        {"id and id with a space", {target("a"), target("a ")}, "ok"},
        {"repeated id", {target("a"), target("b"), target("a")}, identity},
        {"128 identities", {target("a", 100, 28)}, "ok"},
        {"129 identities", {target("a", 100, 29)}, identities},
        {"no identity", {target("a", 0, 0)}, identities},
        {"paths only", {target("a", 0, 2)}, "ok"},
        // The first offending target decides, whatever follows.
        {"first offence wins", {target("a", 0, 0), target(" ")}, identities},
    };
    for (const auto& c : cases) {
        ScriptedProcesses platform;
        // One default outcome per target, so a list that passes the checks has an answer for every
        // target.
        platform.outcomes.resize(c.targets.size(), quillfern::core::applications::ProcessCloseOutcome{});
        auto result = close_applications(platform, c.targets, ApplicationCloseMode::Force);
        // Success is mapped to "ok", so one comparison serves accepted and refused rows alike.
        EXPECT_EQ(result ? "ok" : result.error().diagnostic, c.expected) << c.label;
        if (!result) {
            EXPECT_EQ(result.error().code, quillfern::core::shared::CoreErrorCode::InvalidInput) << c.label;
            EXPECT_TRUE(platform.calls.empty()) << c.label;  // nothing was closed
        }
    }
}

TEST(ApplicationClose, ResultPerTargetWithTotalsAndLogs) {
    ScriptedProcesses platform;
    // Two processes still running, three matched and two asked to close; the JSON and the log
    // below must repeat these numbers.
    platform.outcomes.push_back(quillfern::core::applications::ProcessCloseOutcome{{"A.exe", "b.exe"}, 3, 2});
    platform.outcomes.push_back(std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "snapshot failed")));
    // The third target gets no result at all.
    std::vector<ApplicationCloseTarget> targets{target("first", 1, 1), target("second "), target("third")};
    ScopedCapture capture;
    auto result = close_applications(platform, targets, ApplicationCloseMode::Graceful);
    ASSERT_TRUE(result);
    // All three targets go to the platform in one call, not one call each.
    ASSERT_EQ(platform.calls.size(), 1u);
    ASSERT_EQ(platform.calls[0].targets.size(), 3u);
    EXPECT_EQ(platform.calls[0].mode, ApplicationCloseMode::Graceful);
    EXPECT_EQ(platform.calls[0].targets[0].executable_names, targets[0].executable_names);
    EXPECT_EQ(platform.calls[0].targets[0].image_paths, targets[0].image_paths);

    auto json = to_json(*result);
    // The duration varies, so it is set to 0 before the whole text is compared. That comparison
    // also fixes the order of the keys.
    json["elapsedMs"] = 0;
    // The totals are sums over the targets: 3 + 0 + 0 matched and 2 + 0 + 0 requested. Two targets
    // failed, one by the platform's error and one for want of a result, and both are listed with
    // zero counts. The id "second " keeps its trailing space.
    EXPECT_EQ(json.dump(),
              R"({"mode":"graceful","matchedProcessCount":3,"requestedProcessCount":2,"remainingProcessCount":2,"failedTargetCount":2,)"
              R"("targets":[{"targetId":"first","status":"completed","matchedProcessCount":3,"requestedProcessCount":2,)"
              R"("remainingProcesses":["A.exe","b.exe"]},)"
              R"({"targetId":"second ","status":"failed","matchedProcessCount":0,"requestedProcessCount":0,"remainingProcesses":[]},)"
              R"({"targetId":"third","status":"failed","matchedProcessCount":0,"requestedProcessCount":0,"remainingProcesses":[]}],)"
              R"("elapsedMs":0})");
    // The log line carries a digest of the platform's error text, not the text itself.
    const auto digest = quillfern::core::log::error_digest("snapshot failed");
    // Comparing whole vectors fixes the order too: one line per target in input order, then the
    // batch line. The index is zero-based, so the third target is logged as 2.
    EXPECT_EQ(capture->matching("application_close_"),
              (std::vector<std::string>{
                  "application_close_target_finished target_id=first mode=graceful matched_process_count=3 "
                  "requested_process_count=2 remaining_process_count=2",
                  "application_close_target_failed target_id=second  mode=graceful error_code=OperationFailed error_digest=" + digest,
                  "application_close_target_result_missing target_id=third mode=graceful target_index=2",
                  "application_close_batch_finished mode=graceful target_count=3 matched_process_count=3 requested_process_count=2 "
                  "remaining_process_count=2 failed_target_count=2 elapsed_ms=" + std::to_string(result->elapsed_ms),
              }));
}

TEST(ApplicationClose, ModeDecoding) {
    // Gives either the mode's wire name or the decoder's error text, so each check below is a
    // plain string comparison.
    auto decode = [](const char* text) -> std::string {
        try {
            auto mode = quillfern::core::shared::json_decode::read<ApplicationCloseMode>(nlohmann::json::parse(text));
            return std::string(quillfern::core::shared::wire_name(mode));
        } catch (const quillfern::core::shared::json_decode::Error& error) {
            return error.what();
        }
    };
    EXPECT_EQ(decode(R"("graceful")"), "graceful");
    // A mode may also be written as an object whose single key is the name, with null as its
    // value.
    EXPECT_EQ(decode(R"({"force":null})"), "force");
    // Names are case-sensitive: "Force" is as unknown as any other word.
    EXPECT_EQ(decode(R"("Force")"), "unknown variant `Force`, expected `graceful` or `force`");
    // The complaint is about the unknown key, even though the value 1 is not null either.
    EXPECT_EQ(decode(R"({"kill":1})"), "unknown variant `kill`, expected `graceful` or `force`");
}

}  // namespace process_control_test
