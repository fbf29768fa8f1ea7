/*
 * Exercises the Windows application inventory against an emulated machine: whole captures, the
 * tool search, package reconciliation, packaged applications and the revision string. A test
 * creates a SandboxMachine where it needs one, seeds its registry document, files, environment or
 * faults, then calls the inventory code and compares the records with written-out expectations.
 * The emulated state must be in place before the call, and a log sink must be registered before
 * the call whose messages are searched. Captures also take a callback that supplies package
 * sources, which lets a test return facts, throw, or watch for cancellation.
 */
#include "platform/windows/inventory/capture.hpp"
#include "platform/windows/inventory/packaged_applications.hpp"
#include "platform/windows/inventory/reconciliation.hpp"
#include "platform/windows/inventory/revision.hpp"
#include "platform/windows/inventory/tools.hpp"

#include "core/shared/log.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace inventory_capture_test {

using namespace quillfern;
using namespace quillfern::platform::windows;
using core::applications::AppxUninstaller;
using core::applications::ApplicationSource;
using core::applications::InstalledApplication;
using core::filesystem::WindowsPath;
using nlohmann::json;
using package_sources::PackageSourceFact;
using package_sources::PackageSourceInventory;
using platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

// Ends in a backslash so that a registration's key name can be appended directly. Code that needs
// the Uninstall key itself has to cut off that last character.
constexpr std::string_view uninstall = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\)";

