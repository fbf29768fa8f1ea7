/*
 * Checks how scan progress is counted, throttled and turned into JSON. Worker calls add to running
 * totals, and a payload goes to the callback when 100 ms have passed since the last one or when
 * emit_now asks for it. Totals therefore keep growing while payloads are held back, and the next
 * payload carries them all. Time comes from a counter that the tests move by hand, so the window
 * limits are exact and nothing sleeps.
 */
#include "core/shared/progress.hpp"

#include "core/shared/progress_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace shared_progress_test {

using namespace quillfern::core::shared::progress;

namespace {

// Each test gets its own clock, list of payloads and lock. The reporter calls back into these
// members, so it must be gone before the fixture is, as it is when a test keeps it in a local
// variable.
class ReporterTest : public ::testing::Test {
protected:
    // Milliseconds, starting well above zero so that a test can set the clock back by 2'000
    // without the unsigned value wrapping. It is atomic because worker threads read it through the
    // reporter.
    std::atomic<std::uint64_t> now{1'000'000};
    std::mutex mutex;
    std::vector<OperationProgress> sent;

    // Elapsed time counts from this call, so create the reporter before moving the clock.
    std::unique_ptr<ScanProgressReporter> make(std::uint64_t total_steps) {
        return std::make_unique<ScanProgressReporter>(
            [this](const OperationProgress& payload) {
                // The callback may run on whichever thread reports, hence the lock around the
                // vector.
                std::lock_guard lock(mutex);
                sent.push_back(payload);
            },
            7, total_steps, [this] { return now.load(); });
    }
};

TEST_F(ReporterTest, ThrottledReportsGoOutAtMostEvery100Ms) {
    auto reporter = make(0);
    reporter->report(OperationStage::Analyzing, "C:\\a");  // the first always goes out
    now += 40;
    reporter->record_item(OperationStage::Analyzing, "C:\\b", 10);
    now += 40;
    // This call and the one before fall at 80 and 40 ms and send nothing, but they still count: 1
    // + 4 = 5 items and 10 + 20 = 30 bytes appear in the payload sent at 100 ms.
    reporter->record_items(OperationStage::Analyzing, "C:\\c", 4, 20);
    EXPECT_EQ(sent.size(), 1u);
    now += 20;  // 100 ms after the first
    reporter->report(OperationStage::Analyzing, "C:\\d");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].current_path, "C:\\d");
    EXPECT_EQ(sent[1].items_scanned, 5u);
    EXPECT_EQ(sent[1].bytes_scanned, 30u);
    EXPECT_EQ(sent[1].elapsed_ms, 100u);
    EXPECT_EQ(sent[1].operation_id, 7u);

    // An immediate report right after still goes out and restarts the window.
    now += 1;
    // Sent at 101 ms, so the next throttled report is due at 201 ms. The one at 200 ms is held
    // back, though it lies a full 100 ms after the last throttled payload.
    reporter->emit_now(OperationStage::ValidatingFiles, "C:\\e");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].current_stage, OperationStage::ValidatingFiles);
    now += 99;
    reporter->report(OperationStage::Analyzing, "C:\\f");
    EXPECT_EQ(sent.size(), 3u);
    now += 1;
    reporter->report(OperationStage::Analyzing, "C:\\g");
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(ReporterTest, StepsStopAtTheTotalAndOnlyFindingsCount) {
    auto reporter = make(3);
    reporter->complete_step(OperationStage::Analyzing, "a", 100);
    reporter->complete_step(OperationStage::Analyzing, "b", 0);  // counted, found nothing
    reporter->complete_step(OperationStage::Analyzing, "c", 200);
    // Dropping the whole call keeps the findings in line with the steps: 100 + 200 = 300 bytes
    // from 2 findings, without the 500.
    reporter->complete_step(OperationStage::Analyzing, "d", 500);  // beyond the total: nothing counts
    reporter->emit_now(OperationStage::Analyzing, "e");
    const auto& last = sent.back();
    EXPECT_EQ(last.completed_steps, 3u);
    EXPECT_EQ(last.total_steps, 3u);
    EXPECT_EQ(last.found_items, 2u);
    EXPECT_EQ(last.found_bytes, 300u);
}

TEST_F(ReporterTest, PathsAreSentInDisplayForm) {
    auto reporter = make(0);
    // The long-path prefix is removed for display. For a network share the `UNC` part goes too and
    // the two leading backslashes come back.
    reporter->emit_now(OperationStage::HashingFiles, "\\\\?\\C:\\Users\\ann\\big.iso");
    reporter->emit_now(OperationStage::HashingFiles, "\\\\?\\UNC\\nas\\share\\x");
    EXPECT_EQ(sent[0].current_path, "C:\\Users\\ann\\big.iso");
    EXPECT_EQ(sent[1].current_path, "\\\\nas\\share\\x");
}

