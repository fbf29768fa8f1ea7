// Application leftovers on a platform without leftover discovery: the scan reports only whether the
// inventory stayed complete and unchanged; the removal refuses in a fixed order and, once past its
// checks, always ends with "application leftover inventory is incomplete".
#include "core/applications/leftovers/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace leftovers_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::leftovers;
using quillfern::core::shared::CoreErrorCode;
using quillfern::core::shared::PlatformResult;
using quillfern::core::shared::operation::OperationKind;
namespace storage_paths = quillfern::core::shared::storage_paths;
namespace qlog = quillfern::core::log;

// The scripted callbacks read this fixture's members on every call, so a test changes what the
// platform answers by assigning to revisions or applications_complete. They capture this, which
// the constructor body may do because by then all members exist.
class Leftovers : public ::testing::Test {
protected:
    Leftovers() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c");
        EXPECT_TRUE(storage.configure(*paths));
        // The flag is read when the callback runs, not when it is installed, so a test can flip it
        // between two scans. The rest of the inventory keeps its default values.
        platform.collect = [this]() -> PlatformResult<InstalledApplicationInventory> {
            InstalledApplicationInventory inventory;
            inventory.applications_complete = applications_complete;
            return inventory;
        };
        platform.revision = [this]() -> PlatformResult<std::string> {
            // An empty list stands for a revision that cannot be read: the callback returns an Io
            // error instead of a string.
            if (revisions.empty())
                return std::unexpected(quillfern::core::shared::PlatformError::make(quillfern::core::shared::PlatformErrorKind::Io, "gone"));
            auto next = revisions.front();
            // The last entry is never erased, so it answers every later call. With {"r1", "r2"}
            // the first read gives r1 and all others r2; with {"r1"} every read gives r1, however
            // many reads a scan makes.
            if (revisions.size() > 1) revisions.erase(revisions.begin());
            return next;
        };
    }

    LeftoverServices services() { return {coordinator, platform, cache}; }

    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    // Built from storage, so it must stay declared below it: members are initialised in
    // declaration order.
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    quillfern::tests::ScriptedApplicationPlatform platform;
    catalog::InventoryCache cache;
    std::vector<std::string> revisions{"r1"};
    bool applications_complete = true;
};

// A scan counts as complete only if the application list is complete and the revision reads the
// same throughout. Each other row breaks one of these conditions, and the scan must still succeed
// and report false rather than return an error.
TEST_F(Leftovers, ScanIsUnsupportedAndCompleteOnlyWhenTheRevisionHeld) {
    struct Case {
        const char* name;
        std::vector<std::string> revisions;
        bool applications_complete;
        bool expected;
    } cases[] = {
        {"unchanged", {"r1"}, true, true},
        {"moved during the capture", {"r1", "r2"}, true, false},
        {"unreadable", {}, true, false},
        {"application list incomplete", {"r1"}, false, false},
    };
    for (const auto& each : cases) {
        revisions = each.revisions;
        applications_complete = each.applications_complete;
        // The cache belongs to the fixture and outlives a case. It is emptied here so that a scan
        // cannot be answered from the inventory of the row before.
        if (auto slot = cache.lock()) **slot = std::nullopt;
        // A new capture for each row, so that the count of one below covers this row's scan alone.
        qlog::ScopedCapture capture;
        auto scanned = scan_command(services());
        ASSERT_TRUE(scanned) << each.name;
        EXPECT_EQ(scanned->inventory_complete, each.expected) << each.name;
        const auto json = quillfern::core::shared::record_codec::write(*scanned);
        EXPECT_EQ(json["schemaVersion"], 2) << each.name;
        EXPECT_EQ(json["supported"], false);
        EXPECT_EQ(json["accessLimited"], false);
        // Compared with an empty array, so a null in its place would fail.
        EXPECT_EQ(json["candidates"], nlohmann::ordered_json::array());
        EXPECT_EQ(json["totalBytes"], 0);
        EXPECT_EQ(json["totalFileCount"], 0);
        EXPECT_EQ(json["skippedCount"], 0);
        // The expected text stops at elapsed_ms= because the duration differs from run to run.
        EXPECT_EQ(capture->matching(fmt::format("application_leftover_scan_finished supported=false inventory_complete={} "
                                                "access_limited=false candidate_count=0 total_bytes=0 skipped_count=0 elapsed_ms=",
                                                each.expected))
                      .size(),
                  1u)
            << each.name;
    }
}

