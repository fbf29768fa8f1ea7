// The uninstall catalogue: its records as written, the candidates built from the inventory, the
// scan's retry and completeness rules, the sort and the component summaries.
#include "core/applications/uninstall/catalog.hpp"
#include "core/applications/uninstall/catalog_json.hpp"
#include "core/applications/uninstall/close.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "core/shared/log.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

namespace uninstall_catalog_test {

namespace {

using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;
using quillfern::core::shared::PlatformError;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::tests::SandboxMachine;
using quillfern::tests::ScriptedApplicationPlatform;
namespace storage_paths = quillfern::core::shared::storage_paths;
namespace codec = quillfern::core::shared::record_codec;

// One error kind serves the scripted failures of the revision, the process snapshot and the
// elevation query; the tests tell these apart by their effect on the catalogue, not by the text.
PlatformError failure(std::string text) { return PlatformError::make(PlatformErrorKind::OperationFailed, std::move(text)); }

// The identifier is copied from app.id and not from the parameter, which has been moved from by
// then. The result has no uninstaller, location or executables, so it builds a view-only candidate
// until a test adds them.
InstalledApplication application(std::string id, std::string name) {
    InstalledApplication app;
    app.id = std::move(id);
    app.primary_identifier = app.id;
    app.display_name = std::move(name);
    return app;
}

// All four completeness flags are set, so a catalogue that still comes out incomplete owes it to
// the scripted revisions or the snapshot and not to the inventory.
InstalledApplicationInventory inventory_of(std::vector<InstalledApplication> applications) {
    InstalledApplicationInventory inventory;
    inventory.applications = std::move(applications);
    inventory.applications_complete = inventory.tools_complete = inventory.file_systems_complete = inventory.capabilities_complete = true;
    inventory.system_version = "10.0";
    return inventory;
}

// A sandbox machine with storage paths, a scripted application port and the real file and scan
// adapters.
class CatalogScan : public ::testing::Test {
protected:
    // The lambdas capture the fixture and read its fields when they are called, so a test can fill
    // applications, revisions or running after construction and the next scan sees the change.
    CatalogScan() {
        auto paths = storage_paths::ApplicationStoragePaths::from_roots(machine.root() / "app-data", machine.root() / "app-cache");
        EXPECT_TRUE(storage.configure(*paths));
        platform.collect = [this] { return inventory_of(applications); };
        // Each call uses up one scripted revision. With the queue empty the answer is the constant
        // "r", so a test that scripts nothing has equal revisions before and after the scan and
        // sees no retry.
        platform.revision = [this]() -> quillfern::core::shared::PlatformResult<std::string> {
            if (revisions.empty()) return std::string("r");
            auto next = revisions.front();
            revisions.pop_front();
            if (!next) return std::unexpected(failure("revision unreadable"));
            return *next;
        };
        platform.snapshot = [this]() -> quillfern::core::shared::PlatformResult<std::vector<ProcessSnapshotEntry>> {
            if (!snapshot_ok) return std::unexpected(failure("snapshot failed"));
            return running;
        };
    }

    // The cache is a member of the fixture, so scans within one test share it. A test that counts
    // collections has to poison it before each scan, or an earlier capture could stand in for a
    // new one.
    CatalogScanServices services() {
        const auto& ports = quillfern::tests::windows_ports();
        return {platform, ObservationServices{ports.files, ports.scans, *quillfern::platform::win32::files(), storage}, cache};
    }

    // The empty third field is the progress callback, so scans made here report nothing; the
    // progress test calls scan_catalog itself. The 7 is the operation id that test expects back in
    // the reports.
    quillfern::core::shared::Result<ApplicationUninstallCatalog> scan(bool summaries = true,
                                                                      quillfern::core::shared::CancellationCheck cancelled = {}) {
        return scan_catalog(services(), CatalogScanRequest{7, summaries, {}, std::move(cancelled)});
    }