// Keeps the text of log records so that a test can look for them after the call. Writing and
// searching take the same lock, because a record may arrive from a thread other than the test's.
struct CapturedLog : core::log::Sink {
    void write(const core::log::Record& record) override {
        std::lock_guard lock(mutex);
        messages.push_back(record.message);
    }
    // Returns the first message, in order of arrival, that starts with the prefix, or nullopt if
    // there is none. The result is a copy, so it stays valid after the lock is released. Callers
    // end an event name with a space where a longer name with the same beginning must not match.
    std::optional<std::string> find(std::string_view prefix) {
        std::lock_guard lock(mutex);
        for (const auto& m : messages)
            if (m.starts_with(prefix)) return m;
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

// Writes one uninstall registration into the emulated registry. Indexing the JSON document creates
// the missing levels, so no key has to exist beforehand, and a second call for the same name
// replaces its values as a whole. The hive is the document's short name, such as HKCU, whereas
// fault rules spell out HKEY_CURRENT_USER.
void set_entry(SandboxMachine& machine, const std::string& hive, const std::string& name, const json& values) {
    machine.update_document([&](json& document) { document["registry"][hive]["subkeys"][std::string(uninstall) + name]["values"] = values; });
}

// Source callback for tests that look only at registry results; it reports no facts and no
// detected sources.
PackageSourceInventory no_sources(core::shared::CancellationCheck) { return {}; }

// ---- capture ----

TEST(InventoryCapture, AllViewsClosedFailsAfterTheJoin) {
    // No uninstall key is set on this machine, so no registry view can be opened and the capture
    // has to fail as a whole, not return an empty list.
    SandboxMachine machine;
    // Atomic because the callback may run on another thread. The callback holds it by reference,
    // so the capture must not return while the callback can still run, or it would write to a dead
    // local.
    std::atomic<bool> worker_ran{false};
    auto result = inventory::capture_inventory([] { return false; }, [&](core::shared::CancellationCheck) {
        worker_ran = true;
        return PackageSourceInventory{};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "windows_application_registry_unavailable");
    // Shows that the registry failure did not cut the source callback short: it had run by the
    // time the error came back.
    EXPECT_TRUE(worker_ran);
}

// Covers a successful capture: record order, the capability list, the version text and the
// counters in the final log line.
TEST(InventoryCapture, RecordFlagsCapabilitiesVersionAndOrder) {
    SandboxMachine machine;
    set_entry(machine, "HKCU", "beta", {{"DisplayName", "beta"}});
    set_entry(machine, "HKCU", "Alpha", {{"DisplayName", "Alpha"}});
    set_entry(machine, "HKCU", "alpha tool", {{"DisplayName", "alpha tool"}});
    machine.update_document([](json& document) {
        // The version text is the ProductName and the build number joined by a space, giving
        // "Windows 10 Pro 19045". The WSearch key has no values at all: its presence is enough for
        // the "windows-search" capability.
        auto& subkeys = document["registry"]["HKLM"]["subkeys"];
        subkeys[R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)"]["values"] = {{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "19045"}};
        subkeys[R"(SYSTEM\CurrentControlSet\Services\WSearch)"]["values"] = json::object();
    });
    auto sink = std::make_shared<CapturedLog>();
    core::log::SinkRegistration registration(sink);
    auto result = inventory::capture_inventory([] { return false; }, [](core::shared::CancellationCheck) {
        PackageSourceInventory sources;
        // Each detected source becomes an "application-source:" capability, listed after the
        // machine's own ones.
        sources.detected_sources = {"scoop", "winget"};
        return sources;
    });
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> names;
    for (const auto& app : result->applications) names.push_back(app.display_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha tool", "beta"}));
    EXPECT_EQ(result->file_systems, std::vector<std::string>{"ntfs"});
    EXPECT_TRUE(result->file_systems_complete);
    EXPECT_EQ(result->capabilities, (std::vector<std::string>{"usn-journal", "windows-search", "application-source:scoop",
                                                              "application-source:winget"}));
    EXPECT_EQ(result->system_version, "Windows 10 Pro 19045");
    // Stays true although the packaged application step fails further down, so that failure does
    // not count against the registry's completeness.
    EXPECT_TRUE(result->applications_complete);  // the two current-user views, both complete
    EXPECT_TRUE(result->capabilities_complete);
    auto ready = sink->find("windows_application_inventory_ready ");
    ASSERT_TRUE(ready);
    // Both views show the same three per-user keys, so six readings come down to three
    // applications.
    EXPECT_NE(ready->find("application_count=3 registry_view_count=2 registry_complete_view_count=2 "), std::string::npos);
    EXPECT_NE(ready->find(" appx_count=0 appx_complete=false "), std::string::npos);  // no PowerShell here
    EXPECT_TRUE(sink->find("windows_packaged_application_inventory_failed error_digest="));
}

TEST(InventoryCapture, AFailingWorkerOrAnIncompleteViewIsContained) {
    SandboxMachine machine;
    set_entry(machine, "HKCU", "App", {{"DisplayName", "App"}});
    // This entry is fully written, so its absence from the result can only come from the fault on
    // opening its key.
    set_entry(machine, "HKCU", "Broken", {{"DisplayName", "Broken"}});
    // A key that fails to open for a reason other than its protection leaves the view incomplete.
    machine.faults().add(FaultRule::fail("reg_open_key", R"(HKEY_CURRENT_USER\)" + std::string(uninstall) + "Broken", 1359));
    auto sink = std::make_shared<CapturedLog>();
    core::log::SinkRegistration registration(sink);
    // The exception must not leave the capture. It is logged, it clears capabilities_complete, and
    // the registry results are still returned.
    auto result = inventory::capture_inventory([] { return false; }, [](core::shared::CancellationCheck) -> PackageSourceInventory {
        throw std::runtime_error("worker failed");
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(sink->find("windows_package_source_inventory_worker_failed"));
    EXPECT_FALSE(result->capabilities_complete);
    EXPECT_FALSE(result->applications_complete);
    // Only App is left: the key that failed to open costs its own record, not its neighbour's.
    EXPECT_EQ(result->applications.size(), 1u);
    // Both views read the one per-user key, so a single broken registration leaves zero of the two
    // views complete.
    EXPECT_NE(sink->find("windows_application_inventory_ready ")->find("registry_complete_view_count=0 "), std::string::npos);
}

// A registration whose key refuses access (security products protect theirs so) or whose name is
// not valid text is listed as unreadable, once per key, and the inventory stays whole.
TEST(InventoryCapture, AnUnreadableRegistrationIsListedAndTheInventoryStaysComplete) {
    SandboxMachine machine;
    set_entry(machine, "HKCU", "App", {{"DisplayName", "App"}});
    set_entry(machine, "HKCU", "Guarded", {{"DisplayName", "Guarded Antivirus"}});
    machine.update_document([&](json& document) {
        // Addresses the Uninstall key itself, without the trailing backslash, to nest a child in
        // it. set_entry cannot do this, since it takes the key name as ordinary text. The nested
        // child is enumerated together with the keys set by full path.
        auto& key = document["registry"]["HKCU"]["subkeys"][std::string(uninstall.substr(0, uninstall.size() - 1))];
        // The name is the letter L followed by an unpaired UTF-16 surrogate, which has no valid
        // UTF-8 form. It is therefore reported as L and the replacement character, the bytes EF BF
        // BD.
        key["subkeys"]["lone"] = {{"utf16Name", {0x4C, 0xD800}}, {"values", {{"DisplayName", "Lone"}}}};
    });
    // Error 5 is the Win32 code for access denied. It yields an unreadable entry with
    // access_denied set, where the other error used in the test above makes the view incomplete.
    machine.faults().add(FaultRule::fail("reg_open_key", R"(HKEY_CURRENT_USER\)" + std::string(uninstall) + "Guarded", 5));
    auto result = inventory::capture_inventory([] { return false; }, no_sources);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->applications_complete);
    ASSERT_EQ(result->applications.size(), 1u);
    EXPECT_EQ(result->applications[0].display_name, "App");
    std::vector<std::pair<std::string, bool>> unreadable;
    for (const auto& entry : result->unreadable_registrations) {
        EXPECT_FALSE(entry.machine);
        unreadable.emplace_back(entry.key_name, entry.access_denied);
    }
    // Sorted so that the comparison does not depend on the order in which the views and their keys
    // were read. Pairs sort by name first, which puts Guarded before L.
    std::ranges::sort(unreadable);
    // The per-user key shows under both views; the catalogue lists it once (its own test).
    EXPECT_EQ(unreadable, (std::vector<std::pair<std::string, bool>>{
                              {"Guarded", true}, {"Guarded", true}, {"L\xEF\xBF\xBD", false}, {"L\xEF\xBF\xBD", false}}));
}

// The check reports cancellation from the start, yet the source callback is still called, sees the
// same answer through its own check, and has finished before the capture returns. The error is the
// cancellation one, not the one for a closed registry.
TEST(InventoryCapture, CancellationJoinsTheWorker) {
    SandboxMachine machine;
    set_entry(machine, "HKCU", "App", {{"DisplayName", "App"}});
    std::atomic<bool> finished{false};
    auto result = inventory::capture_inventory([] { return true; }, [&](core::shared::CancellationCheck cancelled) {
        EXPECT_TRUE(cancelled());
        finished = true;
        return PackageSourceInventory{};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "windows_application_inventory_cancelled");
    EXPECT_TRUE(finished);
}

// An install location that is a drive root, a known folder, a folder above one, a folder within
// the Windows folder or one holding another application's own folder is shared: no program is
// told the application's by its name there. A program under the Windows folder, or in another
// application's own folder, is none of the application's programs. Folders are told by identity.
TEST(InventoryCapture, OnlyAnApplicationsOwnFolderAndProgramsAreItsOwn) {
    SandboxMachine machine;
    // Taken from the machine, not written out, so that the profile paths below are the very
    // folders the emulated system reports as known folders.
    const std::string profile = machine.profile().text();
    for (const std::string& folder : std::vector<std::string>{R"(C:\Program Files\Chat)", R"(C:\Program Files\Contoso\Teams)",
                                                              R"(C:\Program Files\Host\Plugins\Pack)", profile + R"(\AppData\Local\Programs\Editor)",
                                                              R"(C:\Windows\System32\Driver)"})
        machine.make_directory(folder);
    for (const std::string program : {R"(C:\Windows\explorer.exe)", R"(C:\Program Files\Host\host.exe)", R"(C:\Program Files\Chat\chat.exe)",
                                      R"(C:\Program Files\Contoso\contoso.exe)", R"(C:\Program Files\Contoso\Teams\teams.exe)"})
        machine.write_file(program, "MZ");
    // Program Files under a second name.
    machine.make_symlink(R"(C:\Apps)", machine.host_path(R"(C:\Program Files)").string());
    // One registration and what the capture should make of it. An empty location or a missing icon
    // leaves that registry value out, and programs is the full expected list of executables, in
    // order.
    struct Case {
        std::string key;
        std::string location;
        std::optional<std::string> icon;
        bool shared;
        std::vector<std::string> programs;
    };
    // All cases are installed on one machine and affect one another. Portable, for example, names
    // chat.exe but gets no program, because that file lies in Chat's own folder. Two registrations
    // with the same folder do not make it shared: Chat and Shell both keep theirs. A new case with
    // a folder of its own can therefore change what the existing ones should expect.
    const std::vector<Case> cases{
        {"Chat", R"(C:\Program Files\Chat)", R"(C:\Program Files\Chat\chat.exe)", false, {R"(C:\Program Files\Chat\chat.exe)"}},
        {"Editor", profile + R"(\AppData\Local\Programs\Editor)", std::nullopt, false, {}},
        {"Teams", R"(C:\Program Files\Contoso\Teams)", R"(C:\Program Files\Contoso\Teams\teams.exe)", false,
         {R"(C:\Program Files\Contoso\Teams\teams.exe)"}},
        // Holds its plug-in's folder, and keeps its program.
        {"Host", R"(C:\Program Files\Host)", R"(C:\Program Files\Host\host.exe)", true, {R"(C:\Program Files\Host\host.exe)"}},
        {"Root", R"(C:\)", std::nullopt, true, {}},
        {"ProgramFiles", R"(C:\Program Files)", std::nullopt, true, {}},
        {"ProgramFilesX86", R"(C:\Program Files (x86))", std::nullopt, true, {}},
        {"SecondName", R"(C:\Apps)", std::nullopt, true, {}},
        {"Windows", R"(C:\Windows)", std::nullopt, true, {}},
        {"InWindows", R"(C:\Windows\System32\Driver)", std::nullopt, true, {}},
        {"Profile", profile, std::nullopt, true, {}},
        {"AppData", profile + R"(\AppData)", std::nullopt, true, {}},
        {"Local", profile + R"(\AppData\Local)", std::nullopt, true, {}},
        {"Roaming", profile + R"(\AppData\Roaming)", std::nullopt, true, {}},
        {"UserPrograms", profile + R"(\AppData\Local\Programs)", std::nullopt, true, {}},
        {"ProgramData", R"(C:\ProgramData)", std::nullopt, true, {}},
        // Holds Teams' folder; its own program beside it stays, Teams' does not become its own.
        {"Contoso", R"(C:\Program Files\Contoso)", R"(C:\Program Files\Contoso\Teams\teams.exe)", true, {}},
        {"ContosoLauncher", R"(C:\Program Files\Contoso)", R"(C:\Program Files\Contoso\contoso.exe)", true,
         {R"(C:\Program Files\Contoso\contoso.exe)"}},
        {"Shell", R"(C:\Program Files\Chat)", R"(C:\Windows\explorer.exe)", false, {}},
        {"Plugin", R"(C:\Program Files\Host\Plugins\Pack)", R"(C:\Program Files\Host\host.exe)", false, {}},
        {"PluginWithoutFolder", "", R"(C:\Program Files\Host\host.exe)", false, {}},
        {"Portable", "", R"(C:\Program Files\Chat\chat.exe)", false, {}},
    };
    for (const auto& c : cases) {
        // The key doubles as the display name, so each case can be found again by display_name;
        // keys must stay unique.
        json values{{"DisplayName", c.key}};
        if (!c.location.empty()) values["InstallLocation"] = c.location;
        if (c.icon) values["DisplayIcon"] = *c.icon;
        set_entry(machine, "HKCU", c.key, values);
    }
    auto result = inventory::capture_inventory([] { return false; }, no_sources);
    ASSERT_TRUE(result) << result.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto found = std::ranges::find(result->applications, c.key, &InstalledApplication::display_name);
        ASSERT_NE(found, result->applications.end());
        // The flag concerns the folder alone. Host is marked shared and still keeps host.exe,
        // while Shell is not shared and still loses explorer.exe, which lies under the Windows
        // folder.
        EXPECT_EQ(found->install_location_shared, c.shared);
        std::vector<std::string> programs;
        for (const auto& program : found->executables) programs.push_back(program.text());
        EXPECT_EQ(programs, c.programs);
        // The install location itself is kept as written.
        if (!c.location.empty()) EXPECT_EQ(found->install_location, WindowsPath(c.location));
    }
}

// A program a registration names (its icon) is that registration's: another registration's
// install folder or key name never takes it. Of two that name one program, the one whose install
// folder holds it keeps it, else the one without an install folder of its own. What another keeps
// in an application's own folder is recorded beside it, so that its names never take it there.
TEST(InventoryCapture, AProgramBelongsToTheRegistrationThatNamesIt) {
    // One registration with its raw registry values and both expected lists: the programs it owns,
    // and those in its folder that belong to another.
    struct Registration {
        std::string key;
        json values;
        std::vector<std::string> programs;
        std::vector<std::string> others_programs;
    };
    const std::string contoso = R"(C:\Program Files\Contoso)";
    const std::string host = R"(C:\Program Files\Host)";
    const std::string photo = R"(C:\Program Files\Acme Photo)";
    // Each row is one machine. In the Teams row the key name equals the program's name and the
    // folder holds it, yet Teams.exe goes to TeamsClassic, whose icon names it. In the photo row
    // both name photo.exe: AcmePhotoRaw's own folder does not hold it, so AcmePhoto, which has no
    // folder, keeps it. It is not among AcmePhotoRaw's others either, as it lies outside
    // Plugins\RAW. In the last row the ",1" after the path is an icon index and is dropped.
    const std::vector<std::vector<Registration>> rows{
        {{"ContosoSuite", {{"DisplayName", "Contoso Suite"}, {"InstallLocation", contoso}}, {}, {contoso + R"(\Chat\chat.exe)"}},
         {"ContosoChat", {{"DisplayName", "Contoso Chat"}, {"DisplayIcon", contoso + R"(\Chat\chat.exe)"}}, {contoso + R"(\Chat\chat.exe)"}, {}}},
        {{"Host", {{"DisplayName", "Host"}, {"DisplayIcon", host + R"(\host.exe)"}}, {host + R"(\host.exe)"}, {}},
         {"HostLanguagePack", {{"DisplayName", "Host Language Pack"}, {"InstallLocation", host}}, {}, {host + R"(\host.exe)"}}},
        {{"Teams", {{"DisplayName", "Contoso Suite"}, {"InstallLocation", contoso}}, {}, {contoso + R"(\Teams\Teams.exe)"}},
         {"TeamsClassic", {{"DisplayName", "Teams Classic"}, {"DisplayIcon", contoso + R"(\Teams\Teams.exe)"}}, {contoso + R"(\Teams\Teams.exe)"}, {}}},
        {{"AcmePhoto", {{"DisplayName", "Acme Photo"}, {"DisplayIcon", photo + R"(\photo.exe)"}}, {photo + R"(\photo.exe)"}, {}},
         {"AcmePhotoRaw",
          {{"DisplayName", "Acme Photo RAW Plugin"}, {"InstallLocation", photo + R"(\Plugins\RAW)"}, {"DisplayIcon", photo + R"(\photo.exe)"}},
          {},
          {}}},
        // Both without a folder of their own: nothing tells them apart, both keep it.
        {{"Tool", {{"DisplayName", "Tool"}, {"DisplayIcon", R"(C:\Tools\tool.exe)"}}, {R"(C:\Tools\tool.exe)"}, {}},
         {"ToolAddOn", {{"DisplayName", "Tool Add-on"}, {"DisplayIcon", R"(C:\Tools\tool.exe,1)"}}, {R"(C:\Tools\tool.exe)"}, {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.front().key);
        // A new machine for each row, since several rows use the same Contoso folder and would
        // otherwise disturb each other's ownership.
        SandboxMachine machine;
        for (const auto& registration : row) {
            if (registration.values.contains("InstallLocation")) machine.make_directory(registration.values["InstallLocation"].get<std::string>());
            // The files are created from the expected lists, so a program must appear in at least
            // one registration's list to exist on disk. One named in two lists is simply written
            // twice.
            for (const auto& program : registration.programs) machine.write_file(program, "MZ");
            for (const auto& program : registration.others_programs) machine.write_file(program, "MZ");
            set_entry(machine, "HKCU", registration.key, registration.values);
        }
        auto result = inventory::capture_inventory([] { return false; }, no_sources);
        ASSERT_TRUE(result) << result.error();
        for (const auto& registration : row) {
            SCOPED_TRACE(registration.key);
            // Looked up by key name, because the display names here differ from the keys on
            // purpose.
            const auto found = std::ranges::find(result->applications, registration.key, &InstalledApplication::primary_identifier);
            ASSERT_NE(found, result->applications.end());
            std::vector<std::string> programs;
            for (const auto& program : found->executables) programs.push_back(program.text());
            EXPECT_EQ(programs, registration.programs);
            std::vector<std::string> others;
            for (const auto& program : found->others_programs) others.push_back(program.text());
            EXPECT_EQ(others, registration.others_programs);
        }
    }
}

// ---- tools ----

TEST(ToolInventory, SearchPathAndPathext) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Tools\node.EXE)", "MZ");
    machine.write_file(R"(C:\Tools\npm.cmd)", "@echo");
    machine.write_file(R"(C:\Later\node.exe)", "MZ");
    machine.write_file(R"(C:\Later\go.exe)", "MZ");
    // A folder with a program's name must not be taken for the program, so cargo.exe is missing
    // from the result.
    machine.make_directory(R"(C:\Tools\cargo.exe)");
    // Covers a quoted entry and a repeated one. node exists in both folders and is reported once,
    // from C:\Tools, because the earlier folder wins.
    machine.set_environment("PATH", R"(C:\Tools;"C:\Later";C:\Tools)");
    // The empty element between the two semicolons must do no harm. "node" is found by adding
    // .EXE, while "npm.cmd" already carries its extension.
    machine.set_environment("PATHEXT", ".EXE;;.CMD");
    auto search = inventory::collect_tools({"node", "npm.cmd", "go.exe", "cargo.exe", "java.exe"});
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& tool : search.tools) found.emplace_back(tool.tool_name, tool.executable.path.text());
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                         {"node", R"(\\?\C:\Tools\node.EXE)"}, {"npm.cmd", R"(\\?\C:\Tools\npm.cmd)"}, {"go.exe", R"(\\?\C:\Later\go.exe)"}}));
    // Tools that are simply not there, such as java.exe, do not make the search incomplete.
    EXPECT_TRUE(search.complete);
    // A semicolon within quotes does not split, and an empty piece is kept at this stage.
    EXPECT_EQ(inventory::split_search_path(R"(a;"b;c";;d)"), (std::vector<std::string>{"a", "b;c", "", "d"}));

    // Without a PATH nothing could be searched, so the empty list comes with complete set to
    // false, unlike a search that found nothing.
    machine.set_environment("PATH", std::nullopt);
    auto none = inventory::collect_tools({"node.exe"});
    EXPECT_TRUE(none.tools.empty());
    EXPECT_FALSE(none.complete);
}

// ---- reconciliation ----

InstalledApplication entry(std::string name, std::optional<std::string> version = std::nullopt) {
    // The name is the only identifier at first, so whatever follows it after a reconcile was added
    // by that call.
    InstalledApplication app;
    app.id = "windows-registry:" + name;
    app.display_name = name;
    app.version = std::move(version);
    app.identifiers = {app.display_name};
    return app;
}

// Builds a fact with no location and no size; tests set those afterwards when a match should
// depend on them.
PackageSourceFact fact(ApplicationSource source, std::string identifier, std::string name, std::optional<std::string> version = std::nullopt) {
    PackageSourceFact f;
    f.source = source;
    f.identifier = std::move(identifier);
    f.display_name = std::move(name);
    f.version = std::move(version);
    return f;
}

// Gives each fact a different way to meet a record, or none, and checks what is merged, what
// becomes a new record and what is only counted.
TEST(Reconciliation, CascadeTable) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Apps\Editor\editor.exe)", "MZ");
    inventory::RecordsByKey records;
    auto git = entry("Git", "2.44");
    // The Winget fact spells this identifier GIT.GIT, so the match has to ignore case. The fact's
    // spelling is then added to the identifiers, and the MSI uninstaller stays in place.
    git.source_identities = {{ApplicationSource::Winget, "Git.Git"}};
    git.uninstaller = core::applications::MsiUninstaller{"{X}", 0, true};
    records["git"] = git;
    records["editor"] = entry("Some Editor");
    records["editor"].executables = {WindowsPath(R"(C:\Apps\Editor\editor.exe)")};
    records["text"] = entry("Contoso Text Editor", "1.90.0");
    records["game"] = entry("Sample Game", "1.0");

    // The name "editor" is not "Some Editor"; the link is the folder, which in another letter case
    // holds the record's editor.exe.
    auto editor = fact(ApplicationSource::Scoop, "editor", "editor");
    editor.install_location = WindowsPath(R"(c:\apps\EDITOR)");
    editor.estimated_bytes = 42;
    auto steam = fact(ApplicationSource::Steam, "1234", "Other Game");
    steam.install_location = WindowsPath(R"(C:\Games\Other)");
    // Same source and identifier as the fact before it, so both end in one new record: the folder
    // comes from the first and the 99 bytes from the second.
    auto steam_again = fact(ApplicationSource::Steam, "1234", "Other Game");
    steam_again.estimated_bytes = 99;
    // Nothing but a name and an identifier, and no record to match: it is counted in the log and
    // does not become an application.
    auto dependency = fact(ApplicationSource::Chocolatey, "dep", "dep");
    // Matches "Sample Game" 1.0 despite the letter case and the blanks around the version.
    auto named = fact(ApplicationSource::Chocolatey, "samplegame", "sample game", " 1.0 ");
    named.estimated_bytes = 7;

    auto sink = std::make_shared<CapturedLog>();
    core::log::SinkRegistration registration(sink);
    // Lowered around the reconcile call so that Debug records reach the sink too; it is put back
    // right after, since the setting outlives this test.
    core::log::set_threshold(core::log::Level::Debug);
    package_reconciliation::reconcile(
        records, {editor, steam, steam_again, dependency, named, fact(ApplicationSource::Winget, "GIT.GIT", "Git", "2.44"),
                  fact(ApplicationSource::Winget, "Contoso.TextEditor", "x", "1.90.0"), fact(ApplicationSource::Winget, "None.Such", "none")});
    core::log::set_threshold(core::log::Level::Info);

    EXPECT_EQ(records.at("git").identifiers, (std::vector<std::string>{"Git", "GIT.GIT"}) );
    EXPECT_TRUE(std::holds_alternative<core::applications::MsiUninstaller>(*records.at("git").uninstaller));
    EXPECT_EQ(records.at("editor").source_identities.back().source, ApplicationSource::Scoop);
    EXPECT_EQ(records.at("editor").estimated_bytes, 42u);
    // This fact's display name is only "x", so the match has to come from its identifier, whose
    // dot and spacing differ from "Contoso Text Editor".
    EXPECT_EQ(records.at("text").source_identities.back().identifier, "Contoso.TextEditor");
    const auto& surfaced = records.at("package-source:steam:1234");
    EXPECT_EQ(surfaced.id, "windows-steam:1234");
    EXPECT_EQ(surfaced.identifiers, (std::vector<std::string>{"1234", "Other Game"}));
    EXPECT_EQ(surfaced.icon_path, WindowsPath(R"(C:\Games\Other)"));
    EXPECT_EQ(surfaced.estimated_bytes, 99u);
    // Matched by name and version: sizes and gaps only, no identity.
    EXPECT_EQ(records.at("game").estimated_bytes, 7u);
    EXPECT_TRUE(records.at("game").source_identities.empty());
    EXPECT_FALSE(records.contains("package-source:chocolatey:dep"));
    EXPECT_TRUE(sink->find("windows_package_source_facts_not_surfaced source=chocolatey count=1"));
    // Of the three Winget facts only None.Such found no record, hence a count of one.
    EXPECT_TRUE(sink->find("windows_package_source_facts_not_surfaced source=winget count=1"));
}

