// Reading settings through their bindings from the emulated registry: build-limited and component
// rows, stored types, the notification area, the composite value, failures and cancellation.
#include "core/settings/catalogue.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/system_settings/read.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/setting_value_print.hpp"

#include <gtest/gtest.h>

namespace quillfern::platform::windows::system_settings::read_test {
namespace {

using core::settings::PlatformSystemSettingSnapshot;
using core::settings::PlatformSystemSettingState;
using core::settings::SystemSettingDiagnostic;
using V = core::settings::PlatformSystemSettingValue;
using nlohmann::json;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

// Relative to the hive, as the keys handed to machine_options must be.
constexpr const char* advanced = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Advanced)";

// Each argument is an object that maps key paths, without the hive name, to their contents. It
// becomes the subkeys of its hive in the emulated registry.
SandboxMachine::Options machine_options(json hklm, json hkcu) {
    SandboxMachine::Options options;
    options.extra_sections["registry"] = {{"HKLM", {{"subkeys", std::move(hklm)}}}, {"HKCU", {{"subkeys", std::move(hkcu)}}}};
    return options;
}

// Takes JSON rather than a string so that a test can also store the build with the wrong registry
// type, as the number 22631 does further down.
json build_key(json build) {
    return {{R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", {{"values", {{"CurrentBuildNumber", std::move(build)}}}}}};
}

// Returns a reference into the vector, so the vector must outlive it. An id without a state
// throws, which fails the test instead of comparing against a made-up state.
const PlatformSystemSettingState& state_of(const std::vector<PlatformSystemSettingState>& states, std::string_view id) {
    for (const auto& state : states)
        if (state.setting_id == id) return state;
    throw std::runtime_error("no state for " + std::string(id));
}

TEST(SystemSettingsRead, EmptyMachineReadsEveryCatalogueSettingAsMissing) {
    // Build 22631 lies between the two limits that matter here, 22000 and 26100, so rows for newer
    // and for older builds both turn up as unsupported.
    SandboxMachine machine{machine_options(build_key("22631"), json::object())};
    const auto ids = core::settings::system_setting_ids();
    const auto states = read_settings(ids, [] { return false; });
    ASSERT_EQ(states.size(), 151U);
    int unsupported = 0;
    // States come back in the order of the requested ids, which is why one index serves both
    // lists.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(states[i].setting_id, ids[i]);
        // Checked before the diagnostic branch because unsupported rows must carry the binding's
        // elevation flag as well.
        EXPECT_EQ(states[i].requires_elevation, find_binding(ids[i])->requires_elevation);
        if (states[i].diagnostic) {
            // Unsupported is the only diagnostic allowed on an empty machine. An absent key or
            // value must read as missing, not as a failure.
            EXPECT_EQ(*states[i].diagnostic, SystemSettingDiagnostic::Unsupported);
            ++unsupported;
            continue;
        }
        // The notification area differs from the other rows: its raw value is a map that records
        // the chevron as absent, and its value is then 1 rather than missing.
        if (ids[i] == notification_area_setting_id) {
            EXPECT_EQ(states[i].raw_value, V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", std::nullopt}})));
            EXPECT_EQ(states[i].value, V::integer(1));
        } else {
            EXPECT_TRUE(states[i].raw_value.is_missing());
            EXPECT_TRUE(states[i].value.is_missing());
        }
    }
    // 11 services without keys, 3 rows from build 26100 and 1 row below build 22000.
    EXPECT_EQ(unsupported, 15);
}

// One call reads good values, wrong types, injected faults and an unknown id together, which shows
// that a failing row leaves the others readable.
TEST(SystemSettingsRead, StoredTypesFailuresAndServices) {
    // Hidden is text where a number is expected, and UseCompactMode has two bytes where a DWORD
    // needs four, so both end as StateUnavailable. LaunchTo is big-endian: 00000001 must read as
    // 1, not as 16777216. Flags is a list of strings, and its single entry reads as the plain text
    // 506.
    json hkcu = {
        {advanced, {{"values", {{"HideFileExt", 0}, {"Hidden", "1"}, {"LaunchTo", {{"type", "REG_DWORD_BIG_ENDIAN"}, {"dataHex", "00000001"}}},
                                {"UseCompactMode", {{"type", "REG_DWORD"}, {"dataHex", "0100"}}}}}}},
        {R"(Software\Microsoft\Windows\CurrentVersion\Explorer\AutoComplete)",
         {{"values", {{"AutoSuggest", {{"type", "REG_EXPAND_SZ"}, {"data", "yes"}}}}}}},
        {R"(Control Panel\Accessibility\StickyKeys)", {{"values", {{"Flags", json::array({"506"})}}}}},
        {R"(Software\Microsoft\Windows\CurrentVersion\Explorer\OperationStatusManager)", {{"values", {{"EnthusiastMode", 1}}}}},
        {R"(Software\Microsoft\DirectX\UserGpuPreferences)",
         {{"values", {{"DirectXUserGlobalSettings", "a=1;SWAPEFFECTUPGRADEENABLE=0;VRROptimizeEnable=0;"}}}}},
        {R"(Software\Classes\CLSID\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2}\InprocServer32)", {{"values", {{"", ""}}}}},
    };
    json hklm = build_key("+22631");
    // SysMain has a Start value and reads as 4. Spooler, on the next line, has a key but no Start,
    // which is a missing value without a diagnostic. Fax gets no key, and that makes its row
    // unsupported.
    hklm[R"(SYSTEM\CurrentControlSet\Services\SysMain)"] = {{"values", {{"Type", 32}, {"Start", 4}}}};
    hklm[R"(SYSTEM\CurrentControlSet\Services\Spooler)"] = {{"values", {{"Type", 16}}}};
    // The value exists only under WOW6432Node, so the 0 expected below proves that the binding
    // reads it there.
    hklm[R"(SOFTWARE\WOW6432Node\Microsoft\Windows Media Foundation)"] = {{"values", {{"EnableFrameServerMode", 0}}}};
    SandboxMachine machine{machine_options(hklm, hkcu)};
    // The two faults hit different steps. Code 5 on opening the key gives AccessDenied; code 31 on
    // querying gives StateUnavailable, even though EnthusiastMode is stored as 1.
    machine.faults().add(FaultRule::fail("reg_open_key", R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\CabinetState)", 5));
    machine.faults().add(FaultRule::fail("reg_query_value", R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\OperationStatusManager)", 31));

    const std::vector<std::string> ids = {
        "windows.explorer.show-file-extensions", "windows.explorer.show-hidden-files", "windows.explorer.launch-this-pc",
        "windows.explorer.compact-mode", "windows.explorer.enable-auto-suggest", "windows.accessibility.disable-sticky-keys-shortcut",
        "windows.gaming.optimize-windowed-games", "windows.explorer.classic-context-menu", "windows.services.disable-sysmain",
        "windows.services.print-spooler-manual", "windows.services.disable-fax", "windows.compatibility.disable-camera-frame-server",
        "windows.explorer.show-full-path", "windows.explorer.show-operation-details", "windows.no-such-setting",
    };
    const auto states = read_settings(ids, [] { return false; });
    ASSERT_EQ(states.size(), ids.size());
    EXPECT_EQ(state_of(states, "windows.explorer.show-file-extensions").value, V::integer(0));
    const auto& wrong_type = state_of(states, "windows.explorer.show-hidden-files");
    EXPECT_EQ(wrong_type.diagnostic, SystemSettingDiagnostic::StateUnavailable);
    // A failed read leaves the raw value missing, the same as an absent one, so only the
    // diagnostic tells the two apart.
    EXPECT_TRUE(wrong_type.raw_value.is_missing());
    EXPECT_EQ(state_of(states, "windows.explorer.launch-this-pc").value, V::integer(1));
    EXPECT_EQ(state_of(states, "windows.explorer.compact-mode").diagnostic, SystemSettingDiagnostic::StateUnavailable);
    EXPECT_EQ(state_of(states, "windows.explorer.enable-auto-suggest").value, V::text("yes"));
    EXPECT_EQ(state_of(states, "windows.accessibility.disable-sticky-keys-shortcut").value, V::text("506"));
    const auto& composite = state_of(states, "windows.gaming.optimize-windowed-games");
    // The raw value keeps the whole stored string, including the other fields. The value holds
    // just this setting's field, rewritten with the binding's own spelling:
    // SWAPEFFECTUPGRADEENABLE=0 becomes SwapEffectUpgradeEnable=0;.
    EXPECT_EQ(composite.raw_value, V::snapshot(PlatformSystemSettingSnapshot::text("a=1;SWAPEFFECTUPGRADEENABLE=0;VRROptimizeEnable=0;")));
    EXPECT_EQ(composite.value, V::text("SwapEffectUpgradeEnable=0;"));
    EXPECT_EQ(state_of(states, "windows.explorer.classic-context-menu").value, V::text(""));
    EXPECT_EQ(state_of(states, "windows.services.disable-sysmain").value, V::integer(4));
    EXPECT_TRUE(state_of(states, "windows.services.print-spooler-manual").value.is_missing());
    EXPECT_FALSE(state_of(states, "windows.services.print-spooler-manual").diagnostic.has_value());
    EXPECT_EQ(state_of(states, "windows.services.disable-fax").diagnostic, SystemSettingDiagnostic::Unsupported);
    EXPECT_EQ(state_of(states, "windows.compatibility.disable-camera-frame-server").value, V::integer(0));
    EXPECT_EQ(state_of(states, "windows.explorer.show-full-path").diagnostic, SystemSettingDiagnostic::AccessDenied);
    EXPECT_EQ(state_of(states, "windows.explorer.show-operation-details").diagnostic, SystemSettingDiagnostic::StateUnavailable);
    // An id without a binding still gets a state, so the result keeps the length of the request.
    // Its elevation flag is false.
    const auto& unknown = state_of(states, "windows.no-such-setting");
    EXPECT_EQ(unknown.diagnostic, SystemSettingDiagnostic::Unsupported);
    EXPECT_FALSE(unknown.requires_elevation);
}

TEST(SystemSettingsRead, NotificationAreaState) {
    // A JSON null means that the value is not written. For the chevron the TrayNotify key then
    // stays empty; for an icon the subkey exists without IsPromoted.
    const auto tray = [](json chevron, json icons) {
        json hkcu = json::object();
        json tray_values = json::object();
        if (!chevron.is_null()) tray_values["SystemTrayChevronVisibility"] = chevron;
        hkcu[R"(Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\TrayNotify)"] = {{"values", tray_values}};
        for (auto& [name, promoted] : icons.items()) {
            json values = json::object();
            if (!promoted.is_null()) values["IsPromoted"] = promoted;
            // The subkey name returns in the raw map with a prefix: key 111 is read back as
            // icon:111.
            hkcu[std::string(R"(Control Panel\NotifyIconSettings\)") + name] = {{"values", values}};
        }
        return hkcu;
    };
    // Without icons the chevron decides: 0 gives 0 and absent gives 1. With icons their promotion
    // decides: chevron 0 with icon 222 lacking IsPromoted gives 1, while chevron 1 with both icons
    // promoted gives 0.
    const struct {
        json chevron, icons;
        V raw;
        std::int64_t value;
    } cases[] = {
        {0, json::object(), V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 0}})), 0},
        {nullptr, json::object(), V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", std::nullopt}})), 1},
        {0, {{"111", 1}, {"222", nullptr}},
         V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 0}, {"icon:111", 1}, {"icon:222", std::nullopt}})), 1},
        {1, {{"111", 1}, {"222", 1}},
         V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 1}, {"icon:111", 1}, {"icon:222", 1}})), 0},
    };
    for (const auto& c : cases) {
        // 22000 is the lowest build that uses the chevron and icon form; 21999 below checks the
        // other side of that limit. A new machine for each case keeps icons from carrying over.
        SandboxMachine machine{machine_options(build_key("22000"), tray(c.chevron, c.icons))};
        const auto states = read_settings({std::string(notification_area_setting_id)}, [] { return false; });
        ASSERT_EQ(states.size(), 1U);
        EXPECT_EQ(states[0].raw_value, c.raw) << core::settings::to_json_text(states[0].raw_value);
        EXPECT_EQ(states[0].value, V::integer(c.value));
    }
    // Below build 22000 the same id is the EnableAutoTray value.
    json hkcu = {{R"(Software\Microsoft\Windows\CurrentVersion\Explorer)", {{"values", {{"EnableAutoTray", 0}}}}}};
    SandboxMachine old_machine{machine_options(build_key("21999"), hkcu)};
    const auto states = read_settings({std::string(notification_area_setting_id)}, [] { return false; });
    // No tray keys exist on this machine, and the chevron form would give 1 for that, so the 0 can
    // only come from EnableAutoTray.
    EXPECT_EQ(states.at(0).value, V::integer(0));
}