    // Declared first because the constructor takes the storage roots from it, and because members
    // are destroyed in reverse order, so the sandbox outlives the storage cell, platform and
    // cache.
    SandboxMachine machine;
    storage_paths::StoragePathsCell storage;
    ScriptedApplicationPlatform platform;
    catalog::InventoryCache cache;
    std::vector<InstalledApplication> applications;
    // An empty optional in the queue stands for a failed read, which differs from an empty queue:
    // the first gives an error, the second gives "r".
    std::deque<std::optional<std::string>> revisions;
    std::vector<ProcessSnapshotEntry> running;
    bool snapshot_ok = true;
};

// The whole catalogue is compared as one compact string, so a renamed, reordered or dropped key
// fails here. One candidate leaves its optional fields unset and the other fills in the installer
// fields, which shows both the null and the written forms.
TEST(UninstallCatalogRecords, WriteEveryKeyInOrderWithNullsAndBothIdLengths) {
    ApplicationUninstallCatalog catalog;
    catalog.scanned_at_ms = 1700000000000;
    catalog.catalog_actionable = catalog.inventory_complete = true;
    catalog.catalog_revision = "rev";
    ApplicationUninstallCandidate bare;
    bare.application_id = application_id("bare");
    bare.primary_identifier = "Bare";
    bare.name = "Bare";
    // Copying the bare candidate keeps the name and primary identifier equal in both, which is why
    // "Bare" appears twice in the expected text; the application id has to be replaced, or the two
    // would share it.
    ApplicationUninstallCandidate msi = bare;
    msi.application_id = application_id("msi");
    msi.source_identities = {{ApplicationSource::WindowsMsi, "{P}"}};
    msi.installer_kind = ApplicationUninstallInstallerKind::WindowsMsi;
    msi.execution_mode = ApplicationUninstallExecutionMode::Silent;
    msi.capability = ApplicationUninstallReadiness::Ready;
    // The component id is derived from the application id and the product key together. The path
    // stays unset and is written as null, while the 5 bytes and the single file appear as given.
    msi.components = {{native_component_id(msi.application_id, "{P}"), ApplicationUninstallComponentKind::NativeInstaller,
                       ApplicationUninstallComponentRisk::Required, std::nullopt, 5, 1, true}};
    // Neither the native registration nor the executable paths have a key in the expected text:
    // they serve the uninstall code, and the writer has to leave them out.
    msi.native_component = MsiUninstaller{"{P}", 5, false};
    msi.executable_paths = {R"(C:\App\app.exe)"};
    catalog.candidates = {bare, msi};
    // The counts are derived from the capabilities: the MSI candidate is ready and the bare one is
    // view only, giving readyCount 1 and blockedCount 1. Sizes are not summed here, so totalBytes
    // stays 0 although the component has 5 bytes.
    recount(catalog);

    // The two kinds of id differ in length, 36 against 34 characters. An application id is the
    // same each time for the same input, and a component id changes with its application, so two
    // applications that share a key still get different component ids.
    EXPECT_EQ(bare.application_id.size(), 36u);
    EXPECT_EQ(msi.components[0].component_id.size(), 34u);
    EXPECT_EQ(application_id("bare"), bare.application_id);
    EXPECT_NE(native_component_id(application_id("a"), "Key"), native_component_id(application_id("b"), "Key"));

    // Both candidates share this stretch of keys. The platform reads windowsRegistry for the MSI
    // candidate too; its installer shows in sourceIdentities and installerKind instead.
    const std::string candidate_tail =
        R"("estimatedBytes":0,"lastUsedAtMs":null,"installedAtMs":null,"platform":"windowsRegistry",)";
    const std::string expected =
        R"({"schemaVersion":9,"scannedAtMs":1700000000000,"supported":true,"executionSupported":true,"catalogActionable":true,)"
        R"("inventoryComplete":true,"catalogRevision":"rev","candidates":[{"applicationId":")" + bare.application_id +
        R"(","primaryIdentifier":"Bare","sourceIdentities":[],"name":"Bare","version":null,"publisher":null,)" + candidate_tail +
        R"("installerKind":null,"executionMode":null,"capability":"viewOnly","recordState":"installed","applicationPath":null,)"
        R"("possibleRelatedPaths":[],"iconPath":null,"runningProcesses":[],"totalBytes":0,"defaultSelectedBytes":0,)"
        R"("associatedDataComplete":false,"components":[]},{"applicationId":")" + msi.application_id +
        R"(","primaryIdentifier":"Bare","sourceIdentities":[{"source":"windowsMsi","identifier":"{P}"}],"name":"Bare",)"
        R"("version":null,"publisher":null,)" + candidate_tail +
        R"("installerKind":"windowsMsi","executionMode":"silent","capability":"ready","recordState":"installed",)"
        R"("applicationPath":null,"possibleRelatedPaths":[],"iconPath":null,"runningProcesses":[],"totalBytes":0,)"
        R"("defaultSelectedBytes":0,"associatedDataComplete":false,"components":[{"componentId":")" +
        msi.components[0].component_id +
        R"(","kind":"nativeInstaller","risk":"required","path":null,"bytes":5,"fileCount":1,"defaultSelected":true}]}],)"
        R"("readyCount":1,"blockedCount":1,"hiddenCount":0,"relatedDirectoryCount":0,"relatedPathScanElapsedMs":0,"elapsedMs":0,"elevationAvailable":true})";
    EXPECT_EQ(*codec::dump(to_json(catalog), codec::Layout::Compact), expected);

    catalog.catalog_revision.reset();
    EXPECT_TRUE(to_json(catalog)["catalogRevision"].is_null());
}

