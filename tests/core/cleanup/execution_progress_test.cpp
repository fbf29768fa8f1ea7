// Execution progress: the 80 ms throttle of item reports with each rule's first report always
// sent, rule bookkeeping with its caps and saturation, the cleaner rule loop, and the JSON of the
// payload and of the execution result.
#include "core/cleanup/execution_progress.hpp"

#include "core/cleanup/execution_models_json.hpp"
#include "core/history/builders.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillfern::core::cleanup::execution_progress_test {
namespace {

using namespace std::chrono_literals;
using filesystem::WindowsPath;
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Stands in for both the receiver and the clock: payloads collect in sent, and time moves only
// when a test adds to now. Both callbacks capture this, so the recorder must stay in place and
// outlive the progress object it creates.
struct Recorder {
    std::vector<CleanupExecutionProgressPayload> sent;
    std::chrono::steady_clock::time_point now{};

    CleanupExecutionProgress progress(std::vector<std::string> planned) {
        return CleanupExecutionProgress(
            std::move(planned), [this](const CleanupExecutionProgressPayload& payload) { sent.push_back(payload); },
            [this] { return now; });
    }
};

// Leaves the status at its default, which the JSON test below shows as completed.
CleanupActionResult finished(std::string id, std::uint64_t affected, std::uint64_t released) {
    CleanupActionResult result;
    result.rule_id = std::move(id);
    result.affected_item_count = affected;
    result.released_bytes = released;
    return result;
}

TEST(ExecutionProgress, ItemReportsAreThrottledPerRule) {
    Recorder recorder;
    auto progress = recorder.progress({"a", "b"});
    auto report_a = throttled_execution_progress(progress, "a");
    report_a(WindowsPath("\\\\?\\C:\\t\\1"), {10, 10, 1, 0});  // first report of the rule: sent
    recorder.now += 79ms;
    report_a(WindowsPath("C:\\t\\2"), {20, 20, 2, 0});  // 79 ms later: only the counters are kept
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0].current_item_path, "C:\\t\\1");
    EXPECT_EQ(recorder.sent[0].current_rule_id, "a");
    EXPECT_EQ(recorder.sent[0].stage, CleanupExecutionStage::Cleaning);

    // emit is not throttled, so it sends at 79 ms. It does not restart the throttle either: the
    // next item report, 1 ms later, passes because it is measured from the first report at 0 ms.
    progress.emit(CleanupExecutionStage::Cleaning, "a");  // a rule boundary shows the kept counters
    EXPECT_EQ(recorder.sent.back().current_rule_released_bytes, 20u);
    EXPECT_EQ(recorder.sent.back().current_rule_affected_item_count, 2u);
    recorder.now += 1ms;
    report_a(WindowsPath("C:\\t\\3"), {30, 30, 3, 0});  // 80 ms after the last throttled one
    // The first report, the emit and this report make three; the one at 79 ms was held back.
    EXPECT_EQ(recorder.sent.size(), 3u);

    // Finishing a rule sends nothing by itself. It moves the figures into the finished results and
    // clears the current item, which the following emit makes visible.
    progress.finish_rule(finished("a", 3, 30));
    progress.emit(CleanupExecutionStage::Cleaning, "a");
    EXPECT_EQ(recorder.sent.back().current_item_path, std::nullopt);
    ASSERT_EQ(recorder.sent.back().completed_rule_results.size(), 1u);
    EXPECT_EQ(recorder.sent.back().completed_rule_results.back().rule_id, "a");

    // The throttle state belongs to this new function object, so no waiting time carries over from
    // rule a although the clock has not moved.
    auto report_b = throttled_execution_progress(progress, "b");
    report_b(WindowsPath("C:\\t\\4"), {5, 5, 1, 0});  // at once after rule a: still sent
    EXPECT_EQ(recorder.sent.size(), 5u);
    // Totals are finished rules plus the running one: 3 + 1 items and 30 + 5 bytes. The elapsed 80
    // ms are the 79 and 1 added above.
    EXPECT_EQ(recorder.sent.back().affected_item_count, 4u);
    EXPECT_EQ(recorder.sent.back().released_bytes, 35u);
    EXPECT_EQ(recorder.sent.back().elapsed_ms, 80u);
}

