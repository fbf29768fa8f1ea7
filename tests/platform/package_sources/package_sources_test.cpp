/*
 * Checks how packages installed through Scoop, Steam, Chocolatey and winget are discovered. The
 * first tests feed single inputs to the marker, location and file-format functions; the later ones
 * run collect_facts on a sandbox machine. set_up_sources builds a baseline of files, registry
 * values and scripted command answers that yields 3, 2, 3 and 2 facts in that source order. Worker
 * tests then change one thing, after the baseline and before collecting, and compare facts,
 * detected sources and the complete flag. Editing the baseline therefore shifts the expected
 * counts of several tests.
 */
#include "platform/windows/package_sources/package_locations.hpp"
#include "platform/windows/package_sources/package_sources.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace package_sources_test {

using namespace quillfern;
using namespace quillfern::platform::windows;
using core::applications::ApplicationSource;
using core::applications::ChocolateyUninstaller;
using core::applications::ScoopUninstaller;
using core::filesystem::WindowsPath;
using package_sources::PackageSourceFact;
using package_sources::PackageSourceInventory;
using platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

namespace {

// ---- evidence markers and locations ----

TEST(PackageMarker, CoversFilesUpTo1MiBInOrder) {
    SandboxMachine machine;
    machine.write_file(R"(C:\p\a.json)", "alpha");
    machine.write_file(R"(C:\p\b.json)", "beta");
    // Exactly 1 MiB is still accepted; the next file is one byte longer and leaves its list
    // without a marker.
    machine.write_file(R"(C:\p\exact.bin)", std::string(1'048'576, 'x'));
    machine.write_file(R"(C:\p\over.bin)", std::string(1'048'577, 'x'));
    machine.write_file(R"(C:\q\a.json)", "alpha");
    const auto marker = [](std::vector<WindowsPath> files) { return package_evidence::package_marker(files); };

    const auto ab = marker({R"(C:\p\a.json)", R"(C:\p\b.json)"});
    ASSERT_TRUE(ab);
    // A 32-byte BLAKE3 digest written as hex has 64 characters.
    EXPECT_EQ(ab->size(), 64u);
    EXPECT_NE(ab, marker({R"(C:\p\b.json)", R"(C:\p\a.json)"}));  // order is part of the marker
    EXPECT_EQ(marker({R"(C:\p\a.json)"}), marker({R"(C:\q\a.json)"}));  // only names and contents count
    EXPECT_TRUE(marker({R"(C:\p\exact.bin)"}));
    EXPECT_EQ(marker({R"(C:\p\over.bin)"}), std::nullopt);
    // One unreadable file voids the whole marker; it is not computed from the files that remain. A
    // folder path, as in the next line, counts as unreadable too.
    EXPECT_EQ(marker({R"(C:\p\a.json)", R"(C:\p\missing.json)"}), std::nullopt);
    EXPECT_EQ(marker({R"(C:\p\)"}), std::nullopt);
    // An empty list is the digest of the domain text alone.
    const auto empty = marker({});
    ASSERT_TRUE(empty);
    // The domain text is hashed even when no file follows, so changing it would change the marker
    // of every list, including ones computed earlier.
    EXPECT_EQ(*empty, core::shared::hex_lower(core::shared::blake3(std::string_view("quillfern package evidence marker 1"))));

    // Each file's name, length and bytes: a byte changed changes the marker.
    machine.write_file(R"(C:\p\a.json)", "alphA");
    // The new text has the same name and length as "alpha", so only its bytes can account for the
    // different marker.
    EXPECT_NE(marker({R"(C:\p\a.json)", R"(C:\p\b.json)"}), ab);
}

TEST(PackageLocations, ScoopRootsAndChocolateyRoot) {
    struct Case {
        std::optional<std::string> scoop, scoop_global;
        std::vector<package_locations::ScoopRoot> expected;
    };
    // The global root comes first, then the user's. An empty or relative SCOOP falls back to the
    // profile folder. In the last case both variables name the same folder but for letter case and
    // a trailing backslash, so one root remains, marked global and in the global spelling.
    const std::vector<Case> cases{
        {R"(D:\Tools\Scoop)", std::nullopt, {{R"(C:\ProgramData\scoop)", true}, {R"(D:\Tools\Scoop)", false}}},
        {"", std::nullopt, {{R"(C:\ProgramData\scoop)", true}, {R"(C:\Users\alice\scoop)", false}}},
        {R"(relative\scoop)", std::nullopt, {{R"(C:\ProgramData\scoop)", true}, {R"(C:\Users\alice\scoop)", false}}},
        {R"(C:\Shared\Scoop)", R"(c:\shared\scoop\)", {{R"(c:\shared\scoop\)", true}}},
    };
    SandboxMachine machine;
    for (const auto& c : cases) {
        // Both variables are written on each pass, since the machine is shared and a value from
        // the previous case would otherwise linger.
        machine.set_environment("SCOOP", c.scoop);
        machine.set_environment("SCOOP_GLOBAL", c.scoop_global);
        EXPECT_EQ(package_locations::scoop_roots(), c.expected) << c.scoop.value_or("(unset)");
    }

    // Surrounding blanks and quotes are stripped, REG_EXPAND_SZ has its variables expanded, and a
    // one-entry REG_MULTI_SZ gives that entry. A number or a relative path is unusable and leads
    // to the default root.
    const std::vector<std::pair<json, std::string>> chocolatey{
        {R"(  "C:\ProgramData\chocolatey"  )", R"(C:\ProgramData\chocolatey)"},
        {R"(D:\choco)", R"(D:\choco)"},
        {json{{"type", "REG_EXPAND_SZ"}, {"data", R"(%ProgramData%\chocolatey)"}}, R"(C:\ProgramData\chocolatey)"},
        {json{{"type", "REG_MULTI_SZ"}, {"data", json::array({R"(E:\choco)"})}}, R"(E:\choco)"},
        {42, R"(C:\ProgramData\chocolatey)"},
        {R"(relative)", R"(C:\ProgramData\chocolatey)"},
    };
    for (const auto& [value, expected] : chocolatey) {
        machine.update_document([&](json& document) {
            document["registry"]["HKEY_LOCAL_MACHINE"]["subkeys"][R"(SYSTEM\CurrentControlSet\Control\Session Manager\Environment)"]
                    ["values"]["ChocolateyInstall"] = value;
        });
        EXPECT_EQ(package_locations::chocolatey_root(), WindowsPath(expected)) << value.dump();
    }
}

// ---- file formats ----

TEST(SteamFiles, VdfLineRule) {
    // Keys are compared whole and without regard to case. The value runs to the next quote or to
    // the end of the line, and keeps blanks and a carriage return. Escapes are not decoded: an
    // escaped quote ends the value just after its backslash, and doubled backslashes come back
    // doubled.
    const std::vector<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> cases{
        {"\t\"path\"\t\t\"D:\\\\SteamLibrary\"", "path", "D:\\\\SteamLibrary"},
        {"\"PATH\" \"x\"", "path", "x"},
        {"\"paths\" \"x\"", "path", std::nullopt},
        {"\"path\" \"open to the end", "path", "open to the end"},
        {"\"path\" \"x\r", "path", "x\r"},
        {"\"path\"", "path", std::nullopt},
        {"\"name\" \"Dota \\\"2\\\"\"", "name", "Dota \\"},
        {"\"path\" \" spaced \"", "path", " spaced "},
    };
    for (const auto& [line, key, expected] : cases) EXPECT_EQ(package_sources::vdf_line_value(line, key), expected) << line;
    // The search goes through nested blocks and the first match wins, so the second appid is never
    // returned.
    EXPECT_EQ(package_sources::vdf_value("{\n\t\"x\" {\n\t\t\"appid\" \"1\"\n\t\t\"appid\" \"2\"\n}", "APPID"), "1");
    EXPECT_EQ(package_sources::vdf_value("\"a\" \"b\"", "c"), std::nullopt);
}

TEST(ChocolateyFiles, NuspecDependenciesAndPackageIds) {
    // Ids come back in lower case and in document order, with repeats kept. Attribute order, quote
    // style and blanks around "=" do not matter, and packageid is not mistaken for id. An unusable
    // id is dropped alone, while an unclosed quote or tag yields nothing.
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases{
        {R"(<dependencies><dependency id="B" version="1" /><dependency id='c.d-e_f'/></dependencies>)", {"b", "c.d-e_f"}},
        {R"(<dependency version="1" id = "later" />)", {"later"}},
        {R"(<dependency packageid="no" />)", {}},
        {R"(<dependency id="has space" /><dependency id="" /><dependency id="ok" />)", {"ok"}},
        {R"(<dependency id="unterminated />)", {}},
        {R"(<dependency id="x")", {}},
        {R"(<dependency id="a" /><dependency id="a" />)", {"a", "a"}},
    };
    for (const auto& [nuspec, ids] : cases) EXPECT_EQ(package_sources::nuspec_dependency_ids(nuspec), ids) << nuspec;

    // Dots are allowed anywhere, even two at the end, as long as the id is not made of dots only.
    for (std::string_view id : {"git", "Git.Install", "a-b_c.1", "x.."})
        EXPECT_TRUE(package_sources::is_chocolatey_package_id(id)) << id;
    // The worker uses an id as a folder name under lib, so separators, a colon and dot-only names
    // must be refused; they would lead to some other folder. Chocolatey's own name is refused as
    // well, in this spelling too.
    for (std::string_view id : {"", ".", "..", "...", "a b", R"(..\x)", "a/b", "C:", "Chocolatey", "é"})
        EXPECT_FALSE(package_sources::is_chocolatey_package_id(id)) << id;
    EXPECT_FALSE(package_sources::is_chocolatey_package_id(std::string(129, 'a')));
}

TEST(WingetFiles, ExportDocumentIsReadStrictly) {
    using Packages = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Keeps a refused document (nullopt) apart from a valid one without packages (an empty list);
    // the two mean different things for completeness.
    const auto read = [](std::string_view text) -> std::optional<Packages> {
        auto parsed = package_sources::parse_winget_export(text);
        if (!parsed) return std::nullopt;
        Packages out;
        for (auto& package : *parsed) out.emplace_back(package.identifier, package.version);
        return out;
    };
    // Unknown keys are skipped whatever their type, here a number under "X" and another under
    // "$schema".
    EXPECT_EQ(read(R"({"Sources":[{"Packages":[{"PackageIdentifier":"A","Version":"1"},{"PackageIdentifier":"B"}],"X":1}],"$schema":2})"),
              (Packages{{"A", "1"}, {"B", std::nullopt}}));
    // The same structure with objects written as arrays, fields by position. From the outside in,
    // the brackets are document, source list, source, package list and package. The version must
    // then be present, if only as null: the one-element ["A"] is refused below.
    EXPECT_EQ(read(R"( [[[[["A",null],["B","2"]]]]] )"), (Packages{{"A", std::nullopt}, {"B", "2"}}));
    EXPECT_EQ(read(R"({"Sources":[]})"), Packages{});
    // One defect each: a required key absent, a wrong type, a repeated key, a byte-order mark,
    // trailing text or a key in the wrong case. A repeated key is refused even inside the
    // otherwise ignored "X".
    for (std::string_view invalid : {
             R"({})",
             R"({"Sources":[{"Packages":[{"Version":"1"}]}]})",
             R"({"Sources":[{"Packages":[{"PackageIdentifier":5}]}]})",
             R"({"Sources":[{"Packages":[["A"]]}]})",
             R"({"Sources":[],"Sources":[]})",
             R"({"Sources":[{"Packages":[{"PackageIdentifier":"A","PackageIdentifier":"B"}]}]})",
             R"({"Sources":[],"X":{"y":1,"y":2}})",
             "\xEF\xBB\xBF{\"Sources\":[]}",
             R"({"Sources":[]} x)",
             R"({"sources":[]})",
         })
        EXPECT_EQ(read(invalid), std::nullopt) << invalid;
}

// ---- the worker on a sandbox machine ----

constexpr std::string_view winget_target =
    R"(C:\Program Files\WindowsApps\Microsoft.DesktopAppInstaller_1.21.0_x64__8wekyb3d8bbwe\winget.exe)";
// Lies in the bin folder of the default Chocolatey root, so it has to agree with the root that
// package_locations falls back to.
constexpr std::string_view choco_path = R"(C:\ProgramData\chocolatey\bin\choco.exe)";

// The same program is installed for both tools. What it answers is taken from the machine
// document, under the name of the executable.
void install_standin(const SandboxMachine& machine, std::string_view windows_path) {
    auto host = machine.host_path(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / "qf_cmd_standin", host,
                               std::filesystem::copy_options::overwrite_existing);
}

// The extra braces matter: nlohmann turns a list of string-keyed pairs into an object, so this
// gives an array holding one source object and not an array of pairs.
json winget_export(json packages) { return json{{"$schema", "x"}, {"Sources", json::array({{{"Packages", packages}}})}}; }

json winget_answer(std::string content, int exit_code = 0) {
    // The null takes the place of the export path, which differs from run to run. The content goes
    // to the file named after "--output", because the export is read from there and not from
    // standard output.
    return json::array({{{"arguments", {"export", "--output", nullptr, "--include-versions", "--accept-source-agreements",
                                        "--disable-interactivity"}},
                         {"exitCode", exit_code},
                         {"writeFile", {{"pathAfter", "--output"}, {"content", std::move(content)}}}}});
}

json choco_answer(std::string stdout_text, int delay_ms = 0) {
    // The delay lets a test hold the answer back beyond the time budget.
    return json::array({{{"arguments", {"list", "--limit-output", "--no-color"}}, {"stdout", std::move(stdout_text)}, {"delayMs", delay_ms}}});
}

std::string manifest(std::string_view appid, std::string_view name, std::string_view installdir, std::string_view extra = "") {
    // Values are inserted as they are, so a caller can pass escaped quotes or an invalid folder
    // name. The extra text must bring its own tabs and line ends, as it lands directly before the
    // closing brace.
    return fmt::format("\"AppState\"\n{{\n\t\"appid\"\t\t\"{}\"\n\t\"name\"\t\t\"{}\"\n\t\"installdir\"\t\t\"{}\"\n{}}}\n", appid, name,
                       installdir, extra);
}

// Scoop with three apps, Steam with two libraries, chocolatey and winget as stand-ins.
void set_up_sources(SandboxMachine& machine) {
    // scoop (the user's root under the profile; "current" of git is a link to its version folder)
    machine.write_file(R"(C:\Users\alice\scoop\apps\scoop\current\bin\scoop.ps1)", "# scoop");
    machine.write_file(R"(C:\Users\alice\scoop\apps\git\2.43.0\install.json)", R"({"bucket":"main"})");
    machine.write_file(R"(C:\Users\alice\scoop\apps\git\2.43.0\manifest.json)", R"({"version":"2.43.0"})");
    // The link is relative to the app folder. The expected install location keeps "current" and is
    // not resolved to the version folder.
    machine.make_symlink(R"(C:\Users\alice\scoop\apps\git\current)", "2.43.0");
    // Both JSON files of this app are unusable for a version, the first through its byte-order
    // mark and the second through its repeated key. The app must still be reported, without a
    // version.
    machine.write_file(R"(C:\Users\alice\scoop\apps\odd\current\install.json)", "\xEF\xBB\xBF{\"version\":\"9\"}");
    machine.write_file(R"(C:\Users\alice\scoop\apps\odd\current\manifest.json)", R"({"version":"1","version":"2"})");
    machine.write_file(R"(C:\Users\alice\scoop\apps\notes.txt)", "not an app");

    // Steam: the root and a second library listed with doubled backslashes
    machine.write_file(R"(C:\Steam\steamapps\libraryfolders.vdf)",
                       "\"libraryfolders\"\n{\n\t\"0\" { \"path\" \"C:\\\\Steam\" }\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Games\\\\SteamLibrary\"\n\t}\n}\n");
    // The leading plus sign in the size is deliberate: it must still parse as 5.
    machine.write_file(R"(C:\Steam\steamapps\appmanifest_220.acf)",
                       manifest("220", "Half-Life 2", "Half-Life 2", "\t\"SizeOnDisk\" \"+5\"\n\t\"LastUpdated\" \"1700000000\"\n"));
    // The extension in upper case keeps this manifest from being picked up, so app 480 must not
    // appear among the facts.
    machine.write_file(R"(C:\Steam\steamapps\appmanifest_480.ACF)", manifest("480", "Ignored", "x"));
    // Collects awkward values in one manifest: escaped quotes in the name, a negative size and the
    // largest 64-bit number as a time in seconds.
    machine.write_file(R"(C:\Games\SteamLibrary\steamapps\appmanifest_570.acf)",
                       manifest("570", "Dota \\\"2\\\"", "dota 2 beta",
                                "\t\"SizeOnDisk\" \"-5\"\n\t\"LastUpdated\" \"18446744073709551615\"\n"));

    // chocolatey at its default root; git's nuspec names git.install in upper case
    install_standin(machine, choco_path);
    // This dependency is what later keeps git.install from surfacing on its own, and it has to
    // match although the letter case differs.
    machine.write_file(R"(C:\ProgramData\chocolatey\lib\git\git.nuspec)",
                       R"(<package><metadata><dependencies><dependency id="GIT.INSTALL" version="[2.43.0]" /></dependencies></metadata></package>)");
    machine.write_file(R"(C:\ProgramData\chocolatey\lib\git.install\git.install.nuspec)", "<package/>");

    // winget behind its execution alias
    install_standin(machine, winget_target);
    // The alias is an empty file. Only the reparse point entry added below ties it to the program
    // at winget_target.
    const std::string alias = machine.profile().text() + R"(\AppData\Local\Microsoft\WindowsApps\winget.exe)";
    machine.write_file(alias, "");

    machine.update_document([&](json& document) {
        document["registry"]["HKEY_CURRENT_USER"]["subkeys"][R"(SOFTWARE\Valve\Steam)"]["values"]["SteamPath"] = R"(C:\Steam)";
        document["reparsePoints"] = json::array({{{"path", alias},
                                                  {"appExecutionLink",
                                                   {{"packageId", "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe"},
                                                    {"applicationId", "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!winget"},
                                                    {"target", winget_target}}}}});
        // Of these ten lines, three become facts: git, git.install and "a b". The banner has no
        // bar, and the others name Chocolatey itself, an extension or dots only, or leave a field
        // empty. Line ends are mixed on purpose.
        document["packages"]["commands"]["choco.exe"] = choco_answer(
            "Chocolatey v2.2.2\nchocolatey|2.2.2\r\ngit|2.43.0\r\ngit.install | 2.43.0 | x\nchocolatey-core.extension|1.0\n.|1\n..|1\n"
            "a b|1\nempty|\n|1\n");
        // The blanks around the first identifier and version test that one is trimmed and the
        // other kept. A version made only of blanks counts as none.
        document["packages"]["commands"]["winget.exe"] = winget_answer(
            winget_export(json::array({{{"PackageIdentifier", " Git.Git "}, {"Version", " 2.43.0 "}},
                                       {{"PackageIdentifier", "Blank.Version"}, {"Version", "  "}}}))
                .dump());
    });
}

std::vector<const PackageSourceFact*> facts_of(const PackageSourceInventory& inventory, ApplicationSource source) {
    // The pointers refer to elements of the inventory, which must outlive them and stay unchanged.
    std::vector<const PackageSourceFact*> out;
    for (const auto& fact : inventory.facts)
        if (fact.source == source) out.push_back(&fact);
    // Folder listings come in no fixed order, so sorting by identifier is what allows the tests to
    // address facts by position.
    std::ranges::sort(out, [](const auto* a, const auto* b) { return a->identifier < b->identifier; });
    return out;
}

// An export file still present after a run means that the collector did not delete its temporary
// output.
std::vector<std::filesystem::path> export_files_left(const SandboxMachine& machine) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(machine.host_path(machine.profile().text() + R"(\AppData\Local\Temp)")))
        if (entry.path().filename().string().starts_with("quillfern-winget-export-")) out.push_back(entry.path());
    return out;
}

