/*
 * Pins down how names and paths of programs are folded into lookup keys, and how an inventory of
 * installed applications and an index of running processes are searched with those keys. The first
 * tests check the keys themselves, and the next ones build inventories and indexes by hand to
 * check icon lookups and running names, where a recorded image path counts for more than a bare
 * name. The last tests run the capture against a scripted platform: it asks for a revision,
 * collects a record only when the cached one does not match, and turns the record into a snapshot.
 * The cache slot is the state shared between captures, so each case starts with its own.
 */
#include "core/applications/application_port.hpp"
#include "core/applications/capture.hpp"
#include "core/applications/catalog.hpp"
#include "core/shared/log.hpp"
#include "tests/support/scripted_application_platform.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quillfern::core::applications::inventory_catalog_test {
namespace {

using filesystem::WindowsPath;
using shared::PlatformError;
using shared::PlatformErrorKind;
using shared::PlatformResult;

// The table fixes the order of the steps: trim, take the part after the last slash of either kind,
// fold case, then add a second key without the suffix. Only one suffix comes off, so
// "tool.exe.app" yields "tool.exe" and not "tool". "Safari.app/" ends in a slash, so its last part
// is empty and the only key is "". Empty input likewise gives one empty key, not an empty list.
TEST(NameLookupKeys, FileNamePartFoldedThenWithoutAppOrExe) {
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases{
        {"App.EXE", {"app.exe", "app"}},
        {"Code.exe", {"code.exe", "code"}},
        {R"(C:\Program Files\Tool\Tool.EXE)", {"tool.exe", "tool"}},
        {"/Applications/Tool.app", {"tool.app", "tool"}},
        {"C:/x/Tool.APP", {"tool.app", "tool"}},
        {"tool.exe.app", {"tool.exe.app", "tool.exe"}},
        {"Safari.app/", {""}},
        {".exe", {".exe", ""}},
        {"  Spaced.exe  ", {"spaced.exe", "spaced"}},
        {"daemon", {"daemon"}},
        {"ÄPFEL.EXE", {"äpfel.exe", "äpfel"}},
        {"", {""}},
    };
    for (const auto& [name, keys] : cases) EXPECT_EQ(catalog::name_lookup_keys(name), keys) << name;
}

TEST(ProcessNameIndex, ImagePathKeysAndProcessesWithoutAPathCountByNameOnly) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {R"(C:\Program Files\App\App.EXE)", R"(c:\program files\app\app.exe)"},
        {R"(\\?\C:\Program Files\App\App.EXE)", R"(c:\program files\app\app.exe)"},
        {R"(\\?\UNC\Server\Share\Tool.exe)", R"(\\server\share\tool.exe)"},
        {"  C:/Tools/X.exe ", R"(c:\tools\x.exe)"},
        {"/usr/bin/Host", R"(\usr\bin\host)"},
        // Names the file system keeps apart keep apart: the Kelvin sign is no "k".
        {"C:\\Tools\\\u212A.exe", "c:\\tools\\\u212A.exe"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(catalog::process_path_key(path), key) << path;

    // One process with a readable image path and one without. The second is what fills the
    // unresolved names, the only names that may later match without a path.
    const std::vector<ProcessSnapshotEntry> processes{
        {"App.EXE", WindowsPath(R"(C:\Program Files\App\App.EXE)")},
        {"Protected.exe", std::nullopt},
    };
    const auto index = build_process_name_index(processes);
    // Both processes are counted, but each reaches a different set: App.exe gives a path key,
    // Protected.exe gives unresolved name keys. The general key set holds the names of both.
    EXPECT_EQ(index.process_count, 2u);
    EXPECT_EQ(index.process_paths, (KeySet{R"(c:\program files\app\app.exe)"}));
    EXPECT_EQ(index.unresolved_process_name_keys, (KeySet{"protected.exe", "protected"}));
    EXPECT_EQ(index.keys, (KeySet{"app.exe", "app", "protected.exe", "protected"}));
    // The first name misses, so the hit must come from the second one, which matches only after
    // folding to "protected". An empty list of names matches nothing.
    const std::vector<std::string> names{"nothing", "PROTECTED"};
    EXPECT_TRUE(index.contains_any(names));
    EXPECT_FALSE(index.contains_any(std::span<const std::string>{}));
}

InstalledApplication app(std::string name, std::vector<std::string> identifiers, std::optional<std::string> version) {
    InstalledApplication out;
    out.display_name = std::move(name);
    out.identifiers = std::move(identifiers);
    out.version = std::move(version);
    return out;
}

// The size has no meaning of its own here. It gives each identity one more value to differ by, so
// the tool lookups can tell which record answered.
ExecutableIdentity identity(std::string_view path, std::uint64_t size) {
    ExecutableIdentity out;
    out.path = WindowsPath(path);
    out.size = size;
    return out;
}

// Builds a snapshot from one record and checks what is folded and what is kept. The key sets are
// trimmed and case-folded, while the installed list and the system version stay exactly as
// recorded.
TEST(ApplicationInventory, SnapshotFoldsIdentifiersVersionsToolsAndFlags) {
    InstalledApplicationInventory record;
    // The first application reaches the key "editor" twice, by its padded display name and by its
    // identifier "EDITOR". The first three share "vendor.editor" in different case. The Greek name
    // shows folding beyond ASCII: the capital sigma at the start becomes σ and the final ς stays
    // as it is.
    record.applications = {app(" Editor ", {"Vendor.Editor", "EDITOR"}, "1.0"), app("Other", {"vendor.editor"}, "1.0"),
                           app("Third", {"Vendor.Editor"}, "1.0.0"), app("Σίσυφος", {}, std::nullopt)};
    // The two Docker records differ in case only, so they fold to one tool key and compete for it.
    // Their paths and sizes show which one is kept.
    record.tools = {{"conda.exe", identity(R"(\\?\C:\conda\conda.exe)", 1)}, {"Docker.exe", identity(R"(\\?\C:\d\docker.exe)", 2)},
                    {"docker.EXE", identity(R"(\\?\C:\e\docker.exe)", 3)}};
    record.file_systems = {"NTFS"};
    record.capabilities = {"usn-journal", "Application-Source:Scoop"};
    record.system_version = "Windows 11 Pro 23H2 22631";
    // Just two of the record's flags are set. The tool and file system flags keep their defaults,
    // which the checks below expect to be false.
    record.applications_complete = true;
    record.capabilities_complete = true;

    // The second argument becomes system_complete. It is separate from the record's own flags, so
    // a capture can mark an otherwise full record as incomplete.
    const auto inventory = ApplicationInventory::from_installed(record, true);
    EXPECT_EQ(inventory.application_count(), 4u);
    EXPECT_EQ(inventory.installed, record.applications);
    // Four applications give five keys, because identifiers and display names all go into one set
    // and repeated keys are merged.
    EXPECT_EQ(inventory.applications, (KeySet{"vendor.editor", "editor", "other", "third", "σίσυφος"}));
    // Equal texts once per identifier, distinct texts in record order; no list without a version.
    EXPECT_EQ(inventory.application_versions_by_key.at("vendor.editor"), (std::vector<std::string>{"1.0", "1.0.0"}));
    EXPECT_EQ(inventory.application_versions_by_key.at("editor"), (std::vector<std::string>{"1.0"}));
    // The application is known, yet it has no version, so the lookup returns a null pointer and
    // not an empty list. Callers must check the pointer before using it.
    EXPECT_EQ(inventory.application_versions("σίσυφος"), nullptr);
    EXPECT_EQ(inventory.tools, (KeySet{"conda.exe", "docker.exe"}));
    EXPECT_EQ(inventory.file_systems, (KeySet{"ntfs"}));
    EXPECT_EQ(inventory.capabilities, (KeySet{"usn-journal", "application-source:scoop"}));
    EXPECT_EQ(inventory.system_version, "Windows 11 Pro 23H2 22631");
    EXPECT_TRUE(inventory.applications_complete);
    EXPECT_FALSE(inventory.tools_complete);
    EXPECT_FALSE(inventory.file_systems_complete);
    EXPECT_TRUE(inventory.capabilities_complete);
    EXPECT_TRUE(inventory.system_complete);

    // find_tool: the first listed name that is a tool, matched whole; a later record replaces.
    const std::vector<std::string> conda{"conda", "conda.exe"};
    // "conda" alone is no tool name, as the key keeps its ".exe", so the search moves on to the
    // second name and finds the first record.
    EXPECT_EQ(inventory.find_tool(conda), record.tools[0].executable);
    const std::vector<std::string> docker{"docker"};
    EXPECT_EQ(inventory.find_tool(docker), std::nullopt);
    const std::vector<std::string> docker_exe{" DOCKER.exe"};
    EXPECT_EQ(inventory.find_tool(docker_exe), record.tools[2].executable);
    EXPECT_EQ(inventory.find_tool(std::span<const std::string>{}), std::nullopt);

    const auto empty = ApplicationInventory::empty();
    EXPECT_EQ(empty.application_count(), 0u);
    EXPECT_FALSE(empty.system_complete || empty.applications_complete || empty.tools_complete);
}

InstalledApplication with_icon(std::string name, std::string icon) {
    InstalledApplication out;
    out.display_name = std::move(name);
    out.icon_path = WindowsPath(icon);
    return out;
}

// Three lookups share one rule: the best kind of match wins, and equally good matches with
// different icons give a null pointer, since no icon could be chosen over the other. The pointers
// returned lead into inventory.installed, so each check uses its result before the list is
// assigned again.
TEST(IconLookups, BestRankWinsAndATieWithDifferentIconsGivesNone) {
    auto inventory = ApplicationInventory::empty();
    auto by_name_a = with_icon("Tool", R"(C:\A\tool.ico)");
    auto by_name_b = with_icon("tool", R"(C:\B\tool.ico)");
    auto by_folder = with_icon("Something", R"(C:\A\tool.ico)");
    by_folder.install_location = WindowsPath(R"(C:\Programs\Tool)");
    auto by_executable = with_icon("Else", R"(C:\C\else.ico)");
    by_executable.executables = {WindowsPath(R"(C:\C\bin\TOOL.exe)")};
    // Matches by display name and by executable name, but has no icon. It is listed first below
    // and is still passed over, so an application without an icon neither wins nor blocks another.
    auto no_icon = app("tool", {}, std::nullopt);
    no_icon.executables = {WindowsPath(R"(C:\D\tool.exe)")};

    inventory.installed = {no_icon, by_name_a, by_folder};  // equal rank, equal icon path
    ASSERT_NE(catalog::find_application_by_executable(inventory, "tool.exe"), nullptr);
    // The name match and the install folder match point to the same icon, so this is no conflict
    // and the one listed first is returned, at index 1.
    EXPECT_EQ(catalog::find_application_by_executable(inventory, "tool.exe"), &inventory.installed[1]);
    inventory.installed = {by_name_a, by_name_b};  // equal rank, different icon paths
    EXPECT_EQ(catalog::find_application_by_executable(inventory, "tool.exe"), nullptr);
    inventory.installed = {by_name_a, by_name_b, by_executable};  // a higher rank clears the tie
    // The query has no suffix and still finds TOOL.exe through their shared key "tool".
    EXPECT_EQ(catalog::find_application_by_executable(inventory, "Tool"), &inventory.installed[2]);

    // By hint names: primary identifier over identifiers over display name.
    auto primary = with_icon("P", R"(C:\P\p.ico)");
    primary.primary_identifier = "Vendor.Tool";
    auto keyed = with_icon("K", R"(C:\K\k.ico)");
    keyed.identifiers = {"vendor.tool"};
    auto named = with_icon("Vendor.Tool", R"(C:\N\n.ico)");
    // Listed from the weakest match to the strongest, so the expected index 2 cannot come from
    // simply taking the first hit. Without the primary match, the identifier at index 1 still
    // beats the display name at index 0.
    inventory.installed = {named, keyed, primary};
    const std::vector<std::string> hints{" VENDOR.TOOL "};
    EXPECT_EQ(catalog::find_application_by_identifiers(inventory, hints), &inventory.installed[2]);
    inventory.installed = {named, keyed};
    EXPECT_EQ(catalog::find_application_by_identifiers(inventory, hints), &inventory.installed[1]);

    // By image path: the executable must run at that path and share a key with the process name.
    auto runner_a = with_icon("A", R"(C:\A\a.ico)");
    runner_a.executables = {WindowsPath(R"(C:\Apps\App.exe)")};
    auto runner_b = with_icon("B", R"(C:\B\b.ico)");
    // The prefix and the case differ from runner_a, but the path key is the same. With both
    // installed the match is a tie between two different icons, and the lookup gives none.
    runner_b.executables = {WindowsPath(R"(\\?\C:\APPS\app.exe)")};
    ProcessNameIndex index;
    catalog::add_process(index, "App.exe", WindowsPath(R"(C:\apps\app.exe)"));
    inventory.installed = {runner_a};
    EXPECT_EQ(catalog::find_application_for_process(inventory, "app", index), &inventory.installed[0]);
    // The application's image is running, but "other.exe" shares no key with it, so the path alone
    // is not enough.
    EXPECT_EQ(catalog::find_application_for_process(inventory, "other.exe", index), nullptr);
    inventory.installed = {runner_a, runner_b};
    EXPECT_EQ(catalog::find_application_for_process(inventory, "app", index), nullptr);
}

TEST(RunningNames, ByPathWhenKnownByNameOnlyWhenThePathIsUnknown) {
    ProcessNameIndex index;
    catalog::add_process(index, "App.exe", WindowsPath(R"(C:\Apps\App.exe)"));
    catalog::add_process(index, "Hidden.exe", std::nullopt);
    // The running state is decided by path key, but the name returned is spelled as in the path
    // that was asked about: "APP.EXE", not the process's "App.exe".
    EXPECT_EQ(catalog::running_executable_name(index, WindowsPath(R"(\\?\c:\apps\APP.EXE)")), "APP.EXE");
    // The path of App.exe is known and is a different one, so an equal file name elsewhere does
    // not count as running. Hidden.exe has no known path, so on the next line its name is enough,
    // even with a trailing backslash.
    EXPECT_EQ(catalog::running_executable_name(index, WindowsPath(R"(D:\Elsewhere\App.exe)")), std::nullopt);
    EXPECT_EQ(catalog::running_executable_name(index, WindowsPath(R"(D:\Any\hidden.EXE\)")), "hidden.EXE");

    // Two running executables named app.exe and App.exe: the one listed first is kept.
    catalog::add_process(index, "app.exe", WindowsPath(R"(C:\Other\app.exe)"));
    const std::vector<WindowsPath> executables{WindowsPath(R"(C:\Other\app.exe)"), WindowsPath(R"(C:\Apps\App.exe)"),
                                               WindowsPath(R"(C:\Apps\Zed.exe)"), WindowsPath(R"(C:\x\Hidden.exe)")};
    // Zed.exe is not running and drops out, and Hidden.exe counts by name. The order ignores case:
    // by plain byte values "Hidden.exe" would come before "app.exe".
    EXPECT_EQ(catalog::collect_sorted_unique_names(index, {}, executables, std::nullopt), (std::vector<std::string>{"app.exe", "Hidden.exe"}));
    // Without recorded programs, names count only for processes whose image lies in the install
    // folder: not one whose image is unknown, nor any without a folder.
    const std::vector<std::string> names{"Zed", "hidden", "APP"};
    // "APP" comes back as written in the names list, not as the process spells it. "Zed" has no
    // process, and "hidden" has one whose folder cannot be checked.
    EXPECT_EQ(catalog::collect_sorted_unique_names(index, names, {}, WindowsPath(R"(c:\apps)")), (std::vector<std::string>{"APP"}));
    EXPECT_EQ(catalog::collect_sorted_unique_names(index, names, {}, WindowsPath(R"(C:\Other)")), (std::vector<std::string>{"APP"}));
    // "C:\Ap" is the start of "C:\Apps" as text but not a folder above it, so the folder test has
    // to compare whole path parts.
    EXPECT_TRUE(catalog::collect_sorted_unique_names(index, names, {}, WindowsPath(R"(C:\Ap)")).empty());
    EXPECT_TRUE(catalog::collect_sorted_unique_names(index, names, {}, std::nullopt).empty());
}

// ---- capture and its cache ----

InstalledApplicationInventory record_named(std::string name) {
    InstalledApplicationInventory out;
    out.applications = {app(std::move(name), {}, std::nullopt)};
    out.applications_complete = true;
    return out;
}

// Returns the bare unexpected value, not a finished result, so it converts to both result types
// the scripts use: the revision text and the inventory record.
std::unexpected<PlatformError> failure(std::string text) {
    return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, std::move(text)));
}

