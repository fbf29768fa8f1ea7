/*
 * Checks how uninstall entries in the Windows registry become application records, and how the
 * commands stored in them are judged before use. The registry tests fill a sandbox machine with
 * files, environment values and a JSON registry, read both views of the user and machine trees
 * into one map, then look records up by scope and lower-cased key name. Others call the value
 * parsers, the merge step, the folder measuring and the command parser directly. None of these
 * calls receives the sandbox as an argument, so it has to be built and filled before the code
 * under test runs.
 */
#include "platform/windows/inventory/uninstall_registry.hpp"
#include "platform/windows/native_uninstall/registered_command.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

namespace uninstall_registry_test {

using namespace quillfern;
using namespace quillfern::platform::windows;
using core::applications::ApplicationSource;
using core::applications::InstalledApplication;
using core::applications::MsiUninstaller;
using core::applications::RegisteredCommandKind;
using core::applications::RegisteredUninstaller;
using core::filesystem::WindowsPath;
using nlohmann::json;
using quillfern::tests::SandboxMachine;

namespace {

// Ends in a backslash because set_entries appends the entry name directly to it.
constexpr std::string_view uninstall = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\)";

// Writes one registry key per member of entries, named prefix plus member name. Keys already
// present under other names or prefixes stay, so a test can call this several times for one hive.
// The default prefix is the native 64-bit path; passing the WOW6432Node path puts the same entry
// name in the 32-bit view instead.
void set_entries(SandboxMachine& machine, const std::string& hive, const json& entries, std::string_view prefix = uninstall) {
    machine.update_document([&](json& document) {
        auto& subkeys = document["registry"][hive]["subkeys"];
        // Assigning "values" replaces the key's whole value set, so a second call with the same
        // name and prefix does not add to the first.
        for (const auto& [name, values] : entries.items()) subkeys[std::string(prefix) + name]["values"] = values;
    });
}

// Reads four combinations of hive and view into shared containers, so entries of the same scope
// and name meet in the merge. The bool marks the machine scope and decides between "machine:" and
// "current-user:" keys. Conflicts and unreadable registrations are dropped here; a test that needs
// the conflict set calls merge_entry itself.
inventory::RecordsByKey read_all() {
    inventory::RecordsByKey records;
    // One set serves all four reads, because a conflict found in one view has to be remembered
    // while later entries are merged.
    inventory::ConflictingKeys conflicting;
    std::vector<core::applications::UnreadableRegistration> unreadable;
    using platform::win32::PredefinedKey;
    namespace access = platform::win32::key_access;
    inventory::read_uninstall_registry(PredefinedKey::CurrentUser, access::wow64_64key, false, records, conflicting, unreadable);
    inventory::read_uninstall_registry(PredefinedKey::CurrentUser, access::wow64_32key, false, records, conflicting, unreadable);
    // The 64-bit view comes before the 32-bit one. The merge keeps the first entry's fields, so
    // swapping these two reads would change the name expected for "Shared".
    inventory::read_uninstall_registry(PredefinedKey::LocalMachine, access::wow64_64key, true, records, conflicting, unreadable);
    inventory::read_uninstall_registry(PredefinedKey::LocalMachine, access::wow64_32key, true, records, conflicting, unreadable);
    return records;
}

// Collects log messages for later checks. Both methods take the mutex, so a write from another
// thread cannot disturb a search; go through has() rather than reading messages directly.
struct CapturedLog : core::log::Sink {
    void write(const core::log::Record& record) override {
        std::lock_guard lock(mutex);
        messages.push_back(record.message);
    }
    // Matches the start of a message, so a test can name the fixed part and leave out a variable
    // tail such as the digest.
    bool has(std::string_view prefix) {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(messages, [&](const auto& m) { return m.starts_with(prefix); });
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

TEST(UninstallRegistry, ValueRulesTable) {
    struct DateCase {
        std::string text;
        // Empty means the text is rejected, which differs from 0, the valid result for 1 January
        // 1970.
        std::optional<std::uint64_t> ms;
    };
    // Dates are exactly eight digits after trimming and give UTC midnight in milliseconds:
    // 20240229 is day 19,782 since 1970, times 86,400,000 gives 1,709,164,800,000. The leap rows
    // cover the century rule: 2000 divides by 400 and has a 29 February, 2100 does not. A date
    // before 1970 is refused, as the unsigned result cannot hold it.
    for (const auto& c : std::vector<DateCase>{{"20240229", 1'709'164'800'000ULL},
                                               {" 19700101 ", 0},
                                               {"20230229", std::nullopt},
                                               {"2024-02-29", std::nullopt},
                                               {"19691231", std::nullopt},
                                               {"2024022", std::nullopt},
                                               {"20241301", std::nullopt},
                                               {"21000229", std::nullopt},
                                               {"20000229", 951'782'400'000ULL}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inventory::install_date_ms(c.text), c.ms);
    }

    SandboxMachine machine;
    // Needed by the two icon rows that expand this variable; they spell its name in other letter
    // cases to show that the lookup ignores case.
    machine.set_environment("ProgramFiles", R"(C:\Program Files)");
    struct IconCase {
        std::string text;
        std::optional<std::string> candidate;
    };
    // A trailing comma and number is an icon index and is cut off, negative ones included. The
    // comma in a,b.ico stays because no number follows it, and 99999999999 stays because it is too
    // large for a 32-bit index. A quoted path ends at its closing quote; an unclosed quote or
    // blank content gives no candidate.
    for (const auto& c : std::vector<IconCase>{{R"("C:\Apps\Tool\tool.exe",0)", R"(C:\Apps\Tool\tool.exe)"},
                                               {R"(C:\Apps\Tool\tool.ico,-101)", R"(C:\Apps\Tool\tool.ico)"},
                                               {R"(C:\Apps\a,b.ico)", R"(C:\Apps\a,b.ico)"},
                                               {R"(C:\Apps\a.ico,99999999999)", R"(C:\Apps\a.ico,99999999999)"},
                                               {R"(%PROGRAMFILES%\x\x.exe)", R"(C:\Program Files\x\x.exe)"},
                                               {R"(%programfiles%\x\x.exe,1)", R"(C:\Program Files\x\x.exe)"},
                                               {R"("C:\open)", std::nullopt},
                                               {R"("  ")", std::nullopt},
                                               {"   ", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inventory::display_icon_candidate(c.text), c.candidate);
    }
    // An opening quote without its partner rejects the whole value. A matched pair is removed with
    // blanks trimmed outside and inside it, while a lone quote at the end is left as part of the
    // text.
    EXPECT_EQ(inventory::clean_install_location(R"("C:\Apps\Tool)"), std::nullopt);
    EXPECT_EQ(inventory::clean_install_location(R"( " C:\Apps\Tool " )"), R"(C:\Apps\Tool)");
    EXPECT_EQ(inventory::clean_install_location(R"(C:\Apps\Tool")"), R"(C:\Apps\Tool")");
    // Hex digits may be in either case, but g is not one, and the braces are required.
    EXPECT_TRUE(inventory::is_braced_guid("{11111111-2222-3333-4444-55555555555a}"));
    EXPECT_FALSE(inventory::is_braced_guid("{11111111-2222-3333-4444-55555555555g}"));
    EXPECT_FALSE(inventory::is_braced_guid("11111111-2222-3333-4444-555555555555"));
}

TEST(UninstallRegistry, EntriesAreFilteredCleanedAndMerged) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Apps\Tool\tool.exe)", "MZ");
    machine.make_directory(R"(C:\Apps\Dated)");
    // Hidden, Child, Patch and Blank must be dropped. LowerPatch stays because "Update" is
    // compared with its exact case. Blank shows that a whitespace DisplayName does not fall back
    // to QuietDisplayName, whereas Quiet, which has no DisplayName, does.
    set_entries(machine, "HKCU",
                {{"Hidden", {{"DisplayName", "Hidden"}, {"SystemComponent", 1}}},
                 {"Child", {{"DisplayName", "Child"}, {"ParentKeyName", ""}}},
                 {"Patch", {{"DisplayName", "Patch"}, {"ReleaseType", "Update"}}},
                 {"LowerPatch", {{"DisplayName", "Lower patch"}, {"ReleaseType", "update"}}},
                 {"Blank", {{"DisplayName", "  "}, {"QuietDisplayName", "Quiet"}}},
                 {"Quiet", {{"QuietDisplayName", "Quiet name"}}},
                 {"Dated", {{"DisplayName", "Dated"}, {"InstallDate", "20240229"}, {"EstimatedSize", 2048}, {"InstallLocation", R"(C:\Apps\Dated)"}}},
                 {"Tool", {{"DisplayName", "Tool"}, {"DisplayIcon", R"("C:\Apps\Tool\tool.exe",0)"}, {"Publisher", "Maker"},
                           {"WinGetPackageIdentifier", "Maker.Tool"}, {"ScoopPackageName", "tool"}}},
                 {"Steam App 730", {{"DisplayName", "Game"}, {"InstallLocation", R"("C:\Games\Game)"}}}});
    set_entries(machine, "HKLM", {{"Shared", {{"DisplayName", "Shared"}, {"Publisher", "P"}}}});
    // Same key name as the entry above but in the 32-bit view, with another name and an added
    // version, to show which fields survive a merge.
    set_entries(machine, "HKLM", {{"Shared", {{"DisplayName", "Shared 32"}, {"DisplayVersion", "2"}}}},
                R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\)");

    const auto records = read_all();
    std::vector<std::string> keys;
    for (const auto& [key, record] : records) keys.push_back(key);
    // Sorted so that the comparison does not depend on the map's iteration order.
    std::ranges::sort(keys);
    // Key names are lower-cased, and the two Shared entries have become a single record.
    EXPECT_EQ(keys, (std::vector<std::string>{"current-user:dated", "current-user:lowerpatch", "current-user:quiet",
                                              "current-user:steam app 730", "current-user:tool", "machine:shared"}));

    const auto& dated = records.at("current-user:dated");
    EXPECT_EQ(dated.installed_at_ms, 1'709'164'800'000ULL);
    // EstimatedSize is in kibibytes: 2048 * 1024 = 2,097,152 bytes.
    EXPECT_EQ(dated.estimated_bytes, 2'097'152u);
    // Without a DisplayIcon the install folder stands in as the icon path, but a folder is not
    // listed among the executables.
    EXPECT_EQ(dated.icon_path, WindowsPath(R"(C:\Apps\Dated)"));
    EXPECT_TRUE(dated.executables.empty());
    EXPECT_EQ(records.at("current-user:quiet").display_name, "Quiet name");

    const auto& tool = records.at("current-user:tool");
    // The id is built from the lower-cased key, while the identifiers and the registry source
    // identity below keep the key's own spelling, "Tool".
    EXPECT_EQ(tool.id, "windows-registry:current-user:tool");
    EXPECT_EQ(tool.icon_path, WindowsPath(R"(C:\Apps\Tool\tool.exe)"));
    EXPECT_EQ(tool.executables, std::vector<WindowsPath>{WindowsPath(R"(C:\Apps\Tool\tool.exe)")});
    // Vector comparison makes the order part of the check: publisher with name, then name, then
    // registry path.
    EXPECT_EQ(tool.identifiers, (std::vector<std::string>{"Maker/Tool", "Tool", "windows-registry/current-user/Tool"}));
    // The winget id is taken as it stands, whereas the Scoop name is prefixed with the scope.
    EXPECT_EQ(tool.source_identities,
              (std::vector<core::applications::ApplicationSourceIdentity>{{ApplicationSource::WindowsRegistry, "current-user:Tool"},
                                                                          {ApplicationSource::Winget, "Maker.Tool"},
                                                                          {ApplicationSource::Scoop, "current-user:tool"}}));
    const auto& game = records.at("current-user:steam app 730");
    // C:\Games\Game is never created in this sandbox, so the location is dropped and there is no
    // folder to fall back on for the icon. C:\Apps\Dated above does exist and is kept.
    EXPECT_FALSE(game.install_location);
    EXPECT_FALSE(game.icon_path);
    // The number comes from the key name "Steam App 730"; it is the last identity, after the
    // registry one.
    EXPECT_EQ(game.source_identities.back(), (core::applications::ApplicationSourceIdentity{ApplicationSource::Steam, "730"}));

    const auto& shared = records.at("machine:shared");
    EXPECT_EQ(shared.id, "windows-registry:machine:shared");
    EXPECT_EQ(shared.display_name, "Shared");
    EXPECT_FALSE(shared.version);  // the first entry's fields stay
    // The second entry still contributes its name as an extra identifier, although its version "2"
    // was not used to fill the gap in the first. Identifiers are not repeated.
    EXPECT_EQ(shared.identifiers, (std::vector<std::string>{"P/Shared", "Shared", "windows-registry/machine/Shared", "Shared 32"}));
}

// Follows the choice of uninstaller: a Windows Installer product, a registered command, or none
// when neither can be settled.
TEST(UninstallRegistry, UninstallersMsiScopeAndConflicts) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Apps\A\unins.exe)", "MZ");
    machine.write_file(R"(C:\Apps\B\unins.exe)", "MZ");
    const std::string product = "{11111111-2222-3333-4444-55555555555A}";
    // Differs from product in the case of one hex digit. The registry uses this spelling and the
    // installer data the other, so matching the two has to ignore case.
    const std::string lower_product = "{11111111-2222-3333-4444-55555555555a}";
    const std::string both = "{99999999-2222-3333-4444-555555555555}";
    machine.update_document([&](json& document) {
        // The first product is installed in the machine context alone, the second in both machine
        // and user contexts, which leaves its scope ambiguous.
        document["installer"] = {{"products", json::array({{{"productCode", product}, {"context", "machine"}, {"state", 5}},
                                                           {{"productCode", both}, {"context", "machine"}, {"state", 5}},
                                                           {{"productCode", both}, {"context", "userUnmanaged"}, {"state", 5}}})}};
    });
    // NotGuid sets WindowsInstaller, but its key name is no product code, so its UninstallString
    // has to be used. Refused has a command that is not accepted; its record must remain, without
    // an uninstaller.
    set_entries(machine, "HKCU",
                {{lower_product, {{"DisplayName", "Msi app"}, {"WindowsInstaller", 1}, {"EstimatedSize", 4}}},
                 {both, {{"DisplayName", "Both"}, {"WindowsInstaller", 1}, {"UninstallString", R"("C:\Apps\A\unins.exe" /S)"}}},
                 {"NotGuid", {{"DisplayName", "Not a guid"}, {"WindowsInstaller", 1}, {"UninstallString", R"(C:\Apps\A\unins.exe)"}}},
                 {"Refused", {{"DisplayName", "Refused"}, {"UninstallString", R"(C:\Windows\System32\cmd.exe /c del)"}}}});
    set_entries(machine, "HKLM",
                {{lower_product, {{"DisplayName", "Msi app"}, {"WindowsInstaller", 1}, {"EstimatedSize", 4}}},
                 {"Clash", {{"DisplayName", "Clash"}, {"UninstallString", R"(C:\Apps\A\unins.exe)"}}}});
    set_entries(machine, "HKLM", {{"Clash", {{"DisplayName", "Clash"}, {"UninstallString", R"(C:\Apps\B\unins.exe)"}}}},
                R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\)");

    auto sink = std::make_shared<CapturedLog>();
    // Must be in place before read_all and stay in scope during it, or the context message checked
    // below would not be captured.
    core::log::SinkRegistration registration(sink);
    const auto records = read_all();

    // The per-user key of a per-machine product joins the machine entry.
    const auto& msi = records.at("machine:" + core::shared::unicode::ascii_lower(product));
    // The fatal form stops the test here, since dereferencing an empty optional on the next line
    // would be undefined behaviour.
    ASSERT_TRUE(msi.uninstaller);
    // The product code comes back with the upper-case A even though the registry key has a
    // lower-case one, and 4 KiB becomes 4096 bytes.
    EXPECT_EQ(std::get<MsiUninstaller>(*msi.uninstaller), (MsiUninstaller{product, 4096, true}));
    EXPECT_EQ(msi.source_identities[1], (core::applications::ApplicationSourceIdentity{ApplicationSource::WindowsMsi, product}));
    EXPECT_FALSE(records.contains("current-user:" + core::shared::unicode::ascii_lower(product)));

    // Held in both contexts: logged, then the registered command.
    EXPECT_TRUE(sink->has("windows_msi_context_query_failed error_digest="));
    // The entry stays under the user scope where it was registered, and machine is false to match.
    const auto& two = records.at("current-user:" + core::shared::unicode::ascii_lower(both));
    ASSERT_TRUE(two.uninstaller);
    const auto& registered = std::get<RegisteredUninstaller>(*two.uninstaller);
    EXPECT_EQ(registered.command_kind, RegisteredCommandKind::Executable);
    EXPECT_EQ(registered.command_fingerprint.size(), 64u);
    EXPECT_FALSE(registered.machine);

    ASSERT_TRUE(records.at("current-user:notguid").uninstaller);
    EXPECT_TRUE(std::holds_alternative<RegisteredUninstaller>(*records.at("current-user:notguid").uninstaller));
    EXPECT_FALSE(records.at("current-user:refused").uninstaller);
    // Two views disagreeing about the command leave no uninstaller.
    EXPECT_FALSE(records.at("machine:clash").uninstaller);
}

// One application registered in both views of the machine's tree: one record, known to stand in
// both views, whose uninstall counts the size the list shows.
TEST(UninstallRegistry, AnApplicationInBothViewsHasOneSizeAndKnowsBothViews) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Apps\A\unins.exe)", "MZ");
    // The command is the same in both views, so this is no conflict; the sizes differ to show
    // which one ends up in the record.
    set_entries(machine, "HKLM", {{"Dual", {{"DisplayName", "Dual"}, {"UninstallString", R"(C:\Apps\A\unins.exe)"}, {"EstimatedSize", 500}}}});
    set_entries(machine, "HKLM", {{"Dual", {{"DisplayName", "Dual"}, {"UninstallString", R"(C:\Apps\A\unins.exe)"}, {"EstimatedSize", 600}}}},
                R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\)");
    // The counterpart: an entry present in one view must not claim both.
    set_entries(machine, "HKLM", {{"Single", {{"DisplayName", "Single"}, {"UninstallString", R"(C:\Apps\A\unins.exe)"}}}});
    const auto records = read_all();
    const auto& dual = records.at("machine:dual");
    ASSERT_TRUE(dual.uninstaller);
    const auto& registered = std::get<RegisteredUninstaller>(*dual.uninstaller);
    EXPECT_TRUE(registered.both_views);
    // 600 * 1024 = 614,400 bytes, neither the first view's 512,000 nor the sum. The uninstaller
    // has to carry the same figure, so a size changed by the merge must reach both places.
    EXPECT_EQ(dual.estimated_bytes, 600u * 1024u);
    EXPECT_EQ(registered.estimated_bytes, dual.estimated_bytes);
    EXPECT_FALSE(std::get<RegisteredUninstaller>(*records.at("machine:single").uninstaller).both_views);
}

// Two entries that disagree clear the uninstaller. Without the conflict set, a third entry would
// look like the first one to bring a command and would put it back.
TEST(UninstallRegistry, StickyConflictSurvivesAThirdEntry) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Apps\A\unins.exe)", "MZ");
    machine.write_file(R"(C:\Apps\B\unins.exe)", "MZ");
    inventory::RecordsByKey records;
    inventory::ConflictingKeys conflicting;
    // The entries are alike except for the one string passed in, so that difference alone sets off
    // the conflict.
    const auto entry = [](std::string_view program) {
        InstalledApplication app;
        app.display_name = "X";
        app.uninstaller = RegisteredUninstaller{"X", RegisteredCommandKind::Executable, std::string(program), 0, true, true};
        return app;
    };
    inventory::merge_entry(records, conflicting, "machine:x", entry("a"));
    inventory::merge_entry(records, conflicting, "machine:x", entry("b"));
    // Repeats the first entry on purpose: agreeing with one side of an earlier conflict does not
    // settle it.
    inventory::merge_entry(records, conflicting, "machine:x", entry("a"));
    EXPECT_FALSE(records.at("machine:x").uninstaller);
    EXPECT_TRUE(conflicting.contains("machine:x"));
}

// Counts what deleting the folder would really free, which differs from the sum of file sizes once
// hard links are involved.
TEST(UninstallRegistry, ReclaimableBytesCountHardLinksOnceAndOnlyInside) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Apps\Tool\a.bin)", std::string(100, 'a'));
    machine.write_file(R"(C:\Users\alice\Apps\Tool\sub\b.bin)", std::string(10, 'b'));
    machine.write_file(R"(C:\Users\alice\Apps\Tool\shared.bin)", std::string(1000, 's'));
    machine.write_file(R"(C:\Users\alice\Apps\Tool\outside.bin)", std::string(7, 'o'));
    // The links are made on the host's file system, so sandbox paths are translated first, and the
    // target has to exist before it is linked.
    std::filesystem::create_hard_link(machine.host_path(R"(C:\Users\alice\Apps\Tool\shared.bin)"),
                                      machine.host_path(R"(C:\Users\alice\Apps\Tool\sub\shared-link.bin)"));
    std::filesystem::create_hard_link(machine.host_path(R"(C:\Users\alice\Apps\Tool\outside.bin)"),
                                      machine.host_path(R"(C:\Users\alice\elsewhere.bin)"));
    // 100 + 10 + 1000 = 1110. The 1000-byte file has two names inside the folder and counts once.
    // The 7 bytes of outside.bin are left out because its other name, outside the folder, would
    // keep the data alive.
    EXPECT_EQ(inventory::directory_reclaimable_bytes(WindowsPath(R"(C:\Users\alice\Apps\Tool)")), 1110u);
    // Empty means not measurable, as with a path to a file or a missing folder, and is distinct
    // from a size of zero.
    EXPECT_EQ(inventory::directory_reclaimable_bytes(WindowsPath(R"(C:\Users\alice\Apps\Tool\a.bin)")), std::nullopt);
    EXPECT_EQ(inventory::directory_reclaimable_bytes(WindowsPath(R"(C:\Users\alice\Apps\Missing)")), std::nullopt);
}

TEST(UninstallRegistry, PerUserRegisteredEntryWithoutSizeIsMeasured) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Apps\Tool\tool.exe)", std::string(300, 'x'));
    machine.write_file(R"(C:\Users\alice\Apps\Tool\unins.exe)", std::string(20, 'x'));
    // No EstimatedSize is given, so the size has to come from measuring the install folder.
    set_entries(machine, "HKCU",
                {{"Tool", {{"DisplayName", "Tool"}, {"InstallLocation", R"(C:\Users\alice\Apps\Tool)"},
                           {"DisplayIcon", R"(C:\Users\alice\Apps\Tool\tool.exe)"},
                           {"UninstallString", R"(C:\Users\alice\Apps\Tool\unins.exe /S)"}}}});
    const auto records = read_all();
    const auto& tool = records.at("current-user:tool");
    // 300 + 20 bytes, the two files in the folder. The measured size must also reach the
    // uninstaller, not just the record.
    EXPECT_EQ(tool.estimated_bytes, 320u);
    EXPECT_EQ(std::get<RegisteredUninstaller>(*tool.uninstaller).estimated_bytes, 320u);
    EXPECT_TRUE(tool.installed_at_ms);  // from the install folder
}

