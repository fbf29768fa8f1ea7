// Closing applications from the reviewed uninstall catalogue: the checks in their order, the
// process targets, and the catalogue update after the close.
#include "core/applications/uninstall/close.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace uninstall_close_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
using quillfern::core::shared::CoreErrorCode;
namespace storage_paths = quillfern::core::shared::storage_paths;

// Exercises close_catalog_applications and close_target_for_candidate against a hand-built
// catalogue and a scripted platform, so no real process is touched. The fixture fills and recounts
// four entries in different states, and close() hands that same catalogue to the code under test.
// A test therefore reads results from two places: the calls the platform recorded, and the
// catalogue as it stands afterwards. Refused requests must leave both untouched, while an accepted
// one must update the entries whose processes all ended and keep the counts in step.
ApplicationUninstallCandidate entry(std::string id, ApplicationUninstallReadiness capability, std::vector<std::string> running,
                                    std::optional<NativeUninstaller> native = std::nullopt) {
    ApplicationUninstallCandidate candidate;
    candidate.application_id = std::move(id);
    candidate.name = "App " + candidate.application_id;
    candidate.primary_identifier = candidate.application_id;
    candidate.capability = capability;
    candidate.running_processes = std::move(running);
    candidate.native_component = std::move(native);
    return candidate;
}

class CatalogClose : public ::testing::Test {
protected:
    CatalogClose() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(storage.configure(*paths));
        using R = ApplicationUninstallReadiness;
        catalog.catalog_actionable = true;
        catalog.catalog_revision = "rev";
        // Each entry stands for one path: machine-msi can be closed and then needs elevation, idle
        // has nothing to close, viewer runs but has no native uninstaller, and choco is the one
        // whose process survives the close.
        catalog.candidates = {entry("machine-msi", R::ApplicationRunning, {"m.exe"}, MsiUninstaller{"{M}", 0, true}),
                              entry("idle", R::Ready, {}, MsiUninstaller{"{I}", 0, false}),
                              entry("viewer", R::ViewOnly, {"v.exe"}),
                              entry("choco", R::ApplicationRunning, {"c.exe"}, ChocolateyUninstaller{{}, "c", {}, {}, 0})};
        // This is the one entry with a recorded executable, so its close target is built from the
        // image path while the others fall back to names.
        catalog.candidates[0].executable_paths = {R"(C:\M\m.exe)"};
        // The candidates were assigned directly, so the counts have to be derived from them before
        // a test compares ready_count before and after a close.
        recount(catalog);
    }

    quillfern::core::shared::Result<process_control::ApplicationCloseResult> close(std::vector<std::string> ids,
                                                                                  ApplicationCloseMode mode = ApplicationCloseMode::Force) {
        return close_catalog_applications(coordinator, platform, {std::move(ids), mode}, catalog);
    }

    // Declaration order matters here: coordinator is initialised from storage, so storage has to
    // come first.
    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    quillfern::tests::ScriptedApplicationPlatform platform;
    ApplicationUninstallCatalog catalog;
};

TEST_F(CatalogClose, RefusesBeforeClosingAnything) {
    struct Case {
        std::string label;
        std::vector<std::string> ids;
        bool actionable;
        CoreErrorCode code;
        std::string text;
    };
    const std::vector<Case> cases{
        {"not actionable", {"machine-msi"}, false, CoreErrorCode::OperationFailed, "application uninstall catalog is not actionable"},
        {"empty", {}, true, CoreErrorCode::InvalidInput, "the application close selection is invalid"},
        {"repeated", {"machine-msi", "machine-msi"}, true, CoreErrorCode::InvalidInput, "the application close selection is invalid"},
        {"unknown after a valid one", {"machine-msi", "nope"}, true, CoreErrorCode::InvalidInput,
         "the application close request contains an unknown application"},
        {"not running in the catalogue", {"idle"}, true, CoreErrorCode::InvalidInput,
         "the application close target is not running in the reviewed catalog"},
    };
    // The whole catalogue is compared after each refusal, so even a partial update made before the
    // failing check would show.
    const auto before = catalog;
    for (const auto& c : cases) {
        catalog.catalog_actionable = c.actionable;
        auto closed = close(c.ids);
        ASSERT_FALSE(closed) << c.label;
        EXPECT_EQ(closed.error().code, c.code) << c.label;
        EXPECT_EQ(closed.error().diagnostic, c.text) << c.label;
        EXPECT_FALSE(closed.error().reason) << c.label;
        EXPECT_TRUE(platform.calls.empty()) << c.label;
        // The snapshot was taken with the flag set, so it is put back before the comparison;
        // otherwise the first case would differ by the test's own change.
        catalog.catalog_actionable = true;
        EXPECT_EQ(catalog, before) << c.label;
    }
}

