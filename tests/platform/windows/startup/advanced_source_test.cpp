// The advanced auto-start source: the 26 locations in order, entry splitting, target resolution
// (SystemRoot forms, System32 names, class identifiers through HKCR), the driver filter and the
// report, which is never complete.
#include "core/shared/digest.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/startup/advanced_source.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace advanced_source_test {

namespace {

using namespace quillfern::core::startup;
namespace advanced = quillfern::platform::windows::startup::advanced;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

// Serves both as the file body the fixture writes and as the input of the digest placed in the
// signatures section, so the recorded signature belongs to exactly these bytes.
constexpr const char* kernel32 = "kernel32 content";
// Has an InprocServer32 key below, so its browser helper entry resolves to a DLL. lost_class gets
// the same kind of entry without a CLSID key, and extension_class has no CLSID key either.
constexpr const char* bho_class = "{22222222-2222-2222-2222-222222222222}";
constexpr const char* lost_class = "{44444444-4444-4444-4444-444444444444}";
constexpr const char* extension_class = "{33333333-3333-3333-3333-333333333333}";

// Gives each of the 26 locations at least one entry that becomes an item; ReadsTheLocationsInOrder
// fails when a location loses its last one. The WOW6432Node paths feed the 32-bit view, whose
// items carry the label 32 and the plain SOFTWARE path in their identifiers.
json machine_registry() {
    const std::string nt = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
    const std::string nt32 = R"(SOFTWARE\WOW6432Node\Microsoft\Windows NT\CurrentVersion)";
    const std::string cv = R"(SOFTWARE\Microsoft\Windows\CurrentVersion)";
    const std::string cv32 = R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion)";
    const std::string control = R"(SYSTEM\CurrentControlSet\Control)";
    json lm = json::object();
    // The trailing comma after userinit.exe must not produce a second, empty entry:
    // EntriesAndTargets expects one item with index 0.
    lm[nt + R"(\Winlogon)"] = {{"values", {{"Userinit", R"(C:\Windows\system32\userinit.exe,)"}, {"Shell", "explorer.exe"}}}};
    // The empty piece between the two commas yields no item but still takes an index, so b.dll is
    // entry 2 and not 1.
    lm[nt + R"(\Windows)"] = {{"values", {{"AppInit_DLLs", "a.dll,,b.dll"}}}};
    lm[nt32 + R"(\Windows)"] = {{"values", {{"Load", R"(C:\Apps\load32.exe)"}}}};
    lm[control + R"(\Session Manager)"] = {{"values", {{"BootExecute", json::array({"autocheck autochk *"})}}}};
    lm[control + R"(\Lsa)"] = {{"values", {{"Security Packages", "pku2u"}}}};
    lm[control + R"(\SecurityProviders)"] = {{"values", {{"SecurityProviders", "credssp.dll"}}}};
    // Number holds an integer instead of text, so the key mixes a usable DLL name with a value
    // that names no file.
    lm[control + R"(\Session Manager\KnownDLLs)"] = {{"values", {{"kernel32", "kernel32.dll"}, {"Number", 7}}}};
    lm[cv + R"(\Explorer\ShellExecuteHooks)"] = {{"values", {{extension_class, "hook"}}}};
    lm[cv + R"(\ShellServiceObjectDelayLoad)"] = {{"values", {{"Tray", R"(%programfiles%\App\hook.dll)"}}}};
    lm[nt + R"(\Drivers32)"] = {{"values", {{"wave", "wdmaud.drv"}}}};
    lm[nt32 + R"(\Drivers32)"] = {{"values", {{"wave", "wdmaud32.drv"}}}};
    lm[nt + R"(\Image File Execution Options\evil.exe)"] = {{"values", {{"Debugger", R"(C:\Tools\dbg.exe -x)"}}}};
    // An image key without a Debugger value; it must yield no item, which is why the 64-bit view
    // reports evil.exe alone.
    lm[nt + R"(\Image File Execution Options\plain.exe)"] = {{"values", {{"Other", "1"}}}};
    lm[nt32 + R"(\Image File Execution Options\evil32.exe)"] = {{"values", {{"Debugger", R"(C:\Tools\dbg32.exe)"}}}};
    lm[nt + R"(\Winlogon\Notify\Hook)"] = {{"values", {{"DLLName", R"(C:\Apps\notify.dll)"}}}};
    lm[control + R"(\Print\Monitors\Local Port)"] = {{"values", {{"Driver", "localspl.dll"}}}};
    const std::string services = R"(SYSTEM\CurrentControlSet\Services\)";
    // Of the five services two pass the driver filter: Drv with Type 1 and Start 0, and Fs with
    // Type 2 and Start 1. Svc differs in both numbers (16 and 2), Demand has Start 3, and NoStart
    // lacks the Start value altogether.
    lm[services + "Drv"] = {{"values", {{"Type", 1}, {"Start", 0}, {"ImagePath", R"(\SystemRoot\System32\drivers\x.sys)"}}}};
    lm[services + "Fs"] = {{"values", {{"Type", 2}, {"Start", 1}, {"ImagePath", R"(system32\drivers\fs.sys)"}}}};
    lm[services + "Svc"] = {{"values", {{"Type", 16}, {"Start", 2}, {"ImagePath", R"(C:\Apps\svc.exe)"}}}};
    lm[services + "Demand"] = {{"values", {{"Type", 1}, {"Start", 3}, {"ImagePath", R"(C:\Apps\demand.sys)"}}}};
    lm[services + "NoStart"] = {{"values", {{"Type", 1}, {"ImagePath", R"(C:\Apps\nostart.sys)"}}}};
    // Here the entry is the subkey's own name, so an empty object is enough to create it; the
    // target has to come from the class registration.
    lm[cv + R"(\Explorer\Browser Helper Objects\)" + bho_class] = json::object();
    lm[cv + R"(\Explorer\Browser Helper Objects\)" + lost_class] = json::object();
    // The server path is stored inside quotation marks, which resolution has to strip before the
    // path can be reported as C:\Apps\bho.dll.
    lm[std::string(R"(SOFTWARE\Classes\CLSID\)") + bho_class + R"(\InprocServer32)"] = {{"values", {{"", R"("C:\Apps\bho.dll")"}}}};
    // nlohmann::json keeps object keys sorted, and 'N' sorts before '{', so NotAClass precedes the
    // class identifier whatever the order written here. That fits the index 1 expected in
    // EntriesAndTargets.
    lm[cv + R"(\Shell Extensions\Approved)"] = {{"values", {{extension_class, "Shell extension"}, {"NotAClass", "x"}}}};
    // The description is blank, yet the entry must still be reported: the value's name, not its
    // text, carries the class identifier.
    lm[cv32 + R"(\Shell Extensions\Approved)"] = {{"values", {{extension_class, "  "}}}};
    json cu = json::object();
    cu[nt + R"(\Winlogon)"] = {{"values", {{"Shell", R"(C:\Apps\shell.exe)"}}}};
    cu[nt + R"(\Windows)"] = {{"values", {{"Run", R"(C:\Apps\run.exe)"}}}};
    cu[cv + R"(\ShellServiceObjectDelayLoad)"] = {{"values", {{"Mine", R"(C:\Apps\mine.dll)"}}}};
    cu[nt + R"(\Drivers32)"] = {{"values", {{"midi", "midi.drv"}}}};
    cu[cv + R"(\Shell Extensions\Approved)"] = {{"values", {{extension_class, "Mine"}}}};
    return {{"HKLM", {{"subkeys", lm}}}, {"HKCU", {{"subkeys", cu}}}};
}