TEST(UninstallRegistry, ChocolateyIdFromInstallSource) {
    SandboxMachine machine;
    // Unset so that the Chocolatey root is derived from ProgramData, giving
    // C:\ProgramData\chocolatey.
    machine.set_environment("ChocolateyInstall", std::nullopt);
    machine.set_environment("ProgramData", R"(C:\ProgramData)");
    machine.write_file(R"(C:\ProgramData\chocolatey\lib\git\git.nuspec)", "<package/>");
    machine.make_directory(R"(C:\ProgramData\chocolatey\lib\vim\tools)");
    // The package name is the folder below lib, accepted when that folder holds a matching nuspec.
    // vim has no nuspec and is refused, and so is a relative path, even though it names git.
    EXPECT_EQ(inventory::chocolatey_package_from_install_source(R"("C:\ProgramData\chocolatey\lib\git\tools")"), "git");
    EXPECT_EQ(inventory::chocolatey_package_from_install_source(R"(C:\ProgramData\chocolatey\lib\vim\tools)"), std::nullopt);
    EXPECT_EQ(inventory::chocolatey_package_from_install_source(R"(lib\git\tools)"), std::nullopt);
}

// ---- registered uninstall commands ----

TEST(RegisteredCommand, ParseTable) {
    SandboxMachine machine;
    machine.set_environment("USERPROFILE", R"(C:\Users\alice)");
    machine.write_file(R"(C:\Program Files\Foo\unins000.exe)", "MZ");
    machine.write_file(R"(C:\Users\alice\scripts\remove.ps1)", "#");
    machine.write_file(R"(C:\Users\alice\scripts\remove.txt)", "#");
    machine.write_file(R"(C:\Outside\remove.ps1)", "#");
    // These system programs exist in the sandbox, so the refusals in the table cannot be put down
    // to a missing file. The same goes for remove.txt and the script outside the profile.
    machine.write_file(R"(C:\Windows\System32\cmd.exe)", "MZ");
    machine.write_file(R"(C:\Windows\System32\rundll32.exe)", "MZ");
    machine.write_file(R"(C:\Windows\System32\wscript.exe)", "MZ");
    quillfern::tests::install_winget(machine);

    using K = RegisteredCommandKind;
    struct Case {
        std::string name;
        std::string command;
        std::string key = "Foo";
        bool machine = false;
        // Empty means the command has to be refused.
        std::optional<K> kind;
    };
    // Uses an environment reference, so expansion has to happen before the script is checked
    // against the user's profile.
    const std::string script_command =
        R"(powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%USERPROFILE%\scripts\remove.ps1" -Quiet)";
    // An unquoted path has to be found past the space in "Program Files". A winget product code
    // must match its own subkey, ignoring case. A profile script is accepted from the user hive
    // but refused from the machine hive. The PowerShell forms are matched strictly: an appended
    // statement, a repeated switch, a dollar sign or a space inside an argument each lead to
    // refusal.
    const std::vector<Case> cases{
        {"quoted program", R"("C:\Program Files\Foo\unins000.exe" /SILENT)", "Foo", false, K::Executable},
        {"unquoted program with a space", R"(C:\Program Files\Foo\unins000.exe /S /x)", "Foo", true, K::Executable},
        {"msiexec is not absolute", "MsiExec.exe /X{11111111-2222-3333-4444-555555555555}", "Foo", true, std::nullopt},
        {"cmd refused", R"(C:\Windows\System32\cmd.exe /c C:\x.exe)", "Foo", false, std::nullopt},
        {"rundll32 refused", R"(C:\Windows\System32\rundll32.exe x.dll,Uninstall)", "Foo", false, std::nullopt},
        {"wscript refused", R"("C:\Windows\System32\wscript.exe" C:\u.vbs)", "Foo", false, std::nullopt},
        {"missing program", R"(C:\Program Files\Foo\gone.exe)", "Foo", false, std::nullopt},
        {"winget product under its subkey", "winget uninstall --product-code Foo.Bar", "foo.bar", true, K::WingetProduct},
        {"winget product under another subkey", "winget uninstall --product-code Foo.Bar", "Other", false, std::nullopt},
        {"winget by id", "winget uninstall --id Foo.Bar", "Foo.Bar", false, std::nullopt},
        {"profile script in HKCU", script_command, "Foo", false, K::UserPowershellScript},
        {"profile script in HKLM", script_command, "Foo", true, std::nullopt},
        {"statement appended", script_command + "; Remove-Item C:\\x", "Foo", false, std::nullopt},
        {"script outside the profile", R"(powershell -File C:\Outside\remove.ps1)", "Foo", false, std::nullopt},
        {"not a ps1", R"(powershell -File C:\Users\alice\scripts\remove.txt)", "Foo", false, std::nullopt},
        {"-NoProfile twice", R"(powershell -NoProfile -NoProfile -File C:\Users\alice\scripts\remove.ps1)", "Foo", false, std::nullopt},
        {"command form", R"(powershell -Command "& 'C:\Users\alice\scripts\remove.ps1' -a b")", "Foo", false, K::UserPowershellScript},
        {"command form with a space in an argument", R"(powershell -Command "& 'C:\Users\alice\scripts\remove.ps1' '-a b'")", "Foo", false,
         std::nullopt},
        {"command form with a dollar", R"(powershell -Command "& 'C:\Users\alice\scripts\remove.ps1' $x")", "Foo", false, std::nullopt},
        {"blank", "   ", "Foo", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = native_uninstall::registered_uninstaller_command(c.command, c.key, c.machine);
        EXPECT_EQ(parsed.has_value(), c.kind.has_value());
        // Guarded because a mismatch in the line above does not stop the test, and either optional
        // may be empty.
        if (parsed && c.kind) EXPECT_EQ(parsed->kind, *c.kind);
    }

    auto command = native_uninstall::parse_registered_command(R"(powershell -Command "& 'C:\Users\alice\scripts\remove.ps1' -a b")",
                                                              "Foo", false);
    ASSERT_TRUE(command);
    // The script path is not among the arguments, which are split into separate strings.
    EXPECT_EQ(std::get<native_uninstall::UserPowershellScriptCommand>(*command).arguments, (std::vector<std::string>{"-a", "b"}));
    auto program = native_uninstall::parse_registered_command(R"("C:\Program Files\Foo\unins000.exe" /SILENT)", "Foo", false);
    ASSERT_TRUE(program);
    // For a program the argument text stays one unsplit string, without the space that separated
    // it from the path.
    EXPECT_EQ(std::get<native_uninstall::ExecutableCommand>(*program).argument_text, "/SILENT");
}

