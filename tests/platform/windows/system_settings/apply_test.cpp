// Changing settings through their bindings on the emulated registry: the refusals before and
// after a write, each kind of write, the notification area, the broadcasts, and the batch that
// sends elevated items to the helper before the direct ones.
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/registry.hpp"
#include "platform/windows/system_settings/apply.hpp"
#include "platform/windows/system_settings/read.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/setting_value_print.hpp"

#include <gtest/gtest.h>

namespace quillfern::platform::windows::system_settings::apply_test {
namespace {

using core::settings::PlatformSystemSettingChangeResult;
using core::settings::PlatformSystemSettingSnapshot;
using core::settings::SettingIntegerMap;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using V = core::settings::PlatformSystemSettingValue;
using nlohmann::json;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

// These paths carry no root: machine_options places them under HKCU, and tests that aim a fault at
// a value prepend HKEY_CURRENT_USER themselves. They are raw strings, so each backslash is a
// single separator.
constexpr const char* advanced = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Advanced)";
constexpr const char* personalize = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
constexpr const char* gpu_preferences = R"(Software\Microsoft\DirectX\UserGpuPreferences)";
constexpr const char* tray_notify = R"(Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\TrayNotify)";
constexpr const char* icon_settings = R"(Control Panel\NotifyIconSettings)";
constexpr const char* classic_menu = R"(Software\Classes\CLSID\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2})";

// Builds a sandbox whose registry holds just what the test seeds, plus a build number of 22631.
// That build lies in the range where the notification area uses its own state (from 22000) and
// where hide-widgets is still available (22000 to 26099). The process is unelevated unless a test
// asks otherwise, so writes to the machine hive are refused by default.
SandboxMachine::Options machine_options(json hkcu, json hklm = json::object(), bool elevated = false) {
    // Assigned after the caller's json arrives, so a seed under this same key would be replaced.
    // The build number is stored as text, not as an integer.
    hklm[R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)"] = {{"values", {{"CurrentBuildNumber", "22631"}}}};
    SandboxMachine::Options options;
    options.extra_sections["registry"] = {{"HKLM", {{"subkeys", std::move(hklm)}}}, {"HKCU", {{"subkeys", std::move(hkcu)}}}};
    options.extra_sections["elevation"] = {{"elevated", elevated}};
    return options;
}

// Reads the live value through the same binding and reader that the settings code uses, so tests
// compare states in the form apply_change expects. The id must have a binding, because the lookup
// result is dereferenced without a check.
V stored(std::string_view id) {
    auto value = read_stored_value(*find_binding(id), os_build_number());
    // Throws because ASSERT macros need a function returning void. GoogleTest reports the
    // exception as a failure of the running test.
    if (!value) throw std::runtime_error(value.error().message);
    return *value;
}

// Filters the recorded shell requests down to setting broadcasts, in the order they were sent.
// Without a shell section the result is an empty array rather than null, so callers can use size()
// and empty() directly.
json broadcasts(const SandboxMachine& machine) {
    json found = json::array();
    const auto document = machine.document();
    if (!document.contains("shell")) return found;
    for (const auto& request : document["shell"].value("requests", json::array()))
        if (request.value("operation", "") == "broadcast_setting_change") found.push_back(request);
    return found;
}

// The braces fill the request by position, so the order id, expected, desired has to follow the
// order of the struct's fields. Swapping the last two would still compile, since both have the
// same type.
PlatformSystemSettingChangeRequest request(std::string id, V expected, V desired) {
    return {std::move(id), std::move(expected), std::move(desired)};
}

// Checks message, kind and the mutation flag together, since a caller decides from the flag
// whether the setting may have been touched.
void expect_error(const PlatformSystemSettingChangeOutcome& outcome, std::string_view message, PlatformErrorKind kind,
                  bool mutation_possible) {
    // Returns from this helper alone, which keeps error() from being called on a success; the
    // calling test carries on with its next check.
    ASSERT_FALSE(outcome.has_value()) << "succeeded";
    EXPECT_EQ(outcome.error().message, message);
    EXPECT_EQ(outcome.error().kind, kind);
    EXPECT_EQ(outcome.error().mutation_possible, mutation_possible);
}

// Covers refusals from two stages. Those met before the write begins report mutation_possible as
// false; those met once the write path has been entered report true, even though the registry
// turns out unchanged here.
TEST(SystemSettingsApply, RefusalsLeaveTheStoredValueAsItWas) {
    struct Case {
        const char* name;
        PlatformSystemSettingChangeRequest request;
        std::string message;
        PlatformErrorKind kind;
        bool mutation_possible;
    };
    // The first six rows expect false for the flag and the last five true. "Changed since the
    // plan" asks for 2 while 1 is stored and 0 was expected: the desired value must differ from
    // the stored one, or the request would succeed as already in place. The overflow row uses
    // 4294967296, one more than a DWORD can hold. Fax is absent from the seeds below, which makes
    // its component count as not installed.
    const std::vector<Case> cases{
        {"no binding", request("windows.nothing.here", V::missing(), V::integer(1)), "system setting identifier is unsupported",
         PlatformErrorKind::Unsupported, false},
        {"build too old", request("windows.taskbar.disable-widgets-board", V::missing(), V::integer(1)),
         "system setting is unavailable on this Windows version", PlatformErrorKind::Unsupported, false},
        {"component absent", request("windows.services.disable-fax", V::missing(), V::integer(4)),
         "system setting component is not installed", PlatformErrorKind::Unsupported, false},
        {"text for a DWORD", request("windows.explorer.show-file-extensions", V::integer(1), V::text("0")),
         "system setting value has an invalid type", PlatformErrorKind::OperationFailed, false},
        {"boolean", request("windows.explorer.show-file-extensions", V::integer(1), V::boolean(false)),
         "system setting value has an invalid type", PlatformErrorKind::OperationFailed, false},
        {"changed since the plan", request("windows.explorer.show-file-extensions", V::integer(0), V::integer(2)),
         "system setting changed after plan creation", PlatformErrorKind::ItemChanged, false},
        {"negative DWORD", request("windows.explorer.show-file-extensions", V::integer(1), V::integer(-1)),
         "system setting integer is outside DWORD range", PlatformErrorKind::OperationFailed, true},
        {"DWORD overflow", request("windows.explorer.show-file-extensions", V::integer(1), V::integer(4294967296)),
         "system setting integer is outside DWORD range", PlatformErrorKind::OperationFailed, true},
        {"tray value 2", request("windows.taskbar.show-all-tray-icons", V::missing(), V::integer(2)),
         "notification icon setting requires a zero or one value", PlatformErrorKind::OperationFailed, true},
        {"composite without its field", request("windows.gaming.optimize-windowed-games",
                                                V::snapshot(PlatformSystemSettingSnapshot::text("A=1;")), V::text("Other=1;")),
         "composite system setting does not contain the owned field", PlatformErrorKind::InvalidData, true},
        // A standard user's token cannot open the machine's key for writing at all.
        {"machine key unelevated", request("windows.services.disable-sysmain", V::integer(2), V::integer(4)),
         "open system setting key for writing", PlatformErrorKind::AccessDenied, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine, so no row can depend on what an earlier one did. The
        // seeds match the expected values of the later rows (HideFileExt 1, the text A=1; and
        // SysMain's Start 2), letting those requests pass the comparison and reach the write
        // stage.
        SandboxMachine machine{machine_options(
            {{advanced, {{"values", {{"HideFileExt", 1}}}}}, {gpu_preferences, {{"values", {{"DirectXUserGlobalSettings", "A=1;"}}}}},
             {tray_notify, {{"values", {{"SystemTrayChevronVisibility", 1}}}}}},
            {{R"(SYSTEM\CurrentControlSet\Services\SysMain)", {{"values", {{"Type", 32}, {"Start", 2}}}}}})};
        // The whole registry is captured, not just the target value, so a key created on the way
        // to a refusal would fail the comparison too.
        const json before = machine.document()["registry"];
        auto request = c.request;
        // The tray's current state is a snapshot that can be read only once the machine exists, so
        // the table's expected value is replaced here. Left as it was, the request would be
        // refused as changed before its value of 2 was looked at.
        if (request.setting_id == "windows.taskbar.show-all-tray-icons") request.expected_value = stored(request.setting_id);
        expect_error(apply_change(request), c.message, c.kind, c.mutation_possible);
        EXPECT_EQ(machine.document()["registry"], before);
        EXPECT_TRUE(broadcasts(machine).empty());
    }
}

// The stored value is 0, the plan expected 7 and the desired value is 0. Success shows that the
// check for a value already in place comes before the check against the plan.
TEST(SystemSettingsApply, AValueAlreadyInPlaceIsNotWrittenWhateverThePlanExpected) {
    SandboxMachine machine{machine_options({{advanced, {{"values", {{"HideFileExt", 0}}}}}})};
    // Turns a write to this value into an error, so the success below proves that none was
    // attempted. The fault's target is the full path: root, key and value name.
    machine.faults().add(FaultRule::fail("reg_set_value", std::string(R"(HKEY_CURRENT_USER\)") + advanced + R"(\HideFileExt)", 5));
    const auto outcome = apply_change(request("windows.explorer.show-file-extensions", V::integer(7), V::integer(0)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // Nothing was written, so changed is false, yet verified is true because the stored value
    // equals the desired one.
    EXPECT_EQ(*outcome, (PlatformSystemSettingChangeResult{V::integer(0), false, true}));
}

// Runs each kind of write as a round trip: read the current value, request the change with it,
// then read again. The machine is elevated because the last case writes to HKLM.
TEST(SystemSettingsApply, WritesEachKindOfValueAndReadsItBack) {
    SandboxMachine machine{machine_options(
        {{advanced, {{"values", {{"HideFileExt", 1}}}}},
         {R"(Software\Microsoft\Windows\CurrentVersion\Explorer\AutoComplete)", {{"values", {{"AutoSuggest", "no"}}}}},
         {classic_menu + std::string(R"(\InprocServer32)"), {{"values", {{"", ""}}}}}},
        {}, true)};
    struct Case {
        const char* id;
        V desired;
    };
    const std::vector<Case> cases{
        {"windows.explorer.show-file-extensions", V::integer(0)},
        {"windows.explorer.enable-auto-suggest", V::text("yes")},
        {"windows.explorer.show-hidden-files", V::integer(1)},                  // key exists, value created
        {"windows.explorer.hide-recent-files", V::missing()},                   // key created, nothing to delete
        {"windows.explorer.classic-context-menu", V::missing()},               // the whole tree goes
        {"windows.services.disable-sysmain", V::integer(4)},                    // HKLM, elevated process
    };
    // Adds the service to the running machine's document, after construction, so the lookups below
    // have to see live state rather than the options passed in.
    machine.update_document([](json& document) {
        document["registry"]["HKLM"]["subkeys"][R"(SYSTEM\CurrentControlSet\Services\SysMain)"] = {{"values", {{"Type", 32}, {"Start", 2}}}};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Using the value just read as the expected one keeps the request from being refused as
        // changed, whichever form the value takes.
        const V before = stored(c.id);
        const auto outcome = apply_change(request(c.id, before, c.desired));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->value, c.desired);
        // A case whose value is already the desired one must report no change. With
        // hide-recent-files both sides are missing, so changed is false there while verified stays
        // true.
        EXPECT_EQ(outcome->changed, before != c.desired);
        EXPECT_TRUE(outcome->verified);
        EXPECT_EQ(stored(c.id), c.desired);
    }
    // The seed used the short root name HKCU, but the machine's document lists the hive under its
    // long name.
    const auto hkcu = machine.document()["registry"]["HKEY_CURRENT_USER"].dump();
    EXPECT_EQ(hkcu.find("86ca1aa0"), std::string::npos);  // the CLSID key and its subkey are gone
    // Guards the line above: an empty or null dump would also lack the CLSID, so this shows that
    // the dump really holds the hive.
    EXPECT_NE(hkcu.find("\"Explorer\""), std::string::npos);
    EXPECT_TRUE(broadcasts(machine).empty());
}

// One registry text holds several name=value entries, and the binding owns just one of them. A
// desired text replaces that entry alone, while a desired snapshot replaces the entire text.
TEST(SystemSettingsApply, CompositeValueChangesOnlyItsOwnField) {
    const std::string id = "windows.gaming.optimize-windowed-games";
    SandboxMachine machine{machine_options(
        {{gpu_preferences, {{"values", {{"DirectXUserGlobalSettings", "VRROptimizeEnable=0;SwapEffectUpgradeEnable=0;Other=x"}}}}}})};
    // Reads the registry again on each call, so one lambda serves all three steps. std::get throws
    // if the snapshot holds anything other than text.
    const auto text = [&] { return std::get<std::string>(stored(id).as_snapshot()->content); };
    // Expected and desired differ in form: the first is a snapshot of the full text, the second
    // just the owned entry. The old entry is taken out of the middle and the new one appended, so
    // Other=x now precedes SwapEffectUpgradeEnable=1 and the text gains a closing semicolon.
    auto outcome = apply_change(request(id, stored(id), V::text("SwapEffectUpgradeEnable=1;")));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->changed);
    EXPECT_TRUE(outcome->verified);
    EXPECT_EQ(text(), "VRROptimizeEnable=0;Other=x;SwapEffectUpgradeEnable=1;");

    outcome = apply_change(request(id, stored(id), V::text("")));  // the field removed, the others kept
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(text(), "VRROptimizeEnable=0;Other=x;");
    EXPECT_TRUE(outcome->verified);

    // The lower-case name and the absent final semicolon would not survive splitting and joining,
    // so finding them again shows that the snapshot was written verbatim. VRROptimizeEnable and
    // Other disappear because the snapshot does not list them.
    const V recorded = V::snapshot(PlatformSystemSettingSnapshot::text("swapeffectupgradeenable=0;Z=1"));
    outcome = apply_change(request(id, stored(id), recorded));  // a restore writes the snapshot as it was
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(text(), "swapeffectupgradeenable=0;Z=1");
    EXPECT_TRUE(outcome->verified);
    // Each entry gets a semicolon, the last included, and an entry without an equals sign is
    // passed through unchanged.
    EXPECT_EQ(join_composite_entries({"a=1", "b"}), "a=1;b;");
}

// Follows the tray through show-all and a later restore. Its state is a map with one entry for the
// chevron and one per icon subkey, named icon: plus the subkey's name.
TEST(SystemSettingsApply, NotificationAreaShowsEveryIconAndRestoresASnapshot) {
    const std::string id = std::string(notification_area_setting_id);
    SandboxMachine machine{machine_options({{tray_notify, {{"values", {{"SystemTrayChevronVisibility", 1}}}}},
                                            {std::string(icon_settings) + R"(\1)", {{"values", {{"IsPromoted", 0}}}}},
                                            {std::string(icon_settings) + R"(\2)", {{"values", json::object()}}}})};
    const V before = stored(id);
    // Icon 2 has a key but no IsPromoted value, which the map records as nullopt rather than 0. A
    // restore needs the difference to know whether to write a value or delete it.
    EXPECT_EQ(before, V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 1}, {"icon:1", 0}, {"icon:2", std::nullopt}})));
    // The single 0 fans out with opposite meanings: the chevron becomes 0 while each icon becomes
    // 1. Icon 2 gains a value it did not have.
    auto outcome = apply_change(request(id, before, V::integer(0)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->verified);
    EXPECT_EQ(stored(id), V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 0}, {"icon:1", 1}, {"icon:2", 1}})));
    // Three values were written but one broadcast went out, so it belongs to the change as a whole
    // and not to each value.
    ASSERT_EQ(broadcasts(machine).size(), 1U);
    EXPECT_EQ(broadcasts(machine)[0], (json{{"operation", "broadcast_setting_change"}, {"message", 26}, {"area", "TraySettings"},
                                            {"flags", 2}, {"timeoutMs", 1000}, {"result", 1}}));

    // Restoring: icon 3 has gone since (missing, no error), icon 2 had no value, the chevron none.
    const V snapshot = V::snapshot(
        PlatformSystemSettingSnapshot::integer_map({{"chevron", std::nullopt}, {"icon:1", 0}, {"icon:2", std::nullopt}, {"icon:3", 1}}));
    // The expected state is read again because the first change moved it on; passing the earlier
    // one would be refused as changed. The nullopt entries delete values: the chevron goes from 0
    // to none and icon 2 from 1 to none, while icon 1 returns to 0.
    outcome = apply_change(request(id, stored(id), snapshot));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(stored(id), V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", std::nullopt}, {"icon:1", 0}, {"icon:2", std::nullopt}})));
    EXPECT_FALSE(outcome->verified);  // icon 3 cannot come back, so the stored state differs from the snapshot
    // The second broadcast goes out even though the restore could not be verified.
    EXPECT_EQ(broadcasts(machine).size(), 2U);
}

