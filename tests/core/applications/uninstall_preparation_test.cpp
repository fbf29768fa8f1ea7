// Batch preparation on a given catalogue: the selection check before any operation, the planning
// checks in their order, the inspection through the registration probe, and the preview.
#include "core/applications/uninstall/preparation.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace uninstall_preparation_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
using quillfern::core::shared::CoreErrorCode;
using quillfern::core::shared::CoreErrorReason;
using quillfern::core::shared::PlatformResult;
namespace storage_paths = quillfern::core::shared::storage_paths;
using R = ApplicationUninstallReadiness;

// Feeds prepare_batch a small catalogue built by hand and checks the plan, the preview or the
// error that comes back. The fixture's probe notes each identity it is asked about and returns
// probe_answer, so a test chooses the state of the registration by assigning that field before it
// calls prepare. Selections are mostly taken from the catalogue by index, with component ids
// derived the same way for each candidate. The last two tests do without the fixture and call the
// fingerprint, preview and summary functions directly on values they build themselves.
ApplicationUninstallCandidate entry(std::string id, R capability, std::optional<NativeUninstaller> native) {
    ApplicationUninstallCandidate candidate;
    candidate.application_id = std::move(id);
    // Reads application_id, not id: the parameter was moved from two lines above and its content
    // can no longer be relied on.
    candidate.name = "App " + candidate.application_id;
    candidate.primary_identifier = candidate.application_id;
    candidate.capability = capability;
    candidate.native_component = std::move(native);
    return candidate;
}

// Dereferences native_component, so the candidate must have one. The "viewer" entry has none, and
// the view-only case therefore spells its selection out by hand.
std::string component_of(const ApplicationUninstallCandidate& candidate) {
    return native_component_id(candidate.application_id, native_identity(*candidate.native_component));
}

class Preparation : public ::testing::Test {
protected:
    Preparation() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(folder.path() / "d", folder.path() / "c");
        // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and
        // cannot be used in a constructor.
        EXPECT_TRUE(storage.configure(*paths));
        // A plan needs both this flag and a revision; the end of PlanningFailuresInTheirOrder
        // takes them away one at a time to see each refusal.
        catalog.catalog_actionable = true;
        catalog.catalog_revision = "rev";
        // Tests pick candidates by their position here, so the order matters. b-msi stands before
        // a-reg, against the order of their ids, which lets a test tell a sorted plan from one in
        // catalogue order. Their sizes, 700 and 300, add up to the 1000 bytes expected of the
        // plan.
        catalog.candidates = {
            entry("b-msi", R::RequiresElevation, MsiUninstaller{"{B}", 700, true}),
            entry("a-reg", R::Ready, RegisteredUninstaller{"Key", RegisteredCommandKind::Executable, std::string(64, 'c'), 300, false, true}),
            entry("running", R::ApplicationRunning, MsiUninstaller{"{R}", 1, false}),
            entry("viewer", R::ViewOnly, std::nullopt),
        };
        platform.probe = [this](const NativeUninstallComponent& component) -> PlatformResult<NativeRegistrationState> {
            // Noted before the answer is given, so an inspection that ends in a refusal is
            // recorded too.
            probed.push_back(std::string(native_identity(component)));
            return probe_answer;
        };
    }

    // Selects the one native component of a candidate. The index must be 0, 1 or 2: position 3 is
    // "viewer", which has no native component to derive an id from.
    ApplicationUninstallBatchSelection select(std::size_t index) const {
        return {catalog.candidates[index].application_id, {component_of(catalog.candidates[index])}};
    }

    quillfern::core::shared::Result<ApplicationUninstallPreparation> prepare(std::vector<ApplicationUninstallBatchSelection> selections) {
        return prepare_batch(coordinator, platform, selections, catalog);
    }

    quillfern::test::TempDir folder;
    storage_paths::StoragePathsCell storage;
    // Built from storage, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    quillfern::tests::ScriptedApplicationPlatform platform;
    ApplicationUninstallCatalog catalog;
    // Read by the probe at each call, so a test may change it between two preparations. It has two
    // levels of failure: this value can itself hold a NativeUninstallFailure, while a
    // PlatformError takes its place altogether, as in APlatformErrorKeepsItsOwnMessage.
    NativeRegistrationState probe_answer = NativeRegistration::present;
    // Grows over all the preparations of one test and is not cleared between them, so compare it
    // before a second prepare.
    std::vector<std::string> probed;
};

