/*
 * Exercises how a scan's result and a user's selection become a change plan, against a settings
 * port with canned answers. Each test runs scan, which leaves its session in a shared slot, then
 * prepare, which is handed that slot but no port and so judges by what the scan saw. An accepted
 * plan is returned to the caller and also parked in the plan slot, where the tests take it out to
 * look at its entries. The scan must come before prepare, and its identifier must be passed on, or
 * the request is refused. The remaining tests cover missing elevation, refused selections and the
 * expiry arithmetic.
 */
#include "core/settings/plan.hpp"

#include "core/settings/recovery.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/setting_value_print.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quillfern::core::settings::plan_test {
namespace {

using V = PlatformSystemSettingValue;
using Target = SystemSettingTargetState;
using Reason = SystemSettingSkipReason;

// Every setting absent except the values given; one unreadable and one unsupported setting.
class FixedSettingsPort final : public SystemSettingsPort {
public:
    // Read afresh by each scan, so a test fills it before calling scan; an id not in the map is
    // reported as missing.
    std::map<std::string, V> stored;
    // Holds a result rather than a plain bool so that a test can also make the query itself fail.
    shared::PlatformResult<bool> elevation = true;
    shared::PlatformResult<bool> elevation_available() const override { return elevation; }
    shared::PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(
        const std::vector<std::string>& ids, shared::CancellationCheck) const override {
        std::vector<PlatformSystemSettingState> states;
        for (const auto& id : ids) {
            // The catalogue lookup is dereferenced unchecked, so this port may only be asked about
            // ids the catalogue knows.
            PlatformSystemSettingState state{V::missing(), V::missing(), id, find_system_setting(id)->requires_elevation, std::nullopt};
            if (auto found = stored.find(id); found != stored.end()) state.raw_value = state.value = found->second;
            // These diagnostics are set whatever the map holds. They are what later turns into the
            // StateUnavailable and Unsupported skip reasons.
            if (id == "windows.explorer.launch-this-pc") state.diagnostic = SystemSettingDiagnostic::AccessDenied;
            if (id == "windows.explorer.compact-mode") state.diagnostic = SystemSettingDiagnostic::Unsupported;
            states.push_back(std::move(state));
        }
        return states;
    }
    shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>&) const override {
        // An empty success: the tests here stop at prepare, so no outcome is ever looked at.
        return {};
    }
};

// Member order matters: storage is built from the temporary root and the coordinator from storage,
// so each must be declared after what it uses. Every test gets a new fixture, hence empty session
// and plan slots.
struct SettingsPlanTest : ::testing::Test {
    quillfern::test::TempDir root;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    SystemSettingsSessionSlot sessions;
    SystemSettingsPlanSlot plans;
    FixedSettingsPort port;
    // Runs a scan for its side effect on the session slot as much as for the identifier. EXPECT
    // does not stop the function, so the dereference after it relies on the scan having succeeded.
    std::string scan_id() {
        auto snapshot = scan({port, coordinator, sessions, storage});
        EXPECT_TRUE(snapshot);
        return snapshot->scan_id;
    }
    shared::Result<SystemSettingsChangePlan> prepare(SystemSettingsChangeSelection selection) {
        return prepare_change({coordinator, sessions, plans, storage}, selection);
    }
};