// Capability and execution mode are decided separately. A running process changes the capability
// but leaves the mode as it was: the machine-wide MSI is silent in both of its cases.
TEST_F(CatalogScan, CapabilityFollowsTheRegistrationAndRunningProcesses) {
    struct Case {
        std::string name;
        std::optional<NativeUninstaller> native;
        bool running;
        ApplicationUninstallReadiness capability;
        std::optional<ApplicationUninstallExecutionMode> mode;
    };
    using R = ApplicationUninstallReadiness;
    using M = ApplicationUninstallExecutionMode;
    // The order of precedence shows in pairs. A machine-wide MSI requires elevation, but once it
    // runs, ApplicationRunning takes the place of RequiresElevation, and Chocolatey behaves the
    // same. Without a registration the result stays ViewOnly even while the program runs, since
    // there is nothing to start once it is closed.
    const std::vector<Case> cases{
        {"user msi", MsiUninstaller{"{A}", 1, false}, false, R::Ready, M::Silent},
        {"machine msi", MsiUninstaller{"{B}", 1, true}, false, R::RequiresElevation, M::Silent},
        {"running machine msi", MsiUninstaller{"{C}", 1, true}, true, R::ApplicationRunning, M::Silent},
        {"choco", ChocolateyUninstaller{{}, "pkg", {}, {}, 1}, false, R::RequiresElevation, M::ExternalClient},
        {"running choco", ChocolateyUninstaller{{}, "pkg2", {}, {}, 1}, true, R::ApplicationRunning, M::ExternalClient},
        {"appx", AppxUninstaller{"fam", "full", 1}, false, R::Ready, M::Silent},
        {"scoop", ScoopUninstaller{"app", {}, {}, {}, 1, false}, false, R::Ready, M::Silent},
        {"registered", RegisteredUninstaller{"Key", RegisteredCommandKind::Executable, {}, 1, false, false}, false, R::Ready, M::Interactive},
        {"winget", RegisteredUninstaller{"Key2", RegisteredCommandKind::WingetProduct, {}, 1, false, false}, false, R::Ready,
         M::ExternalClient},
        {"no registration", std::nullopt, false, R::ViewOnly, std::nullopt},
        {"running view only", std::nullopt, true, R::ViewOnly, std::nullopt},
    };
    for (const auto& c : cases) {
        auto app = application(c.name, c.name);
        app.uninstaller = c.native;
        // The folder must match the image path added below, because these applications record no
        // program and are then matched by process name within their install folder.
        app.install_location = WindowsPath(R"(C:\Apps\)" + c.name);
        ProcessNameIndex snapshot;
        // For "running choco" this adds a process of that name with the image C:\Apps\running
        // choco\running choco.exe, which lies directly in the install folder. The other cases get
        // an empty index.
        if (c.running) catalog::add_process(snapshot, c.name, WindowsPath(R"(C:\Apps\)" + c.name + R"(\)" + c.name + ".exe"));
        const auto candidate = build_candidate(*quillfern::platform::win32::files(), app, snapshot);
        EXPECT_EQ(candidate.capability, c.capability) << c.name;
        EXPECT_EQ(candidate.execution_mode, c.mode) << c.name;
        // Processes are listed whatever the capability turns out to be: "running view only" keeps
        // its process in the list although it stays ViewOnly.
        EXPECT_EQ(candidate.running_processes.empty(), !c.running) << c.name;
        // The registration is carried over unchanged, including its absence.
        EXPECT_EQ(candidate.native_component, c.native) << c.name;
    }
}

