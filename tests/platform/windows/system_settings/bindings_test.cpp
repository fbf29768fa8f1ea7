/*
 * Checks the table of system setting bindings against the settings catalogue and against a
 * separate list of target values kept here. The first test joins all three by id, so a changed
 * target, elevation flag or id in one place fails until the others follow. The others pin facts
 * about the table as a whole, the Windows builds on which a binding applies, and which desired
 * values it accepts. All of them judge the tables and pure checks, without reading or writing a
 * registry.
 */
#include "core/settings/catalogue.hpp"
#include "platform/windows/system_settings/bindings.hpp"
#include "tests/support/setting_value_print.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quillfern::platform::windows::system_settings::bindings_test {
namespace {

using core::settings::CatalogueValue;
using core::settings::PlatformSystemSettingSnapshot;
using core::settings::PlatformSystemSettingValue;
using V = PlatformSystemSettingValue;

// The target values each binding row stands for (optimised, default), as the bindings list them,
// in the bindings' own order; the catalogue must agree with every row whatever the order.
struct BindingTargets {
    // The key for joining rows. The test searches by id, so a row may stand anywhere in the list
    // without changing the result.
    std::string_view id;
    // Holds an integer or a text in each row and is never absent, so optimising a setting always
    // means storing a value.
    CatalogueValue optimized;
    // Absent means that the registry value should not exist, which differs from storing 0. For
    // example, hide-widgets goes from 0 back to no value at all, while hide-task-view goes from 0
    // back to 1.
    CatalogueValue default_target;
};

// An independent copy, meant to be edited together with the catalogue: its length must equal the
// catalogue's, and each catalogue id must be found here. Some numbers are texts because the
// registry stores them that way, such as "506" for the sticky keys row or "200" for the menu
// delay. Writing one of them as an integer would fail the comparison even with the same digits.
// The services rows use 4 for a disabled service and a default of 2 or 3, depending on the
// service.
const BindingTargets binding_targets[] = {
    {"windows.explorer.show-file-extensions", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.explorer.show-hidden-files", CatalogueValue::integer(1U), CatalogueValue::integer(2U)},
    {"windows.explorer.launch-this-pc", CatalogueValue::integer(1U), CatalogueValue::integer(2U)},
    {"windows.explorer.compact-mode", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.remove-cast-to-device", CatalogueValue::text("Play to Menu"), CatalogueValue::absent()},
    {"windows.explorer.show-full-path", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.show-item-checkboxes", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.hide-recent-files", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.explorer.hide-frequent-folders", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.explorer.enable-auto-suggest", CatalogueValue::text("yes"), CatalogueValue::text("no")},
    {"windows.explorer.disable-aero-shake", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.show-operation-details", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.hide-sync-notifications", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.explorer.show-status-bar", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.separate-process", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.restore-folders-at-login", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.disable-sharing-wizard", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.explorer.confirm-file-delete", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.use-manual-default-printer", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.classic-context-menu", CatalogueValue::text(""), CatalogueValue::absent()},
    {"windows.taskbar.show-seconds", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.taskbar.hide-task-view", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.hide-widgets", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.taskbar.disable-widgets-board", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.taskbar.enable-end-task", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.taskbar.hide-search", CatalogueValue::integer(0U), CatalogueValue::integer(2U)},
    {"windows.taskbar.hide-search-policy", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.taskbar.align-left", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.show-all-tray-icons", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.hide-badges", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.disable-flashing", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.hide-window-sharing", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.show-desktop-corner", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.taskbar.hide-weather", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.taskbar.hide-chat", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.hide-copilot", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.disable-animations", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.taskbar.show-on-all-displays", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.desktop.prefer-performance-effects", CatalogueValue::integer(2U), CatalogueValue::integer(0U)},
    {"windows.windowing.disable-snap-assist", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.personalization.dark-apps", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.personalization.dark-system", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.personalization.disable-transparency", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.gaming.enable-game-mode", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.gaming.disable-capture", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.gaming.disable-game-dvr", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.gaming.optimize-windowed-games", CatalogueValue::text("SwapEffectUpgradeEnable=1;"), CatalogueValue::text("")},
    {"windows.gaming.disable-game-bar-controller", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.gaming.disable-game-bar-tips", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.gaming.disable-dynamic-lighting", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.gaming.disable-app-lighting-control", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.performance.disable-background-store-apps", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.privacy.disable-advertising-id", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.privacy.disable-tailored-experiences", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.privacy.disable-activity-publishing", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.privacy.disable-activity-upload", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.privacy.disable-input-personalization", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.privacy.disable-ink-personalization", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.privacy.disable-feedback-requests", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.privacy.disable-nearby-sharing", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.privacy.disable-cross-device-experiences", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.privacy.disable-language-list-sharing", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.clipboard.disable-history", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-silent-app-installs", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-suggestions", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-lock-screen-tips", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-welcome-experience", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-usage-tips", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-notification-suggestions", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-device-setup-suggestions", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-spotlight", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-phone-link-suggestions", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-service-suggestions", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-preinstalled-app-suggestions", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.search.disable-highlights", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.start.disable-recommendations", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.start.disable-account-notifications", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.start.hide-recently-added-apps", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.start.hide-most-used-apps", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.start.hide-recent-items", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.edge.disable-sidebar", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.edge.disable-personalization", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.edge.disable-recommendations", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.edge.limit-diagnostic-data", CatalogueValue::integer(1U), CatalogueValue::integer(2U)},
    {"windows.edge.disable-web-widget", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.office.disable-optional-telemetry", CatalogueValue::integer(3U), CatalogueValue::absent()},
    {"windows.firefox.disable-telemetry", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.ai.disable-recall-snapshots", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.ai.disable-copilot", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.typing.disable-autocorrect", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.typing.disable-spellcheck", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.typing.disable-text-prediction", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.typing.disable-double-space-period", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.accessibility.disable-sticky-keys-shortcut", CatalogueValue::text("506"), CatalogueValue::text("510")},
    {"windows.accessibility.disable-filter-keys-shortcut", CatalogueValue::text("122"), CatalogueValue::text("126")},
    {"windows.accessibility.disable-toggle-keys-shortcut", CatalogueValue::text("58"), CatalogueValue::text("62")},
    {"windows.search.disable-web-suggestions", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.storage.enable-storage-sense", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.desktop.reduce-menu-delay", CatalogueValue::text("200"), CatalogueValue::text("400")},
    {"windows.desktop.reduce-hover-delay", CatalogueValue::text("100"), CatalogueValue::text("400")},
    {"windows.performance.reduce-crash-dump", CatalogueValue::integer(3U), CatalogueValue::integer(7U)},
    {"windows.privacy.disable-remote-assistance", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.performance.reduce-service-shutdown-timeout", CatalogueValue::text("2000"), CatalogueValue::text("5000")},
    {"windows.performance.disable-network-throttling", CatalogueValue::integer(4294967295U), CatalogueValue::absent()},
    {"windows.performance.remove-reserved-bandwidth", CatalogueValue::integer(0U), CatalogueValue::integer(80U)},
    {"windows.performance.multimedia-responsiveness", CatalogueValue::integer(1U), CatalogueValue::integer(14U)},
    {"windows.performance.multimedia-no-lazy-mode", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.performance.multimedia-always-on", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.gaming.enable-hardware-gpu-scheduling", CatalogueValue::integer(2U), CatalogueValue::integer(1U)},
    {"windows.compatibility.disable-camera-frame-server", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.services.print-spooler-manual", CatalogueValue::integer(3U), CatalogueValue::integer(2U)},
    {"windows.services.disable-sysmain", CatalogueValue::integer(4U), CatalogueValue::integer(2U)},
    {"windows.services.disable-compatibility-assistant", CatalogueValue::integer(4U), CatalogueValue::integer(2U)},
    {"windows.services.disable-search-indexing", CatalogueValue::integer(4U), CatalogueValue::integer(2U)},
    {"windows.services.disable-diagnostic-tracking", CatalogueValue::integer(4U), CatalogueValue::integer(2U)},
    {"windows.services.disable-error-reporting", CatalogueValue::integer(4U), CatalogueValue::integer(2U)},
    {"windows.services.disable-sensors", CatalogueValue::integer(4U), CatalogueValue::integer(2U)},
    {"windows.services.disable-insider", CatalogueValue::integer(4U), CatalogueValue::integer(3U)},
    {"windows.services.disable-xbox-auth", CatalogueValue::integer(4U), CatalogueValue::integer(2U)},
    {"windows.services.disable-fax", CatalogueValue::integer(4U), CatalogueValue::integer(3U)},
    {"windows.services.disable-media-player-sharing", CatalogueValue::integer(4U), CatalogueValue::integer(3U)},
    {"windows.security.disable-system-restore", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.security.disable-defender", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.security.disable-smartscreen", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.security.disable-autorun", CatalogueValue::integer(255U), CatalogueValue::integer(145U)},
    {"windows.network.disable-llmnr", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.network.disable-smb1", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.network.disable-smb2", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.security.disable-vbs", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.storage.disable-ntfs-last-access", CatalogueValue::integer(1U), CatalogueValue::integer(2U)},
    {"windows.update.notify-before-download", CatalogueValue::integer(2U), CatalogueValue::absent()},
    {"windows.update.disable-peer-sharing", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.update.disable-preview-builds", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.update.prevent-restart-when-logged-on", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.update.enable-microsoft-product-updates", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.update.enable-restart-notifications", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.update.disable-automatic-updates", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.privacy.limit-diagnostic-data", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.update.exclude-driver-updates", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.update.disable-store-auto-updates", CatalogueValue::integer(2U), CatalogueValue::absent()},
    {"windows.cloud.disable-onedrive-sync", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.search.disable-cortana-policy", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.input.disable-windows-ink", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.clipboard.disable-cross-device-policy", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.filesystem.enable-long-paths", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.setup.bypass-hardware-checks", CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.time.use-utc-hardware-clock", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.power.disable-modern-standby", CatalogueValue::integer(0U), CatalogueValue::absent()},
    {"windows.power.disable-hibernation", CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.recovery.enable-registry-backups", CatalogueValue::integer(1U), CatalogueValue::absent()},
    {"windows.login.enable-verbose-status", CatalogueValue::integer(1U), CatalogueValue::absent()},
};

// Proves that bindings and catalogue describe the same settings. Equal sizes, distinct binding ids
// and a successful lookup for each catalogue id together leave no binding without a definition,
// provided the catalogue's own ids are distinct.
TEST(SystemSettingBindings, AgreeWithTheCatalogueWhateverTheOrder) {
    const auto catalogue = core::settings::system_setting_catalogue();
    const auto bindings = system_setting_bindings();
    // Fatal, because the checks below run from the catalogue's side only. An extra binding unknown
    // to the catalogue would never be visited by that loop, and this size comparison is what
    // reveals it.
    ASSERT_EQ(bindings.size(), catalogue.size());
    ASSERT_EQ(std::size(binding_targets), catalogue.size());

    // The set stores views into the binding table, so no id is copied. insert returns false in
    // second for a repeated id, and the message then names the duplicate, which a plain size
    // comparison could not do.
    std::set<std::string_view> binding_ids;
    for (const auto& binding : bindings) EXPECT_TRUE(binding_ids.insert(binding.setting_id).second) << binding.setting_id;
    // Walks the catalogue and looks up both other tables by id. The trace names the setting, since
    // the failure messages below would otherwise show only two values.
    for (const auto& definition : catalogue) {
        SCOPED_TRACE(std::string(definition.id));
        const auto* binding = find_binding(definition.id);
        ASSERT_NE(binding, nullptr);
        // The two flags must agree because the binding's flag decides whether a change goes to the
        // elevated helper. A disagreement would show the user one thing and do another.
        EXPECT_EQ(binding->requires_elevation, definition.requires_elevation);
        // Searches by projecting each row to its id. The end check on the next line is fatal
        // because the iterator is dereferenced right after it.
        const auto targets = std::ranges::find(binding_targets, definition.id, &BindingTargets::id);
        ASSERT_NE(targets, std::end(binding_targets));
        EXPECT_EQ(targets->optimized, definition.optimized_value);
        EXPECT_EQ(targets->default_target, definition.default_target());
        // A text binding takes texts, a DWORD binding integers, and both targets pass the domain check.
        const BuildReading build{true, 26100};
        // A binding limited to other builds is left out of the acceptance check: hide-widgets, for
        // instance, ends at 26099 and so does not apply at 26100. The tray binding is left out as
        // well, because on this build its state is a map with rules of its own. Both kinds have
        // still had their targets compared above.
        if (binding_available(*binding, build) && !uses_notification_area_state(*binding, build)) {
            // The catalogue's value is first converted to the type that requests carry. An
            // optimised target that its own binding refused could be offered to the user but never
            // applied.
            EXPECT_TRUE(desired_value_accepted(*binding, definition.optimized_value.to_value(), build));
            EXPECT_TRUE(desired_value_accepted(*binding, definition.default_target().to_value(), build));
        }
    }
    // The order differs: one id sits 5th among the bindings and 20th in the catalogue.
    EXPECT_EQ(bindings[4].setting_id, "windows.explorer.remove-cast-to-device");
    // Index 19 is the twentieth entry, while the same id stands at index 4 in the bindings. Code
    // that paired the two tables by position would join unrelated settings, so lookups have to go
    // through the id.
    EXPECT_EQ(catalogue[19].id, "windows.explorer.remove-cast-to-device");
}

// Counts and rules for the binding table as a whole. The rules in the loop catch a wrong row; the
// totals after it catch a row whose flag was dropped, since such a row would simply skip its rule.
TEST(SystemSettingBindings, TableFacts) {
    // The first three counters split the table, each binding adding to exactly one of them. The
    // other four overlap: the composite binding, for example, also counts as text.
    int machine = 0, user_policy = 0, user_direct = 0, components = 0, trees = 0, composites = 0, texts = 0;
    for (const auto& binding : system_setting_bindings()) {
        // Sorts by hive and then by elevation. Machine-wide values always need elevation, because
        // a standard user cannot write to that hive.
        if (binding.hive == SettingHive::LocalMachine) {
            ++machine;
            EXPECT_TRUE(binding.requires_elevation) << binding.setting_id;
        } else if (binding.requires_elevation) {
            ++user_policy;
            // A value in the user's own hive needs elevation only when it lies under a Policies
            // key. Delete confirmation is one such row, which is why the batch tests send it to
            // the helper although it is a per-user setting. The reverse is not checked: a direct
            // row with Policies in its path would pass.
            EXPECT_NE(binding.key_path.find("Policies"), std::string_view::npos) << binding.setting_id;
        } else {
            ++user_direct;
        }
        // These bindings change the start type of a service that may not be installed. Writing
        // there regardless would create a key for a service that does not exist, so apply_change
        // refuses them with "system setting component is not installed".
        if (binding.requires_component) {
            ++components;
            EXPECT_TRUE(binding.setting_id.starts_with("windows.services.")) << binding.setting_id;
            // The trailing backslash in the prefix matters: it demands a service name below the
            // Services key and excludes the key itself.
            EXPECT_TRUE(binding.key_path.starts_with("SYSTEM\\CurrentControlSet\\Services\\")) << binding.setting_id;
            EXPECT_EQ(binding.value_name, "Start");
        }
        // Booleans are added as 0 or 1, so each line counts the rows where its condition holds
        // without a branch.
        texts += binding.stored_as_text;
        trees += binding.tree_key_path.has_value();
        composites += binding.composite_field.has_value();
    }
    // The three groups add up to 65 + 3 + 83 = 151, the size of the table. Adding or moving a
    // binding means updating the matching total here.
    EXPECT_EQ(machine, 65);
    EXPECT_EQ(user_policy, 3);
    EXPECT_EQ(user_direct, 83);
    // Eleven ids in the target list begin with windows.services., so this total means that each of
    // them carries the component requirement. A service row without it would pass the loop
    // unnoticed and show up only here.
    EXPECT_EQ(components, 11);
    EXPECT_EQ(trees, 1);
    EXPECT_EQ(composites, 1);
    EXPECT_EQ(texts, 10);  // the composite value included
    // The id differs from a real one just in its capital W, so the lookup is case sensitive. An
    // unknown id gives a null pointer, not an error, and callers have to test for it.
    EXPECT_EQ(find_binding("Windows.explorer.show-file-extensions"), nullptr);
}

// Tests the edges of the build ranges, with one build on either side of each limit, because an
// off-by-one would hide a setting or offer it where Windows ignores it.
TEST(SystemSettingBindings, AvailabilityByBuild) {
    // The three bindings stand for the three shapes of range: a lower limit only, both limits, and
    // none.
    const auto* compact = find_binding("windows.explorer.compact-mode");                  // from 22000
    const auto* widgets = find_binding("windows.taskbar.hide-widgets");                   // 22000 to 26099
    const auto* always = find_binding("windows.explorer.show-file-extensions");
    ASSERT_TRUE(compact && widgets && always);
    // Both limits are inclusive. 21999 and 22000 surround the lower one, 26099 and 26100 the upper
    // one for widgets. The last row has a build of 26000 that would satisfy both ranges, but its
    // flag is false, so the number is not used: bindings with a limit count as unavailable and the
    // one without stays available.
    const struct {
        BuildReading build;
        bool compact, widgets, always;
    } cases[] = {
        {{true, 21999}, false, false, true}, {{true, 22000}, true, true, true},   {{true, 26099}, true, true, true},
        {{true, 26100}, true, false, true},  {{false, 26000}, false, false, true},
    };
    // The build is printed on failure because the rows differ in little else. The row with the
    // false flag shows as 26000, a number no other row uses.
    for (const auto& c : cases) {
        EXPECT_EQ(binding_available(*compact, c.build), c.compact) << c.build.build;
        EXPECT_EQ(binding_available(*widgets, c.build), c.widgets) << c.build.build;
        EXPECT_EQ(binding_available(*always, c.build), c.always) << c.build.build;
    }
    // This id switches its whole representation by build, not just its availability. From 22000
    // its state is the map of chevron and icons; below that the binding is treated as an ordinary
    // registry value.
    const auto* tray = find_binding(notification_area_setting_id);
    ASSERT_NE(tray, nullptr);
    EXPECT_FALSE(uses_notification_area_state(*tray, {true, 21999}));
    EXPECT_TRUE(uses_notification_area_state(*tray, {true, 22000}));
}

// Checks which values a binding accepts before anything is written. The function receives the
// binding, the value and the build, so each answer follows from those three alone.
TEST(SystemSettingBindings, DesiredValueDomain) {
    // At 22631 the tray binding uses its map state, which the snapshot rows for it depend on. The
    // last check of the test repeats one of them on an older build.
    const BuildReading build{true, 22631};
    // Rows sit next to the limits: 1000 and 600000 pass as a timeout while 999 and 600001 do not.
    // A domain need not be one range: throttling accepts 70 and 4294967295 but not 71, and
    // last-access accepts 2147483648 but not 4. A numeric text may start with a plus sign but
    // needs digits after it. Fixed texts are compared with regard to case. A text snapshot suits
    // the composite binding and not an ordinary text one, and map entries need a name and a value
    // that fits a DWORD.
    const struct {
        std::string_view id;
        V value;
        // True means only that the value fits the binding's domain. The -5 row passes because that
        // binding has no list of allowed numbers; the write then refuses it as outside the DWORD
        // range, which the apply tests cover as "negative DWORD".
        bool accepted;
    } cases[] = {
        {"windows.performance.disable-network-throttling", V::integer(4294967295), true},
        {"windows.performance.disable-network-throttling", V::integer(71), false},
        {"windows.performance.disable-network-throttling", V::integer(70), true},
        {"windows.storage.disable-ntfs-last-access", V::integer(2147483648), true},
        {"windows.storage.disable-ntfs-last-access", V::integer(4), false},
        {"windows.services.disable-sysmain", V::integer(4), true},
        {"windows.services.disable-sysmain", V::integer(5), false},
        {"windows.services.disable-sysmain", V::integer(-1), false},
        {"windows.security.disable-autorun", V::integer(145), true},
        {"windows.security.disable-autorun", V::integer(146), false},
        {"windows.performance.reduce-service-shutdown-timeout", V::text("1000"), true},
        {"windows.performance.reduce-service-shutdown-timeout", V::text("600000"), true},
        {"windows.performance.reduce-service-shutdown-timeout", V::text("+2000"), true},
        {"windows.performance.reduce-service-shutdown-timeout", V::text("999"), false},
        {"windows.performance.reduce-service-shutdown-timeout", V::text("600001"), false},
        {"windows.performance.reduce-service-shutdown-timeout", V::text("-2000"), false},
        {"windows.performance.reduce-service-shutdown-timeout", V::text("+"), false},
        {"windows.performance.reduce-service-shutdown-timeout", V::text(""), false},
        {"windows.explorer.remove-cast-to-device", V::text("Play to Menu"), true},
        {"windows.explorer.remove-cast-to-device", V::text("play to menu"), false},
        {"windows.explorer.show-file-extensions", V::boolean(true), false},
        {"windows.explorer.show-file-extensions", V::text("1"), false},
        {"windows.explorer.show-file-extensions", V::integer(-5), true},  // refused later, when written
        {"windows.explorer.enable-auto-suggest", V::integer(1), false},
        {"windows.explorer.enable-auto-suggest", V::missing(), true},
        {"windows.gaming.optimize-windowed-games", V::snapshot(PlatformSystemSettingSnapshot::text("a=1;")), true},
        {"windows.gaming.optimize-windowed-games", V::snapshot(PlatformSystemSettingSnapshot::text(std::string(16385, 'a'))), false},
        {"windows.explorer.enable-auto-suggest", V::snapshot(PlatformSystemSettingSnapshot::text("x")), false},
        {"windows.taskbar.show-all-tray-icons", V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 0}})), true},
        {"windows.taskbar.show-all-tray-icons", V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"", 0}})), false},
        {"windows.taskbar.show-all-tray-icons", V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"a", 4294967296}})), false},
    };
    // The lookup is fatal on null since the binding is dereferenced in the next check. The value
    // is printed as JSON because several rows share an id, and because JSON shows the text "1"
    // differently from the integer 1.
    for (const auto& c : cases) {
        const auto* binding = find_binding(c.id);
        ASSERT_NE(binding, nullptr) << c.id;
        EXPECT_EQ(desired_value_accepted(*binding, c.value, build), c.accepted)
            << c.id << " " << core::settings::to_json_text(c.value);
    }
    // Uses the same map that was accepted at 22631, so the build is the only difference between
    // the two checks.
    const auto* tray = find_binding("windows.taskbar.show-all-tray-icons");
    // On 21999 the setting is no longer a map, and a snapshot recorded on a newer build must not
    // be restored there. The acceptance check therefore has to be given the build of the machine
    // being changed, not that of the machine where the snapshot was taken.
    EXPECT_FALSE(desired_value_accepted(*tray, V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 0}})), {true, 21999}));
}

}  // namespace
}  // namespace quillfern::platform::windows::system_settings::bindings_test