TEST_F(SettingsPlanTest, EntriesAndEverySkipReasonInSelectionOrder) {
    // Values are set so that 0 is the optimised state of these settings and 1 is not; the settings
    // left out of the map read as missing.
    port.stored = {{"windows.explorer.show-file-extensions", V::integer(0)},   // optimised
                   {"windows.explorer.hide-recent-files", V::integer(1)},      // recommended
                   {"windows.taskbar.hide-widgets", V::integer(0)},            // optimised, no record
                   {"windows.explorer.hide-frequent-folders", V::integer(0)},  // optimised, record matches
                   {"windows.taskbar.hide-task-view", V::integer(0)}};         // optimised, record lost after the scan
    // Each record holds the setting, its original value and its optimised value. Both optimised
    // values are 0, matching what the port reports, so at scan time both settings have an original
    // to go back to.
    ASSERT_TRUE(recovery::write(storage, "p",
                                {{"windows.explorer.hide-frequent-folders", V::integer(7), V::integer(0)},
                                 {"windows.taskbar.hide-task-view", V::integer(3), V::integer(0)}},
                                1));
    const auto id = scan_id();
    // Rewriting the document with one item drops the hide-task-view record between scan and
    // prepare. The scan still believed in the original value 3, so prepare must answer
    // SettingChanged instead of restoring something else.
    ASSERT_TRUE(recovery::write(storage, "p", {{"windows.explorer.hide-frequent-folders", V::integer(7), V::integer(0)}}, 1));

    // Skipped and planned settings are interleaved on purpose: nine choices split into five skips
    // and four entries, and each list has to keep the order used here.
    auto plan = prepare({id,
                         {{"windows.explorer.hide-recent-files", Target::Optimized},
                          {"windows.explorer.show-file-extensions", Target::Optimized},
                          {"windows.explorer.show-hidden-files", Target::Default},
                          {"windows.taskbar.hide-task-view", Target::Default},
                          {"windows.explorer.launch-this-pc", Target::Optimized},
                          {"windows.explorer.compact-mode", Target::Optimized},
                          {"windows.explorer.show-status-bar", Target::Default},
                          {"windows.taskbar.hide-widgets", Target::Default},
                          {"windows.explorer.hide-frequent-folders", Target::Default}}});
    ASSERT_TRUE(plan) << plan.error().debug();
    EXPECT_TRUE(plan->plan_id.starts_with("system-settings-plan-"));
    // A plan lives for 300000 ms, which is five minutes.
    EXPECT_EQ(plan->expires_at_ms, plan->created_at_ms + 300000);
    EXPECT_TRUE(plan->requires_confirmation);
    std::vector<std::pair<std::string, Reason>> skipped;
    for (const auto& item : plan->skipped_items) skipped.emplace_back(item.setting_id, item.reason);
    // Comparing whole vectors checks order and count as well as the reasons, so an extra skipped
    // item would fail too.
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, Reason>>{
                           {"windows.explorer.show-file-extensions", Reason::AlreadyOptimized},
                           {"windows.explorer.show-hidden-files", Reason::AlreadyDefault},
                           {"windows.taskbar.hide-task-view", Reason::SettingChanged},
                           {"windows.explorer.launch-this-pc", Reason::StateUnavailable},
                           {"windows.explorer.compact-mode", Reason::Unsupported},
                       }));
    auto pending = plans.take();
    // take returns a result wrapped around an optional; both layers must hold before the entries
    // can be read.
    ASSERT_TRUE(pending && *pending);
    // A reference into pending, which therefore has to stay alive until the last check.
    const auto& entries = (*pending)->entries;
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[0].setting_id, "windows.explorer.hide-recent-files");
    // The expected value is what the scan saw, here 1, and the desired value is the optimised 0.
    EXPECT_EQ(entries[0].expected_value, V::integer(1));
    EXPECT_EQ(entries[0].desired_value, V::integer(0));
    EXPECT_EQ(entries[1].setting_id, "windows.explorer.show-status-bar");  // absent counts as optimised
    EXPECT_EQ(entries[1].desired_value, V::integer(0));
    EXPECT_EQ(entries[2].setting_id, "windows.taskbar.hide-widgets");
    // With no recovery record there is no original to restore, so going to the default means
    // removing the value.
    EXPECT_EQ(entries[2].desired_value, V::missing());
    EXPECT_TRUE(entries[2].requires_elevation);
    EXPECT_EQ(entries[3].desired_value, V::integer(7));  // the remembered original value
    // A digest key joins the setting id and the target with a colon, so the same setting with
    // another target gives another key.
    EXPECT_EQ(plan_digest_keys(entries)[3], "windows.explorer.hide-frequent-folders:default");
}