TEST(Reconciliation, CanonicalPathsAreResolvedOncePerPath) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Apps\A)");
    package_reconciliation::CanonicalPaths paths;
    EXPECT_TRUE(package_reconciliation::same_install_location(WindowsPath(R"(C:\Apps\A)"), WindowsPath(R"(c:\apps\a)"), paths));
    EXPECT_TRUE(package_reconciliation::same_install_location(WindowsPath(R"(C:\Apps\A)"), WindowsPath(R"(c:\apps\a)"), paths));
    // Two calls with two paths each make four lookups, but only two resolutions: one for each
    // spelling, with the second call answered from the cache.
    EXPECT_EQ(paths.resolutions(), 2u);
}

// ---- packaged applications ----

TEST(PackagedApplications, ParsingTable) {
    const std::string one = R"({"packageFamilyName":"F","packageFullName":"F_1","name":"N","version":"1","publisher":"P","installLocation":"C:\\A","executable":"","icon":""})";
    EXPECT_EQ(inventory::parse_packaged_records("[]").value().size(), 0u);
    EXPECT_EQ(inventory::parse_packaged_records(" [" + one + "]\n ").value().size(), 1u);
    // A record may also be an array, with the fields told by position in the same order as the
    // named form.
    EXPECT_EQ(inventory::parse_packaged_records(R"([["F","F_1","N","1","P","C:\\A","",""]])").value().front().package_full_name, "F_1");
    // A byte order mark is refused, while plain white space around the list is accepted.
    EXPECT_FALSE(inventory::parse_packaged_records("\xEF\xBB\xBF[]"));
    // A missing field, a null field or text after the list fails the whole parse; an empty string
    // is a valid value.
    EXPECT_FALSE(inventory::parse_packaged_records(R"([{"packageFamilyName":"F"}])"));
    EXPECT_FALSE(inventory::parse_packaged_records(R"([{"packageFamilyName":null,"packageFullName":"F_1","name":"N","version":"1","publisher":"P","installLocation":"C:\\A","executable":"","icon":""}])"));
    EXPECT_FALSE(inventory::parse_packaged_records("[" + one + "] x"));

    const WindowsPath folder(R"(C:\Pkg)");
    // Each of these could lead out of the folder or names nothing in it. The last one goes down
    // one level and up two, which ends beside C:\Pkg, so counting the levels matters more than
    // looking for a leading "..".
    for (std::string_view escaping : {R"(..\Logo.png)", R"(\Logo.png)", "C:Logo.png", R"(C:\Logo.png)", "", R"(a\..\..\x.exe)"}) {
        SCOPED_TRACE(escaping);
        EXPECT_EQ(inventory::join_inside(folder, escaping), std::nullopt);
    }
    // Forward slashes are accepted and a "." segment disappears.
    EXPECT_EQ(inventory::join_inside(folder, R"(Assets/./Square44x44Logo.png)"), WindowsPath(R"(C:\Pkg\Assets\Square44x44Logo.png)"));
}

