/*
 * Runs three table or buffer tests of Windows Installer product lookups and of the search for
 * winget's executable, on an emulated machine. Each case writes what it needs into the machine's
 * document, either an installer product list or a reparse point, before it asks, because the
 * answers are taken from that state. The product test asks for the context first and then for the
 * state under an expected context, and counts the installer calls between. The last test needs no
 * machine: it hands byte buffers straight to the parser of execution links.
 */
#include "platform/windows/msi_products.hpp"
#include "platform/windows/winget_location.hpp"

#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace msi_products_test {

using namespace quillfern;
using namespace quillfern::platform::windows;
using inventory::RegistrationState;
using inventory::NativeUninstallError;
using NativeUninstallErrorKind = core::applications::NativeUninstallFailureKind;
using nlohmann::json;
using quillfern::tests::SandboxMachine;

namespace {

// The product records and the queries all use this one code, so the cases differ only in context,
// state and number of records.
constexpr std::string_view code = "{11111111-2222-3333-4444-555555555555}";

// The context is json so that a case can give it as a name ("machine") or as a number (1). The
// default state 5 is the one the table expects to be read as Present.
json product(json context, int state = 5) { return {{"productCode", code}, {"context", std::move(context)}, {"state", state}}; }

// The state query is told which context the caller expects. It reaches the installer's state call
// only when exactly that context is registered; otherwise it answers from the context lookup
// alone.
TEST(MsiProducts, ContextsAndStatesTable) {
    // Expected both when the product sits in the other context and when it sits in two at once. No
    // native call failed in those cases, so the native code is 0.
    const NativeUninstallError changed{NativeUninstallErrorKind::registration_changed, 0};
    struct Case {
        std::string name;
        json products;
        // Three layers: an error when the lookup fails, an empty optional when the product is not
        // registered, and otherwise true for per-machine and false for per-user.
        std::expected<std::optional<bool>, NativeUninstallError> context;
        // Handed to the state query as the context the caller believes in; it does not influence
        // the context lookup.
        bool expected_machine;
        std::expected<RegistrationState, NativeUninstallError> state;
        // Whether the installer's state call is made at all, which the result alone would not
        // show: Absent can come from state 2 with a call, or from an empty product list without
        // one.
        bool state_queried;
    };
    // With one "machine" record and expected_machine false, the context lookup still answers true,
    // but the state query answers registration_changed and makes no state call. In the last case
    // an error at the second record outweighs the good first one, so 1610 comes back from both
    // queries.
    const std::vector<Case> cases{
        {"per-machine, installed", json::array({product("machine")}), std::optional<bool>{true}, true, RegistrationState::Present, true},
        {"per-user managed, installed", json::array({product(1)}), std::optional<bool>{false}, false, RegistrationState::Present, true},
        {"per-user, advertised", json::array({product("userUnmanaged", 1)}), std::optional<bool>{false}, false, RegistrationState::Unknown,
         true},
        {"only another user has it", json::array({product("machine", 2)}), std::optional<bool>{true}, true, RegistrationState::Absent, true},
        {"unknown state", json::array({product("machine", -1)}), std::optional<bool>{true}, true, RegistrationState::Absent, true},
        {"broken", json::array({product("machine", 0)}), std::optional<bool>{true}, true, RegistrationState::Unknown, true},
        {"local only", json::array({product("machine", 3)}), std::optional<bool>{true}, true, RegistrationState::Unknown, true},
        {"source only", json::array({product("machine", 4)}), std::optional<bool>{true}, true, RegistrationState::Unknown, true},
        {"invalid argument", json::array({product("machine", -2)}), std::optional<bool>{true}, true, RegistrationState::Unknown, true},
        {"unrecognised state", json::array({product("machine", 9)}), std::optional<bool>{true}, true, RegistrationState::Unknown, true},
        {"not known to the installer", json::array(), std::optional<bool>{}, true, RegistrationState::Absent, false},
        {"per-machine asked as per-user", json::array({product("machine")}), std::optional<bool>{true}, false, std::unexpected(changed),
         false},
        {"both contexts", json::array({product("machine"), product("userUnmanaged")}), std::unexpected(changed), true,
         std::unexpected(changed), false},
        {"corrupt registration at an index", json::array({product("machine"), json{{"productCode", code}, {"context", "userManaged"},
                                                                                    {"enumerationError", 1610}}}),
         std::unexpected(NativeUninstallError{NativeUninstallErrorKind::native_failure, 1610}), true,
         std::unexpected(NativeUninstallError{NativeUninstallErrorKind::native_failure, 1610}), false},
    };
    SandboxMachine machine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole installer section is replaced, so no product of the previous case is left on
        // the shared machine.
        machine.update_document([&](json& document) { document["installer"] = {{"products", c.products}}; });
        EXPECT_EQ(inventory::msi_product_context(code), c.context);
        // Product codes compare without regard to case.
        EXPECT_EQ(inventory::msi_product_context("{11111111-2222-3333-4444-555555555555}"), c.context);
        // The machine lives through all cases and its call counter keeps growing, so the check
        // below uses the difference and not the total.
        const auto before = machine.faults().calls("msi_query_product_state");
        EXPECT_EQ(inventory::msi_product_state(code, c.expected_machine), c.state);
        EXPECT_EQ(machine.faults().calls("msi_query_product_state") - before, c.state_queried ? 1u : 0u);
    }
    EXPECT_EQ(core::applications::native_uninstall_failure_name(changed.kind), "registration_changed");
}