TEST(SystemSettingsRead, BuildNumberAndCancellation) {
    // The build must be stored as text and parse completely. A leading plus is accepted, a
    // trailing letter or a minus is not. 4294967296 is one more than a 32-bit unsigned number can
    // hold, and the last case is refused for being a number rather than text.
    const struct {
        json stored;
        bool ok;
        std::uint32_t build;
    } cases[] = {{"22631", true, 22631}, {"+22631", true, 22631}, {"22631a", false, 0}, {"", false, 0},
                 {"-1", false, 0},       {"4294967296", false, 0}, {22631, false, 0}};
    for (const auto& c : cases) {
        SandboxMachine machine{machine_options(build_key(c.stored), json::object())};
        const auto reading = os_build_number();
        // The dump keeps the quotes, so a failure message distinguishes the text "22631" from the
        // number.
        EXPECT_EQ(reading.ok, c.ok) << c.stored.dump();
        if (c.ok) EXPECT_EQ(reading.build, c.build);
    }
    // This machine lacks the build key altogether, and the remaining reads of the test run against
    // it.
    SandboxMachine machine{machine_options(json::object(), json::object())};
    EXPECT_FALSE(os_build_number().ok);
    int asked = 0;
    // The callback is asked before each setting. It returns true on the third call, so the first
    // two states are kept and the rest are never read. After a cancellation the result is
    // therefore shorter than the list of ids.
    const auto states = read_settings(core::settings::system_setting_ids(), [&] { return ++asked == 3; });
    EXPECT_EQ(states.size(), 2U);
    // Without a build, build-limited rows are unsupported.
    const auto all = read_settings({"windows.explorer.compact-mode"}, [] { return false; });
    EXPECT_EQ(all.at(0).diagnostic, SystemSettingDiagnostic::Unsupported);
}