TEST(PackageSourceWorker, CollectsEverySourceInOrder) {
    SandboxMachine machine;
    set_up_sources(machine);
    // The capture has to be in place before collecting, or the log records checked at the end
    // would be lost.
    core::log::ScopedCapture capture;
    const auto inventory = package_sources::collect_facts([] { return false; });

    EXPECT_EQ(inventory.detected_sources, (std::vector<std::string_view>{"scoop", "steam", "chocolatey", "winget"}));
    EXPECT_TRUE(inventory.complete);
    // Sources in order: scoop, Steam, chocolatey, winget.
    std::vector<ApplicationSource> order;
    // Only a change of source adds an entry, so a source whose facts came in two separate groups
    // would appear twice and fail the comparison.
    for (const auto& fact : inventory.facts)
        if (order.empty() || order.back() != fact.source) order.push_back(fact.source);
    EXPECT_EQ(order, (std::vector{ApplicationSource::Scoop, ApplicationSource::Steam, ApplicationSource::Chocolatey, ApplicationSource::Winget}));

    const auto scoop = facts_of(inventory, ApplicationSource::Scoop);
    ASSERT_EQ(scoop.size(), 3u);
    EXPECT_EQ(scoop[0]->identifier, "current-user:git");
    EXPECT_EQ(scoop[0]->version, "2.43.0");
    EXPECT_EQ(scoop[0]->install_location, WindowsPath(R"(C:\Users\alice\scoop\apps\git\current)"));
    EXPECT_TRUE(scoop[0]->surface_when_unmatched);
    ASSERT_TRUE(scoop[0]->uninstaller);
    const auto& git = std::get<ScoopUninstaller>(*scoop[0]->uninstaller);
    EXPECT_EQ(git.app_name, "git");
    EXPECT_EQ(git.root, WindowsPath(R"(C:\Users\alice\scoop)"));
    // The order counts, since it is part of the marker: install.json first, then manifest.json.
    // The paths go through "current", as the install location does.
    const std::vector<WindowsPath> git_files{R"(C:\Users\alice\scoop\apps\git\current\install.json)",
                                             R"(C:\Users\alice\scoop\apps\git\current\manifest.json)"};
    EXPECT_EQ(git.app_marker, package_evidence::package_marker(git_files));
    EXPECT_FALSE(git.machine);
    EXPECT_EQ(scoop[1]->identifier, "current-user:odd");  // a byte-order mark and a repeated key: no version
    EXPECT_EQ(scoop[1]->version, std::nullopt);
    // Lacking a version does not prevent an uninstaller, because the marker depends on the bytes
    // of the two files and not on their JSON being valid.
    EXPECT_TRUE(scoop[1]->uninstaller);
    EXPECT_EQ(scoop[2]->identifier, "current-user:scoop");  // scoop itself is never uninstalled this way
    EXPECT_EQ(scoop[2]->uninstaller, std::nullopt);

    const auto steam = facts_of(inventory, ApplicationSource::Steam);
    ASSERT_EQ(steam.size(), 2u);
    EXPECT_EQ(steam[0]->identifier, "220");
    EXPECT_EQ(steam[0]->display_name, "Half-Life 2");
    EXPECT_EQ(steam[0]->install_location, WindowsPath(R"(C:\Steam\steamapps\common\Half-Life 2)"));
    EXPECT_EQ(steam[0]->estimated_bytes, 5u);
    // Steam stores seconds and the fact holds milliseconds, so 1700000000 becomes 1700000000000.
    EXPECT_EQ(steam[0]->updated_at_ms, 1'700'000'000'000u);
    EXPECT_EQ(steam[1]->identifier, "570");
    // The name stops at the first escaped quote, which leaves the backslash as its last character.
    EXPECT_EQ(steam[1]->display_name, "Dota \\");
    EXPECT_EQ(steam[1]->install_location, WindowsPath(R"(C:\Games\SteamLibrary\steamapps\common\dota 2 beta)"));
    // "-5" is no valid unsigned size and is reported as 0, without losing the fact or the complete
    // flag.
    EXPECT_EQ(steam[1]->estimated_bytes, 0u);
    // Turning this value into milliseconds would overflow 64 bits, so the result stays at the
    // maximum and does not wrap to a small number.
    EXPECT_EQ(steam[1]->updated_at_ms, std::numeric_limits<std::uint64_t>::max());

    // chocolatey in output order; "chocolatey", extensions, dot-only and empty fields give nothing.
    std::vector<const PackageSourceFact*> chocolatey;
    // facts_of is avoided here because its sorting would hide the order under test.
    for (const auto& fact : inventory.facts)
        if (fact.source == ApplicationSource::Chocolatey) chocolatey.push_back(&fact);
    ASSERT_EQ(chocolatey.size(), 3u);
    EXPECT_EQ(chocolatey[0]->identifier, "git");
    EXPECT_EQ(chocolatey[0]->version, "2.43.0");
    EXPECT_EQ(chocolatey[0]->install_location, WindowsPath(R"(C:\ProgramData\chocolatey\lib\git)"));
    EXPECT_TRUE(chocolatey[0]->surface_when_unmatched);
    ASSERT_TRUE(chocolatey[0]->uninstaller);
    const auto& component = std::get<ChocolateyUninstaller>(*chocolatey[0]->uninstaller);
    EXPECT_EQ(component.package_id, "git");
    EXPECT_EQ(component.root, WindowsPath(R"(C:\ProgramData\chocolatey)"));
    EXPECT_EQ(component.executable.path.text(), std::string(R"(\\?\)") + std::string(choco_path));
    EXPECT_EQ(chocolatey[1]->identifier, "git.install");
    // The line is split at the first bar only and then trimmed, so a second bar stays part of the
    // version.
    EXPECT_EQ(chocolatey[1]->version, "2.43.0 | x");
    EXPECT_TRUE(chocolatey[1]->uninstaller);
    EXPECT_FALSE(chocolatey[1]->surface_when_unmatched);  // a dependency of git (named in upper case)
    EXPECT_EQ(chocolatey[2]->identifier, "a b");
    // The blank makes "a b" an invalid package id. The fact is still listed, but with no
    // uninstaller, no location and no surfacing.
    EXPECT_EQ(chocolatey[2]->uninstaller, std::nullopt);
    EXPECT_EQ(chocolatey[2]->install_location, std::nullopt);
    EXPECT_FALSE(chocolatey[2]->surface_when_unmatched);

    const auto winget = facts_of(inventory, ApplicationSource::Winget);
    ASSERT_EQ(winget.size(), 2u);
    EXPECT_EQ(winget[0]->identifier, "Blank.Version");
    EXPECT_EQ(winget[0]->version, std::nullopt);
    EXPECT_EQ(winget[1]->identifier, "Git.Git");
    EXPECT_EQ(winget[1]->display_name, "Git.Git");
    // The identifier was trimmed, but the version is kept exactly as exported, blanks included.
    EXPECT_EQ(winget[1]->version, " 2.43.0 ");
    EXPECT_FALSE(winget[1]->surface_when_unmatched);
    EXPECT_TRUE(export_files_left(machine).empty());

    const auto ready = capture->matching("windows_package_source_inventory_ready ");
    ASSERT_EQ(ready.size(), 1u);
    // The fact count is 3 + 2 + 3 + 2 = 10. The comparison ends before the first elapsed time,
    // which varies between runs.
    EXPECT_TRUE(ready[0].starts_with("windows_package_source_inventory_ready fact_count=10 detected_source_count=4 complete=true "
                                     "scoop_elapsed_ms="))
        << ready[0];
    EXPECT_EQ(capture->matching("controlled_command_finished command_id=windows-chocolatey-inventory").size(), 1u);
    EXPECT_EQ(capture->matching("controlled_command_finished command_id=windows-winget-inventory").size(), 1u);
}