// Combines the registry above with a few real files and two environment variables. collect_items
// takes no machine argument, so the sandbox member has to be alive while a test calls it.
struct AdvancedSourceTest : ::testing::Test {
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        o.extra_sections["registry"] = machine_registry();
        // Computed from the constant rather than written out, so the signature entry follows when
        // the file body is changed.
        const std::string digest = quillfern::core::shared::hex_lower(quillfern::core::shared::blake3(std::string_view(kernel32)));
        o.extra_sections["signatures"] = {{R"(C:\Windows\System32\kernel32.dll)", {{"blake3", digest}}}};
        // Gives userinit.exe a file description, from which the test expects the display name. An
        // item such as dbg.exe, with no entry here, falls back to its file name.
        o.extra_sections["versionInfo"] = {{R"(C:\Windows\System32\userinit.exe)", {{"fileDescription", "Userinit Logon Application"}}}};
        return o;
    }
    SandboxMachine machine{options()};
    // Runs after the machine member is built, so the files land in a sandbox that already has its
    // registry. Only four files are written; a target that resolves to another path, such as
    // C:\Tools\dbg.exe or fs.sys, is therefore expected to be reported as MissingTarget.
    AdvancedSourceTest() {
        machine.write_file(R"(C:\Windows\System32\kernel32.dll)", kernel32);
        machine.write_file(R"(C:\Windows\System32\userinit.exe)", "userinit");
        machine.write_file(R"(C:\Windows\System32\drivers\x.sys)", "driver");
        machine.write_file(R"(C:\Program Files\App\hook.dll)", "hook");
        machine.set_environment("SystemRoot", R"(C:\Windows)");
        machine.set_environment("ProgramFiles", R"(C:\Program Files)");
    }
    // Keeps the report's order, which the tests rely on when they index the result. The pointers
    // refer into report.items, so the report must outlive them and stay unmodified; passing a
    // temporary report would leave them dangling.
    static std::vector<const PlatformStartupItem*> with_prefix(const PlatformStartupSourceReport& report, std::string_view prefix) {
        std::vector<const PlatformStartupItem*> out;
        for (const auto& item : report.items)
            if (item.provider_item_id.starts_with(prefix)) out.push_back(&item);
        return out;
    }
};

