/*
 * Pins the settings catalogue by exact totals, by rules its entries must keep, and by sample
 * lookups. One test walks the whole table, checking each entry while adding its flags into
 * counters that are compared after the loop; the other fetches single ids and compares the values
 * derived from them. Since the totals are exact, adding, removing or reflagging a setting means
 * changing the matching number here as well. Nothing is read from a platform or stored, so the
 * tests share no state.
 */
#include "core/settings/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillfern::core::settings::catalogue_test {
namespace {

TEST(SystemSettingCatalogue, ShapeAndCounts) {
    const auto catalogue = system_setting_catalogue();
    ASSERT_EQ(catalogue.size(), 151U);
    std::set<std::string_view> ids;
    int one_click = 0, restart = 0, elevated = 0, with_default = 0;
    for (const auto& definition : catalogue) {
        EXPECT_TRUE(ids.insert(definition.id).second) << definition.id;
        EXPECT_GE(definition.id.size(), 25U) << definition.id;
        EXPECT_LE(definition.id.size(), 52U) << definition.id;
        EXPECT_TRUE(definition.id.starts_with("windows.")) << definition.id;
        one_click += definition.selection_kind == SystemSettingSelectionKind::OneClick;
        restart += definition.requires_restart;
        elevated += definition.requires_elevation;
        // The rule runs one way: high risk demands Custom, while a Custom entry of lower risk
        // passes too.
        if (definition.risk_level == SystemSettingRiskLevel::High) {
            EXPECT_EQ(definition.selection_kind, SystemSettingSelectionKind::Custom) << definition.id;
        }
        if (definition.default_value) {
            ++with_default;
            // An explicit default is reserved for settings whose unset value already equals the
            // optimised one, where falling back to the unset value would change nothing.
            EXPECT_EQ(definition.unset_value, definition.optimized_value) << definition.id;
        }
    }
    EXPECT_EQ(one_click, 41);
    EXPECT_EQ(restart, 89);
    // 65 machine-wide settings plus the three that write under the user's policy trees.
    EXPECT_EQ(elevated, 68);
    EXPECT_EQ(with_default, 4);
    EXPECT_EQ(system_setting_ids().size(), 151U);
    EXPECT_EQ(system_setting_ids().front(), "windows.explorer.show-file-extensions");
}

TEST(SystemSettingCatalogue, LookupAndDerivedValues) {
    EXPECT_EQ(find_system_setting("Windows.explorer.show-file-extensions"), nullptr);
    EXPECT_EQ(find_system_setting("windows.explorer.show-file-extensions "), nullptr);

    const auto* status_bar = find_system_setting("windows.explorer.show-status-bar");
    ASSERT_NE(status_bar, nullptr);
    EXPECT_EQ(status_bar->unset_value.to_value(), status_bar->optimized_value.to_value());
    EXPECT_EQ(status_bar->default_target().to_value(), PlatformSystemSettingValue::integer(0));

    const auto* context_menu = find_system_setting("windows.explorer.classic-context-menu");
    ASSERT_NE(context_menu, nullptr);
    EXPECT_EQ(context_menu->optimized_value.to_value(), PlatformSystemSettingValue::text(""));
    EXPECT_EQ(context_menu->unset_value.to_value(), PlatformSystemSettingValue::missing());
    // Unset and optimised differ here, so by the first test's rule there is no explicit default,
    // and the default target is the unset value.
    EXPECT_EQ(context_menu->default_target().to_value(), PlatformSystemSettingValue::missing());

    const auto* throttling = find_system_setting("windows.performance.disable-network-throttling");
    ASSERT_NE(throttling, nullptr);
    // 4294967295 is 2^32 - 1: it must come through without wrapping to -1 in a signed 32-bit
    // integer.
    EXPECT_EQ(throttling->optimized_value.to_value(), PlatformSystemSettingValue::integer(4294967295));

    for (const auto id : {"windows.explorer.confirm-file-delete", "windows.office.disable-optional-telemetry",
                          "windows.security.disable-autorun"}) {
        ASSERT_NE(find_system_setting(id), nullptr) << id;
        EXPECT_TRUE(find_system_setting(id)->requires_elevation) << id;
    }
}

}  // namespace
}  // namespace quillfern::core::settings::catalogue_test