TEST(PackageSourceWorker, NothingInstalledIsCompleteAndEmpty) {
    SandboxMachine machine;
    core::log::ScopedCapture capture;
    // With no source present the result is still complete: an absent package manager is not a
    // failure.
    const auto inventory = package_sources::collect_facts([] { return false; });
    EXPECT_TRUE(inventory.facts.empty());
    EXPECT_TRUE(inventory.detected_sources.empty());
    EXPECT_TRUE(inventory.complete);
    EXPECT_EQ(capture->matching("windows_package_source_inventory_ready fact_count=0 detected_source_count=0 complete=true ").size(), 1u);
}

// Where the listing order decides how many facts come before a budget ends.
constexpr std::size_t unchecked = std::numeric_limits<std::size_t>::max();

// One change to the baseline and the fact counts it should leave. There is no Scoop count, because
// no case touches Scoop and its 3 facts are expected throughout.
struct CompletenessCase {
    std::string name;
    std::function<void(SandboxMachine&)> change;
    std::size_t steam_facts, chocolatey_facts, winget_facts;
    // Room for the stand-in to start and answer on a busy machine; only the time-out case gives
    // it less than it takes.
    std::chrono::milliseconds chocolatey_budget{20'000};
};

TEST(PackageSourceWorker, CompletenessTable) {
    const auto set_winget = [](std::string content, int exit_code) {
        return [content, exit_code](SandboxMachine& machine) {
            machine.update_document([&](json& document) { document["packages"]["commands"]["winget.exe"] = winget_answer(content, exit_code); });
        };
    };
    // Adds a third manifest beside the two good ones, so a count of 2 means that only the bad one
    // was dropped.
    const auto bad_manifest = [](std::string text) {
        return [text](SandboxMachine& machine) { machine.write_file(R"(C:\Steam\steamapps\appmanifest_9.acf)", text); };
    };
    json many = json::array();
    // One package more than the limit: the first 10,000 are kept and the inventory becomes
    // incomplete.
    for (int i = 0; i < 10'001; ++i) many.push_back({{"PackageIdentifier", "P" + std::to_string(i)}});
    const std::vector<CompletenessCase> cases{
        {"10,001 entries in the Steam libraries", [](SandboxMachine& machine) {
             auto folder = machine.host_path(R"(C:\Steam\steamapps)");
             // Plain files that are no manifests still use up the entry budget, so the two real
             // manifests may or may not be reached before it ends.
             for (int i = 0; i < 10'001; ++i) std::ofstream(folder / ("entry" + std::to_string(i)));
         }, unchecked, 3, 2},
        {"10,001 winget packages", set_winget(winget_export(many).dump(), 0), 2, 3, 10'000},
        {"winget exits 1", set_winget(winget_export(json::array()).dump(), 1), 2, 3, 0},
        {"export with a byte-order mark", set_winget("\xEF\xBB\xBF" + winget_export(json::array()).dump(), 0), 2, 3, 0},
        {"export with a repeated key", set_winget(R"({"Sources":[],"Sources":[]})", 0), 2, 3, 0},
        {"export with an empty identifier", set_winget(winget_export(json::array({{{"PackageIdentifier", " "}}, {{"PackageIdentifier", "A"}}})).dump(), 0),
         2, 3, 1},
        {"choco times out", [](SandboxMachine& machine) {
             // The answer takes 10 s against a budget of 300 ms. Its text would be valid, yet no
             // Chocolatey fact may come from a command that timed out.
             machine.update_document([&](json& document) { document["packages"]["commands"]["choco.exe"] = choco_answer("git|1\n", 10'000); });
         }, 2, 0, 2, std::chrono::milliseconds(300)},
        {"choco exits 1", [](SandboxMachine& machine) {
             // Only the exit code changes and the output stays good, which shows that the output
             // of a failed command is discarded.
             machine.update_document([&](json& document) { document["packages"]["commands"]["choco.exe"][0]["exitCode"] = 1; });
         }, 2, 0, 2},
        {"appid with a letter", bad_manifest(manifest("12a", "x", "x")), 2, 3, 2},
        {"empty appid", bad_manifest(manifest("", "x", "x")), 2, 3, 2},
        {"empty installdir", bad_manifest(manifest("9", "x", "")), 2, 3, 2},
        {"installdir ..", bad_manifest(manifest("9", "x", "..")), 2, 3, 2},
        {"installdir with a backslash", bad_manifest(manifest("9", "x", R"(a\\b)")), 2, 3, 2},
        {"manifest without installdir", bad_manifest("\"appid\" \"9\"\n\"name\" \"x\"\n"), 2, 3, 2},
        {"manifest not UTF-8", bad_manifest("\"appid\" \"9\"\n\"name\" \"\xff\"\n\"installdir\" \"x\"\n"), 2, 3, 2},
        {"libraryfolders.vdf missing", [](SandboxMachine& machine) {
             // Without the list, only the Steam root itself is searched. App 220 is found there,
             // while 570 in the second library is lost.
             std::filesystem::remove(machine.host_path(R"(C:\Steam\steamapps\libraryfolders.vdf)"));
         }, 1, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh machine, so changes do not add up. The change has to follow the
        // setup, because some cases remove a baseline file or edit an existing command answer.
        SandboxMachine machine;
        set_up_sources(machine);
        c.change(machine);
        const auto inventory = package_sources::collect_facts(
            [] { return false; }, {.chocolatey = c.chocolatey_budget, .winget = std::chrono::seconds(20)});
        // Every case ends incomplete, but a source with a problem stays detected and the other
        // sources keep their facts.
        EXPECT_FALSE(inventory.complete);
        EXPECT_EQ(inventory.detected_sources, (std::vector<std::string_view>{"scoop", "steam", "chocolatey", "winget"}));
        EXPECT_EQ(facts_of(inventory, ApplicationSource::Scoop).size(), 3u);
        if (c.steam_facts != unchecked) EXPECT_EQ(facts_of(inventory, ApplicationSource::Steam).size(), c.steam_facts);
        else EXPECT_LE(facts_of(inventory, ApplicationSource::Steam).size(), 2u);
        EXPECT_EQ(facts_of(inventory, ApplicationSource::Chocolatey).size(), c.chocolatey_facts);
        EXPECT_EQ(facts_of(inventory, ApplicationSource::Winget).size(), c.winget_facts);
        // The temporary export must be gone on the failing paths as well, such as a bad exit code
        // or an unreadable document.
        EXPECT_TRUE(export_files_left(machine).empty());
    }
}

TEST(PackageSourceWorker, CancelledWhileSteamIsReadEndsBeforeChocolateyWithoutTheReadyRecord) {
    SandboxMachine machine;
    set_up_sources(machine);
    std::atomic<bool> cancelled{false};
    // The rule sets the flag at the moment the library list is opened. That fixes the point of
    // cancellation in the middle of Steam without any timing.
    machine.faults().add(FaultRule::run("create_file", R"(C:\Steam\steamapps\libraryfolders.vdf)", [&] { cancelled = true; }));
    core::log::ScopedCapture capture;
    const auto inventory = package_sources::collect_facts([&] { return cancelled.load(); });
    EXPECT_FALSE(inventory.complete);
    // Steam counts as detected before its libraries are read, so it is listed here without a
    // single fact.
    EXPECT_EQ(inventory.detected_sources, (std::vector<std::string_view>{"scoop", "steam"}));
    EXPECT_EQ(facts_of(inventory, ApplicationSource::Scoop).size(), 3u);
    EXPECT_TRUE(facts_of(inventory, ApplicationSource::Steam).empty());
    EXPECT_TRUE(facts_of(inventory, ApplicationSource::Chocolatey).empty());
    EXPECT_TRUE(capture->matching("windows_package_source_inventory_ready").empty());
    // No command record means that neither choco nor winget was started after the cancellation.
    EXPECT_TRUE(capture->matching("controlled_command_finished").empty());
}

}  // namespace

namespace {

TEST(PackageSourceWorker, ScoopDetectionAndItsEntryBudget) {
    // One machine serves all the steps below, and each builds on the folders and variables left by
    // the one before, so their order matters.
    SandboxMachine machine;
    machine.set_environment("SCOOP", R"(C:\S1)");
    machine.set_environment("SCOOP_GLOBAL", R"(C:\S2)");
    // Creates plain files, which use up the entry budget without giving facts. Numbering starts at
    // 0, so 10,000 files end at file9999.
    const auto fill = [&](std::string_view apps, int count) {
        auto folder = machine.host_path(apps);
        std::filesystem::create_directories(folder);
        for (int i = 0; i < count; ++i) std::ofstream(folder / ("file" + std::to_string(i)));
    };

    // No "apps" anywhere: not detected, complete.
    auto inventory = package_sources::collect_facts([] { return false; });
    EXPECT_TRUE(inventory.detected_sources.empty());
    EXPECT_TRUE(inventory.complete);

    // An empty "apps" folder: detected, no facts, complete.
    machine.make_directory(R"(C:\S2\apps)");
    // Only the global root has an "apps" folder now. Its absence under the user's root costs
    // neither detection nor completeness.
    inventory = package_sources::collect_facts([] { return false; });
    EXPECT_EQ(inventory.detected_sources, std::vector<std::string_view>{"scoop"});
    EXPECT_TRUE(inventory.facts.empty());
    EXPECT_TRUE(inventory.complete);

    // Exactly 10,000 entries are within the budget; but when a second root follows, the source
    // ends there.
    std::filesystem::remove_all(machine.host_path(R"(C:\S2\apps)"));
    fill(R"(C:\S1\apps)", 10'000);
    // Pointing both variables at the same folder leaves a single root, so its 10,000 entries are
    // the whole work.
    machine.set_environment("SCOOP_GLOBAL", R"(C:\S1)");
    inventory = package_sources::collect_facts([] { return false; });
    EXPECT_TRUE(inventory.complete);
    // The files are the same as before, and S2 no longer has an "apps" folder. Having two distinct
    // roots is the only difference, and it alone makes the result incomplete.
    machine.set_environment("SCOOP_GLOBAL", R"(C:\S2)");
    inventory = package_sources::collect_facts([] { return false; });
    EXPECT_EQ(inventory.detected_sources, std::vector<std::string_view>{"scoop"});
    EXPECT_FALSE(inventory.complete);

    // 10,001 entries in one "apps" folder: at most the first 10,000 are examined.
    std::ofstream(machine.host_path(R"(C:\S1\apps\file10000)"));
    // Back to a single root, so that the extra entry is the only possible cause of the incomplete
    // result.
    machine.set_environment("SCOOP_GLOBAL", R"(C:\S1)");
    inventory = package_sources::collect_facts([] { return false; });
    EXPECT_TRUE(inventory.facts.empty());
    EXPECT_FALSE(inventory.complete);
}

}  // namespace

}  // namespace package_sources_test
