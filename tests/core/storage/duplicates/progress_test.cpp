// The duplicate scan's progress emitter with an injected clock: the 120 ms throttle, forced
// payloads, the counts a failed fast enumeration gives back, and the hashing steps.
#include "core/storage/duplicates/progress.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace duplicates_progress_test {

using namespace quillfern::core::storage::duplicates;
using quillfern::core::shared::progress::OperationProgress;

namespace {

struct Emitter : ::testing::Test {
    std::uint64_t now = 1'000'000;
    std::vector<OperationProgress> sent;
    DuplicateProgressEmitter emitter{[this](const OperationProgress& payload) { sent.push_back(payload); }, 42,
                                     [this] { return now; }};
};

}  // namespace

TEST_F(Emitter, ThrottlesUnforcedReportsTo120Milliseconds) {
    emitter.record_file(OperationStage::Analyzing, R"(\\?\C:\data\a.bin)", 10);
    now += 50;
    emitter.record_file(OperationStage::Analyzing, R"(\\?\C:\data\b.bin)", 20);  // held back, still counted
    now += 80;                                                                     // 130 ms after the first
    emitter.report(OperationStage::ValidatingFiles, R"(\\?\C:\data\c.bin)", false);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].current_path, R"(C:\data\a.bin)");  // display form
    EXPECT_EQ(sent[0].operation_id, 42u);
    EXPECT_EQ(sent[0].items_scanned, 1u);
    EXPECT_EQ(sent[1].current_stage, OperationStage::ValidatingFiles);
    EXPECT_EQ(sent[1].items_scanned, 2u);
    EXPECT_EQ(sent[1].bytes_scanned, 30u);
    EXPECT_EQ(sent[1].elapsed_ms, 130u);

    now += 1;
    emitter.report(OperationStage::Analyzing, R"(C:\data)", true, 7, 700);  // forced: sent at once
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].found_items, 7u);
    EXPECT_EQ(sent[2].found_bytes, 700u);
    now += 10;
    emitter.report(OperationStage::Analyzing, R"(C:\data)", false);  // the forced one restarted the window
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(Emitter, RestoredCountsForgetAFailedAttemptAndReopenTheThrottle) {
    emitter.record_file(OperationStage::Analyzing, R"(C:\a)", 5);
    const auto [items, bytes] = emitter.counts();
    emitter.record_progress(R"(C:\)", 1000, 1 << 20);  // the fast attempt, later given up
    now += 10;
    emitter.restore_counts(items, bytes);
    emitter.record_file(OperationStage::Analyzing, R"(C:\b)", 6);  // sent at once although only 10 ms passed
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].items_scanned, 2u);
    EXPECT_EQ(sent[1].bytes_scanned, 11u);
}

TEST_F(Emitter, HashingStepsCountBothStagesAndTheLastStepIsAlwaysSent) {
    emitter.record_file(OperationStage::Analyzing, R"(C:\a)", 999);
    emitter.begin_stage(R"(C:\a)", 2);  // forced; hashed bytes start from 0
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].current_stage, OperationStage::HashingFiles);
    EXPECT_EQ(sent[1].bytes_scanned, 0u);
    EXPECT_EQ(sent[1].total_steps, 2u);
    now += 1;
    emitter.step(R"(C:\a)", 100);  // throttled
    EXPECT_EQ(sent.size(), 2u);
    now += 1;
    emitter.step(R"(C:\b)", 100);  // completes the announced steps
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].completed_steps, 2u);
    EXPECT_EQ(sent[2].bytes_scanned, 200u);

    now += 1;
    emitter.begin_stage(R"(C:\a)", 3);  // the second stage adds its steps and keeps the counts
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].total_steps, 5u);
    EXPECT_EQ(sent[3].completed_steps, 2u);
    EXPECT_EQ(sent[3].bytes_scanned, 200u);
}

TEST_F(Emitter, ReportsFromManyThreadsSendAtMostOneUnforcedPayloadPerWindow) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 1000; ++i) emitter.record_file(OperationStage::Analyzing, R"(C:\x)", 1);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sent.size(), 1u);  // the clock stood still
    EXPECT_EQ(emitter.counts().first, 4000u);
}

}  // namespace duplicates_progress_test
