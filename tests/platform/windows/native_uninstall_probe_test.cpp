// The native registration probe, one table per kind, on a sandbox machine: what is still
// registered as recorded is present, what is gone is absent, and anything that no longer matches
// the record (identifier, root, markers, command, context, choco.exe) is registration_changed.
#include "platform/windows/native_uninstall/probe.hpp"

#include "platform/command/controlled.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/native_uninstall/registered_command.hpp"
#include "platform/windows/package_sources/package_locations.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>

namespace native_uninstall_probe_test {

namespace {

using namespace quillfern;
using namespace quillfern::platform::windows::native_uninstall;
namespace apps = quillfern::core::applications;
using apps::NativeUninstallFailure;
using apps::NativeUninstallFailureKind;
using nlohmann::json;
using quillfern::tests::SandboxMachine;

// Expected result wherever the record and the machine disagree. The native code is 0 because the
// refusal comes from comparing values, not from a failed system call.
const NativeRegistrationState changed = std::unexpected(NativeUninstallFailure{NativeUninstallFailureKind::registration_changed, 0});
// Relative to the hive, which callers name separately. The 32-bit view needs its own path through
// WOW6432Node, spelled out in the test that covers both views.
constexpr std::string_view uninstall_key = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view product = "{11111111-2222-3333-4444-555555555555}";

// Puts a fixed text on the sandbox disk and adds the owner's permissions to whatever bits the file
// already has. A second call on the same path restores the same content, which the Chocolatey test
// uses after overwriting choco.exe.
void make_executable(const SandboxMachine& machine, std::string_view windows_path) {
    machine.write_file(windows_path, "program");
    std::filesystem::permissions(machine.host_path(windows_path), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

// Leaves exactly one Uninstall entry on the machine. Without a command the subkey still exists
// with its DisplayName but has no UninstallString, which the probe must tell apart from a deleted
// subkey.
void set_uninstall_string(SandboxMachine& machine, std::string_view hive, std::string_view key, std::optional<std::string> command) {
    machine.update_document([&](json& document) {
        json values = {{"DisplayName", "Tool"}};
        if (command) values["UninstallString"] = *command;
        // Assigning the section drops whatever was registered before, in either hive. Registering
        // another key name is therefore enough to delete the previous one.
        document["registry"] = {{std::string(hive), {{"subkeys", {{std::string(uninstall_key) + "\\" + std::string(key), {{"values", values}}}}}}}};
    });
}

TEST(NativeUninstallProbe, WindowsInstallerContextsAndStates) {
    SandboxMachine machine;
    struct Case {
        const char* name;
        json products;
        // Goes into the record as the context to look in. The last case has the product installed
        // as userUnmanaged while the record says machine: that is a changed registration, not an
        // absent one, because the product code still exists somewhere.
        bool machine_context;
        NativeRegistrationState expected;
    } cases[] = {
        {"installed per user", json::array({{{"productCode", product}, {"context", "userUnmanaged"}, {"state", 5}}}), false,
         NativeRegistration::present},
        {"installed per machine", json::array({{{"productCode", product}, {"context", "machine"}, {"state", 5}}}), true,
         NativeRegistration::present},
        {"gone", json::array(), true, NativeRegistration::absent},
        {"advertised", json::array({{{"productCode", product}, {"context", "machine"}, {"state", 1}}}), true,
         NativeRegistration::indeterminate},
        {"only in the other context", json::array({{{"productCode", product}, {"context", "userUnmanaged"}, {"state", 5}}}), true, changed},
    };
    for (const auto& each : cases) {
        // The installer section is replaced for each case, so products of an earlier case cannot
        // satisfy a later lookup of the same product code.
        machine.update_document([&](json& document) { document["installer"] = {{"products", each.products}}; });
        EXPECT_EQ(probe_registration(apps::MsiUninstaller{std::string(product), 1, each.machine_context}), each.expected) << each.name;
    }
}

TEST(NativeUninstallProbe, RegisteredEntryComparesKindAndFingerprint) {
    SandboxMachine machine;
    make_executable(machine, R"(C:\Apps\Tool\uninst.exe)");
    const std::string command = R"("C:\Apps\Tool\uninst.exe" /S)";
    // The record is made with the same parser that reads commands from the registry, so an
    // unchanged UninstallString yields the same kind and fingerprint. The last argument, false,
    // ties it to the user's hive.
    const auto recorded = registered_uninstaller_command(command, "Tool", false);
    ASSERT_TRUE(recorded);
    const apps::RegisteredUninstaller entry{"Tool", recorded->kind, recorded->fingerprint, 1, false, true};

    // Separates two kinds of missing data: a subkey without its UninstallString is changed, while
    // a missing subkey is absent. Appending " /norestart" keeps the executable the same but still
    // counts as changed, so arguments are part of the comparison.
    struct Case {
        const char* name;
        std::optional<std::string> uninstall_string;
        bool key_present;
        NativeRegistrationState expected;
    } cases[] = {
        {"unchanged", command, true, NativeRegistration::present},
        {"arguments appended", command + " /norestart", true, changed},
        {"value removed", std::nullopt, true, changed},
        {"refused host", R"(C:\Windows\System32\cmd.exe /c del)", true, changed},
        {"subkey deleted", command, false, NativeRegistration::absent},
    };
    for (const auto& each : cases) {
        // For a deleted subkey the command is registered under "Other", so the Uninstall key
        // itself still exists and just the recorded name is missing.
        set_uninstall_string(machine, "HKCU", each.key_present ? "Tool" : "Other", each.uninstall_string);
        EXPECT_EQ(probe_registration(entry), each.expected) << each.name;
    }
    // The recorded hive is the one read: the same entry under the machine's tree is not this one.
    set_uninstall_string(machine, "HKLM", "Tool", command);
    EXPECT_EQ(probe_registration(entry), NativeRegistration::absent);

    // The entry is valid again before the fault is added, so the error below can only come from
    // the failed open and not from a missing key.
    set_uninstall_string(machine, "HKCU", "Tool", command);
    machine.faults().add(platform::win32::emulated::FaultRule::fail(
        "reg_open_key", R"(HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Tool)", 5));
    // A key that cannot be read keeps its native code 5. Reporting it as absent would make an
    // unreadable registration look like a finished uninstall.
    EXPECT_EQ(probe_registration(entry), NativeRegistrationState(std::unexpected(NativeUninstallFailure::native(5))));
}

// An application registered in both views of the machine's tree is present while either holds it.
TEST(NativeUninstallProbe, ARegistrationInBothViewsIsGoneOnlyFromBoth) {
    SandboxMachine machine;
    make_executable(machine, R"(C:\Apps\Tool\uninst.exe)");
    const std::string command = R"("C:\Apps\Tool\uninst.exe" /S)";
    const auto recorded = registered_uninstaller_command(command, "Tool", true);
    ASSERT_TRUE(recorded);
    // One fingerprint serves both views because both keys are written with the same command. The
    // record is not const, since each case switches its both_views flag.
    apps::RegisteredUninstaller entry{"Tool", recorded->kind, recorded->fingerprint, 1, true, true};
    entry.both_views = true;
    const std::string view_32 = R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\Tool)";
    // Rewrites the HKLM tree with the 64-bit key, the 32-bit key, both or neither, so no key
    // survives from the case before.
    const auto registered = [&](bool in_64, bool in_32) {
        machine.update_document([&](json& document) {
            // Starts as an empty object rather than null, so that with both flags false the
            // document still holds a well-formed, empty list of subkeys.
            json subkeys = json::object();
            if (in_64) subkeys[std::string(uninstall_key) + "\\Tool"] = {{"values", {{"DisplayName", "Tool"}, {"UninstallString", command}}}};
            if (in_32) subkeys[view_32] = {{"values", {{"DisplayName", "Tool"}, {"UninstallString", command}}}};
            document["registry"] = {{"HKLM", {{"subkeys", subkeys}}}};
        });
    };
    // The second and last cases have the same registry, with just the 32-bit key left. A record of
    // both views is still present there, while a record of one view looks at the 64-bit key alone
    // and is absent.
    struct Case {
        const char* name;
        bool in_64, in_32, both_views;
        NativeRegistrationState expected;
    } cases[] = {
        {"both", true, true, true, NativeRegistration::present},
        {"only the 64-bit key removed", false, true, true, NativeRegistration::present},
        {"only the 32-bit key removed", true, false, true, NativeRegistration::present},
        {"both removed", false, false, true, NativeRegistration::absent},
        {"recorded in one view only", false, true, false, NativeRegistration::absent},
    };
    for (const auto& each : cases) {
        registered(each.in_64, each.in_32);
        entry.both_views = each.both_views;
        EXPECT_EQ(probe_registration(entry), each.expected) << each.name;
    }
}

TEST(NativeUninstallProbe, ScoopPackageEvidence) {
    SandboxMachine machine;
    const std::string root = R"(C:\Users\alice\scoop)";
    // The probe compares the recorded root with the one the environment names, so the variable has
    // to be set before the first probe.
    machine.set_environment("SCOOP", root);
    machine.write_file(root + R"(\apps\tool\current\install.json)", "{}");
    machine.write_file(root + R"(\apps\tool\current\manifest.json)", R"({"version":"1"})");
    machine.write_file(root + R"(\apps\scoop\current\bin\scoop.ps1)", "# scoop");
    const core::filesystem::WindowsPath root_path(root);
    const std::array package_files{root_path.join(R"(apps\tool\current\install.json)"), root_path.join(R"(apps\tool\current\manifest.json)")};
    const std::array scoop_files{root_path.join(R"(apps\scoop\current\bin\scoop.ps1)")};
    // Markers are taken from the files as they are now, so the files must be written first. Both
    // results are dereferenced below, hence the assertion that they exist.
    const auto package_marker = platform::windows::package_evidence::package_marker(package_files);
    const auto scoop_marker = platform::windows::package_evidence::package_marker(scoop_files);
    ASSERT_TRUE(package_marker && scoop_marker);
    const apps::ScoopUninstaller recorded{"tool", root_path, *package_marker, *scoop_marker, 1, false};

    EXPECT_EQ(probe_registration(recorded), NativeRegistration::present);
    // Same folder in different letter case: roots are compared the way Windows compares paths, so
    // the package is still present.
    auto upper_root = recorded;
    upper_root.root = core::filesystem::WindowsPath(R"(c:\USERS\alice\Scoop)");
    EXPECT_EQ(probe_registration(upper_root), NativeRegistration::present);

    // Each change breaks one field of an otherwise valid record. Names such as the 129-byte one
    // have no folder on disk, yet the answer is changed rather than absent, so the name is judged
    // before the package is looked up.
    struct Case {
        const char* name;
        void (*change)(apps::ScoopUninstaller&);
    } refused[] = {
        {"named scoop", [](apps::ScoopUninstaller& s) { s.app_name = "Scoop"; }},
        {"129 bytes", [](apps::ScoopUninstaller& s) { s.app_name = std::string(129, 'a'); }},
        {"parent folder", [](apps::ScoopUninstaller& s) { s.app_name = ".."; }},
        {"space", [](apps::ScoopUninstaller& s) { s.app_name = "to ol"; }},
        {"global scope", [](apps::ScoopUninstaller& s) { s.machine = true; }},
        {"another root", [](apps::ScoopUninstaller& s) { s.root = core::filesystem::WindowsPath(R"(C:\scoop)"); }},
        {"package marker", [](apps::ScoopUninstaller& s) { s.app_marker = std::string(64, '0'); }},
        {"scoop marker", [](apps::ScoopUninstaller& s) { s.scoop_marker = std::string(64, '0'); }},
    };
    for (const auto& each : refused) {
        auto copy = recorded;
        each.change(copy);
        EXPECT_EQ(probe_registration(copy), changed) << each.name;
    }
    // Takes install.json and manifest.json away but leaves scoop.ps1, which lies under another
    // application's folder. The scoop marker still matches, so the missing package is reported as
    // absent.
    std::filesystem::remove_all(machine.host_path(root + R"(\apps\tool\current)"));
    EXPECT_EQ(probe_registration(recorded), NativeRegistration::absent);
}

TEST(NativeUninstallProbe, ChocolateyPackageAndItsExecutable) {
    SandboxMachine machine;
    const std::string root = R"(C:\ProgramData\chocolatey)";
    make_executable(machine, root + R"(\bin\choco.exe)");
    machine.write_file(root + R"(\lib\tool\tool.nuspec)", "<package/>");
    const core::filesystem::WindowsPath root_path(root);
    // Captured from the file on disk and stored in the record, so later writes to choco.exe can be
    // told from the program that was recorded.
    const auto identity = platform::command::controlled::capture_executable_identity(root_path.join(R"(bin\choco.exe)"));
    ASSERT_TRUE(identity);
    const std::array nuspec{root_path.join(R"(lib\tool\tool.nuspec)")};
    const auto marker = platform::windows::package_evidence::package_marker(nuspec);
    ASSERT_TRUE(marker);
    const apps::ChocolateyUninstaller recorded{*identity, "tool", root_path, *marker, 1};
    EXPECT_EQ(probe_registration(recorded), NativeRegistration::present);

    // The executable, root and marker stay valid, so the id alone causes the refusal. Both
    // spellings of chocolatey are refused, as are an empty id and ids that would lead out of the
    // package's own folder.
    for (const char* id : {"chocolatey", "Chocolatey", "..", "a/b", ""}) {
        auto copy = recorded;
        copy.package_id = id;
        EXPECT_EQ(probe_registration(copy), changed) << id;
    }
    auto other_marker = recorded;
    other_marker.nuspec_marker = std::string(64, '0');
    EXPECT_EQ(probe_registration(other_marker), changed);

    // The nuspec is untouched here, so a replaced choco.exe is enough to make the registration
    // changed even though the package is still installed.
    machine.write_file(root + R"(\bin\choco.exe)", "another program");
    EXPECT_EQ(probe_registration(recorded), changed);
    make_executable(machine, root + R"(\bin\choco.exe)");
    // The identity is captured anew instead of relying on the first one, since the file has been
    // written again since then.
    const auto replaced = platform::command::controlled::capture_executable_identity(root_path.join(R"(bin\choco.exe)"));
    ASSERT_TRUE(replaced);
    auto fresh = recorded;
    fresh.executable = *replaced;
    EXPECT_EQ(probe_registration(fresh), NativeRegistration::present);
    // Probed with the fresh record, whose executable matches. With the old record a mismatch of
    // choco.exe could hide the result this step is after.
    std::filesystem::remove(machine.host_path(root + R"(\lib\tool\tool.nuspec)"));
    EXPECT_EQ(probe_registration(fresh), NativeRegistration::absent);
}

TEST(NativeUninstallProbe, PackagedApplicationProbeScript) {
    SandboxMachine machine;
    const apps::AppxUninstaller package{"Vendor.App_8wekyb3d8bbwe", "Vendor.App_1.0.0.0_x64__8wekyb3d8bbwe", 1};
    // Windows PowerShell is not installed yet, so the probe cannot run its script and says
    // unsupported instead of guessing present or absent.
    EXPECT_EQ(probe_registration(package), NativeRegistrationState(std::unexpected(NativeUninstallFailure::unsupported())));
    tests::install_stand_in(machine, R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
    const json arguments = json::array({"-NoProfile", "-NonInteractive", "-Command", std::string(appx::probe_script)});
    // The script's exit code carries the result: 0 is present, 3 is absent, and another code such
    // as 5 is passed on as a native failure.
    for (const auto& [exit_code, expected] : std::vector<std::pair<int, NativeRegistrationState>>{
             {0, NativeRegistration::present},
             {3, NativeRegistration::absent},
             {5, std::unexpected(NativeUninstallFailure::native(5))}}) {
        tests::set_stand_in_answers(machine, "powershell.exe", json::array({{{"arguments", arguments}, {"exitCode", exit_code}}}));
        EXPECT_EQ(probe_registration(package), expected) << exit_code;
    }
    const auto calls = tests::stand_in_calls(machine);
    ASSERT_FALSE(calls.empty());
    // The call record holds the index of the answer that matched. Index 0 shows that the arguments
    // were the expected ones, as the list has a single answer.
    EXPECT_EQ(calls.back()["answer"], 0);
}

}  // namespace

}  // namespace native_uninstall_probe_test