// Without a recorded program, an application runs only where a process of its name has its image
// in the application's install folder: a program of the same name elsewhere is another one's.
TEST_F(CatalogScan, WithoutARecordedProgramOnlyProcessesInTheInstallFolderCount) {
    // An unset image stands for a process whose program path is unknown, and an unset location for
    // a registration that names no folder. Either one is enough to stop a match by name.
    struct Case {
        std::string label;
        std::optional<WindowsPath> install_location;
        std::string process;
        std::optional<WindowsPath> image;
        bool running;
    };
    const std::vector<Case> cases{
        {"in its folder", WindowsPath(R"(C:\Apps\Chat)"), "Chat.exe", WindowsPath(R"(C:\Apps\Chat\Chat.exe)"), true},
        {"below its folder", WindowsPath(R"(C:\Apps\Chat\)"), "chat.EXE", WindowsPath(R"(\\?\c:\apps\chat\bin\chat.EXE)"), true},
        {"another install", WindowsPath(R"(C:\Apps\Chat)"), "Chat.exe", WindowsPath(R"(C:\Apps\Other\Chat.exe)"), false},
        {"a sibling folder sharing the prefix", WindowsPath(R"(C:\Apps\Chat)"), "Chat.exe", WindowsPath(R"(C:\Apps\Chat2\Chat.exe)"), false},
        {"image unknown", WindowsPath(R"(C:\Apps\Chat)"), "Chat.exe", std::nullopt, false},
        {"folder unknown", std::nullopt, "Chat.exe", WindowsPath(R"(C:\Apps\Chat\Chat.exe)"), false},
        {"another name in its folder", WindowsPath(R"(C:\Apps\Chat)"), "Helper.exe", WindowsPath(R"(C:\Apps\Chat\Helper.exe)"), false},
    };
    for (const auto& c : cases) {
        auto app = application("chat", "Chat");
        // This registration needs no elevation, so the candidate is Ready when nothing runs and
        // ApplicationRunning otherwise; the capability check below then depends on the process
        // match alone.
        app.uninstaller = RegisteredUninstaller{"Chat", RegisteredCommandKind::Executable, {}, 1, false, false};
        app.install_location = c.install_location;
        ProcessNameIndex snapshot;
        catalog::add_process(snapshot, c.process, c.image);
        const auto candidate = build_candidate(*quillfern::platform::win32::files(), app, snapshot);
        EXPECT_EQ(!candidate.running_processes.empty(), c.running) << c.label;
        EXPECT_EQ(candidate.capability == ApplicationUninstallReadiness::ApplicationRunning, c.running) << c.label;
        // The close target carries the same limit.
        const auto target = close_target_for_candidate(candidate);
        // The restriction holds even where the folder is unknown. An unset name_folder therefore
        // means that names match nothing, not that they match everywhere.
        EXPECT_TRUE(target.names_in_folder_only) << c.label;
        EXPECT_EQ(target.name_folder, c.install_location) << c.label;
    }
}

// A program in the application's folder that another registration keeps is never the
// application's by its key name or display name: the entry is not running, and its close target
// and the execution's process re-check (which uses the same target) leave that program alone.
TEST_F(CatalogScan, AProgramAnotherRegistrationKeepsIsNeverTakenByName) {
    // The identifier "Teams" is what makes the process name fit; the display name "Contoso Suite"
    // would not match Teams.exe.
    auto suite = application("Teams", "Contoso Suite");
    suite.uninstaller = RegisteredUninstaller{"Suite", RegisteredCommandKind::Executable, {}, 1, false, false};
    suite.install_location = WindowsPath(R"(C:\Program Files\Contoso)");
    suite.others_programs = {WindowsPath(R"(C:\Program Files\Contoso\Teams\Teams.exe)")};
    // The same process is tried twice. With the other registration's program unknown it counts as
    // the suite's, and once it is known it does not, which shows that the list and not the folder
    // or the name makes the difference.
    for (const bool others_known : {false, true}) {
        auto app = suite;
        if (!others_known) app.others_programs.clear();
        ProcessNameIndex snapshot;
        catalog::add_process(snapshot, "Teams.exe", WindowsPath(R"(\\?\c:\program files\contoso\teams\TEAMS.EXE)"));
        const auto candidate = build_candidate(*quillfern::platform::win32::files(), app, snapshot);
        EXPECT_EQ(candidate.running_processes.empty(), others_known) << others_known;
        const auto target = close_target_for_candidate(candidate);
        EXPECT_EQ(target.others_programs, app.others_programs);
        // This asks the index again with nothing but the fields of the close target. It has to
        // agree with the candidate, otherwise closing could reach a program that the catalogue did
        // not list as running.
        EXPECT_EQ(catalog::collect_sorted_unique_names(snapshot, target.executable_names, target.image_paths, target.name_folder,
                                                       target.others_programs)
                      .empty(),
                  others_known);
    }
}