TEST_F(Preparation, SelectionCheckRefusesBeforeAnyProbe) {
    std::vector<ApplicationUninstallBatchSelection> many;
    // The 129 ids all differ, so the number of applications is the only thing wrong with this
    // selection.
    for (int i = 0; i < 129; ++i) many.push_back({"app-" + std::to_string(i), {"component-x"}});
    auto accepted = many;
    accepted.pop_back();
    // With one taken off, 128 pass and 129 do not, which pins the limit. The check is called
    // directly here because prepare would go on to look up app-0 in the catalogue and refuse it as
    // unavailable.
    EXPECT_TRUE(validate_batch_selection(accepted));
    // Shared by the ids that are empty, blank or padded. The ideographic space U+3000 and the
    // no-break space U+00A0 count as blanks just like the ASCII space.
    const std::string invalid = "application uninstall batch selection is invalid";
    // The case for this message gives the two selections different components, so the application
    // id alone makes the repeat.
    const std::string twice = "application uninstall batch selection names an application twice";
    const std::string component_twice = "application uninstall batch selection names a component twice";
    // Every refusal here is the request's fault, whatever is tried again. A batch with nothing to
    // uninstall, or more than one batch takes, carries no reason of its own (the command gives the
    // screen its reason); an id the catalogue cannot hold, or a choice made twice, says so.
    using enum CoreErrorReason;
    struct Case {
        const char* name;
        std::vector<ApplicationUninstallBatchSelection> selections;
        std::string expected;
        // No value means that the error must carry no reason, not that the reason goes unchecked.
        std::optional<CoreErrorReason> reason;
    } cases[] = {
        {"none", {}, "application uninstall batch contains no applications", std::nullopt},
        {"129", many, "application uninstall batch contains too many applications", std::nullopt},
        {"leading space", {{" a", {"component-x"}}}, invalid, NotInScan},
        {"trailing ideographic space", {{"a\u3000", {"component-x"}}}, invalid, NotInScan},
        {"blank", {{"\u00a0", {"component-x"}}}, invalid, NotInScan},
        {"repeated application", {{"a", {"component-x"}}, {"a", {"component-y"}}}, twice, RepeatedSelection},
        {"no components", {{"a", {}}}, "application uninstall batch selection names no components", std::nullopt},
        {"no components in the second", {{"a", {"component-x"}}, {"b", {}}}, "application uninstall batch selection names no components",
         std::nullopt},
        {"empty component", {{"a", {""}}}, invalid, NotInScan},
        {"padded component", {{"a", {"component-x "}}}, invalid, NotInScan},
        {"repeated component", {{"a", {"component-x", "component-x"}}}, component_twice, RepeatedSelection},
    };
    for (const auto& each : cases) {
        auto prepared = prepare(each.selections);
        // Stops the test here on success, since the lines below read error(), which only a failed
        // result has.
        ASSERT_FALSE(prepared) << each.name;
        EXPECT_EQ(prepared.error().code, CoreErrorCode::InvalidInput) << each.name;
        EXPECT_EQ(prepared.error().diagnostic, each.expected) << each.name;
        EXPECT_EQ(prepared.error().reason, each.reason) << each.name;
    }
    // The counter runs over the whole table, so a single probe in any of the cases would show
    // here.
    EXPECT_EQ(platform.probe_calls, 0u);
}

