// The duplicate-file commands through the bridge over a sandbox machine: paging and its plain-text
// failures, opening only copies the session holds, and a deletion answered with its result.
#include "app/bridge/command_bridge.hpp"
#include "app/commands/registry.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/storage/duplicates/session.hpp"
#include "tests/app/bridge/bridge_harness.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace duplicate_files_test {

namespace {

using quillfern::app::bridge::BridgeResponse;
using quillfern::app::bridge::CommandBridge;
using quillfern::core::filesystem::WindowsPath;
using quillfern::test::call;
using quillfern::tests::SandboxMachine;
namespace duplicates = quillfern::core::storage::duplicates;
namespace qlog = quillfern::core::log;
namespace storage_paths = quillfern::core::shared::storage_paths;

// The answer to a request that repeating cannot help: it carries a reason and is not retryable.
std::string refused(std::string_view operation, std::string_view reason) {
    return fmt::format(R"({{"code":"invalidInput","details":{{"operation":"{}","reason":"{}"}},"retryable":false}})", operation, reason);
}

// The general failure: no reason is given, and the caller may try again.
std::string operation_failed(std::string_view operation) {
    return fmt::format(R"({{"code":"operationFailed","details":{{"operation":"{}"}},"retryable":true}})", operation);
}

struct DuplicateFileCommands : ::testing::Test {
    quillfern::test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    CommandBridge bridge{quillfern::app::commands::standard_registry(), std::make_shared<quillfern::test::RecordingControl>(),
                         std::make_shared<quillfern::app::events::EventHub>()};
    // Static because the store that receives the results belongs to the process and outlives a
    // single test. Raising it before each publish gives each result a new id, the first being
    // 9001, so the neighbouring ids serve as scans the session does not hold.
    static inline std::uint64_t scan_id = 9000;

    void SetUp() override {
        // The process's coordinator and history keep their files in the runtime folder; a folder
        // configured earlier in this process serves as well.
        (void)storage_paths::configure(*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path()));
    }

    // Writes the file first and then reads its metadata back, so the entry describes what is on
    // the sandbox drive. The root is fixed, so paths passed in should lie under C:\Data.
    duplicates::DuplicateFileEntry copy(const std::string& path, std::string_view content) {
        machine.write_file(path, content);
        auto info = quillfern::core::filesystem::link_metadata(*quillfern::core::filesystem::file_system(), WindowsPath(path));
        EXPECT_TRUE(info);
        // As the scan records it, with the identity and change time the deletion compares.
        return {std::string(WindowsPath(path).file_name().value_or("")), path, R"(C:\Data)", info->size, 4096,
                quillfern::core::filesystem::metadata::modified_at_ms(info->entry_metadata()),
                quillfern::core::storage::scanned_identity_of(*info)};
    }

    // Publishes one group of the given copies as the process's scan result.
    std::uint64_t publish(std::vector<duplicates::DuplicateFileEntry> entries) {
        // The hash is made up, not computed from the contents; the id is its first 16 characters.
        // The list must not be empty, since the size per file is taken from its first entry, and
        // that has to happen before the entries are moved into the group.
        duplicates::DuplicateFileGroup group;
        group.hash = std::string(64, 'a');
        group.id = group.hash.substr(0, 16);
        group.bytes_per_file = entries.front().bytes;
        group.entries = std::move(entries);
        group.reclaimable_bytes = duplicates::reclaimable_bytes_of(group.entries);
        duplicates::DuplicateFileScanResult result;
        result.scan_id = ++scan_id;
        result.roots = {R"(C:\Data)"};
        result.groups = {group};
        // The totals are derived from the groups, so this comes after they are set and before the
        // result is moved into the store.
        duplicates::recompute_totals(result);
        EXPECT_TRUE(duplicates::session::process_store().publish(std::move(result)));
        return scan_id;
    }

    // A machine document with no shell section gives an empty array, so a test can count requests
    // even when nothing was opened.
    nlohmann::json requests() const {
        auto document = machine.document();
        return document.contains("shell") ? document["shell"].value("requests", nlohmann::json::array()) : nlohmann::json::array();
    }
};

}  // namespace