TEST(SystemSettingsRead, CompositeFieldAndRegistryErrors) {
    // Names match regardless of case, and the result is the text after the equals sign without the
    // closing semicolon.
    EXPECT_EQ(composite_field("a=1;SwapEffectUpgradeEnable=1;", "swapeffectupgradeenable"), "1");
    // A part without an equals sign is skipped, blanks around the value are kept, and the last
    // field needs no semicolon.
    EXPECT_EQ(composite_field("x;SwapEffectUpgradeEnable= 2 ", "SwapEffectUpgradeEnable"), " 2 ");
    // The whole name has to match; a longer name that merely starts with it does not count.
    EXPECT_EQ(composite_field("SwapEffectUpgradeEnableX=1;", "SwapEffectUpgradeEnable"), std::nullopt);
    EXPECT_EQ(composite_field("", "a"), std::nullopt);
    // Only the first equals sign separates name from value.
    EXPECT_EQ(composite_field("a=1=2", "a"), "1=2");
    // Five different codes share the NotFound name and the Io kind. Code 5 is the one case here
    // whose message stays bare, since its kind already says what happened. Code 13 shows the
    // fallback, Io with Uncategorized.
    const struct {
        std::uint32_t code;
        core::shared::PlatformErrorKind kind;
        std::string message;
    } cases[] = {
        {2, core::shared::PlatformErrorKind::Io, "ctx: NotFound"},  {3, core::shared::PlatformErrorKind::Io, "ctx: NotFound"},
        {15, core::shared::PlatformErrorKind::Io, "ctx: NotFound"}, {53, core::shared::PlatformErrorKind::Io, "ctx: NotFound"},
        {67, core::shared::PlatformErrorKind::Io, "ctx: NotFound"}, {5, core::shared::PlatformErrorKind::AccessDenied, "ctx"},
        {87, core::shared::PlatformErrorKind::InvalidData, "ctx: InvalidInput"},
        {13, core::shared::PlatformErrorKind::Io, "ctx: Uncategorized"},
    };
    for (const auto& c : cases) {
        const auto error = registry_error("ctx", c.code);
        EXPECT_EQ(error.kind, c.kind) << c.code;
        EXPECT_EQ(error.message, c.message) << c.code;
        // The flag is false for each of these codes, so the conversion by itself never reports a
        // possible change.
        EXPECT_FALSE(error.mutation_possible);
    }
}

}  // namespace
}  // namespace quillfern::platform::windows::system_settings::read_test