TEST_F(CatalogClose, AForcedCloseGivesBackTheIdleCapabilityAndRecounts) {
    // One outcome per target in request order. The third still lists c.exe as left running, so
    // choco's close is incomplete.
    platform.outcomes = {ProcessCloseOutcome{{}, 1, 1}, ProcessCloseOutcome{{}, 1, 1}, ProcessCloseOutcome{{"c.exe"}, 1, 1}};
    const auto ready_before = catalog.ready_count;
    auto closed = close({"machine-msi", "viewer", "choco"});
    ASSERT_TRUE(closed) << closed.error().diagnostic;
    // The three applications go to the platform in a single call, not one call each.
    ASSERT_EQ(platform.calls.size(), 1u);
    const auto& targets = platform.calls[0].targets;
    // By image path when executables are recorded; else by the running names, name and identifier.
    EXPECT_EQ(targets[0].image_paths, (std::vector<WindowsPath>{R"(C:\M\m.exe)"}));
    EXPECT_TRUE(targets[0].executable_names.empty());
    // The order ignores case: "App viewer" comes first, then "v.exe" before "viewer" because the
    // dot sorts below the letter i.
    EXPECT_EQ(targets[1].executable_names, (std::vector<std::string>{"App viewer", "v.exe", "viewer"}));

    // The entry returns to RequiresElevation, not Ready, and that state still raises ready_count
    // by one.
    EXPECT_EQ(catalog.candidates[0].capability, ApplicationUninstallReadiness::RequiresElevation);
    EXPECT_TRUE(catalog.candidates[0].running_processes.empty());
    EXPECT_EQ(catalog.ready_count, ready_before + 1);
    // A view-only entry stays as it was, processes included; a target with a process left too.
    EXPECT_EQ(catalog.candidates[2].capability, ApplicationUninstallReadiness::ViewOnly);
    EXPECT_EQ(catalog.candidates[2].running_processes, (std::vector<std::string>{"v.exe"}));
    EXPECT_EQ(catalog.candidates[3].capability, ApplicationUninstallReadiness::ApplicationRunning);
    // Each candidate is counted as either ready or blocked, so the two counts must still add up to
    // 4.
    EXPECT_EQ(catalog.ready_count + catalog.blocked_count, catalog.candidates.size());
    EXPECT_EQ(catalog.catalog_revision, "rev");
}

// Four names go in: two running spellings, the name and the identifier. Three differ by case alone
// and collapse to "Tool.exe", the spelling listed first, leaving two entries with "Alpha" ahead.
TEST(CatalogCloseTarget, NamesAreSortedIgnoringCaseAndCollapsed) {
    auto candidate = entry("id", ApplicationUninstallReadiness::ApplicationRunning, {"Tool.exe", "tool.EXE"});
    candidate.name = "tool.exe";
    candidate.primary_identifier = "Alpha";
    const auto target = close_target_for_candidate(candidate);
    EXPECT_EQ(target.target_id, "id");
    EXPECT_EQ(target.executable_names, (std::vector<std::string>{"Alpha", "Tool.exe"}));
    EXPECT_TRUE(target.image_paths.empty());
}

}  // namespace

}  // namespace uninstall_close_test