// One row of the cache table: the slot before, what the platform answers, when cancellation
// strikes, then the expected outcome. Rows are filled by position, so a field added in the middle
// has to be added at the same place in each row.
struct CaptureCase {
    std::string name;
    std::optional<std::string> cached_revision;  // the slot before the capture (record "cached")
    bool poisoned = false;
    std::function<PlatformResult<std::string>()> revision;
    std::function<PlatformResult<InstalledApplicationInventory>()> collect;
    bool cancelled_before = false;
    // Sets the cancel flag from inside the collector, so the capture sees a cancellation only once
    // collection has been called.
    bool cancelled_after_collect = false;
    // Expected:
    std::string application;  // "" for the empty snapshot
    bool system_complete;
    // The revision returned with the result, not the one in the slot. It is empty when the capture
    // cannot vouch for a revision, as when the revision call or the collection fails.
    std::optional<std::string> revision_out;
    std::optional<std::string> slot_after;  // revision in the slot afterwards
    // Compared only when the slot is filled afterwards; rows that expect an empty slot leave it
    // "".
    std::string slot_record_after;
    bool warned;
    bool collected;
};

// Each row runs one capture on a fresh cache and checks the result, the slot, the number of
// collections and the log. The cached record is always named "cached" and a collected one "fresh",
// so the name in the result tells where it came from.
TEST(CaptureInventory, CacheRulesTable) {
    // The inner lambda copies the text, because it is called long after this helper has returned.
    const auto revision = [](std::string text) { return [text]() -> PlatformResult<std::string> { return text; }; };
    const auto revision_fails = []() -> PlatformResult<std::string> { return failure("revision unavailable"); };
    const auto collects = [](std::string name) {
        return [name]() -> PlatformResult<InstalledApplicationInventory> { return record_named(name); };
    };
    const auto collect_fails = []() -> PlatformResult<InstalledApplicationInventory> {
        return failure("windows_application_registry_unavailable");
    };
    // Two rows that fail to collect differ on purpose. A plain failure falls back to the cached
    // record, marked incomplete and without a revision, and logs a warning. A failure after
    // cancellation gives the empty snapshot and no warning. The slot stays as it was in both.
    const std::vector<CaptureCase> cases{
        {"first capture fills the slot", std::nullopt, false, revision("r1"), collects("fresh"), false, false, "fresh", true, "r1", "r1",
         "fresh", false, true},
        {"equal revision answers from the slot", "r1", false, revision("r1"), collects("fresh"), false, false, "cached", true, "r1", "r1",
         "cached", false, false},
        {"changed revision collects and replaces", "r1", false, revision("r2"), collects("fresh"), false, false, "fresh", true, "r2",
         "r2", "fresh", false, true},
        {"a revision differing only in case is another", "abc", false, revision("ABC"), collects("fresh"), false, false, "fresh", true,
         "ABC", "ABC", "fresh", false, true},
        {"revision fails: collected, no revision, slot kept", "r1", false, revision_fails, collects("fresh"), false, false, "fresh", true,
         std::nullopt, "r1", "cached", false, true},
        {"collection fails with the slot filled", "r1", false, revision("r2"), collect_fails, false, false, "cached", false,
         std::nullopt, "r1", "cached", true, true},
        {"collection fails with the slot empty", std::nullopt, false, revision("r2"), collect_fails, false, false, "", false,
         std::nullopt, std::nullopt, "", true, true},
        {"cancelled before the start", "r1", false, revision("r1"), collects("fresh"), true, false, "", false, std::nullopt, "r1",
         "cached", false, false},
        {"collection cancelled: no warning, no cached copy", "r1", false, revision("r2"), collect_fails, false, true, "", false,
         std::nullopt, "r1", "cached", false, true},
        {"poisoned slot is neither read nor written", "r1", true, revision("r1"), collects("fresh"), false, false, "fresh", true, "r1",
         std::nullopt, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catalog::InventoryCache cache;
        // The outer star reaches the lock's guard and the inner one the slot. The guard is a
        // temporary that ends with this statement, so the capture can take the lock itself.
        if (c.cached_revision) **cache.lock() = catalog::CachedInventory{*c.cached_revision, record_named("cached")};
        // Poisoned only after it is filled. In its row the slot holds "r1", equal to the
        // platform's revision, so reading it would give "cached" and the expected "fresh" proves
        // it was not used.
        if (c.poisoned) cache.poison();
        tests::ScriptedApplicationPlatform platform;
        bool cancel = c.cancelled_before;
        platform.revision = c.revision;
        platform.collect = [&]() {
            if (c.cancelled_after_collect) cancel = true;
            return c.collect();
        };
        log::ScopedCapture capture;
        log::set_threshold(log::Level::Debug);
        auto result = catalog::capture_inventory(platform, [&] { return cancel; }, cache);
        // The threshold goes back to Info before the checks, because a failing ASSERT leaves the
        // test at once and would otherwise keep Debug for the tests after it.
        log::set_threshold(log::Level::Info);

        if (c.application.empty()) EXPECT_EQ(result.inventory.application_count(), 0u);
        else {
            ASSERT_EQ(result.inventory.application_count(), 1u);
            EXPECT_EQ(result.inventory.installed[0].display_name, c.application);
        }
        EXPECT_EQ(result.inventory.system_complete, c.system_complete);
        EXPECT_EQ(result.revision, c.revision_out);
        EXPECT_EQ(platform.collect_calls, c.collected ? 1u : 0u);
        // The slot cannot be inspected once poisoned, so for that row the expected slot values are
        // not compared.
        if (!c.poisoned) {
            auto slot = cache.lock();
            ASSERT_TRUE(slot);
            EXPECT_EQ((**slot).has_value(), c.slot_after.has_value());
            if (**slot) {
                EXPECT_EQ((**slot)->revision, *c.slot_after);
                EXPECT_EQ((**slot)->record.applications.at(0).display_name, c.slot_record_after);
            }
        }
        // The warning carries a digest of the error and not its text, and it is logged at most
        // once per capture.
        const auto warnings = capture->matching("application_inventory_capture_failed error_digest=");
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned)
            EXPECT_EQ(warnings[0], "application_inventory_capture_failed error_digest=" +
                                       log::error_digest("windows_application_registry_unavailable"));
        const auto ready = capture->matching("application_inventory_ready application_count=");
        // The ready line appears exactly once in each row, even when the capture was cancelled
        // before it began.
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_TRUE(ready[0].find(c.system_complete ? " system_complete=true elapsed_ms=" : " system_complete=false elapsed_ms=") !=
                    std::string::npos)
            << ready[0];
    }
}

// Two captures in a row with an unchanged revision: the first collects and fills the cache, the
// second is answered from it. This variant takes no cancel callback and returns the inventory
// itself, without a revision.
TEST(InventoryCapture, TheUncancellableCaptureGoesThroughThePlatformAndItsCache) {
    catalog::InventoryCache cache;
    tests::ScriptedApplicationPlatform platform;
    platform.revision = [] { return core::shared::PlatformResult<std::string>("r1"); };
    platform.collect = [] {
        InstalledApplicationInventory record;
        record.applications.push_back(InstalledApplication{.id = "a", .display_name = "Discord"});
        return core::shared::PlatformResult<InstalledApplicationInventory>(record);
    };
    EXPECT_EQ(catalog::capture_inventory_uncancellable(platform, cache).installed.at(0).display_name, "Discord");
    EXPECT_EQ(catalog::capture_inventory_uncancellable(platform, cache).application_count(), 1u);
    EXPECT_EQ(platform.collect_calls, 1u);  // the second answer came from the cache
}

}  // namespace
}  // namespace quillfern::core::applications::inventory_catalog_test