TEST_F(DuplicateFileCommands, PagesAnswerTheResultOrTheirPlainFailure) {
    const std::uint64_t scan = publish({copy(R"(C:\Data\a.txt)", "x"), copy(R"(C:\Data\b.txt)", "x")});
    // The page has room for 40 groups and there is one, so no next offset is expected.
    auto page = call(bridge, "get_duplicate_file_groups", fmt::format(R"({{"scanId":{},"offset":0,"limit":40}})", scan));
    ASSERT_EQ(page.response.kind, BridgeResponse::Kind::Ok) << page.response.body;
    const auto json = nlohmann::json::parse(page.response.body);
    EXPECT_EQ(json["scanId"], scan);
    EXPECT_TRUE(json["nextOffset"].is_null());
    EXPECT_EQ(json["groups"][0]["entries"][1]["path"], R"(C:\Data\b.txt)");

    // A scan the session no longer holds is refused for good with its reason; the other failures are plain.
    const struct {
        std::string args;
        std::string_view text;
        std::string answer;
    } failures[] = {
        {fmt::format(R"({{"scanId":{},"offset":0,"limit":0}})", scan), duplicates::page_size_zero_message,
         operation_failed("get_duplicate_file_groups")},
        {fmt::format(R"({{"scanId":{},"offset":2,"limit":1}})", scan), duplicates::page_offset_message,
         operation_failed("get_duplicate_file_groups")},
        {fmt::format(R"({{"scanId":{},"offset":0,"limit":1}})", scan - 1), duplicates::session_expired_message,
         refused("get_duplicate_file_groups", "scanExpired")},
    };
    // Two of the failures give the client the same answer, so the log text is what tells a zero
    // page size from an offset past the end. The latter asks for offset 2 where one group exists.
    // Each case has its own capture, which keeps the count at one line.
    for (const auto& [args, text, expected] : failures) {
        qlog::ScopedCapture capture;
        auto answer = call(bridge, "get_duplicate_file_groups", args);
        EXPECT_EQ(answer.response.body, expected) << args;
        const auto logged = capture->matching("command_failed operation=get_duplicate_file_groups ");
        ASSERT_EQ(logged.size(), 1u) << args;
        EXPECT_TRUE(logged[0].ends_with(fmt::format(" error={}", text))) << logged[0];
    }
}

TEST_F(DuplicateFileCommands, OpensOnlyCopiesTheSessionHolds) {
    const std::uint64_t scan = publish({copy(R"(C:\Data\clip.mp4)", "x"), copy(R"(C:\Data\again.mp4)", "x")});
    // The path is compared exactly as the scan recorded it, although Windows would open either
    // spelling. The last case uses the right path with an id one too high, so the scan id alone
    // decides.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"scanId", scan}, {"selectedPath", R"(C:\Data\clip.mp4)"}}, "null"},
        {{{"scanId", scan}, {"selectedPath", R"(C:\Data\CLIP.mp4)"}}, refused("open_duplicate_file_entry", "notInScan")},  // another spelling
        {{{"scanId", scan + 1}, {"selectedPath", R"(C:\Data\clip.mp4)"}}, refused("open_duplicate_file_entry", "scanExpired")},
    };
    for (const auto& [args, expected] : cases) {
        auto answer = call(bridge, "open_duplicate_file_entry", args.dump());
        EXPECT_EQ(answer.response.body, expected) << args;
    }
    // Of the three calls, one reached the shell; the refusals left no request behind.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0]["path"], R"(C:\Data\clip.mp4)");
}

TEST_F(DuplicateFileCommands, DeletesChosenCopiesAndAnswersTheResult) {
    auto keep = copy(R"(C:\Data\keep.txt)", "same");
    auto gone = copy(R"(C:\Data\gone.txt)", "same");
    const std::uint64_t scan = publish({keep, gone});
    // The candidate repeats the size and change time from the scan, which lets the deletion notice
    // a file that has changed since.
    const nlohmann::json candidate = {{"path", gone.path}, {"expectedBytes", gone.bytes}, {"expectedModifiedAtMs", *gone.modified_at_ms}};

    // Same candidate, wrong scan id. The local name hides the helper `refused`, so the expected
    // answer is written out in full.
    auto refused = call(bridge, "delete_duplicate_files_permanently",
                        nlohmann::json{{"scanId", scan + 1}, {"candidates", {candidate}}}.dump());
    EXPECT_EQ(refused.response.body, R"({"code":"invalidInput","details":{"operation":"delete_duplicate_files_permanently","reason":"scanExpired"},"retryable":false})");
    // The refusal must leave the file in place, which the next call also needs in order to have
    // something to delete.
    EXPECT_TRUE(machine.exists(gone.path));

    auto answer = call(bridge, "delete_duplicate_files_permanently", nlohmann::json{{"scanId", scan}, {"candidates", {candidate}}}.dump());
    ASSERT_EQ(answer.response.kind, BridgeResponse::Kind::Ok) << answer.response.body;
    const auto json = nlohmann::json::parse(answer.response.body);
    // The result lists the path exactly as it was sent, and the copy that was not chosen must
    // survive.
    EXPECT_EQ(json["removedPaths"], nlohmann::json::array({gone.path}));
    EXPECT_EQ(json["failed"], nlohmann::json::array());
    EXPECT_FALSE(machine.exists(gone.path));
    EXPECT_TRUE(machine.exists(keep.path));
}

}  // namespace duplicate_files_test