TEST(RegisteredCommand, FingerprintIgnoresProgramCaseAndSlashesButNotArguments) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Program Files\Foo\unins000.exe)", "MZ");
    // value() throws for a refused command, so the test fails instead of comparing fingerprints
    // that do not exist.
    const auto fingerprint = [](std::string_view command) {
        return native_uninstall::registered_uninstaller_command(command, "Foo", false).value().fingerprint;
    };
    const auto base = fingerprint(R"("C:\Program Files\Foo\unins000.exe" /S)");
    // Both spellings name the same file on Windows, so they must give one fingerprint. Argument
    // case can change what a program does, so /S and /s must differ.
    EXPECT_EQ(base, fingerprint(R"("c:/program files/FOO/UNINS000.EXE" /S)"));
    EXPECT_NE(base, fingerprint(R"("C:\Program Files\Foo\unins000.exe" /s)"));
}

TEST(RegisteredCommand, SplittingAndExpansion) {
    // Quoted text joins the characters that touch it, so 'b c'd becomes the single argument "b
    // cd", and a single quote inside double quotes is ordinary text. An unclosed quote fails the
    // whole split.
    EXPECT_EQ(native_uninstall::split_powershell_arguments(R"(a 'b c'd "" "e'f")"),
              (std::vector<std::string>{"a", "b cd", "e'f"}));
    EXPECT_EQ(native_uninstall::split_powershell_arguments("a 'open"), std::nullopt);
    SandboxMachine machine;
    // The value refers to itself. Expansion makes one pass and leaves inserted text alone, so each
    // reference becomes %QF_SELF%x; expanding the result again would grow without end.
    machine.set_environment("QF_SELF", "%QF_SELF%x");
    EXPECT_EQ(native_uninstall::expand_environment_references("%qf_self%|%QF_SELF%"), "%QF_SELF%x|%QF_SELF%x");
}

}  // namespace

}  // namespace uninstall_registry_test