// With no icon subkeys there is nothing to promote, so the state after the change has the chevron
// as its sole entry. The empty HKCU also means the chevron's key has to be created by the write.
TEST(SystemSettingsApply, ShowAllWithoutIconSettingsSetsTheChevronOnly) {
    const std::string id = std::string(notification_area_setting_id);
    SandboxMachine machine{machine_options(json::object())};
    const auto outcome = apply_change(request(id, stored(id), V::integer(0)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->changed);
    EXPECT_TRUE(outcome->verified);
    EXPECT_EQ(stored(id), V::snapshot(PlatformSystemSettingSnapshot::integer_map({{"chevron", 0}})));
    EXPECT_EQ(broadcasts(machine).size(), 1U);
}

// The registry write comes first and decides the outcome; the broadcast only tells running
// programs about it. A failed send therefore leaves the change successful and verified.
TEST(SystemSettingsApply, DarkThemeBroadcastsOnceAndAFailedBroadcastOnlyLogs) {
    SandboxMachine machine{machine_options({{personalize, {{"values", {{"AppsUseLightTheme", 1}}}}}})};
    // The fault is matched by the area text, not by a registry path as in the other tests.
    machine.faults().add(FaultRule::fail("send_message_timeout", "ImmersiveColorSet", 1460));
    const auto outcome = apply_change(request("windows.personalization.dark-apps", V::integer(1), V::integer(0)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->verified);
    const auto sent = broadcasts(machine);
    // The failed attempt is recorded with result 0, and a single record shows that it was not sent
    // again.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["area"], "ImmersiveColorSet");
    EXPECT_EQ(sent[0]["result"], 0);
}

// The expected value matches the store, so the request gets as far as the write call and fails
// there. The flag is then true, since an error from the write does not prove that the value was
// left alone.
TEST(SystemSettingsApply, AFailedWriteMayHaveChangedTheSetting) {
    SandboxMachine machine{machine_options({{advanced, {{"values", {{"HideFileExt", 1}}}}}})};
    machine.faults().add(FaultRule::fail("reg_set_value", std::string(R"(HKEY_CURRENT_USER\)") + advanced + R"(\HideFileExt)", 1021));
    expect_error(apply_change(request("windows.explorer.show-file-extensions", V::integer(1), V::integer(0))),
                 "write system setting value: Uncategorized", PlatformErrorKind::Io, true);
}

// ---- the batch ---------------------------------------------------------------------------------

struct ScriptedHelper {
    // Two levels of failure: the outer result is the helper as a whole, the vector inside has one
    // outcome per elevated item. It must be set before the batch runs, because calling an empty
    // std::function throws.
    std::function<core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>>(
        const std::vector<PlatformSystemSettingChangeRequest>&)>
        answer;
    // One inner list per helper start, holding the ids it was given in order. Tests use it to
    // check both how often the helper ran and what it was asked to do.
    std::vector<std::vector<std::string>> calls;
    // The returned callable keeps a pointer to this object, so the helper has to outlive it. The
    // ids are recorded before answering, which means a start that ends in an error is counted too.
    ElevatedBatch batch() {
        return [this](const std::vector<PlatformSystemSettingChangeRequest>& requests) {
            std::vector<std::string> ids;
            for (const auto& r : requests) ids.push_back(r.setting_id);
            calls.push_back(ids);
            return answer(requests);
        };
    }
};

constexpr const char* policy_key = R"(SOFTWARE\Policies\Microsoft\Dsh)";

// Two elevated items (a machine policy and a user policy) around one direct item.
struct BatchFixture {
    // Elevated so that write_as_helper can write to HKLM from the test process. Items are still
    // sent to the helper, so the routing follows the binding's elevation requirement and not the
    // rights of the current process.
    SandboxMachine machine{machine_options({{advanced, {{"values", {{"HideFileExt", 1}}}}}},
                                           {{policy_key, {{"values", {{"AllowNewsAndInterests", 1}}}}}}, true)};
    // The direct item sits at index 1 on purpose. The helper sees two items at positions 0 and 1,
    // and their outcomes must return to indexes 0 and 2.
    std::vector<PlatformSystemSettingChangeRequest> requests{
        request("windows.taskbar.hide-widgets", V::integer(1), V::integer(0)),
        request("windows.explorer.show-file-extensions", V::integer(1), V::integer(0)),
        request("windows.explorer.confirm-file-delete", V::missing(), V::integer(1)),
    };
    // What an elevated helper would do: write the policy values (the test process plays it).
    void write_as_helper(std::int64_t widgets, std::optional<std::int64_t> confirm) {
        // Writes through the registry layer directly, not through apply_change, so what the parent
        // later reads does not depend on the code being tested.
        const auto put = [](win32::PredefinedKey root, std::string_view key_path, std::string_view name, std::int64_t value) {
            auto key = win32::registry()->create_key(root, key_path, win32::key_access::set_value);
            ASSERT_TRUE(key.has_value());
            const auto v = static_cast<std::uint32_t>(value);
            // A DWORD is stored lowest byte first, so 1 becomes 01 00 00 00. Shifting instead of
            // copying memory gives that order on a host of either endianness.
            const std::array<std::byte, 4> bytes{std::byte(v & 0xFF), std::byte((v >> 8) & 0xFF), std::byte((v >> 16) & 0xFF), std::byte(v >> 24)};
            ASSERT_TRUE(win32::registry()->set_value(key->key, name, win32::registry_type::dword, bytes).has_value());
        };
        put(win32::PredefinedKey::LocalMachine, policy_key, "AllowNewsAndInterests", widgets);
        // With nullopt the value is not created, and the parent then reads it as missing.
        if (confirm)
            put(win32::PredefinedKey::CurrentUser, R"(Software\Microsoft\Windows\CurrentVersion\Policies\Explorer)", "ConfirmFileDelete", *confirm);
    }
};

// The helper's answer is left unset, so starting it would throw as well as add to calls. A batch
// without elevated items must not raise a prompt.
TEST(SystemSettingsApplyBatch, DirectItemsOnlyNeverStartTheHelper) {
    BatchFixture fixture;
    ScriptedHelper helper;
    const auto outcomes = apply_changes({fixture.requests[1]}, helper.batch());
    ASSERT_TRUE(outcomes.has_value());
    ASSERT_EQ(outcomes->size(), 1U);
    EXPECT_TRUE((*outcomes)[0].has_value());
    EXPECT_TRUE(helper.calls.empty());
    EXPECT_EQ(stored("windows.explorer.show-file-extensions"), V::integer(0));
}

// Elevated items go first, so a declined prompt can stop the direct item before it is written. All
// three outcomes are cancelled with mutation_possible false, and the helper's own message is
// replaced by a common one.
TEST(SystemSettingsApplyBatch, ADeclinedPromptCancelsEveryItemAndAppliesNothing) {
    BatchFixture fixture;
    ScriptedHelper helper;
    helper.answer = [](const auto&) {
        return std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "system settings helper elevation request failed"));
    };
    const auto outcomes = apply_changes(fixture.requests, helper.batch());
    ASSERT_TRUE(outcomes.has_value());
    ASSERT_EQ(outcomes->size(), 3U);
    for (const auto& outcome : *outcomes)
        expect_error(outcome, "system settings authorization was cancelled", PlatformErrorKind::UserCancelled, false);
    ASSERT_EQ(helper.calls.size(), 1U);
    // The elevated ids keep their request order, with the direct item between them left out.
    EXPECT_EQ(helper.calls[0], (std::vector<std::string>{"windows.taskbar.hide-widgets", "windows.explorer.confirm-file-delete"}));
    EXPECT_EQ(stored("windows.explorer.show-file-extensions"), V::integer(1));
}

