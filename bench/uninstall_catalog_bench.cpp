// Figures for the uninstall catalogue: a whole scan over 5,000 applications (the inventory and the
// process snapshot come from memory, so the time is the catalogue's own: candidates, the folder
// collection of both application-data roots with 4,096 folders each, matching, the observations
// document and the summaries), the matching of 5,000 candidates against 8,192 folders alone, and
// the load and save of a full observations document (2,048 entries).
#include "core/applications/application_port.hpp"
#include "core/applications/uninstall/observation_document.hpp"
#include "core/applications/uninstall/related_directories.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/files_adapter.hpp"
#include "platform/windows/storage_scan_adapter.hpp"
#include "tree_machine.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace quillfern;
using namespace quillfern::core::applications;
using namespace quillfern::core::applications::uninstall;

namespace {

constexpr int application_count = 5000;
// Applies to each of the two application-data roots, so the scan meets 8,192 folders;
// matching_5000_by_8192 doubles it for the same total.
constexpr int folders_per_root = 4096;

// The trailing number makes every word distinct, while the letters in front repeat every 100
// values. word(123) takes parts[3], then parts[12 % 10], and gives "StudioEditor123". i must not
// be negative, as it indexes the array directly.
std::string word(int i) {
    static const char* parts[] = {"Acme", "Photo", "Editor", "Studio", "Sync", "Cloud", "Note", "Player", "Viewer", "Forge"};
    return std::string(parts[i % 10]) + parts[(i / 10) % 10] + std::to_string(i);
}

InstalledApplicationInventory make_inventory() {
    InstalledApplicationInventory inventory;
    // A list built in memory has no source that could fail to answer, so all four parts are
    // declared complete.
    inventory.applications_complete = inventory.tools_complete = inventory.file_systems_complete = inventory.capabilities_complete = true;
    for (int i = 0; i < application_count; ++i) {
        InstalledApplication app;
        app.id = "windows-registry:machine:" + word(i);
        app.primary_identifier = word(i);
        app.display_name = word(i) + " Suite";
        // Multiples of 3 get the publisher, 1,667 of the 5,000; the others have none, so both
        // cases occur in one scan.
        app.publisher = i % 3 == 0 ? std::optional<std::string>("Acme") : std::nullopt;
        app.source_identities = {{ApplicationSource::WindowsRegistry, app.id}};
        app.executables = {core::filesystem::WindowsPath(R"(C:\Apps\)" + word(i) + R"(\app.exe)")};
        // Even applications get an MSI uninstaller and odd ones keep the field's default. Within
        // the even ones the last field alternates: application 2 gets false, application 4 true.
        if (i % 2 == 0) app.uninstaller = MsiUninstaller{"{" + std::to_string(i) + "}", 1024, i % 4 == 0};
        inventory.applications.push_back(std::move(app));
    }
    return inventory;
}

class MemoryApplications final : public ApplicationPort {
public:
    // Built with the object, before the timed loop starts. The collect method is const and so
    // hands out a copy, which means that each call pays for copying 5,000 records but not for
    // making them.
    InstalledApplicationInventory inventory = make_inventory();
    core::shared::PlatformResult<InstalledApplicationInventory> collect_installed_applications(core::shared::CancellationCheck) const override {
        return inventory;
    }
    // Both revision calls give the same constant text, so a caller comparing revisions sees an
    // inventory that has not changed.
    core::shared::PlatformResult<std::string> inventory_revision_uncancellable() const override { return std::string("rev"); }
    core::shared::PlatformResult<std::string> inventory_revision(core::shared::CancellationCheck) const override { return std::string("rev"); }
    // The answer is nested: the outer result is the platform's, the inner one the probe's own, and
    // both succeed here.
    core::shared::PlatformResult<NativeRegistrationState> prepare_native_uninstall(const NativeUninstallComponent&) const override {
        return NativeRegistrationState{NativeRegistration::present};
    }
    core::shared::PlatformResult<NativeUninstallOutcome> run_native_uninstall(const NativeUninstallRequest&,
                                                                             const NativeUninstallerStarted&) const override {
        return NativeUninstallOutcome{NativeUninstallCompletion{}};
    }
    bool process_identity_running(std::string_view) const override { return false; }
    core::shared::PlatformResult<bool> elevation_available() const override { return true; }
    core::shared::PlatformResult<std::vector<ProcessSnapshotEntry>> capture_process_snapshot(core::shared::CancellationCheck) const override {
        std::vector<ProcessSnapshotEntry> entries;
        // The names run from proc0.exe to proc199.exe without an image path. None equals app.exe,
        // the file name of every application's executable.
        for (int i = 0; i < 200; ++i) entries.push_back({"proc" + std::to_string(i) + ".exe", std::nullopt});
        return entries;
    }
    std::vector<core::shared::PlatformResult<ProcessCloseOutcome>> close_application_processes(const std::vector<ProcessCloseTarget>&,
                                                                                             ApplicationCloseMode) const override {
        return {};
    }
};

struct SeededMachine {
    std::filesystem::path drive;
    std::optional<bench::TreeMachine> machine;
    core::shared::storage_paths::StoragePathsCell storage;