TEST_F(Preparation, PlansInAscendingOrderWithAFaultlessPreview) {
    // Asks for b-msi first and a-reg second: the probe sees them in that order, the plan holds
    // them the other way round.
    auto prepared = prepare({select(0), select(1)});
    ASSERT_TRUE(prepared) << prepared.error().diagnostic;
    EXPECT_EQ(probed, (std::vector<std::string>{"{B}", "Key"}));  // inspected in selection order
    const auto& plan = prepared->plan;
    ASSERT_EQ(plan.plans.size(), 2u);
    EXPECT_EQ(plan.plans[0].application_id, "a-reg");
    EXPECT_EQ(plan.plans[1].application_id, "b-msi");
    EXPECT_EQ(plan.catalog_revision, "rev");
    // The sum of both estimates: 700 for b-msi and 300 for a-reg.
    EXPECT_EQ(plan.expected_bytes, 1000u);
    EXPECT_TRUE(batch::validate_batch(plan));
    for (const auto& each : plan.plans) {
        ASSERT_EQ(each.items.size(), 1u);
        EXPECT_EQ(each.items[0].kind, ApplicationUninstallComponentKind::NativeInstaller);
        // A native uninstaller counts as one file, whatever size it reports.
        EXPECT_EQ(each.items[0].expected_file_count, 1u);
    }
    const auto& preview = prepared->preview;
    EXPECT_EQ(preview.batch_id, plan.batch_id);
    EXPECT_TRUE(preview.dry_run);
    EXPECT_EQ(preview.failed_item_count, 0u);
    // Nothing is removed in a preview, so the 1000 bytes appear as previewed and none as released.
    EXPECT_EQ(preview.released_bytes, 0u);
    EXPECT_EQ(preview.previewed_bytes, 1000u);
    EXPECT_EQ(preview.selected_application_count, 2u);
    ASSERT_EQ(preview.results.size(), 2u);
    // The results follow the order of the plan, not that of the selection.
    EXPECT_EQ(preview.results[0].application_id, "a-reg");
    EXPECT_EQ(preview.results[0].application_name, "App a-reg");

    // A second preparation: new ids, the same fingerprints while the registration is unchanged.
    auto again = prepare({select(1), select(0)});
    ASSERT_TRUE(again);
    // The selection is reversed this time, yet index 0 is a-reg in both plans because they are
    // sorted by id, so the same application is compared with itself.
    EXPECT_EQ(again->plan.plans[0].items[0].expected_snapshot_fingerprint, plan.plans[0].items[0].expected_snapshot_fingerprint);
}