TEST(PackagedApplications, RecordsMergeOrStandAloneAndEscapingExecutablesAreDropped) {
    SandboxMachine machine;
    // The two files differ in size so that the byte count in the uninstaller shows which package
    // it describes.
    machine.write_file(R"(C:\Program Files\WindowsApps\F_x64\app.exe)", std::string(10, 'x'));
    machine.write_file(R"(C:\Program Files\WindowsApps\F_arm\app.exe)", std::string(20, 'x'));
    // Exists on purpose: three levels up from G_1 is C:\, so the escaping path below reaches a
    // real file, and it is dropped for where it lies, not for being missing.
    machine.write_file(R"(C:\Windows\explorer.exe)", "MZ");
    machine.make_directory(R"(C:\Program Files\WindowsApps\G_1)");
    inventory::RecordsByKey records;
    auto registered = entry("Registered");
    // Lower case here, while the package's full name is G_1: the registry entry must absorb the
    // package regardless of case.
    registered.identifiers.push_back("g_1");
    records["current-user:registered"] = registered;
    const auto record = [](std::string family, std::string full, std::string location, std::string executable) {
        return inventory::PackagedApplicationRecord{family, full, "Name " + family, "", "Pub", location, executable, R"(Assets\logo.png)"};
    };
    inventory::apply_packaged_records(
        records, {record("Fam.Ily", "F_x64", R"(C:\Program Files\WindowsApps\F_x64)", "app.exe"),
                  record("Fam.Ily", "F_arm", R"(C:\Program Files\WindowsApps\F_arm)", "app.exe"),
                  record("G", "G_1", R"(C:\Program Files\WindowsApps\G_1)", R"(..\..\..\Windows\explorer.exe)"),
                  record("Skipped", "S_1", "", "")});
    ASSERT_TRUE(records.contains("appx:fam.ily"));
    // Both packages share a family and so share one record, whose key and id are lower case while
    // primary_identifier keeps the original spelling.
    const auto& family = records.at("appx:fam.ily");
    EXPECT_EQ(family.id, "windows-appx:fam.ily");
    EXPECT_EQ(family.primary_identifier, "Fam.Ily");
    EXPECT_FALSE(family.version);
    // The second package adds only its full name, as the family and display names are already
    // listed.
    EXPECT_EQ(family.identifiers, (std::vector<std::string>{"Fam.Ily", "F_x64", "Name Fam.Ily", "F_arm"}));
    EXPECT_EQ(family.executables.size(), 2u);
    // The uninstaller names F_arm with 20, the size of its app.exe, and the icon comes from the
    // same package.
    EXPECT_EQ(std::get<AppxUninstaller>(*family.uninstaller), (AppxUninstaller{"Fam.Ily", "F_arm", 20}));
    EXPECT_EQ(family.icon_path, WindowsPath(R"(C:\Program Files\WindowsApps\F_arm\Assets\logo.png)"));
    // Absorbed by the registry entry that names its full name; the escaping executable is dropped.
    const auto& absorbed = records.at("current-user:registered");
    EXPECT_TRUE(absorbed.executables.empty());
    EXPECT_TRUE(std::holds_alternative<AppxUninstaller>(*absorbed.uninstaller));
    // The family and the registry entry are all that is left: G was absorbed, and the package with
    // no location was skipped.
    EXPECT_EQ(records.size(), 2u);
}

