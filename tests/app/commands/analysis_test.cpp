// The analysis commands through the bridge over a sandbox machine: analyze_path with its progress
// events and cancellation, and the two entry commands on the session it leaves.
#include "app/bridge/command_bridge.hpp"
#include "app/commands/operation_link.hpp"
#include "app/commands/registry.hpp"
#include "app/events_hub.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/app/bridge/bridge_harness.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace analysis_test {

namespace {

using quillfern::app::bridge::BridgeEvent;
using quillfern::app::bridge::BridgeResponse;
using quillfern::app::bridge::CommandBridge;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::test::call;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;
namespace storage_paths = quillfern::core::shared::storage_paths;

// Collects events; waits (generously) for one that satisfies a condition.
class Inbox {
public:
    void operator()(const BridgeEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // The condition is run under the lock against all events so far, again after each arrival, so
    // it must not call back into this inbox. The result holds every event collected, not just the
    // match, and after a time-out it may hold no match.
    std::vector<BridgeEvent> wait_until(const std::function<bool(const BridgeEvent&)>& wanted) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return std::ranges::any_of(events_, wanted); });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BridgeEvent> events_;
};

// Each test gets its own machine, hub and bridge. The bridge shares the hub, so a test can
// subscribe on the hub directly and see what commands sent through the bridge emit.
struct AnalysisCommands : ::testing::Test {
    quillfern::test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    std::shared_ptr<quillfern::app::events::EventHub> hub = std::make_shared<quillfern::app::events::EventHub>();
    CommandBridge bridge{quillfern::app::commands::standard_registry(), quillfern::app::commands::operations::coordinator_control(),
                         hub};

