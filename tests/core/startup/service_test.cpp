/*
 * Runs whole catalog scans against a scripted port and checks what each leaves behind: the session
 * in the slot, the log records and the files in the storage folder. All scans of one test share
 * the fixture's port, coordinator, slot and storage, so a later scan meets what an earlier one
 * stored. The port hands out one scripted answer per collection, so a test has to set the answers
 * before it scans. Log records are checked through a capture that must be alive before the scan
 * starts.
 */
#include "core/startup/service.hpp"

#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/startup/aggregation.hpp"
#include "core/startup/startup_port.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace startup_service_test {

namespace {

using namespace quillfern::core::startup;
namespace shared = quillfern::core::shared;
namespace qlog = quillfern::core::log;

// Answers each collection with the next scripted reports; a hook runs during the collection.
class ScriptedStartupPort final : public StartupPort {
public:
    // One entry per expected collection, used in order. A collection beyond the last entry throws
    // from at() instead of repeating an answer.
    std::vector<std::vector<PlatformStartupSourceReport>> answers;
    std::function<void()> during;
    mutable std::size_t calls = 0;
    mutable bool saw_cancelled = false;
    shared::PlatformResult<bool> elevation = true;

    shared::PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(
        shared::CancellationCheck cancelled) const override {
        // The hook comes before the cancellation check, so a cancel that it requests is already
        // seen by this same collection.
        if (during) during();
        saw_cancelled = cancelled();
        return answers.at(calls++);
    }
    shared::PlatformResult<bool> elevation_available() const override { return elevation; }
    shared::PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>&, const std::optional<std::string>&) const override {
        return {};
    }
};

PlatformStartupItem item(std::string provider, std::string name) {
    PlatformStartupItem out;
    out.provider_item_id = std::move(provider);
    out.display_name = std::move(name);
    out.configured_state = StartupConfiguredState::Enabled;
    return out;
}

struct StartupScanTest : ::testing::Test {
    quillfern::test::TempDir root;
    // Declared after the folder it points into and before the coordinator that is built on it.
    // Both storage roots are the same folder here.
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    StartupSessionSlot slot;
    ScriptedStartupPort port;
    ScanServices services() { return {port, coordinator, slot, storage}; }
};

TEST_F(StartupScanTest, AScanKeepsItsSessionAndACancelledScanKeepsThePreviousOne) {
    PlatformStartupSourceReport first{"windows.registry.run", {item("a", "A")}, 3, true, StartupCoverageStatus::Complete, {}};
    PlatformStartupSourceReport second{"windows.registry.run", {item("b", "B")}, 3, true, StartupCoverageStatus::Complete, {}};
    // The two scans get different items, so the slot tells which of them was kept: "A" from the
    // first or "B" from the cancelled second.
    port.answers = {{first}, {second}};
    qlog::ScopedCapture capture;
    auto catalog = scan_catalog(services());
    ASSERT_TRUE(catalog) << catalog.error().debug();
    EXPECT_EQ(catalog->schema_version, 2u);
    // With a scan time of 1000 and a revision beginning 0123456789abcdef, the id is
    // startup-1000-0123456789abcdef.
    EXPECT_EQ(catalog->scan_id, "startup-" + std::to_string(catalog->scanned_at_ms) + "-" + catalog->catalog_revision.substr(0, 16));
    EXPECT_FALSE(port.saw_cancelled);
    bool ready = false;
    for (const auto& record : capture->records())
        if (record.message.starts_with("startup_catalog_ready ")) {
            ready = true;
            // The spaces at both ends and between the fields make the match exact: item_count=10
            // would not pass for item_count=1.
            EXPECT_NE(record.message.find(" item_count=1 group_count=1 incomplete_source_count=0 complete=true "), std::string::npos)
                << record.message;
        }
    // Without this flag the loop would also pass when no such record was written.
    EXPECT_TRUE(ready);

    // Cancels the scan from within its own collection, after it has begun and before it has an
    // answer.
    port.during = [&] { coordinator.cancel_kind(shared::operation::OperationKind::StartupScan); };
    auto cancelled = scan_catalog(services());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, shared::CoreErrorCode::OperationCancelled);
    EXPECT_EQ(cancelled.error().diagnostic, "operation cancelled");
    EXPECT_TRUE(port.saw_cancelled);
    auto kept = slot.read();
    // Two separate checks: the slot could be read, and it holds a session.
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->catalog, *catalog);
    EXPECT_EQ((*kept)->item_index.begin()->second.item.display_name, "A");
}

// An id is made from the source and the provider's id, so both items get the same key. The second
// replaces the first, and the index holds one entry for two items.
TEST_F(StartupScanTest, TheIndexKeepsTheLaterOfTwoEqualIds) {
    auto index = index_items({{"s", {item("same", "first"), item("same", "second")}, 0, true, {}, {}}});
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index.begin()->first, aggregation::item_id("s", "same"));
    EXPECT_EQ(index.begin()->second.item.display_name, "second");
    EXPECT_EQ(index.begin()->second.source_id, "s");
}

TEST_F(StartupScanTest, TheObsoleteRecoveryFileGoesAndAFailureToRemoveItOnlyWarns) {
    port.answers = {{}, {}};
    const auto folder = (*storage.get()).get().data() / "startup";
    std::filesystem::create_directories(folder);
    // The stream is a temporary, so the file is written and closed before the scan looks for it.
    std::ofstream(folder / "recovery.json") << "{}";
    {
        qlog::ScopedCapture capture;
        ASSERT_TRUE(scan_catalog(services()));
        EXPECT_FALSE(std::filesystem::exists(folder / "recovery.json"));
        // Removing the file successfully is silent: no record with this prefix is expected.
        for (const auto& record : capture->records()) EXPECT_FALSE(record.message.starts_with("startup_legacy")) << record.message;
    }
    // A folder in its place cannot be removed as a file.
    std::filesystem::create_directories(folder / "recovery.json" / "inner");
    qlog::ScopedCapture capture;
    // The folder is not empty, so removing it as a single file fails. The scan must still return
    // its catalog.
    ASSERT_TRUE(scan_catalog(services()));
    std::size_t warnings = 0;
    for (const auto& record : capture->records())
        if (record.message.starts_with("startup_legacy_recovery_cleanup_failed error_digest=")) {
            ++warnings;
            // The record ends right after a digest of 64 characters, so neither the path nor the
            // error text can be in it.
            EXPECT_EQ(record.message.size(), std::string("startup_legacy_recovery_cleanup_failed error_digest=").size() + 64);
        }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(StartupScanTest, APoisonedSlotFailsTheScanAndReturnsNoCatalog) {
    // An answer is scripted although the scan must fail, so that the failure comes from the slot
    // and not from a port that has run out of answers.
    port.answers = {{}};
    slot.poison();
    auto catalog = scan_catalog(services());
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().code, shared::CoreErrorCode::OperationFailed);
    EXPECT_EQ(catalog.error().diagnostic, "startup catalog session lock is poisoned");
}

}  // namespace

}  // namespace startup_service_test