// An install location shared with others (Program Files, a drive root ...) is no folder of the
// application's: its name matches nothing there, and closing it closes nothing by name.
TEST_F(CatalogScan, ASharedInstallLocationTellsNoProgramByName) {
    // Both processes lie below C:\, and one lies below C:\Program Files, so by folder and name
    // alone each pass would have a match. The shared flag is what prevents it.
    for (const auto* folder : {R"(C:\Program Files)", R"(C:\)"}) {
        auto app = application("chat", "Chat");
        app.uninstaller = RegisteredUninstaller{"Chat", RegisteredCommandKind::Executable, {}, 1, false, false};
        app.install_location = WindowsPath(folder);
        app.install_location_shared = true;
        ProcessNameIndex snapshot;
        catalog::add_process(snapshot, "Chat.exe", WindowsPath(R"(C:\Program Files\Other\Chat.exe)"));
        catalog::add_process(snapshot, "Chat.exe", WindowsPath(R"(C:\Chat.exe)"));
        const auto candidate = build_candidate(*quillfern::platform::win32::files(), app, snapshot);
        EXPECT_TRUE(candidate.running_processes.empty()) << folder;
        // Ready and not ApplicationRunning: a same-named program elsewhere must not hold up the
        // uninstall.
        EXPECT_EQ(candidate.capability, ApplicationUninstallReadiness::Ready) << folder;
        const auto target = close_target_for_candidate(candidate);
        EXPECT_TRUE(target.names_in_folder_only) << folder;
        // The shared folder is dropped from the target while the limit to a folder stays on.
        // Passing the folder along would let a close by name reach programs of other applications.
        EXPECT_FALSE(target.name_folder.has_value()) << folder;
    }
}

// A registration the inventory could not read is listed once per key, view only, with its reason,
// and the rest of the catalogue stays actionable.
TEST_F(CatalogScan, AnUnreadableRegistrationIsListedViewOnlyAndTheCatalogStaysActionable) {
    applications = {application("one", "One")};
    // Replaces the fixture's collector, because inventory_of leaves the unreadable list empty. The
    // completeness flags stay set, so these records on their own must not make the catalogue
    // incomplete.
    platform.collect = [this] {
        auto inventory = inventory_of(applications);
        // The first two records agree in name and first flag and differ in the second flag, so
        // they become one candidate. The third differs in the first flag as well as in case and
        // stays separate. The bytes after the L must come through unchanged.
        inventory.unreadable_registrations = {{"Guarded", false, true, true}, {"Guarded", false, false, true}, {"guarded", true, true, true},
                                              {"L\xEF\xBF\xBD", false, true, false}};
        return inventory;
    };
    auto catalog = scan(false);
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->catalog_actionable);
    EXPECT_TRUE(catalog->inventory_complete);
    std::vector<std::string> unreadable;
    for (const auto& candidate : catalog->candidates) {
        if (candidate.record_state != ApplicationUninstallRecordState::UnreadableRegistration) continue;
        EXPECT_EQ(candidate.capability, ApplicationUninstallReadiness::ViewOnly);
        EXPECT_TRUE(candidate.components.empty());
        unreadable.push_back(candidate.name);
    }
    // Sorted here by bytes, so the comparison does not depend on the catalogue's own order; upper
    // case comes before lower case, which puts "guarded" last.
    std::ranges::sort(unreadable);
    EXPECT_EQ(unreadable, (std::vector<std::string>{"Guarded", "L\xEF\xBF\xBD", "guarded"}));  // the user's key once, the machine's apart
    EXPECT_EQ(catalog->ready_count, 0u);
    // Three unreadable registrations plus "One", which has no uninstaller and is therefore view
    // only.
    EXPECT_EQ(catalog->blocked_count, 4u);
}