TEST_F(AdvancedSourceTest, ReadsTheLocationsInOrder) {
    // The callback is the cancellation query; answering false lets the whole collection run.
    auto report = advanced::collect_items([] { return false; });
    EXPECT_EQ(report.source_id, "windows.advanced_autoruns");
    EXPECT_FALSE(report.required);
    EXPECT_EQ(report.status, StartupCoverageStatus::Partial);
    EXPECT_EQ(report.reason, StartupCoverageReason::NotImplemented);

    // Every item belongs to a location, and the locations come in their fixed order.
    const auto& locations = advanced::advanced_locations();
    ASSERT_EQ(locations.size(), 26u);
    // Collects the index of each location met, with neighbouring repeats folded into one, so
    // several items of one location count once.
    std::vector<std::size_t> seen;
    for (const auto& item : report.items) {
        std::optional<std::size_t> at;
        // The search resumes at the last location seen instead of at 0. An item that belongs only
        // to an earlier location then finds no match, and the assertion below fails: that is how
        // the order is checked.
        for (std::size_t i = seen.empty() ? 0 : seen.back(); i < locations.size() && !at; ++i) {
            // Has no closing separator, because an identifier may go on with a subkey. The Session
            // Manager prefix therefore also fits KnownDLLs identifiers, so the trigger and scope
            // are compared as well.
            const auto prefix = std::string(locations[i].hive_label) + "|" + std::string(locations[i].view_label) + "|" +
                                std::string(locations[i].key_path);
            if (item.provider_item_id.starts_with(prefix) && item.triggers == std::vector{locations[i].trigger} &&
                item.scope == locations[i].scope)
                at = i;
        }
        ASSERT_TRUE(at) << item.provider_item_id;
        if (seen.empty() || seen.back() != *at) seen.push_back(*at);
    }
    // Equality with 0 to 25 shows two things at once: no location was skipped, and none was
    // returned to after a later one.
    std::vector<std::size_t> all(26);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(seen, all);
    for (const auto& item : report.items) {
        EXPECT_EQ(item.control_capability, StartupControlCapability::ViewOnly);
        EXPECT_EQ(item.configured_state, StartupConfiguredState::Enabled);
        // One check over four optional fields: a single one that is set fails the expectation.
        EXPECT_FALSE(item.configuration_path || item.owner_identity_key || item.icon_path || item.modified_at_ms);
    }
}