TEST_F(Leftovers, RemovalRefusesInItsOrderAndNeverRemoves) {
    // Zero expected bytes are allowed as long as the file count is at least one; the last row of
    // the table relies on this item passing every check.
    const ApplicationLeftoverPlanItem valid{"c1", 0, 1, "f1"};
    // It has the same id as valid, so the two together are a duplicate, while alone it is refused
    // for its zero file count.
    const ApplicationLeftoverPlanItem zero_files{"c1", 5, 0, "f1"};
    const std::string busy = "busy";
    // Several rows carry more than one fault, and the message shows which check comes first: no
    // items, then duplicates, then invalid items, then the blank operation id, then the
    // coordinator. The row with valid and zero_files also has an empty operation id, yet reports
    // the duplicate. The blank id mixes U+3000, a space and a tab, so blankness is not limited to
    // ASCII spaces.
    struct Case {
        const char* name;
        std::vector<ApplicationLeftoverPlanItem> items;
        std::string operation_id;
        CoreErrorCode code;
        std::string message;  // "busy": the coordinator's refusal, so the checks before it passed
    } cases[] = {
        {"no items, blank id", {}, " ", CoreErrorCode::OperationFailed, "application leftover plan contains no candidates"},
        {"duplicate before validity", {valid, zero_files}, "", CoreErrorCode::OperationFailed,
         "application leftover plan contains duplicate candidates"},
        {"zero file count", {zero_files}, "", CoreErrorCode::OperationFailed,
         "application leftover plan contains an invalid reviewed candidate"},
        {"empty id", {{"", 1, 1, "f"}}, "run", CoreErrorCode::OperationFailed,
         "application leftover plan contains an invalid reviewed candidate"},
        {"empty fingerprint", {{"c", 1, 1, ""}}, "run", CoreErrorCode::OperationFailed,
         "application leftover plan contains an invalid reviewed candidate"},
        {"blank id before any operation", {valid}, "\u3000 \t", CoreErrorCode::InvalidInput, "deep cleanup operation id must not be empty"},
        {"valid, same kind running", {valid}, "run", CoreErrorCode::OperationBusy, busy},
    };
    {
        // A running removal: any check that passes reaches the coordinator and is refused there.
        auto running = coordinator.begin(OperationKind::ApplicationLeftoverCleanup);
        // Held until the block ends. The runs further down need it released, or they would be
        // refused as busy too.
        ASSERT_TRUE(running);
        for (const auto& each : cases) {
            // Every row asks for a dry run, so a dry run is held to the same checks and is refused
            // while a removal is running.
            auto executed = execute_reviewed(services(), each.items, true, each.operation_id);
            ASSERT_FALSE(executed) << each.name;
            EXPECT_EQ(executed.error().code, each.code) << each.name << ": " << executed.error().diagnostic;
            // The busy row is checked by its code alone, since the wording of that refusal belongs
            // to the coordinator.
            if (each.message != busy) {
                EXPECT_EQ(executed.error().diagnostic, each.message) << each.name;
            }
        }
        // Not one of the refusals above got as far as reading the application list.
        EXPECT_EQ(platform.collect_calls, 0u);
    }
    // The fixture's defaults give a complete application list and a steady revision, yet both
    // modes must end in the same refusal, after exactly one scan each.
    for (const bool dry_run : {true, false}) {
        qlog::ScopedCapture capture;
        auto executed = execute_reviewed(services(), {valid, {"c0", 9, 2, "f0"}}, dry_run, "run");
        ASSERT_FALSE(executed);
        EXPECT_EQ(executed.error().code, CoreErrorCode::OperationFailed);
        EXPECT_EQ(executed.error().diagnostic, "application leftover inventory is incomplete");
        EXPECT_EQ(capture->matching("application_leftover_scan_finished supported=false").size(), 1u);
    }
}

// Items come back ordered by candidate id, here a, ab, b, whatever order they were given in.
TEST(LeftoverPlan, IsSortedSummedAndSelfChecking) {
    auto plan = build_plan({{"b", UINT64_MAX, 1, "fb"}, {"a", 2, 1, "fa"}, {"ab", 0, 3, "fab"}}, 7);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->items.size(), 3u);
    EXPECT_EQ(plan->items[0].candidate_id, "a");
    EXPECT_EQ(plan->items[1].candidate_id, "ab");
    // The sum stops at the maximum instead of wrapping: UINT64_MAX + 2 + 0 would otherwise come
    // out as 1.
    EXPECT_EQ(plan->expected_bytes, UINT64_MAX);
    EXPECT_EQ(plan->plan_hash.size(), 64u);
    // The id is derived from the hash, using its first 16 of 64 characters.
    EXPECT_EQ(plan->plan_id, "application-leftover-plan-" + plan->plan_hash.substr(0, 16));
    EXPECT_TRUE(validate_plan(*plan));

    auto edited = *plan;
    // The item goes from 2 to 3 bytes while the stored hash stays. The total is still UINT64_MAX,
    // so comparing totals alone would not notice the edit.
    edited.items[0].expected_bytes = 3;
    EXPECT_EQ(validate_plan(edited).error().diagnostic, "application leftover plan integrity validation failed");
    auto other_version = *plan;
    // A foreign version gets its own message with the number in it, not the integrity failure.
    other_version.schema_version = 2;
    EXPECT_EQ(validate_plan(other_version).error().diagnostic, "unsupported application leftover plan schema version: 2");
    // The same items with a different second argument must hash differently, so that argument is
    // part of what the hash covers.
    EXPECT_NE(build_plan({{"a", 2, 1, "fa"}}, 8)->plan_hash, build_plan({{"a", 2, 1, "fa"}}, 7)->plan_hash);
}

}  // namespace

}  // namespace leftovers_test