// ---- winget's execution alias ----

struct AliasCase {
    std::string name;
    // The defaults describe an alias that resolves. A case overrides just the part it is about,
    // and sets found to false where that part must make the lookup give nothing.
    std::string package_id = std::string(native_uninstall::app_installer_family);
    std::string application_id = std::string(native_uninstall::winget_application_id);
    std::string target = R"(C:\Program Files\WindowsApps\Microsoft.DesktopAppInstaller_1.21.0_x64__8wekyb3d8bbwe\winget.exe)";
    bool found = true;
};

// The package family, the application id and the target must all fit: winget.exe directly inside
// the App Installer's package folder under WindowsApps. Each rejected case breaks one of these and
// keeps the rest valid.
TEST(WingetLocation, OnlyTheAppInstallersOwnAliasLeadsToWinget) {
    const std::vector<AliasCase> cases{
        {.name = "the App Installer's winget"},
        {.name = "letter case of the target", .target = R"(c:\program files\windowsapps\MICROSOFT.DESKTOPAPPINSTALLER_1.21.0_X64__8WEKYB3D8BBWE\WINGET.EXE)"},
        {.name = "another package's folder", .target = R"(C:\Program Files\WindowsApps\Other.App_1.0_x64__8wekyb3d8bbwe\winget.exe)", .found = false},
        {.name = "another application", .application_id = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!other", .found = false},
        {.name = "another package family", .package_id = "Other_8wekyb3d8bbwe", .found = false},
        {.name = "a second-level folder",
         .target = R"(C:\Program Files\WindowsApps\Microsoft.DesktopAppInstaller_1.21.0_x64__8wekyb3d8bbwe\sub\winget.exe)",
         .found = false},
        {.name = "outside WindowsApps", .target = R"(C:\Tools\Microsoft.DesktopAppInstaller_1.21.0_x64__8wekyb3d8bbwe\winget.exe)", .found = false},
        {.name = "another file name",
         .target = R"(C:\Program Files\WindowsApps\Microsoft.DesktopAppInstaller_1.21.0_x64__8wekyb3d8bbwe\wingetx.exe)", .found = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        const std::string alias = machine.profile().text() + R"(\AppData\Local\Microsoft\WindowsApps\winget.exe)";
        // The file itself is empty. The reparse point record written next for the same path is
        // what makes it an execution alias.
        machine.write_file(alias, "");
        machine.update_document([&](json& document) {
            document["reparsePoints"] = json::array(
                {{{"path", alias},
                  {"appExecutionLink", {{"packageId", c.package_id}, {"applicationId", c.application_id}, {"target", c.target}}}}});
        });
        const auto found = native_uninstall::resolve_winget_executable();
        if (c.found) EXPECT_EQ(found, core::filesystem::WindowsPath(c.target));
        else EXPECT_EQ(found, std::nullopt);
    }
    SandboxMachine plain;  // no alias, or a plain file that is no reparse point
    EXPECT_EQ(native_uninstall::resolve_winget_executable(), std::nullopt);
    // The lookup is repeated once the file exists, so a missing alias and a plain file are both
    // seen to give nothing.
    plain.write_file(plain.profile().text() + R"(\AppData\Local\Microsoft\WindowsApps\winget.exe)", "");
    EXPECT_EQ(native_uninstall::resolve_winget_executable(), std::nullopt);
}

// The parser must compare tag, version and lengths with the bytes it was given before it splits
// the texts.
TEST(WingetLocation, ExecutionLinkBuffersAreCheckedBeforeTheirTexts) {
    // Lays out a reparse buffer in little-endian order: tag (4 bytes), data length (2), reserved
    // (2), version (4), then UTF-16 units. The length is a separate parameter so that a case can
    // make it disagree with the data.
    const auto buffer = [](std::uint32_t tag, std::uint16_t length, std::uint32_t version, std::u16string texts) {
        std::vector<std::byte> out;
        // Lowest byte first: 0x8000001B becomes 1B 00 00 80.
        const auto push32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i))); };
        push32(tag);
        out.push_back(std::byte(length & 0xff));
        out.push_back(std::byte(length >> 8));
        out.push_back(std::byte{0});
        out.push_back(std::byte{0});
        push32(version);
        for (char16_t unit : texts) {
            out.push_back(std::byte(unit & 0xff));
            out.push_back(std::byte(unit >> 8));
        }
        return out;
    };
    // The explicit count of 11 units keeps the embedded NULs, where a plain literal would end at
    // the first. The literal is split because "\00" would be read as a single octal escape, not as
    // a NUL followed by the digit 0.
    const std::u16string texts(u"a\0b\0C:\\x\0" "0\0", 11);
    // Counts the version and the texts but not the 8 header bytes: 4 + 11 * 2 = 26.
    const auto length = static_cast<std::uint16_t>(4 + texts.size() * 2);
    EXPECT_EQ(native_uninstall::app_exec_link_texts(buffer(0x8000001B, length, 3, texts)),
              (std::vector<std::string>{"a", "b", R"(C:\x)", "0"}));
    EXPECT_EQ(native_uninstall::app_exec_link_texts(buffer(0xA000000C, length, 3, texts)), std::nullopt);  // a symbolic link
    EXPECT_EQ(native_uninstall::app_exec_link_texts(buffer(0x8000001B, length, 2, texts)), std::nullopt);  // version 2
    EXPECT_EQ(native_uninstall::app_exec_link_texts(buffer(0x8000001B, static_cast<std::uint16_t>(length + 2), 3, texts)), std::nullopt);  // longer than returned
    // A length of 3 cannot even hold the 4-byte version.
    EXPECT_EQ(native_uninstall::app_exec_link_texts(buffer(0x8000001B, 3, 3, texts)), std::nullopt);
    // The length 8 is right here (4 + 2 * 2), so only the lone surrogate can be the reason for the
    // refusal.
    EXPECT_EQ(native_uninstall::app_exec_link_texts(buffer(0x8000001B, 8, 3, std::u16string(u"\xD800\0", 2))), std::nullopt);  // unpaired
    // Seven bytes are one short of the 8-byte header, so not even the length field may be relied
    // on.
    EXPECT_EQ(native_uninstall::app_exec_link_texts(std::vector<std::byte>(7)), std::nullopt);
}

}  // namespace

}  // namespace msi_products_test
