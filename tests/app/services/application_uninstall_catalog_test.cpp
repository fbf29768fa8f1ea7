// The uninstall catalogue cache and the close body over it: copies keyed by revision byte for
// byte, the later store wins, a poisoned lock misses or skips, a stale revision is refused.
#include "app/services/application_uninstall_catalog/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

namespace application_uninstall_catalog_test {

namespace {

namespace service = quillfern::app::services::application_uninstall_catalog;
using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
namespace storage_paths = quillfern::core::shared::storage_paths;

// One name fills the id, the display name and the primary identifier, so a request for
// application_id("App") finds the default entry. The entry starts as running, which is what makes
// it a valid close target. recount comes last because it works on the finished candidate list.
ApplicationUninstallCatalog catalog_at(std::optional<std::string> revision, std::string name = "App") {
    ApplicationUninstallCatalog catalog;
    catalog.catalog_revision = std::move(revision);
    catalog.catalog_actionable = true;
    ApplicationUninstallCandidate candidate;
    candidate.application_id = application_id(name);
    candidate.name = name;
    candidate.primary_identifier = name;
    candidate.capability = ApplicationUninstallReadiness::ApplicationRunning;
    candidate.running_processes = {"app.exe"};
    candidate.native_component = MsiUninstaller{"{M}", 0, true};
    catalog.candidates = {candidate};
    recount(catalog);
    return catalog;
}

TEST(UninstallCatalogCache, HandsOutCopiesByExactRevision) {
    service::ApplicationUninstallCatalogCache cache;
    EXPECT_FALSE(cache.cached("rev"));
    cache.store(catalog_at("Rev"));
    // The key must match in full: neither a difference in case nor a trailing space is forgiven.
    EXPECT_FALSE(cache.cached("rev"));
    EXPECT_FALSE(cache.cached("Rev "));
    auto copy = cache.cached("Rev");
    ASSERT_TRUE(copy);
    // Emptying the returned copy must leave the cache untouched, so the next lookup still holds
    // its one candidate.
    copy->candidates.clear();
    EXPECT_EQ(cache.cached("Rev")->candidates.size(), 1u);

    cache.store(catalog_at(std::nullopt));  // kept, never returned
    // The cache has a single slot, so the store without a revision has displaced "Rev". Looking up
    // the empty string must not match an absent revision either.
    EXPECT_FALSE(cache.cached("Rev"));
    EXPECT_FALSE(cache.cached(""));
}

TEST(UninstallCatalogCache, APoisonedLockMissesAndSkipsWrites) {
    service::ApplicationUninstallCatalogCache cache;
    cache.store(catalog_at("rev"));
    cache.poison();
    // The capture starts after the poisoning, so the records counted below come from one lookup
    // and one store. Neither call throws; each leaves its own warning.
    quillfern::core::log::ScopedCapture logs;
    EXPECT_FALSE(cache.cached("rev"));
    cache.store(catalog_at("other"));
    EXPECT_EQ(logs->matching("application_uninstall_catalog_cache_read_failed error=poisoned lock").size(), 1u);
    EXPECT_EQ(logs->matching("application_uninstall_catalog_cache_write_failed error=poisoned lock").size(), 1u);
}

class CatalogService : public ::testing::Test {
protected:
    // The body uses EXPECT because the fatal ASSERT macros return from the function, which a
    // constructor does not allow.
    CatalogService() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(machine.root() / "d", machine.root() / "c");
        EXPECT_TRUE(storage.configure(*paths));
    }
    // Each call builds a new bundle over the same fixture members, so a test can seed or read
    // `cache` directly and see what the service sees.
    service::CatalogServices services() {
        const auto& ports = quillfern::tests::windows_ports();
        return {CatalogScanServices{platform, ObservationServices{ports.files, ports.scans, *quillfern::platform::win32::files(), storage},
                                    inventory_cache},
                coordinator, cache};
    }

    quillfern::tests::SandboxMachine machine;
    storage_paths::StoragePathsCell storage;
    // Built from `storage`, so it must stay declared after it: members are initialised in
    // declaration order.
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    quillfern::tests::ScriptedApplicationPlatform platform;
    catalog::InventoryCache inventory_cache;
    service::ApplicationUninstallCatalogCache cache;
};

TEST_F(CatalogService, ClosesAgainstTheCachedRevisionAndStoresTheUpdate) {
    const ApplicationUninstallCloseRequest request{{application_id("App")}, ApplicationCloseMode::Force};
    // With nothing stored yet the close is refused with the same diagnostic as a revision that
    // does not match.
    auto before_scan = service::close_applications(services(), request, "rev");
    ASSERT_FALSE(before_scan);
    EXPECT_EQ(before_scan.error().diagnostic, "application uninstall catalog changed");

    cache.store(catalog_at("rev"));
    EXPECT_EQ(service::close_applications(services(), request, "REV").error().diagnostic, "application uninstall catalog changed");
    // An empty call list shows that the revision is checked before the platform is asked to do
    // anything.
    EXPECT_TRUE(platform.calls.empty());

    // One scripted outcome is enough, since only the next close gets as far as the platform.
    platform.outcomes = {ProcessCloseOutcome{{}, 1, 1}};
    auto closed = service::close_applications(services(), request, "rev");
    ASSERT_TRUE(closed) << closed.error().diagnostic;
    // Closing moves the entry from ApplicationRunning to RequiresElevation, and an entry in that
    // state still counts as ready, hence the count of 1.
    EXPECT_EQ(closed->catalog.candidates[0].capability, ApplicationUninstallReadiness::RequiresElevation);
    EXPECT_EQ(closed->catalog.ready_count, 1u);
    // The updated catalogue is stored under the revision it already had, so the same key finds it
    // and it equals the returned one.
    auto stored = cache.cached("rev");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, closed->catalog);
    // The entry no longer runs in the stored catalogue: a second close is refused.
    EXPECT_EQ(service::close_applications(services(), request, "rev").error().diagnostic,
              "the application close target is not running in the reviewed catalog");
}

TEST_F(CatalogService, AFailedScanKeepsTheEarlierCatalogue) {
    cache.store(catalog_at("rev"));
    // The scripted scan finds no applications and no processes; only its revision, "new", tells
    // its catalogue from the stored one.
    platform.collect = [] { return InstalledApplicationInventory{}; };
    platform.revision = []() -> quillfern::core::shared::PlatformResult<std::string> { return std::string("new"); };
    platform.snapshot = [] { return std::vector<ProcessSnapshotEntry>{}; };
    coordinator.cancel_kind(quillfern::core::shared::operation::OperationKind::ApplicationScan);
    auto ticket = coordinator.register_dispatch(quillfern::core::shared::operation::OperationKind::ApplicationScan);
    // The cancel has to follow the registration, and the ticket has to stay held during the scan,
    // for scan_and_store to report OperationCancelled.
    coordinator.cancel_kind(quillfern::core::shared::operation::OperationKind::ApplicationScan);
    auto cancelled = service::scan_and_store(services(), {});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, quillfern::core::shared::CoreErrorCode::OperationCancelled);
    EXPECT_TRUE(cache.cached("rev"));

    // Dropping the ticket ends the cancelled dispatch, so the same call now runs through and
    // replaces "rev" with "new".
    ticket = {};
    auto scanned = service::scan_and_store(services(), {});
    ASSERT_TRUE(scanned) << scanned.error().diagnostic;
    EXPECT_EQ(scanned->catalog_revision, "new");
    EXPECT_FALSE(cache.cached("rev"));
    EXPECT_TRUE(cache.cached("new"));
}

}  // namespace

}  // namespace application_uninstall_catalog_test