TEST_F(ReporterTest, AClockSetBackNeverGivesNegativeTimes) {
    auto reporter = make(0);
    now += 500;
    reporter->report(OperationStage::Analyzing, "a");  // sent at start + 500
    ASSERT_EQ(sent.size(), 1u);
    // The clock now stands 1'500 ms before the start. Plain unsigned subtraction would give a huge
    // elapsed time, so the reporter has to stop at 0.
    now -= 2'000;  // set back before the start
    reporter->report(OperationStage::Analyzing, "b");
    EXPECT_EQ(sent.size(), 1u);
    // Sending also moves the window to the earlier clock. Without that, throttled reports would
    // stay silent until the clock caught up with the old payload.
    reporter->emit_now(OperationStage::Analyzing, "c");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].elapsed_ms, 0u);
    // Throttled reports resume 100 ms past the last payload.
    now += 99;
    reporter->report(OperationStage::Analyzing, "d");
    EXPECT_EQ(sent.size(), 2u);
    now += 1;
    reporter->report(OperationStage::Analyzing, "e");
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(ReporterTest, CountsFromManyThreadsAddUpAndOneThreadWinsEachWindow) {
    auto reporter = make(1'000);
    constexpr int threads = 4;
    constexpr int per_thread = 2'500;
    {
        // The inner scope joins the threads when the vector is destroyed. After that the list can
        // be read without the lock and the totals are final.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i) {
                    reporter->record_item(OperationStage::Analyzing, "x", 2);
                    reporter->complete_step(OperationStage::Analyzing, "x", 1);
                }
            });
    }
    EXPECT_EQ(sent.size(), 1u);  // the clock never moved: only the first report went out
    reporter->emit_now(OperationStage::Analyzing, "done");
    // 4 threads with 2'500 rounds give 10'000 items of 2 bytes each. Steps stop at 1'000, and
    // findings stop with them.
    EXPECT_EQ(sent.back().items_scanned, 10'000u);
    EXPECT_EQ(sent.back().bytes_scanned, 20'000u);
    EXPECT_EQ(sent.back().completed_steps, 1'000u);
    EXPECT_EQ(sent.back().found_items, 1'000u);
    EXPECT_EQ(sent.back().found_bytes, 1'000u);
}

TEST(ProgressJson, PayloadAndVolumeUseCamelCaseKeysInOrder) {
    // The numbers all differ, so two swapped fields would show in the text.
    OperationProgress progress{42, OperationStage::DiscoveringApplications, "C:\\x", 1, 2, 3, 4, 5, 6, 7};
    nlohmann::ordered_json json = progress;
    EXPECT_EQ(json.dump(),
              R"({"operationId":42,"currentStage":"discoveringApplications","currentPath":"C:\\x",)"
              R"("itemsScanned":1,"bytesScanned":2,"completedSteps":3,"totalSteps":4,"foundItems":5,)"
              R"("foundBytes":6,"elapsedMs":7})");
    EXPECT_EQ(json.get<OperationProgress>(), progress);

    VolumeInfo volume{"Local Disk", "C:\\", 100, 40, 60};
    nlohmann::ordered_json volume_json = volume;
    EXPECT_EQ(volume_json.dump(),
              R"({"name":"Local Disk","mountPoint":"C:\\","totalBytes":100,"availableBytes":40,"usedBytes":60})");
    EXPECT_EQ(volume_json.get<VolumeInfo>(), volume);
}

TEST(ProgressJson, StagesTravelByTheirExactNames) {
    const std::pair<OperationStage, const char*> stages[] = {
        {OperationStage::Analyzing, "analyzing"},
        {OperationStage::ValidatingFiles, "validatingFiles"},
        {OperationStage::HashingFiles, "hashingFiles"},
        {OperationStage::DiscoveringApplications, "discoveringApplications"},
        {OperationStage::CheckingProcesses, "checkingProcesses"},
        {OperationStage::ValidatingApplications, "validatingApplications"},
        {OperationStage::InspectingApplications, "inspectingApplications"},
    };
    // Each stage is checked in both directions, so a stage can't be written under a name that
    // reads back as another.
    for (auto [stage, name] : stages) {
        EXPECT_EQ(nlohmann::json(stage), name);
        EXPECT_EQ(nlohmann::json(name).get<OperationStage>(), stage);
    }
    // An unknown spelling or a number throws and does not fall back to a first stage.
    EXPECT_THROW(nlohmann::json("Analyzing").get<OperationStage>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(0).get<OperationStage>(), nlohmann::json::exception);
}

}  // namespace

}  // namespace shared_progress_test