// A setting the scan does not hold (an unknown id, or a known one spelt in other letter case) is no
// choice the screen offered: the whole request is refused for good, saying why, and no plan is kept.
TEST_F(SettingsPlanTest, ASelectionNamingASettingTheScanDoesNotHoldIsRefused) {
    // One scan serves all three cases: preparing a plan does not use up the session, otherwise the
    // later cases would fail as expired rather than as NotInScan.
    const auto id = scan_id();
    const struct {
        const char* setting;
        bool refused;
    } cases[] = {
        {"windows.explorer.hide-recent-files", false},
        {"windows.no.such-setting", true},
        {"Windows.explorer.hide-recent-files", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // A valid setting always comes first, so a refusal shows that one bad id rejects the good
        // choice beside it as well.
        auto plan = prepare({id, {{"windows.explorer.show-file-extensions", Target::Optimized}, {c.setting, Target::Optimized}}});
        EXPECT_EQ(plan.has_value(), !c.refused);
        // The accepted plan is taken out of the slot here, so that a plan found after a later case
        // cannot be this one left over.
        if (!c.refused) {
            (void)plans.take();
            continue;
        }
        EXPECT_EQ(plan.error().code, shared::CoreErrorCode::InvalidInput);
        EXPECT_EQ(plan.error().reason, shared::CoreErrorReason::NotInScan);
        auto pending = plans.take();
        ASSERT_TRUE(pending);
        // The slot itself answers without error but holds nothing.
        EXPECT_FALSE(pending->has_value());
    }
}

// Where no administrator rights can be had, the settings that need them are neither selected by
// default nor planned; a failed query leaves them to the change.
TEST_F(SettingsPlanTest, SettingsThatNeedElevationAreLeftOutWhenNoneCanBeHad) {
    // left_out is true only for a definite "no". A failed query counts as available, so the
    // snapshot reports true and the plan keeps the elevated settings.
    const struct {
        const char* name;
        shared::PlatformResult<bool> elevation;
        bool left_out;
    } cases[] = {
        {"a prompt can appear", true, false},
        {"no prompt can appear", false, true},
        {"the query failed", std::unexpected(shared::PlatformError::make(shared::PlatformErrorKind::Io, "query failed")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port.elevation = c.elevation;
        auto snapshot = scan({port, coordinator, sessions, storage});
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->elevation_available, !c.left_out);
        // The closing brace in the pattern also pins elevationAvailable as the last member of the
        // object.
        EXPECT_NE(snapshot_json(*snapshot).find(c.left_out ? R"("elevationAvailable":false})" : R"("elevationAvailable":true})"),
                  std::string::npos);
        std::vector<SystemSettingChangeSelectionItem> selection;
        std::size_t elevated_recommended = 0, elevated_selected = 0;
        // Selects each recommended setting whether or not the scan preselected it, so that prepare
        // has to leave out the elevated ones by itself.
        for (const auto& item : snapshot->items) {
            if (item.status != SystemSettingStatus::Recommended) continue;
            selection.push_back({item.setting_id, Target::Optimized});
            // Adding a bool counts 1 for true and 0 for false.
            elevated_recommended += item.requires_elevation;
            elevated_selected += item.requires_elevation && item.selected_by_default;
        }
        // Guards the checks below: with no elevated setting among the recommended ones, the counts
        // would be zero in every case and prove nothing.
        ASSERT_GT(elevated_recommended, 0U);
        EXPECT_EQ(elevated_selected == 0, c.left_out);
        // Added last so that it is also the last skipped item, which the check on back() depends
        // on.
        selection.push_back({"windows.explorer.show-status-bar", Target::Optimized});  // absent counts as optimised
        auto plan = prepare({snapshot->scan_id, selection});
        ASSERT_TRUE(plan) << plan.error().debug();
        std::size_t elevated_entries = 0;
        for (const auto& item : plan->items) elevated_entries += item.requires_elevation;
        std::size_t left_out = 0;
        for (const auto& skipped : plan->skipped_items) left_out += skipped.reason == Reason::ElevationUnavailable;
        EXPECT_EQ(elevated_entries, c.left_out ? 0U : elevated_recommended);
        EXPECT_EQ(left_out, c.left_out ? elevated_recommended : 0U);
        // Every choice is accounted for once. If 5 settings were recommended and 2 of them needed
        // elevation, the selection would hold 6: 3 planned, 2 left out and the 1 already
        // optimised.
        EXPECT_EQ(plan->items.size() + left_out + 1, selection.size());
        EXPECT_EQ(plan->skipped_items.back().reason, Reason::AlreadyOptimized);
        EXPECT_NE(plan_json(*plan).find(c.left_out ? R"("reason":"elevationUnavailable")" : R"("reason":"alreadyOptimized")"),
                  std::string::npos);
    }
}

TEST_F(SettingsPlanTest, RefusedSelections) {
    // Has to run before scan_id, since it needs an empty session slot.
    EXPECT_EQ(prepare({"x", {{"windows.a.b", Target::Optimized}}}).error().diagnostic, "scan system settings before preparing changes");
    const auto id = scan_id();
    std::vector<SystemSettingChangeSelectionItem> many;
    // One more than the 256 items a selection may hold.
    for (int i = 0; i < 257; ++i) many.push_back({"windows.x." + std::to_string(i), Target::Optimized});
    using enum shared::CoreErrorReason;
    // The table also pins the order of the checks. The repeated id is not in the scan either, yet
    // the repetition is what gets reported, and an unknown scan identifier is reported before the
    // setting's absence.
    const struct {
        SystemSettingsChangeSelection selection;
        std::string message;
        std::optional<shared::CoreErrorReason> reason;
    } cases[] = {
        {{"", {{"windows.a.b", Target::Optimized}}}, "system settings scan identifier is invalid", ScanExpired},
        {{std::string(129, 'a'), {{"windows.a.b", Target::Optimized}}}, "system settings scan identifier is invalid", ScanExpired},
        {{id, {}}, "system settings selection is invalid", EmptySelection},
        {{id, many}, "system settings selection is invalid", std::nullopt},
        {{id, {{"", Target::Optimized}}}, "system setting identifier is invalid", NotInScan},
        {{id, {{"windows.a.b", Target::Optimized}, {"windows.a.b", Target::Default}}}, "system settings selection contains duplicate identifiers",
         RepeatedSelection},
        {{"system-settings-scan-000000000000000000000000", {{"windows.a.b", Target::Optimized}}}, "system settings catalog session has expired",
         ScanExpired},
    };
    for (const auto& c : cases) {
        auto plan = prepare(c.selection);
        ASSERT_FALSE(plan) << c.message;
        EXPECT_EQ(plan.error().diagnostic, c.message);
        EXPECT_EQ(plan.error().code, shared::CoreErrorCode::InvalidInput);
        EXPECT_EQ(plan.error().reason, c.reason) << c.message;
    }
    many.pop_back();
    // 256 items pass the size check: what refuses these is that the scan holds none of them.
    auto unknown = prepare({id, many});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().reason, shared::CoreErrorReason::NotInScan);
    // The sum would be one past the largest 64-bit value and wrap round to 0, making the plan look
    // long expired; it is held at the maximum instead.
    EXPECT_EQ(plan_expiry(std::numeric_limits<std::uint64_t>::max() - 299'999), std::numeric_limits<std::uint64_t>::max());
    // The largest creation time that needs no clamping: adding 300000 lands exactly on the
    // maximum.
    EXPECT_EQ(plan_expiry(18446744073709251615ULL), 18446744073709551615ULL);
}

}  // namespace
}  // namespace quillfern::core::settings::plan_test