TEST(ExecutionProgress, CountsAreCappedAndSaturate) {
    Recorder recorder;
    auto progress = recorder.progress({"a"});
    // Chosen to sit at the edge: plain 64-bit addition of the next result would wrap to 3 items
    // and 4 bytes, whereas the totals must stay at the maximum.
    progress.finish_rule(finished("a", max_u64 - 1, max_u64));
    // With one planned rule the completed count stops at 1, but the result list still keeps both
    // entries.
    progress.finish_rule(finished("a", 5, 5));  // more often than planned
    // A running item is added on top of the finished totals, so these 7s must not wrap them
    // either.
    progress.report_item("x", WindowsPath("C:\\x"), 7, 7);
    // Each sum saturates on its own: the item count is pinned at the maximum after the second
    // call, while the bytes add up normally to 1 + 1 = 2. The rule count is capped at the single
    // planned rule.
    progress.record_validated_rule(max_u64, 1);
    progress.record_validated_rule(1, 1);
    const auto payload = progress.payload(CleanupExecutionStage::Finalizing, std::nullopt);
    EXPECT_EQ(payload.completed_rule_count, 1u);
    EXPECT_EQ(payload.completed_rule_results.size(), 2u);
    EXPECT_EQ(payload.affected_item_count, max_u64);
    EXPECT_EQ(payload.released_bytes, max_u64);
    EXPECT_EQ(payload.validated_rule_count, 1u);
    EXPECT_EQ(payload.checked_item_count, max_u64);
    EXPECT_EQ(payload.checked_bytes, 2u);
}

TEST(ExecutionProgress, CleanerRuleSequenceReportsEachRule) {
    Recorder recorder;
    auto progress = recorder.progress({"special.a", "special.b"});
    // The last argument is the reason that turns up in a failed result. A failed rule still counts
    // as completed, so the final payload reports 2.
    auto results = cleaners::execute_rule_sequence({"special.a", "special.b"}, progress, CleanupReasonCode::PreflightFailed);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, CleanupActionStatus::Failed);
    EXPECT_EQ(results[1].reason_code, CleanupReasonCode::PreflightFailed);
    EXPECT_EQ(results[1].failed_item_count, 1u);
    // Each rule sends one payload when it starts and one when it ends. Index 2 is therefore the
    // start of special.b, with one rule done, and index 3 its end, with two.
    ASSERT_EQ(recorder.sent.size(), 4u);
    EXPECT_EQ(recorder.sent[2].current_rule_id, "special.b");
    EXPECT_EQ(recorder.sent[2].completed_rule_count, 1u);
    EXPECT_EQ(recorder.sent[3].completed_rule_count, 2u);
}

TEST(ExecutionModelsJson, PayloadAndResultKeepTheirKeysAndOrder) {
    Recorder recorder;
    auto progress = recorder.progress({"r"});
    progress.finish_rule(finished("r", 1, 2));
    // Compared as whole text, so a renamed, moved or omitted key fails, and absent values must
    // appear as null. The current-rule counters are 0 because the finished rule has moved into the
    // totals. Its entry here has four keys, against nine for an action of the execution result
    // below.
    EXPECT_EQ(to_text(progress.payload(CleanupExecutionStage::Finalizing, std::nullopt)),
              R"({"stage":"finalizing","plannedRuleIds":["r"],"currentRuleId":null,"currentItemPath":null,)"
              R"("currentRuleAffectedItemCount":0,"currentRuleReleasedBytes":0,"completedRuleResults":)"
              R"([{"ruleId":"r","status":"completed","affectedItemCount":1,"releasedBytes":2}],"validatedRuleCount":0,)"
              R"("completedRuleCount":1,"totalRuleCount":1,"checkedItemCount":0,"checkedBytes":0,"affectedItemCount":1,)"
              R"("releasedBytes":2,"elapsedMs":0})");

    CleanupExecutionResult result;
    result.plan_id = "plan-1";
    result.plan_hash = std::string(64, 'a');
    result.dry_run = true;
    CleanupActionResult action = finished("r", 0, 0);
    action.status = CleanupActionStatus::Previewed;
    action.bytes_expected = 9;
    result.actions = {action};
    result.expected_bytes = 9;
    history::DeepCleanupOperationDetails details;
    // Copies the actions, so result.actions has to be filled before this point.
    details.cleanup = history::CleanupOperationDetails{{"r"}, 9, result.actions};
    result.record = history::build_deep_cleanup_record("run-1", 1, 2, true, details);
    const auto json = to_json(result);
    std::vector<std::string> keys;
    // Collects the keys in iteration order. A JSON type that sorts its keys would put actions
    // first and fail the comparison.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"planId", "planHash", "expectedBytes", "releasedBytes", "affectedItemCount",
                                              "failedItemCount", "dryRun", "actions", "record", "historySaved"}));
    EXPECT_EQ(json["actions"][0].dump(),
              R"({"ruleId":"r","actionKind":"delete","status":"previewed","reasonCode":null,"bytesExpected":9,)"
              R"("releasedBytes":0,"affectedItemCount":0,"failedItemCount":0,"runningProcesses":[]})");
    EXPECT_EQ(json["record"]["operationId"], "run-1");
    EXPECT_EQ(json["record"]["dryRun"], true);
    // Never set in this test, so this is the default of a fresh result.
    EXPECT_EQ(json["historySaved"], false);
}

}  // namespace
}  // namespace quillfern::core::cleanup::execution_progress_test