// A registration counts as orphaned when it names a folder that is gone and at least one
// executable, with none of the executables left. Anything less certain stays Installed, so a
// record with few details is not taken for a leftover.
TEST_F(CatalogScan, OrphanedRegistrationNeedsAGoneFolderAndGoneExecutables) {
    // Writing the file also gives the kept folder its existence, which the third and fourth cases
    // rely on in different ways.
    machine.write_file(R"(C:\Apps\Kept\kept.exe)", "x");
    struct Case {
        std::optional<std::string> location;
        std::vector<std::string> executables;
        ApplicationUninstallRecordState state;
        std::optional<std::string> path;
    };
    using S = ApplicationUninstallRecordState;
    // The expected path is the install folder if it exists, else an executable that still does,
    // else nothing. In the third case the folder is gone but kept.exe is there, so kept.exe
    // becomes the path and the record stays Installed. An empty executable list proves nothing and
    // does not make an orphan.
    const std::vector<Case> cases{
        {R"(C:\Apps\Gone)", {R"(C:\Apps\Gone\gone.exe)"}, S::OrphanedRegistration, std::nullopt},
        {R"(C:\Apps\Gone)", {}, S::Installed, std::nullopt},
        {R"(C:\Apps\Gone)", {R"(C:\Apps\Gone\gone.exe)", R"(C:\Apps\Kept\kept.exe)"}, S::Installed, R"(C:\Apps\Kept\kept.exe)"},
        {R"(C:\Apps\Kept)", {R"(C:\Apps\Gone\gone.exe)"}, S::Installed, R"(C:\Apps\Kept)"},
        {std::nullopt, {R"(C:\Apps\Gone\gone.exe)"}, S::Installed, std::nullopt},
    };
    for (const auto& c : cases) {
        auto app = application("id", "Name");
        if (c.location) app.install_location = WindowsPath(*c.location);
        for (const auto& executable : c.executables) app.executables.emplace_back(executable);
        const auto candidate = build_candidate(*quillfern::platform::win32::files(), app, ProcessNameIndex{});
        EXPECT_EQ(candidate.record_state, c.state) << c.location.value_or("-");
        EXPECT_EQ(candidate.application_path, c.path) << c.location.value_or("-");
        // No uninstaller is set, and being orphaned does not make a record actionable by itself.
        EXPECT_EQ(candidate.capability, ApplicationUninstallReadiness::ViewOnly);
    }
}

// Two applications are hidden by different routes: "own" by its display name and "own2" by an
// entry in its identifiers, which is compared without regard to case. Hidden ones are counted but
// are not among the candidates.
TEST_F(CatalogScan, SortsByLoweredNameThenApplicationIdAndHidesItsOwnApplication) {
    applications = {application("b", "beta"), application("x", "Alpha"), application("y", "alpha"), application("own", "QuillFern"),
                    application("own2", "Other")};
    applications.back().identifiers = {"APP.QUILLFERN.DESKTOP"};
    auto catalog = scan();
    ASSERT_TRUE(catalog) << catalog.error().diagnostic;
    ASSERT_EQ(catalog->candidates.size(), 3u);
    EXPECT_EQ(catalog->hidden_count, 2u);
    const auto& first = catalog->candidates[0];
    const auto& second = catalog->candidates[1];
    // "Alpha" and "alpha" are equal once lowered, so the application id decides. Which derived id
    // is smaller cannot be seen from the inputs "x" and "y", so the next check accepts either name
    // in either place.
    EXPECT_LT(first.application_id, second.application_id);
    EXPECT_TRUE((first.name == "Alpha" || first.name == "alpha") && (second.name == "Alpha" || second.name == "alpha"));
    EXPECT_EQ(catalog->candidates[2].name, "beta");
    EXPECT_EQ(catalog->ready_count + catalog->blocked_count, catalog->candidates.size());
    EXPECT_TRUE(is_own_application_identifier("App.QuillFern.Desktop"));
    // Case is ignored but white space is not trimmed: one trailing blank makes it a different
    // identifier.
    EXPECT_FALSE(is_own_application_identifier("app.quillfern.desktop "));
}