TEST(PackagedApplications, ThePinnedPowershellRunsTheScript) {
    SandboxMachine machine;
    machine.set_environment("SystemRoot", R"(C:\Windows)");
    machine.make_directory(R"(C:\Pkg)");
    quillfern::tests::install_stand_in(machine, R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
    // The script is taken from the inventory code itself, so the expected command line follows it
    // when the script changes.
    const json arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(inventory::packaged_inventory_script())};
    const std::string listed = R"([["F","F_1","N","1","P","C:\\Pkg","",""]])";
    struct Case {
        std::string name;
        json answer;
        std::uint64_t count;
        bool complete;
    };
    // Separates an empty answer from a failed one: "[]" counts zero and is complete, while a
    // non-zero exit code discards even a well-formed list and is incomplete.
    for (const auto& c : std::vector<Case>{{"listed", {{"arguments", arguments}, {"stdout", listed + "\r\n"}}, 1, true},
                                           {"exit code", {{"arguments", arguments}, {"stdout", listed}, {"exitCode", 1}}, 0, false},
                                           {"not UTF-8", {{"arguments", arguments}, {"stdoutHex", "ff"}}, 0, false},
                                           {"empty list", {{"arguments", arguments}, {"stdout", "[]"}}, 0, true}}) {
        SCOPED_TRACE(c.name);
        quillfern::tests::set_stand_in_answers(machine, "powershell.exe", json::array({c.answer}));
        // Starts empty for each case, so its size afterwards equals the number of packages added.
        inventory::RecordsByKey records;
        const auto step = inventory::add_packaged_applications(records, [] { return false; });
        EXPECT_EQ(step.count, c.count);
        EXPECT_EQ(step.complete, c.complete);
        EXPECT_EQ(records.size(), c.count);
    }
}