TEST_F(Preparation, PlanningFailuresInTheirOrder) {
    auto other_component = select(1);
    // Well formed, so it passes the selection check, but not the id that a-reg's native identity
    // gives. The refusal therefore comes from the component lookup.
    other_component.component_ids = {"component-000000000000000000000000"};
    struct Case {
        const char* name;
        // In the last case the first application could be planned and the second is running: the
        // whole batch is refused, with no plan for the part that would do.
        std::vector<ApplicationUninstallBatchSelection> selections;
        NativeRegistrationState answer;
        std::string expected;
    } cases[] = {
        {"unknown", {{"nope", {"component-x"}}}, NativeRegistration::present, "application uninstall candidate is unavailable"},
        {"running", {select(2)}, NativeRegistration::present, "application is not ready for uninstall planning"},
        {"view only", {{"viewer", {"component-x"}}}, NativeRegistration::present, "application is not ready for uninstall planning"},
        {"absent", {select(0)}, NativeRegistration::absent, "Windows uninstall registration changed during inspection"},
        {"indeterminate", {select(0)}, NativeRegistration::indeterminate, "Windows uninstall registration changed during inspection"},
        {"probe failure", {select(0)}, std::unexpected(NativeUninstallFailure{NativeUninstallFailureKind::registration_changed, 0}),
         "Windows Installer state query failed: registration_changed"},
        {"native failure", {select(0)}, std::unexpected(NativeUninstallFailure::native(1610)),
         "Windows Installer state query failed: native_failure"},
        {"other component", {other_component}, NativeRegistration::present,
         "application uninstall component is unavailable: component-000000000000000000000000"},
        {"one failing of two", {select(1), select(2)}, NativeRegistration::present, "application is not ready for uninstall planning"},
    };
    for (const auto& each : cases) {
        // Set before the call, since the probe reads it only while prepare runs.
        probe_answer = each.answer;
        auto prepared = prepare(each.selections);
        ASSERT_FALSE(prepared) << each.name;
        // An application or a component the catalogue does not hold is refused for good; the rest may
        // pass once the machine changes.
        const bool unknown = std::string_view(each.name) == "unknown" || std::string_view(each.name) == "other component";
        // The expected code hangs on the name of the case, so renaming "unknown" or "other
        // component" in the table changes what is expected of them.
        EXPECT_EQ(prepared.error().code, unknown ? CoreErrorCode::InvalidInput : CoreErrorCode::OperationFailed) << each.name;
        EXPECT_EQ(prepared.error().reason, unknown ? std::optional(CoreErrorReason::NotInScan) : std::nullopt) << each.name;
        EXPECT_EQ(prepared.error().diagnostic, each.expected) << each.name;
    }
    // Back to a good registration, so the two refusals below can only come from the catalogue
    // itself.
    probe_answer = NativeRegistration::present;
    catalog.catalog_actionable = false;
    EXPECT_EQ(prepare({select(0)}).error().diagnostic, "application uninstall catalog is not actionable");
    // Actionable again, which leaves the missing revision as the one thing to refuse.
    catalog.catalog_actionable = true;
    catalog.catalog_revision.reset();
    EXPECT_EQ(prepare({select(0)}).error().diagnostic, "application uninstall catalog revision is unavailable");
}

TEST_F(Preparation, APlatformErrorKeepsItsOwnMessage) {
    platform.probe = [](const NativeUninstallComponent&) -> PlatformResult<NativeRegistrationState> {
        // The outer level of failure. A NativeUninstallFailure is reported behind "Windows
        // Installer state query failed: ", whereas this message reaches the caller without
        // anything added.
        return std::unexpected(quillfern::core::shared::PlatformError::make(quillfern::core::shared::PlatformErrorKind::Unsupported,
                                                                            "the installer registration could not be read"));
    };
    EXPECT_EQ(prepare({select(0)}).error().diagnostic, "the installer registration could not be read");
}

TEST(UninstallInspection, FingerprintCoversEveryRecordedField) {
    const ScoopUninstaller scoop{"app", R"(C:\Users\a\scoop)", "m1", "m2", 5, false};
    const auto base = windows::native_fingerprint("application-1", scoop);
    auto same_root_other_case = scoop;
    // Differs from the first root in letter case only. Windows paths ignore case, so the
    // fingerprint must stay the same, or a mere change of spelling would look like a changed
    // component.
    same_root_other_case.root = R"(c:\users\A\SCOOP)";
    EXPECT_EQ(windows::native_fingerprint("application-1", same_root_other_case), base);
    std::vector<NativeUninstaller> changed;
    // Each lambda has a type of its own; the unary plus turns them into plain function pointers of
    // one type, which the braced list needs.
    for (auto change : {+[](ScoopUninstaller& s) { s.app_marker = "x"; }, +[](ScoopUninstaller& s) { s.scoop_marker = "x"; },
                        +[](ScoopUninstaller& s) { s.machine = true; }, +[](ScoopUninstaller& s) { s.estimated_bytes = 6; },
                        +[](ScoopUninstaller& s) { s.root = R"(C:\scoop)"; }}) {
        // A fresh copy each time, so that every change is measured alone against the base.
        auto copy = scoop;
        change(copy);
        EXPECT_NE(windows::native_fingerprint("application-1", copy), base);
    }
    // The application id is part of the fingerprint too: the same uninstaller under another
    // application gives another value.
    EXPECT_NE(windows::native_fingerprint("application-2", scoop), base);
    const RegisteredUninstaller registered{"Key", RegisteredCommandKind::Executable, std::string(64, 'c'), 1, false, true};
    // The same key name can exist in both the 32-bit and the 64-bit registry view, so two entries
    // that differ only in view must not share a fingerprint.
    auto other_view = registered;
    other_view.view_64 = false;
    EXPECT_NE(windows::native_fingerprint("a", registered), windows::native_fingerprint("a", other_view));
    EXPECT_EQ(windows::native_fingerprint("a", registered).size(), 64u);
}