    void SetUp() override {
        // The process's coordinator keeps its lock files in the runtime folder; a folder configured
        // earlier in this process serves as well.
        (void)storage_paths::configure(*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path()));
        // Four files under three top-level entries: a.txt, docs with 80,000 bytes on two levels,
        // and music with 5,000. The tests rely on these counts and on docs being by far the
        // largest.
        machine.write_file(R"(C:\tree\a.txt)", "hello");
        machine.write_file(R"(C:\tree\docs\b.txt)", std::string(10'000, 'b'));
        machine.write_file(R"(C:\tree\docs\deep\c.bin)", std::string(70'000, 'c'));
        machine.write_file(R"(C:\tree\music\d.mp3)", std::string(5'000, 'd'));
    }

    // Parsing is told not to throw, so a body that is not JSON gives a discarded value after the
    // failed expectation has printed it. Tests that expect an error call the bridge directly.
    nlohmann::json analyze(const std::string& path, bool refresh = true) {
        auto answer = call(bridge, "analyze_path", nlohmann::json{{"path", path}, {"refresh", refresh}}.dump());
        EXPECT_EQ(answer.response.kind, BridgeResponse::Kind::Ok) << answer.response.body;
        return nlohmann::json::parse(answer.response.body, nullptr, false);
    }
};

// Works out the expected size independently, from the host files behind the sandbox. It sums
// allocated space, which st_blocks gives in units of 512 bytes: 8 blocks count as 4,096 even for a
// 5-byte file. Links are skipped explicitly because is_regular_file follows them.
std::uint64_t host_allocated_below(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        struct stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

}  // namespace

TEST_F(AnalysisCommands, AnalyzePathAnswersTheTreesTotalsAndReportsProgress) {
    Inbox inbox;
    auto subscription = hub->subscribe(std::ref(inbox));
    auto result = analyze(R"(C:\tree)");
    const std::uint64_t expected = host_allocated_below(machine.host_path(R"(C:\tree)"));
    EXPECT_EQ(result["root"], R"(C:\tree)");
    EXPECT_EQ(result["totalBytes"], expected);
    EXPECT_EQ(result["skippedCount"], 0);
    ASSERT_EQ(result["entries"].size(), 3u);
    // Folders and files count the same allocation: the rows add up to the total.
    std::uint64_t entry_files = 0, entry_bytes = 0;
    for (const auto& entry : result["entries"]) {
        const auto host = machine.host_path(entry["path"].get<std::string>());
        struct stat file {};
        const bool folder = entry["isDirectory"].get<bool>();
        if (!folder) {
            EXPECT_EQ(::lstat(host.c_str(), &file), 0);
        }
        // A folder's row must equal the sum of the files below it, while a file's row is its own
        // allocation. Both use the same measure, so the rows can be added up and compared with the
        // total.
        const std::uint64_t bytes = folder ? host_allocated_below(host) : static_cast<std::uint64_t>(file.st_blocks) * 512;
        EXPECT_EQ(entry["bytes"], bytes) << entry["path"];
        entry_bytes += entry["bytes"].get<std::uint64_t>();
        entry_files += entry["fileCount"].get<std::uint64_t>();
    }
    // One for a.txt, two for docs including the nested file, and one for music.
    EXPECT_EQ(entry_files, 4u);
    EXPECT_EQ(entry_bytes, expected);
    // The largest entry comes first, although a.txt would lead by name.
    EXPECT_EQ(result["entries"][0]["name"], "docs");
    EXPECT_EQ(result["entries"][0]["bytes"], host_allocated_below(machine.host_path(R"(C:\tree\docs)")));

    // Progress arrives on another thread, perhaps after the answer, so the test waits for the
    // event that reports all four files and the full byte count. The object check comes first
    // because indexing another kind of JSON value by key would throw.
    auto events = inbox.wait_until([&](const BridgeEvent& event) {
        auto payload = nlohmann::json::parse(event.payload, nullptr, false);
        return payload.is_object() && payload["itemsScanned"] == 4 && payload["bytesScanned"] == expected;
    });
    // Stops the test here if nothing came, since back() below needs at least one event.
    ASSERT_FALSE(events.empty());
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "analysis-progress");
        auto payload = nlohmann::json::parse(event.payload);
        EXPECT_EQ(payload["currentStage"], "analyzing");
    }
    EXPECT_EQ(nlohmann::json::parse(events.back().payload)["currentPath"], R"(C:\tree)");
}

TEST_F(AnalysisCommands, CancelAnalysisEndsARunningAnalysis) {
    // The cancel is issued from inside the listing of docs, so it is certain to land while the
    // analysis is running, with no sleeps or racing threads. It must answer without waiting for
    // the analysis to end, because the analysis is itself waiting for this callback.
    machine.faults().add(FaultRule::run("list_directory", R"(C:\tree\docs)", [this] {
        EXPECT_EQ(call(bridge, "cancel_analysis").response.body, "null");
    }));
    auto answer = call(bridge, "analyze_path", R"({"path":"C:\\tree","refresh":true})");
    EXPECT_EQ(answer.response.kind, BridgeResponse::Kind::CommandError);
    // A cancelled analysis answers with an error that names the operation, not with partial
    // totals, and marks it as not retryable.
    EXPECT_EQ(answer.response.body, R"({"code":"operationCancelled","details":{"operation":"analyze_path"},"retryable":false})");
}

TEST_F(AnalysisCommands, DeletingAnEntryRemovesItAndUpdatesTheSession) {
    auto result = analyze(R"(C:\tree)");
    const auto scan_id = result["scanId"].get<std::uint64_t>();
    // The iterator points into result, so result must stay alive and unchanged while the later
    // checks read the entry's bytes through it.
    const auto music = std::ranges::find_if(result["entries"], [](const auto& entry) { return entry["name"] == "music"; });
    ASSERT_NE(music, result["entries"].end());
    // The same request is sent twice: the scan id stays valid after the deletion, and what changes
    // is whether the session still holds the path.
    const nlohmann::json request{{"scanId", scan_id}, {"selectedPath", R"(C:\tree\music)"}};

    auto deleted = call(bridge, "delete_analysis_entry_permanently", request.dump());
    ASSERT_EQ(deleted.response.kind, BridgeResponse::Kind::Ok) << deleted.response.body;
    // Released: what the file's removal freed (its 5,000 bytes); removed: what the analysis counted.
    EXPECT_EQ(nlohmann::json::parse(deleted.response.body),
              (nlohmann::json{{"removedPath", R"(C:\tree\music)"},
                              {"releasedBytes", 5000},
                              {"removedFileCount", 1},
                              {"removedBytes", (*music)["bytes"]},
                              {"complete", true},
                              {"remainingBytes", 0},
                              {"remainingFileCount", 0},
                              {"failureMessage", nullptr},
                              {"failureReason", nullptr}}));
    EXPECT_FALSE(machine.exists(R"(C:\tree\music)"));

    // The session no longer holds the entry: asking again cannot help.
    qlog::ScopedCapture capture;
    auto again = call(bridge, "delete_analysis_entry_permanently", request.dump());
    EXPECT_EQ(again.response.body,
              R"({"code":"invalidInput","details":{"operation":"delete_analysis_entry_permanently","reason":"notInScan"},"retryable":false})");
    // The log names the item by a label derived from its path. The test builds the label with the
    // same function, so it does not depend on the label's format.
    const auto label = quillfern::core::filesystem::metadata::path_log_label(quillfern::core::filesystem::WindowsPath(R"(C:\tree\music)"));
    EXPECT_EQ(capture->matching("analysis_permanent_delete_failed path="),
              std::vector<std::string>{"analysis_permanent_delete_failed path=" + label +
                                       " error=the selected item is not part of the current disk analysis"});
    // Asks without a refresh, so the deletion must show up in the answer even though no new scan
    // was requested. The total has to fall by exactly what the music row had counted: a row of
    // 8,192 bytes lowers it by 8,192.
    auto later = analyze(R"(C:\tree)", false);
    EXPECT_EQ(later["entries"].size(), 2u);
    EXPECT_EQ(later["totalBytes"], result["totalBytes"].get<std::uint64_t>() - (*music)["bytes"].get<std::uint64_t>());
}

TEST_F(AnalysisCommands, OpenAnalysisEntryOpensOnlyEntriesOfTheSession) {
    auto result = analyze(R"(C:\tree)");
    const auto scan_id = result["scanId"].get<std::uint64_t>();
    // The capture starts after the analysis and spans both open calls, so the counts below cover
    // the accepted and the refused request together.
    qlog::ScopedCapture capture;
    auto opened = call(bridge, "open_analysis_entry", nlohmann::json{{"scanId", scan_id}, {"selectedPath", R"(C:\tree\a.txt)"}}.dump());
    EXPECT_EQ(opened.response.body, "null");
    // The emulated machine records what the shell was asked to open, so the test can check the
    // exact path without launching anything.
    auto requests = machine.document()["shell"]["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], R"(C:\tree\a.txt)");
    EXPECT_EQ(capture->matching("storage_entry_open_dispatched domain=analysis scan_id=" + std::to_string(scan_id)).size(), 1u);

    // The path differs from the scanned one only in case. The session compares the text exactly,
    // so this counts as not in the scan although Windows would normally find the same file.
    auto refused = call(bridge, "open_analysis_entry", nlohmann::json{{"scanId", scan_id}, {"selectedPath", R"(C:\tree\A.TXT)"}}.dump());
    EXPECT_EQ(refused.response.body, R"({"code":"invalidInput","details":{"operation":"open_analysis_entry","reason":"notInScan"},"retryable":false})");
    // Still one after two calls: the refused one is turned away before it is logged as a request.
    EXPECT_TRUE(capture->matching("storage_entry_open_requested domain=analysis scan_id=" + std::to_string(scan_id)).size() == 1u);
}

}  // namespace analysis_test