// ---- revision ----

TEST(InventoryRevision, StableThenChangesWithWhatTheCaptureReads) {
    // Changes one input at a time and compares each revision with the one before it, so every step
    // has to alter the text by itself.
    SandboxMachine machine;
    machine.set_environment("SCOOP", R"(C:\Users\alice\scoop)");
    set_entry(machine, "HKCU", "App", {{"DisplayName", "App"}});
    const auto revision = [] { return inventory::inventory_revision([] { return false; }).value(); };
    const auto first = revision();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first, revision());

    machine.update_document([](json& document) {
        // Only the key's last write time changes, not its values, so the revision must take that
        // time into account.
        document["registry"]["HKCU"]["subkeys"][std::string(uninstall) + "App"]["lastWrite"] = 133'000'000'000'000'000ULL;
    });
    const auto touched = revision();
    EXPECT_NE(touched, first);

    machine.write_file(R"(C:\Users\alice\scoop\apps\git\current\install.json)", "{}");
    const auto scooped = revision();
    EXPECT_NE(scooped, touched);

    machine.update_document([](json& document) {
        // An empty subkey under the package repository is enough to change the revision.
        document["registry"]["HKCU"]["subkeys"][std::string(inventory::packaged_repository_key) + R"(\F_1)"]["values"] = json::object();
    });
    EXPECT_NE(revision(), scooped);

    EXPECT_EQ(inventory::inventory_revision([] { return true; }).error(), "windows_application_inventory_revision_cancelled");
    // The high half is 31 and the low half 417. The cast comes before the shift because shifting a
    // 32-bit int by 32 is undefined.
    EXPECT_EQ(inventory::render_file_time((std::uint64_t(31) << 32) | 417), "FILETIME { dwLowDateTime: 417, dwHighDateTime: 31 }");
}

}  // namespace

}  // namespace inventory_capture_test