    SeededMachine() {
        // mkdtemp writes the chosen name over the X characters in place, so the pattern has to be
        // a modifiable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-bench-drive-XXXXXX").string();
        drive = ::mkdtemp(pattern.data());
        // The offset keeps the two roots apart: Local gets word(0), word(7), word(14) and so on,
        // Roaming word(1), word(8), word(15). In each root 715 folders carry a number below 5,000
        // and so equal an application's identifier; the rest lie beyond the last application.
        int offset = 0;
        for (const char* root : {"Users/b/AppData/Local", "Users/b/AppData/Roaming"}) {
            for (int i = 0; i < folders_per_root; ++i) std::filesystem::create_directories(drive / root / word(i * 7 + offset));
            ++offset;
        }
        ::setenv("USERPROFILE", R"(C:\Users\b)", 1);
        ::setenv("LOCALAPPDATA", R"(C:\Users\b\AppData\Local)", 1);
        ::setenv("APPDATA", R"(C:\Users\b\AppData\Roaming)", 1);
        // The drive folder becomes C:, so drive/Users/b/AppData/Local is the folder that
        // LOCALAPPDATA names. The constructor also installs the emulated machine.
        machine.emplace(drive);
        (void)storage.configure(*core::shared::storage_paths::ApplicationStoragePaths::from_roots(machine->folder() / "s", machine->folder() / "s"));
    }
    ~SeededMachine() {
        // Members are destroyed only after this body has run, so without the explicit reset the
        // machine would still exist while its drive is being deleted.
        machine.reset();  // before its drive goes
        std::filesystem::remove_all(drive);
    }
};

SeededMachine& seeded() {
    // Built on the first call and kept until the process exits, so repeated runs of the benchmark
    // share one set of folders.
    static SeededMachine instance;
    return instance;
}

const platform::windows::WindowsFilesAdapter files_adapter;
const platform::windows::WindowsStorageScanAdapter scans_adapter;

void catalog_scan_5000(benchmark::State& state) {
    // Called ahead of the timed loop, so that creating the folders stays out of the figure and the
    // emulated machine is installed before files() is asked for.
    auto& machine = seeded();
    MemoryApplications applications;
    // One cache serves all iterations of a run, and each new run starts with an empty one.
    catalog::InventoryCache cache;
    const auto files = platform::win32::files();
    const CatalogScanServices services{applications, ObservationServices{files_adapter, scans_adapter, *files, machine.storage}, cache};
    std::size_t candidates = 0;
    std::uint64_t directories = 0;
    for (auto _ : state) {
        // The callback discards whatever it is handed, so no reporting work enters the time.
        auto catalog = scan_catalog(services, CatalogScanRequest{1, true, [](const auto&) {}, {}});
        if (!catalog) state.SkipWithError(catalog.error().diagnostic.c_str());
        else {
            // Assigned rather than added up: the counters show the last successful scan, or zero
            // if none succeeded.
            candidates = catalog->candidates.size();
            directories = catalog->related_directory_count;
        }
    }
    state.counters["candidates"] = static_cast<double>(candidates);
    state.counters["folders"] = static_cast<double>(directories);
}
// Wall time decides the figure and the iteration count, so waiting on the file system counts as
// well as processor time.
BENCHMARK(catalog_scan_5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void matching_5000_by_8192(benchmark::State& state) {
    RelatedDirectoryCollection collection;
    for (int i = 0; i < 2 * folders_per_root; ++i)
        // Half are named as an application, half by the publisher and an application's word.
        collection.directories.push_back(
            related_directory(core::filesystem::WindowsPath(R"(C:\Root\)" + (i % 2 == 0 ? word(i) : "Acme " + word(i)))));
    std::vector<ApplicationKeys> keys;
    for (int i = 0; i < application_count; ++i) {
        ApplicationUninstallCandidate candidate;
        // Name and identifier point at different folders. Candidate 2 has the name word(6),
        // "NoteAcme6", and the identifier word(2), "EditorAcme2", and both exist as folders. From
        // candidate 2,731 on the name's number passes 8,191 and has no folder, while the
        // identifier's still does.
        candidate.name = word(i * 3);
        candidate.primary_identifier = word(i);
        candidate.publisher = "Acme";
        keys.push_back(application_keys(candidate));
    }
    std::size_t matched = 0;
    for (auto _ : state) {
        // Built inside the loop, so the figure covers indexing the folders as well as looking up
        // the keys; the keys themselves are prepared beforehand.
        const RelatedDirectoryIndex index(collection);
        // Reset for each pass, so the counter reports the matches of one pass and does not grow
        // with the iteration count.
        matched = 0;
        for (const auto& key : keys) matched += index.match(key).size();
    }
    state.counters["matches"] = static_cast<double>(matched);
}
BENCHMARK(matching_5000_by_8192)->Unit(benchmark::kMillisecond)->UseRealTime();

void observations_load_and_save(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-bench-observations-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const auto path = folder / "uninstall-observations.json";
    ObservationDocument document{observation_schema_version, {}};
    // Filled exactly to the limit, with a distinct word in every entry.
    for (std::size_t i = 0; i < observation_entry_limit; ++i)
        document.entries.push_back({application_id(word(static_cast<int>(i))), word(static_cast<int>(i)),
                                    {{"windows_registry", "windows-registry:machine:" + word(static_cast<int>(i))}},
                                    word(static_cast<int>(i)) + " Suite", "Acme", R"(C:\Apps\)" + word(static_cast<int>(i)),
                                    {R"(C:\Users\b\AppData\Local\)" + word(static_cast<int>(i))}, 1700000000000 + i});
    for (auto _ : state) {
        if (!save_observation_document(path, document)) state.SkipWithError("save failed");
        auto loaded = load_observation_document(path);
        // Compares the number of entries only, which shows a failed or shortened load but not a
        // changed field.
        if (loaded.entries.size() != document.entries.size()) state.SkipWithError("load lost entries");
    }
    // Has to be read before the folder is removed below.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove_all(folder);
}
BENCHMARK(observations_load_and_save)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies a main that runs the registered benchmarks. If a filter leaves out catalog_scan_5000,
// seeded() is not called and its folders are not created.
BENCHMARK_MAIN();