// A scan reads the revision when it captures the inventory and again at the end. If both reads
// succeed and differ, it collects once more; a second difference is accepted and marked
// incomplete, so a machine that keeps changing cannot hold the scan in a loop.
TEST_F(CatalogScan, RetriesOnceWhenTheRevisionMovedDuringTheScan) {
    struct Case {
        std::string label;
        std::vector<std::optional<std::string>> revisions;  // capture, re-read, then the retry's two
        std::size_t collections;
        bool complete;
        std::optional<std::string> revision;
    };
    // Traced for "moved twice": a and b differ, so the scan collects again; c and d differ too, so
    // it stops after 2 collections, incomplete, with the last value d. A failed read on either
    // side does not cause a retry but leaves the result incomplete, since equality could not be
    // shown.
    const std::vector<Case> cases{
        {"stable", {"a", "a"}, 1, true, "a"},
        {"moved once", {"a", "b", "b", "b"}, 2, true, "b"},
        {"moved twice", {"a", "b", "c", "d"}, 2, false, "d"},
        {"re-read fails", {"a", std::nullopt}, 1, false, std::nullopt},
        {"capture revision fails", {std::nullopt, "a"}, 1, false, "a"},
    };
    applications = {application("one", "One")};
    for (const auto& c : cases) {
        cache.poison();  // every capture collects
        platform.collect_calls = 0;
        // Assigning replaces the whole queue, so values left unread by one case cannot shift the
        // reads of the next.
        revisions.assign(c.revisions.begin(), c.revisions.end());
        // A new capture for each case keeps the log count separate. One message belongs to each
        // repeated collection, hence collections minus one: 0 for "stable", 1 for "moved once".
        quillfern::core::log::ScopedCapture logs;
        auto catalog = scan(false);
        ASSERT_TRUE(catalog) << c.label;
        EXPECT_EQ(platform.collect_calls, c.collections) << c.label;
        EXPECT_EQ(logs->matching("application_uninstall_inventory_changed_during_scan").size(), c.collections - 1) << c.label;
        EXPECT_EQ(catalog->inventory_complete, c.complete) << c.label;
        EXPECT_EQ(catalog->catalog_actionable, c.complete) << c.label;
        EXPECT_EQ(catalog->catalog_revision, c.revision) << c.label;
        // The candidate is listed even when the result is incomplete; what an incomplete scan
        // loses is being actionable, not its contents.
        EXPECT_EQ(catalog->candidates.size(), 1u) << c.label;
    }
}

// The catalogue says whether administrator rights can be had here; an unanswered query blocks nothing.
TEST_F(CatalogScan, CarriesWhetherElevationIsAvailable) {
    applications = {application("one", "One")};
    // The third case is a failed query and has to give the same answer as yes. Treating it as no
    // would withhold elevation from a user who may have it.
    const std::vector<std::pair<quillfern::core::shared::PlatformResult<bool>, bool>> cases{
        {true, true}, {false, false}, {std::unexpected(failure("query failed")), true}};
    for (const auto& [answer, expected] : cases) {
        platform.elevation = [answer] { return answer; };
        auto catalog = scan();
        ASSERT_TRUE(catalog) << catalog.error().diagnostic;
        EXPECT_EQ(catalog->elevation_available, expected);
    }
}

TEST_F(CatalogScan, AFailedSnapshotGivesNoCandidatesAndIsNotActionable) {
    // The second application is the program's own entry, here by its name in lower case. It shows
    // that hiding does not need the process snapshot: hidden_count is 1 although no candidates are
    // built.
    applications = {application("one", "One"), application("own", "quillfern")};
    snapshot_ok = false;
    auto catalog = scan();
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->candidates.empty());
    EXPECT_EQ(catalog->ready_count, 0u);
    EXPECT_EQ(catalog->blocked_count, 0u);
    EXPECT_EQ(catalog->hidden_count, 1u);
    // The revisions are the constant "r" and the inventory is complete, so the failed snapshot
    // alone takes away the actionable state. Without it, nobody could tell which applications are
    // running.
    EXPECT_FALSE(catalog->catalog_actionable);
    EXPECT_EQ(catalog->catalog_revision, "r");
}