TEST(UninstallResults, PreviewFailuresAndSummaryCounts) {
    auto plan = plan::build_plan("app", "rev",
                                 {{"component-a", ApplicationUninstallComponentKind::NativeInstaller, 10, 1, std::string(64, 'a')},
                                  {"component-b", ApplicationUninstallComponentKind::Cache, 5, 1, std::string(64, 'b')}},
                                 1);
    ASSERT_TRUE(plan);
    ApplicationUninstallInspection inspection;
    inspection.application_name = "App";
    // Matches component-a by id and fingerprint but reports 11 bytes where the plan has 10, and
    // leaves component-b out. The first gives ComponentChanged, the second ComponentUnavailable,
    // hence two failed items.
    inspection.components = {{"component-a", std::string(64, 'a'), std::nullopt, 11, 1, true, ApplicationUninstallComponentRisk::Required,
                              ApplicationUninstallComponentKind::NativeInstaller}};
    auto preview = preview_application(*plan, inspection);
    EXPECT_EQ(preview.failed_item_count, 2u);
    EXPECT_EQ(preview.actions[0].reason, ApplicationUninstallFailureReason::ComponentChanged);
    EXPECT_EQ(preview.actions[1].reason, ApplicationUninstallFailureReason::ComponentUnavailable);
    // Only the size was wrong. With 10 bytes component-a is previewed, while component-b is still
    // missing and still fails.
    inspection.components[0].expected_bytes = 10;
    preview = preview_application(*plan, inspection);
    EXPECT_EQ(preview.previewed_item_count, 1u);
    EXPECT_EQ(preview.actions[0].status, ApplicationUninstallActionStatus::Previewed);
    EXPECT_EQ(preview.actions[1].status, ApplicationUninstallActionStatus::Failed);

    const auto unavailable = failed_application_result(*plan, std::nullopt, ApplicationUninstallFailureReason::ApplicationUnavailable);
    EXPECT_FALSE(unavailable.application_name);
    // Every item of the plan is marked as failed, so two components give two failures.
    EXPECT_EQ(unavailable.failed_item_count, 2u);
    // Cancelled items are not failures: the same two components leave this count at zero.
    EXPECT_EQ(cancelled_application_result(*plan, "App", ApplicationUninstallFailureReason::ExternalUninstallerContinuing).failed_item_count,
              0u);

    // The batch holds a single application, while the summary below is given two results.
    auto batch_plan = batch::build_batch("rev", {*plan}, 1);
    ASSERT_TRUE(batch_plan);
    auto big = preview;
    // The largest value the counter can hold has to come out of the summary unchanged and not
    // wrapped round to a small number.
    big.previewed_bytes = std::numeric_limits<std::uint64_t>::max();
    const auto summary = summarize_batch(*batch_plan, true, {unavailable, big});
    // Both results contain a failed item, so both count as failed. The second also has a previewed
    // item and counts as previewed as well: the two counts overlap and need not add up to the
    // number of results.
    EXPECT_EQ(summary.failed_application_count, 2u);
    EXPECT_EQ(summary.previewed_application_count, 1u);
    EXPECT_EQ(summary.previewed_bytes, std::numeric_limits<std::uint64_t>::max());
    // Two, although the plan holds one application: the number comes from the results handed in.
    EXPECT_EQ(summary.selected_application_count, 2u);
}

}  // namespace

}  // namespace uninstall_preparation_test