// Follows single registry entries from the fixture to the finished item: the identifier is
// location, value name, entry index and entry text joined by '|', and the target depends on how
// the text resolves.
TEST_F(AdvancedSourceTest, EntriesAndTargets) {
    auto report = advanced::collect_items([] { return false; });
    const std::string winlogon = R"(hklm|64|SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon|)";
    auto userinit = with_prefix(report, winlogon + "Userinit|");
    ASSERT_EQ(userinit.size(), 1u);
    EXPECT_EQ(userinit[0]->provider_item_id, winlogon + R"(Userinit|0|C:\Windows\system32\userinit.exe)");
    EXPECT_EQ(userinit[0]->display_name, "Userinit Logon Application");
    EXPECT_EQ(userinit[0]->identity_confidence, StartupIdentityConfidence::Strong);
    EXPECT_EQ(userinit[0]->summary_source, StartupSummarySource::VersionInfo);

    auto appinit = with_prefix(report, R"(hklm|64|SOFTWARE\Microsoft\Windows NT\CurrentVersion\Windows|AppInit_DLLs|)");
    ASSERT_EQ(appinit.size(), 2u);
    EXPECT_TRUE(appinit[0]->provider_item_id.ends_with("|0|a.dll"));
    EXPECT_TRUE(appinit[1]->provider_item_id.ends_with("|2|b.dll"));

    auto boot = with_prefix(report, R"(hklm|64|SYSTEM\CurrentControlSet\Control\Session Manager|BootExecute|)");
    ASSERT_EQ(boot.size(), 1u);
    // The entry stays whole as name and identity because no path could be made of it. With no path
    // there is no file to miss, so the issue list is empty; the arguments are still the words
    // after the first.
    EXPECT_FALSE(boot[0]->target.path);
    EXPECT_EQ(boot[0]->target.kind, StartupTargetKind::Unknown);
    EXPECT_EQ(boot[0]->trust, StartupTrust::Unknown);
    EXPECT_EQ(boot[0]->identity_confidence, StartupIdentityConfidence::Unresolved);
    EXPECT_TRUE(boot[0]->issues.empty());
    EXPECT_EQ(boot[0]->display_name, "autocheck autochk *");
    EXPECT_EQ(boot[0]->target.executable_name, "autocheck autochk *");
    EXPECT_EQ(boot[0]->target.identity_key, "autocheck autochk *");
    EXPECT_EQ(boot[0]->target.arguments, (std::vector<std::string>{"autochk", "*"}));

    auto known = with_prefix(report, R"(hklm|64|SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs|kernel32|)");
    ASSERT_EQ(known.size(), 1u);
    // A bare DLL name is looked up in System32. The path keeps its letter case, while the identity
    // key is the same path in lower case.
    EXPECT_EQ(known[0]->target.path, R"(C:\Windows\System32\kernel32.dll)");
    EXPECT_EQ(known[0]->target.identity_key, R"(c:\windows\system32\kernel32.dll)");
    EXPECT_EQ(known[0]->scope, StartupScope::System);
    EXPECT_EQ(known[0]->trust, StartupTrust::System);
    EXPECT_TRUE(known[0]->issues.empty());

    auto delay = with_prefix(report, R"(hklm|64|SOFTWARE\Microsoft\Windows\CurrentVersion\ShellServiceObjectDelayLoad|Tray|)");
    ASSERT_EQ(delay.size(), 1u);
    EXPECT_EQ(delay[0]->target.path, R"(C:\Program Files\App\hook.dll)");  // %programfiles% in any letter case
    EXPECT_EQ(delay[0]->trust, StartupTrust::Unsigned);                     // not a System scope

    auto debugger = with_prefix(report, R"(hklm|64|SOFTWARE\Microsoft\Windows NT\CurrentVersion\Image File Execution Options\)");
    ASSERT_EQ(debugger.size(), 1u);
    // The command line is split at the program: dbg.exe becomes the path and -x the argument. The
    // file was never written, hence the MissingTarget.
    EXPECT_EQ(debugger[0]->target.path, R"(C:\Tools\dbg.exe)");
    EXPECT_EQ(debugger[0]->target.arguments, std::vector<std::string>{"-x"});
    EXPECT_EQ(debugger[0]->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    EXPECT_EQ(debugger[0]->display_name, "dbg.exe");

    auto drivers = with_prefix(report, R"(hklm|64|SYSTEM\CurrentControlSet\Services\)");
    ASSERT_EQ(drivers.size(), 2u);
    // Both relative forms end up under C:\Windows. The \SystemRoot prefix is replaced, and
    // system32\drivers\fs.sys gets the root in front with its own letter case kept. Only x.sys
    // exists on disk.
    EXPECT_EQ(drivers[0]->target.path, R"(C:\Windows\System32\drivers\x.sys)");
    EXPECT_TRUE(drivers[0]->issues.empty());
    EXPECT_EQ(drivers[1]->target.path, R"(C:\Windows\system32\drivers\fs.sys)");
    EXPECT_EQ(drivers[1]->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});

    auto bho = with_prefix(report, R"(hklm|64|SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects\)");
    ASSERT_EQ(bho.size(), 2u);
    EXPECT_EQ(bho[0]->target.path, R"(C:\Apps\bho.dll)");
    EXPECT_EQ(bho[0]->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    // An unregistered class has no path, and that is not the same as MissingTarget, which bho[0]
    // gets for a known path without a file. The class identifier then serves as the name.
    EXPECT_FALSE(bho[1]->target.path);
    EXPECT_TRUE(bho[1]->issues.empty());
    EXPECT_EQ(bho[1]->display_name, lost_class);

    auto approved = with_prefix(report, R"(hklm|64|SOFTWARE\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved|)");
    ASSERT_EQ(approved.size(), 1u);  // a name that is no class id is skipped
    // An unregistered class: no target; the identifier names the item. Every value counts for the
    // index, the skipped NotAClass (listed first) too.
    EXPECT_EQ(approved[0]->provider_item_id,
              std::string(R"(hklm|64|SOFTWARE\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved|)") + extension_class + "|1|" +
                  extension_class);
    EXPECT_FALSE(approved[0]->target.path);
    EXPECT_EQ(approved[0]->display_name, extension_class);
    EXPECT_EQ(approved[0]->target.identity_key, "{33333333-3333-3333-3333-333333333333}");
    auto approved32 = with_prefix(report, R"(hklm|32|SOFTWARE\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved|)");
    ASSERT_EQ(approved32.size(), 1u);
}

TEST_F(AdvancedSourceTest, ReasonsAndCancellation) {
    // Both keys fail to open, with different codes. The report holds one reason, and it follows
    // location order, not the order in which these rules are added: the HKCU Windows key comes
    // first, so its InvalidData wins.
    machine.faults().add(FaultRule::fail("reg_open_key", R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Lsa)", 5));
    machine.faults().add(FaultRule::fail("reg_open_key", R"(HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Windows)", 1018));
    auto report = advanced::collect_items([] { return false; });
    EXPECT_EQ(report.status, StartupCoverageStatus::Partial);
    EXPECT_EQ(report.reason, StartupCoverageReason::InvalidData);  // location 5 comes before location 7
    EXPECT_TRUE(with_prefix(report, R"(hklm|64|SYSTEM\CurrentControlSet\Control\Lsa|)").empty());

    // Cancelled while location 9 is read: the items of locations 1 to 9.
    int asked = 0;
    // Answers false to the first nine calls and true from the tenth. The two faults still apply in
    // this second run, yet Cancelled replaces the Partial status, and the items gathered so far
    // are kept.
    auto cancelled = advanced::collect_items([&] { return ++asked > 9; });
    EXPECT_EQ(cancelled.status, StartupCoverageStatus::Cancelled);
    EXPECT_EQ(cancelled.reason, StartupCoverageReason::Cancelled);
    // Must be an assertion that stops the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(cancelled.items.empty());
    EXPECT_TRUE(cancelled.items.back().provider_item_id.starts_with(R"(hklm|64|SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs|)"));
}

// A sandbox without the fixture's registry: a missing key counts as nothing to report and not as a
// read error, so the reason stays NotImplemented.
TEST(AdvancedSourceEmpty, EveryKeyMissingIsPartialNotImplemented) {
    SandboxMachine machine;
    auto report = advanced::collect_items([] { return false; });
    EXPECT_EQ(report.status, StartupCoverageStatus::Partial);
    EXPECT_EQ(report.reason, StartupCoverageReason::NotImplemented);
    EXPECT_TRUE(report.items.empty());
}

TEST(AdvancedSourceRules, NormalizeAndExpand) {
    const std::optional<std::string> root = R"(C:\Windows)";
    // Exercises three steps together: outer blanks go, then the quotation marks, and the
    // \SYSTEMROOT prefix is recognised in any letter case.
    EXPECT_EQ(advanced::normalize_path(R"(  "\SYSTEMROOT\System32\drivers\x.sys" )", root), R"(C:\Windows\System32\drivers\x.sys)");
    EXPECT_EQ(advanced::normalize_path(R"(System32\drivers\x.sys)", root), R"(C:\Windows\System32\drivers\x.sys)");
    // Without a known root the relative path is returned as it is and no drive is made up.
    EXPECT_EQ(advanced::normalize_path(R"(System32\drivers\x.sys)", std::nullopt), R"(System32\drivers\x.sys)");
    EXPECT_EQ(advanced::normalize_path(R"(""C:\a.dll"")", root), R"(C:\a.dll)");
    const std::vector<std::pair<std::string, std::string>> variables{{"ProgramFiles", R"(C:\Program Files)"}, {"A", "%B%"}, {"B", "b"}};
    EXPECT_EQ(advanced::expand_environment(R"(%PROGRAMFILES%\x;%programfiles%\y)", variables), R"(C:\Program Files\x;C:\Program Files\y)");
    // Block order: a value that names a later variable is expanded by it, an earlier one is not.
    EXPECT_EQ(advanced::expand_environment("%A%-%unknown%", variables), "b-%unknown%");
    EXPECT_TRUE(advanced::is_braced_class_id(bho_class));
    // Braces alone do not make a class identifier; the text between them has to have the right
    // form too.
    EXPECT_FALSE(advanced::is_braced_class_id("{short}"));
}

}  // namespace

}  // namespace advanced_source_test