// The three applications cover the sources of a size: an estimate with no recorded size, a
// recorded size, and an estimate with no uninstaller. Their names are already in sort order, so
// the indexes below follow the list.
TEST_F(CatalogScan, SummariesGiveTheNativeInstallerComponentAndProgress) {
    auto msi = application("msi", "Msi");
    msi.estimated_bytes = 9;
    msi.uninstaller = MsiUninstaller{"{M}", 0, false};
    auto sized = application("sized", "Sized");
    sized.uninstaller = RegisteredUninstaller{"Sized", RegisteredCommandKind::Executable, {}, 40, false, false};
    auto view = application("view", "View");
    view.estimated_bytes = 3;
    applications = {msi, sized, view};
    std::vector<quillfern::core::shared::progress::OperationProgress> reports;
    auto catalog = scan_catalog(services(), CatalogScanRequest{7, true, [&](const auto& progress) { reports.push_back(progress); }, {}});
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->candidates.size(), 3u);
    const auto& m = catalog->candidates[0];
    EXPECT_EQ(m.components.size(), 1u);
    EXPECT_EQ(m.total_bytes, 9u);  // no recorded size: the estimate
    // The estimate fills the total but not the selected bytes, which count the component's
    // recorded size, here 0. For "Sized" the recorded 40 appears in both.
    EXPECT_EQ(m.default_selected_bytes, 0u);
    EXPECT_EQ(m.components[0].component_id, native_component_id(m.application_id, "{M}"));
    EXPECT_EQ(catalog->candidates[1].total_bytes, 40u);
    EXPECT_EQ(catalog->candidates[1].default_selected_bytes, 40u);
    EXPECT_TRUE(catalog->candidates[2].components.empty());
    // With no component to add up, the total falls back to the estimate.
    EXPECT_EQ(catalog->candidates[2].total_bytes, 3u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().current_stage, quillfern::core::shared::progress::OperationStage::DiscoveringApplications);
    EXPECT_EQ(reports.front().current_path, uninstall_registry_path_text);
    const auto& last = reports.back();
    EXPECT_EQ(last.current_stage, quillfern::core::shared::progress::OperationStage::InspectingApplications);
    EXPECT_EQ(last.operation_id, 7u);
    EXPECT_EQ(last.total_steps, 3u);
    EXPECT_EQ(last.completed_steps, 3u);
    EXPECT_EQ(last.found_items, 3u);
    // The sum of the three totals: 9 + 40 + 3.
    EXPECT_EQ(last.found_bytes, 52u);

    // With summaries off, even the estimates are left out: the same applications now report 0
    // bytes and have no components.
    auto plain = scan(false);
    ASSERT_TRUE(plain);
    for (const auto& candidate : plain->candidates) {
        EXPECT_TRUE(candidate.components.empty());
        EXPECT_EQ(candidate.total_bytes, 0u);
    }
}

TEST_F(CatalogScan, CancellingDuringTheSummariesCancelsTheScan) {
    applications = {application("a", "A"), application("b", "B"), application("c", "C")};
    int checks = 0;
    int cancel_after = -1;
    // Count the checks of a full scan, then cancel at the last few of them.
    auto counted = scan(true, [&] { ++checks; return false; });
    ASSERT_TRUE(counted);
    const int total = checks;
    // The summaries come at the end of a scan, so its last checks fall there. With 20 checks, for
    // example, this cancels at checks 17, 18, 19 and 20, and even the very last one must still
    // turn the result into an error.
    for (int at = total - 3; at <= total; ++at) {
        checks = 0;
        cancel_after = at;
        // The comparison is "at least", so the answer stays true on later checks, as a real
        // cancellation would.
        auto cancelled = scan(true, [&] { return ++checks >= cancel_after; });
        ASSERT_FALSE(cancelled) << at;
        EXPECT_EQ(cancelled.error().code, quillfern::core::shared::CoreErrorCode::OperationCancelled);
        EXPECT_EQ(cancelled.error().diagnostic, "operation cancelled");
    }
}

}  // namespace

}  // namespace uninstall_catalog_test