// After the helper returns, the parent reads each elevated value itself. If it equals the desired
// value the item succeeds whatever the helper said; if not, a claimed success becomes a mismatch
// and a reported error is passed on.
TEST(SystemSettingsApplyBatch, HelperAnswersAreCheckedAgainstTheParentsOwnReading) {
    struct Case {
        const char* name;
        // Receives the fixture so that a case can set the registry and the answer independently,
        // which is how the two come to disagree.
        std::function<core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>>(BatchFixture&)> helper;
        // Expected per elevated item: none = success verified, else message, kind, mutation.
        std::optional<std::tuple<std::string, PlatformErrorKind, bool>> widgets, confirm;
    };
    const auto ok = [](V value) { return PlatformSystemSettingChangeOutcome(PlatformSystemSettingChangeResult{std::move(value), true, true}); };
    const auto rejected = [](PlatformErrorKind kind, bool mutation) {
        return PlatformSystemSettingChangeOutcome(
            std::unexpected(PlatformError::make(kind, "system settings helper rejected the requested change", mutation)));
    };
    const std::tuple<std::string, PlatformErrorKind, bool> mismatch{
        "elevated system setting did not match the desired value during parent verification", PlatformErrorKind::OperationFailed, true};
    // In the contradicted case widgets stays at 1 though 0 was wanted, so its reported success
    // turns into the mismatch. Confirm was never written, so its rejection keeps its own kind and
    // its false flag. One answer for two items cannot be paired reliably, so both fail with the
    // flag true, as the helper may already have written something.
    const std::vector<Case> cases{
        {"both written", [&](BatchFixture& f) { f.write_as_helper(0, 1); return std::vector{ok(V::integer(0)), ok(V::integer(1))}; },
         std::nullopt, std::nullopt},
        {"helper error, value in place anyway",
         [&](BatchFixture& f) { f.write_as_helper(0, 1); return std::vector{rejected(PlatformErrorKind::Io, true), ok(V::integer(1))}; },
         std::nullopt, std::nullopt},
        {"helper claims success the registry contradicts",
         [&](BatchFixture& f) { f.write_as_helper(1, std::nullopt); return std::vector{ok(V::integer(0)), rejected(PlatformErrorKind::ItemChanged, false)}; },
         mismatch, std::tuple<std::string, PlatformErrorKind, bool>{"system settings helper rejected the requested change", PlatformErrorKind::ItemChanged, false}},
        {"one answer for two items", [&](BatchFixture&) { return std::vector{ok(V::integer(0))}; },
         std::tuple<std::string, PlatformErrorKind, bool>{"system settings helper returned an invalid result count", PlatformErrorKind::InvalidData, true},
         std::tuple<std::string, PlatformErrorKind, bool>{"system settings helper returned an invalid result count", PlatformErrorKind::InvalidData, true}},
        {"helper process failed",
         [&](BatchFixture&) -> core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> {
             return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "system settings helper process failed", true));
         },
         std::tuple<std::string, PlatformErrorKind, bool>{"system settings privileged batch failed", PlatformErrorKind::OperationFailed, true},
         std::tuple<std::string, PlatformErrorKind, bool>{"system settings privileged batch failed", PlatformErrorKind::OperationFailed, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BatchFixture fixture;
        ScriptedHelper helper;
        helper.answer = [&](const auto&) { return c.helper(fixture); };
        const auto outcomes = apply_changes(fixture.requests, helper.batch());
        ASSERT_TRUE(outcomes.has_value());
        ASSERT_EQ(outcomes->size(), 3U);
        EXPECT_EQ(helper.calls.size(), 1U);
        // An expectation of none demands a verified and changed success, including where the
        // helper reported an error but the value is in place.
        const auto check = [&](const PlatformSystemSettingChangeOutcome& outcome, const auto& expected) {
            if (!expected) {
                ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
                EXPECT_TRUE(outcome->verified);
                EXPECT_TRUE(outcome->changed);
            } else {
                expect_error(outcome, std::get<0>(*expected), std::get<1>(*expected), std::get<2>(*expected));
            }
        };
        check((*outcomes)[0], c.widgets);
        check((*outcomes)[2], c.confirm);
        // The direct item runs whatever the batch did.
        ASSERT_TRUE((*outcomes)[1].has_value()) << (*outcomes)[1].error().message;
        EXPECT_EQ(stored("windows.explorer.show-file-extensions"), V::integer(0));
    }
}

// Checks the two small helpers alone. The ids a, b and c have no bindings, so building cancelled
// results looks nothing up and yields one outcome per request.
TEST(SystemSettingsApplyBatch, CancelledResultsAndMissingSlots) {
    const auto cancelled = cancelled_results({request("a", V::missing(), V::missing()), request("b", V::missing(), V::missing()),
                                              request("c", V::missing(), V::missing())});
    ASSERT_EQ(cancelled.size(), 3U);
    for (const auto& outcome : cancelled)
        expect_error(outcome, "system settings authorization was cancelled", PlatformErrorKind::UserCancelled, false);
    // Slot 0 is filled and slot 1 is not. A single gap fails the entire result instead of
    // returning a shorter list, which would shift later outcomes onto the wrong requests.
    std::vector<std::optional<PlatformSystemSettingChangeOutcome>> slots(2);
    slots[0] = PlatformSystemSettingChangeResult{};
    const auto missing = require_batch_result(std::move(slots));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "system settings batch result is missing");
    EXPECT_EQ(missing.error().kind, PlatformErrorKind::InvalidData);
    EXPECT_FALSE(missing.error().mutation_possible);
}

}  // namespace
}  // namespace quillfern::platform::windows::system_settings::apply_test
