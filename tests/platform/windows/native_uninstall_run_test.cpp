// Running native uninstallers, one table per kind, with real stand-in processes (copies of
// qf_cmd_standin) that remove their registration, or deliberately keep it, and exit with the
// code the machine document gives them. Success needs a second probe that finds the
// registration gone.
#include "platform/windows/native_uninstall/run.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/native_uninstall/probe.hpp"
#include "platform/windows/native_uninstall/registered_command.hpp"
#include "platform/windows/package_sources/package_locations.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

namespace native_uninstall_run_test {

namespace {

using namespace quillfern;
using namespace std::chrono_literals;
using namespace quillfern::platform::windows::native_uninstall;
namespace apps = quillfern::core::applications;
using apps::NativeUninstallCompletion;
using apps::NativeUninstallFailure;
using apps::NativeUninstallFailureKind;
using apps::NativeUninstallOutcome;
using nlohmann::json;
using quillfern::tests::SandboxMachine;

// Also the expected result when an uninstaller exits with success but its registration is still
// there, so it covers both a refused start and an unconfirmed removal.
const NativeUninstallOutcome changed = std::unexpected(NativeUninstallFailure{NativeUninstallFailureKind::registration_changed, 0});
// The flag is restart_required, so this is a removal that needs nothing more, and the next
// constant is one that needs a restart.
const NativeUninstallOutcome completed = NativeUninstallCompletion{false};
const NativeUninstallOutcome restart = NativeUninstallCompletion{true};
// Expected outcome for an exit code that is passed on as the uninstaller's own failure, for
// example native(1603).
NativeUninstallOutcome native(std::uint32_t code) { return std::unexpected(NativeUninstallFailure::native(code)); }

constexpr std::string_view uninstall_key = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view powershell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";

// Effects name registry keys by the long hive name, while the document's registry section uses
// HKLM and HKCU. For false and "Tool" the result begins with HKEY_CURRENT_USER and ends in
// \Uninstall\Tool.
std::string full_key(bool machine, std::string_view key) {
    return std::string(machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + std::string(uninstall_key) + "\\" + std::string(key);
}

// The whole registry section: one Uninstall entry.
void register_entry(SandboxMachine& machine, bool machine_hive, std::string_view key, const std::string& command) {
    // Replaces the section, so a call both restores a key that the previous run deleted and
    // removes entries left under another name or hive.
    machine.update_document([&](json& document) {
        document["registry"] = {{machine_hive ? "HKLM" : "HKCU",
                                 {{"subkeys", {{std::string(uninstall_key) + "\\" + std::string(key), {{"values", {{"UninstallString", command}}}}}}}}}};
    });
}

// Builds the record from the command the way the run parses it again later, so an unedited
// registration matches. The key name and hive go into the parser too, so they must be the ones the
// entry is registered under.
apps::RegisteredUninstaller recorded_entry(std::string_view key, const std::string& command, bool machine_hive) {
    const auto parsed = registered_uninstaller_command(command, key, machine_hive);
    // An ASSERT would need a function that returns void, so a failed parse is reported here and an
    // empty record is returned instead of dereferencing a missing result.
    EXPECT_TRUE(parsed.has_value()) << command;
    if (!parsed) return {};
    return apps::RegisteredUninstaller{std::string(key), parsed->kind, parsed->fingerprint, 1, machine_hive, true};
}

// Turns an outcome into one comparable line that also reads well in a failure message. A failure
// gives its kind and code, such as "unsupported 0", so two failures of the same kind with
// different codes do not compare equal.
std::string outcome_text(const NativeUninstallOutcome& outcome) {
    if (outcome) return outcome->restart_required ? "restart_required" : "completed";
    return std::string(apps::native_uninstall_failure_name(outcome.error().kind)) + " " + std::to_string(outcome.error().native_code);
}

// For sections that must be in the machine document from construction on, such as the elevated
// state, rather than added by a later update.
SandboxMachine::Options with_sections(json sections) {
    SandboxMachine::Options options;
    options.extra_sections = std::move(sections);
    return options;
}

// A stand-in answer that exits with the code after making the effects; its call record carries the
// start's elevation mark.
json answer(json arguments, std::int64_t exit_code, json effects = json::object()) {
    json out{{"exitCode", exit_code}, {"effects", std::move(effects)}, {"recordElevation", true}};
    // Null leaves the arguments out of the answer, so it is tied to no command line. The tables
    // use this mostly for cases in which nothing should start.
    if (!arguments.is_null()) out["arguments"] = std::move(arguments);
    return out;
}

// The process id keeps the names apart when several test processes run at the same time.
std::string unique_name(std::string_view tag) { return "QfRun-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".exe"; }

}  // namespace

// An executable registered under the user's key: what the uninstaller did to its key and its exit
// code decide the outcome; an entry edited or gone before the run starts nothing.
TEST(NativeUninstallRun, RegisteredExecutableTable) {
    SandboxMachine machine;
    tests::install_stand_in(machine, R"(C:\Apps\Tool\uninst.exe)");
    const std::string command = R"("C:\Apps\Tool\uninst.exe" /S)";
    // Recorded once from the original command and reused for all cases, so an edited or missing
    // registration differs from the record and not the other way round.
    const auto entry = recorded_entry("Tool", command, false);
    const json removes_key{{"deleteRegistryKeys", {full_key(false, "Tool")}}};
    // The exit code and the state of the key are varied separately. With the key gone, 3010 and
    // 1641 mean success with a restart; with the key kept, 3010 is no better than 0 and ends as
    // changed.
    struct Case {
        const char* name;
        json answer;
        std::optional<std::string> registered;  // none: the subkey is gone
        NativeUninstallOutcome expected;
        bool launched;
    } cases[] = {
        {"0, key removed", answer({"/S"}, 0, removes_key), command, completed, true},
        {"0, key kept", answer({"/S"}, 0), command, changed, true},
        {"3010, key removed", answer({"/S"}, 3010, removes_key), command, restart, true},
        {"1641, key removed", answer({"/S"}, 1641, removes_key), command, restart, true},
        {"3010, key kept", answer({"/S"}, 3010), command, changed, true},
        // A failure is the uninstaller's own: no second probe turns it into anything else.
        {"1603, key removed", answer({"/S"}, 1603, removes_key), command, native(1603), true},
        {"edited UninstallString", answer(nullptr, 0, removes_key), command + " /norestart", changed, false},
        {"subkey deleted", answer(nullptr, 0), std::nullopt, changed, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // A case without a command registers the entry as "Other", which leaves the Uninstall key
        // in place but without the recorded subkey.
        register_entry(machine, false, each.registered ? "Tool" : "Other", each.registered.value_or(command));
        tests::set_stand_in_answers(machine, "uninst.exe", json::array({each.answer}));
        // Call records pile up over the whole test, so each case compares the count before and
        // after its own run.
        const auto before = tests::stand_in_calls(machine).size();
        const auto outcome = run(entry);
        EXPECT_EQ(outcome_text(outcome), outcome_text(each.expected));
        const auto calls = tests::stand_in_calls(machine);
        // Has to stop the test on a mismatch, because the checks below read the last call and
        // would otherwise look at one from an earlier case.
        ASSERT_EQ(calls.size() - before, each.launched ? 1u : 0u);
        if (each.launched) {
            EXPECT_EQ(calls.back()["arguments"], json::array({"/S"}));
            EXPECT_EQ(calls.back()["elevated"], "0");
        }
    }
}

// Run elevated, an executable of the machine's key starts with the shell's default verb and so
// elevated, while one of the user's key (writable by any of the user's unelevated processes) runs
// with the desktop shell's unelevated token, as user scripts do; without a desktop shell it does
// not run at all.
TEST(NativeUninstallRun, RegisteredExecutablesOfTheUsersKeyNeverInheritElevation) {
    const auto shell_name = unique_name("shell");
    // The process under test counts as elevated, and the desktop shell is known by a name that no
    // process has yet. The first run therefore finds no shell to borrow a token from.
    SandboxMachine machine(with_sections({{"elevation", {{"elevated", true}}}, {"processes", {{"shellExecutable", shell_name}}}}));
    tests::install_stand_in(machine, R"(C:\Apps\Tool\uninst.exe)");
    // The quoted argument must reach the uninstaller as the single string "two words" on both
    // launch paths, which the answer's argument list checks.
    const std::string command = R"("C:\Apps\Tool\uninst.exe" /S "two words")";
    // The effect names one hive, so it has to be set again before the entry of the other hive
    // runs; otherwise the key would stay and the outcome would be changed.
    auto removes_key = [&](bool machine_hive) {
        tests::set_stand_in_answers(machine, "uninst.exe",
                                    json::array({answer({"/S", "two words"}, 0, {{"deleteRegistryKeys", {full_key(machine_hive, "Tool")}}})}));
    };
    removes_key(false);
    // The two records hold the same command and differ in the hive, which alone decides whether
    // the uninstaller is started elevated.
    const auto user_entry = recorded_entry("Tool", command, false);
    const auto machine_entry = recorded_entry("Tool", command, true);

    register_entry(machine, false, "Tool", command);
    // Stays open for all three runs, so the log checks at the end see the failed attempt as well
    // as the two completed ones.
    core::log::ScopedCapture capture;
    EXPECT_EQ(outcome_text(run(user_entry)), outcome_text(std::unexpected(NativeUninstallFailure::start_failed(31))));
    EXPECT_EQ(capture->matching("application_uninstall_shell_user_context_failed"),
              std::vector<std::string>{"application_uninstall_shell_user_context_failed stage=shell_window native_code=31"});
    // Without a desktop shell the run gives up. Falling back to a direct start would hand the
    // elevated token to a command the user's processes can edit.
    EXPECT_TRUE(tests::stand_in_calls(machine).empty());

    const auto shell_host = machine.host_path(std::string(R"(C:\Windows\)") + shell_name);
    std::filesystem::create_directories(shell_host.parent_path());
    // A lingering program under the expected name plays the desktop shell, so that a real process
    // owns the shell window.
    std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / "qf_cmd_linger", shell_host);
    // Must outlive both remaining runs, as the user's uninstaller is started with this process's
    // token.
    test::ChildProcess desktop_shell(shell_host.string(), {"sleep", "30"});
    // The window appears some time after the process starts. The wait ends as soon as it does and
    // gives up after 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && platform::win32::processes()->shell_window() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(platform::win32::processes()->shell_window(), 0u);

    register_entry(machine, false, "Tool", command);
    EXPECT_EQ(outcome_text(run(user_entry)), "completed");
    register_entry(machine, true, "Tool", command);
    removes_key(true);
    EXPECT_EQ(outcome_text(run(machine_entry)), "completed");
    std::vector<json> uninstaller_calls;
    for (const auto& call : tests::stand_in_calls(machine))
        if (call["program"] == "uninst.exe") uninstaller_calls.push_back(call);
    ASSERT_EQ(uninstaller_calls.size(), 2u);
    // The user's entry ran first and is unelevated, the machine's ran second and is elevated,
    // although the calling process was elevated both times.
    EXPECT_EQ(uninstaller_calls[0]["elevated"], "0");
    EXPECT_EQ(uninstaller_calls[1]["elevated"], "1");
    const std::string user_context = "application_uninstall_user_command_requested executor_kind=windows_registered "
                                     "launch_context=interactive_shell";
    // Two identical records, one for the run that failed for lack of a shell and one for the run
    // that worked: the request is logged before the shell is looked up.
    EXPECT_EQ(capture->matching("application_uninstall_user_command_requested"), (std::vector<std::string>{user_context, user_context}));
    EXPECT_EQ(capture->matching("application_uninstall_shell_launch_requested"),
              (std::vector<std::string>{"application_uninstall_shell_launch_requested executor_kind=windows_registered "
                                        "launch_mode=shell_default"}));
}

// A PowerShell script of the user's own runs through Windows PowerShell with the normalised
// switches, the canonical script and its arguments.
TEST(NativeUninstallRun, RegisteredPowershellScript) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Tools\remove.ps1)", "# remove");
    // Differs from the command line that is finally run: -NoLogo and -NonInteractive are not
    // passed on, -NoProfile and -ExecutionPolicy Bypass are added, and the variable in the script
    // path is expanded.
    const std::string command = R"(powershell.exe -NoLogo -NonInteractive -File "%USERPROFILE%\Tools\remove.ps1" -Quiet)";
    const auto entry = recorded_entry("Tool", command, false);
    ASSERT_EQ(entry.command_kind, apps::RegisteredCommandKind::UserPowershellScript);

    register_entry(machine, false, "Tool", command);
    EXPECT_EQ(outcome_text(run(entry)), "unsupported 0");  // no Windows PowerShell

    tests::install_stand_in(machine, powershell);
    const json arguments = json::array({"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", nullptr, "-Quiet"});
    for (const auto& [code, removes, expected] : std::vector<std::tuple<int, bool, NativeUninstallOutcome>>{
             {0, true, completed}, {0, false, changed}, {3010, true, restart}, {1, true, native(1)}}) {
        SCOPED_TRACE(code);
        // Registered again for each code, because a run that removes the key would leave the next
        // one with nothing to uninstall.
        register_entry(machine, false, "Tool", command);
        json effects = removes ? json{{"deleteRegistryKeys", {full_key(false, "Tool")}}} : json::object();
        tests::set_stand_in_answers(machine, "powershell.exe", json::array({answer(arguments, code, effects)}));
        EXPECT_EQ(outcome_text(run(entry)), outcome_text(expected));
        const auto call = tests::stand_in_calls(machine).back();
        EXPECT_EQ(call["answer"], 0);
        // Only the end of the path is compared, which is enough to show that %USERPROFILE% was
        // replaced by the user's folder and that the script was found below it.
        const auto script = call["arguments"][4].get<std::string>();
        EXPECT_TRUE(script.ends_with(R"(\Users\alice\Tools\remove.ps1)")) << script;
    }
}

// Windows Installer: the current user's products are removed in this process, the machine's
// through msiexec.exe started with "runas"; either way the product must be gone afterwards.
TEST(NativeUninstallRun, WindowsInstallerTable) {
    SandboxMachine machine;
    tests::install_stand_in(machine, R"(C:\Windows\System32\msiexec.exe)");
    // Three spellings of one code. The braced forms are accepted in either letter case, while the
    // form without braces is refused before msiexec.exe is started.
    const std::string code = "{11111111-2222-3333-4444-5555555555AA}";
    const std::string lower = "{11111111-2222-3333-4444-5555555555aa}";
    const std::string unbraced = "11111111-2222-3333-4444-5555555555AA";
    // The two removal paths are told apart by msiexec: per-user cases expect no msiexec.exe call
    // at all, and per-machine cases expect one unless the record is refused or the prompt
    // declined.
    struct Case {
        const char* name;
        json product;       // the registration, or null
        bool record_machine;
        std::string recorded_code;
        std::optional<json> msiexec;  // the msiexec answer; none: msiexec must not start
        std::string prompt;
        std::optional<std::uint32_t> configure_fault;
        NativeUninstallOutcome expected;
    };
    const json user_product{{"productCode", code}, {"context", "userUnmanaged"}};
    const json machine_product{{"productCode", code}, {"context", "machine"}};
    // Takes the product by value, so the shared templates stay as they are. The update adds new
    // fields and overrides existing ones, for example replacing productCode with the lower-case
    // spelling.
    auto with = [](json product, json more) {
        product.update(more);
        return product;
    };
    // Names the upper-case code even in the lower-case case. That case still completes, so the
    // removal finds the product regardless of letter case.
    const json removes{{"removeInstallerProducts", {code}}};
    const json msiexec_arguments = json::array({"/x", code, "/qn", "/norestart"});
    // Code 1602 from Windows Installer stays a native failure; cancelled_by_user is kept for a
    // declined elevation prompt. A product found just in the other context is changed and not
    // removed, in both directions.
    const std::vector<Case> cases{
        {"per user, removed", user_product, false, code, std::nullopt, "accept", std::nullopt, completed},
        {"per user, 3010", with(user_product, {{"configureResult", 3010}}), false, code, std::nullopt, "accept", std::nullopt, restart},
        {"per user, cancelled in Windows Installer", user_product, false, code, std::nullopt, "accept", 1602u, native(1602)},
        {"per user, 1603", with(user_product, {{"configureResult", 1603}}), false, code, std::nullopt, "accept", std::nullopt, native(1603)},
        {"per user, still installed", with(user_product, {{"configureKeeps", true}}), false, code, std::nullopt, "accept", std::nullopt,
         changed},
        {"per user, only the machine's", machine_product, false, code, std::nullopt, "accept", std::nullopt, changed},
        {"per user, gone", nullptr, false, code, std::nullopt, "accept", std::nullopt, changed},
        {"per user, advertised", with(user_product, {{"state", 1}}), false, code, std::nullopt, "accept", std::nullopt, changed},
        {"per machine, removed", machine_product, true, code, answer(msiexec_arguments, 0, removes), "accept", std::nullopt, completed},
        {"per machine, lower case", with(machine_product, {{"productCode", lower}}), true, lower,
         answer(json::array({"/x", lower, "/qn", "/norestart"}), 0, removes), "accept", std::nullopt, completed},
        {"per machine, 1641", machine_product, true, code, answer(msiexec_arguments, 1641, removes), "accept", std::nullopt, restart},
        {"per machine, 1603", machine_product, true, code, answer(msiexec_arguments, 1603, removes), "accept", std::nullopt, native(1603)},
        {"per machine, kept", machine_product, true, code, answer(msiexec_arguments, 0), "accept", std::nullopt, changed},
        {"per machine, prompt declined", machine_product, true, code, std::nullopt, "decline", std::nullopt,
         std::unexpected(NativeUninstallFailure::cancelled_by_user())},
        {"per machine, only the user's", user_product, true, code, std::nullopt, "accept", std::nullopt, changed},
        {"per machine, no braces", with(machine_product, {{"productCode", unbraced}}), true, unbraced, std::nullopt, "accept",
         std::nullopt, changed},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Products, prompt and msiexec answers are set together for each case. An empty answer
        // list goes with the cases in which msiexec.exe must not start.
        machine.update_document([&](json& document) {
            document["installer"] = {{"products", each.product.is_null() ? json::array() : json::array({each.product})}};
            document["elevation"] = {{"prompt", each.prompt}};
            document["packages"]["commands"]["msiexec.exe"] = each.msiexec ? json::array({*each.msiexec}) : json::array();
        });
        // A fault would otherwise stay active: the one that returns 1602 is bound to the same
        // product code that the following per-user cases use.
        machine.faults().clear();
        if (each.configure_fault)
            machine.faults().add(platform::win32::emulated::FaultRule::fail("msi_configure_product_ex", each.recorded_code, *each.configure_fault));
        const auto before = tests::stand_in_calls(machine).size();
        EXPECT_EQ(outcome_text(run(apps::MsiUninstaller{each.recorded_code, 1, each.record_machine})), outcome_text(each.expected));
        const auto calls = tests::stand_in_calls(machine);
        ASSERT_EQ(calls.size() - before, each.msiexec ? 1u : 0u);
        if (each.msiexec) {
            EXPECT_EQ(calls.back()["answer"], 0);
            // The test's own process is not elevated, so the mark shows that msiexec.exe got its
            // rights through the "runas" start.
            EXPECT_EQ(calls.back()["elevated"], "1");
        }
        // Nothing was started in this case, so the shell's request is the evidence that the prompt
        // was really shown and declined, rather than the run being refused earlier.
        if (each.record_machine && each.prompt == "decline") {
            const auto requests = machine.document()["shell"]["requests"];
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.back()["prompt"], "declined");
        }
    }
}

namespace {

// A scoop root with one package, and its registration as the inventory recorded it.
apps::ScoopUninstaller scoop_package(SandboxMachine& machine, const std::string& root, bool global) {
    // The variable decides which kind of root this is, and it has to agree with the global flag of
    // the returned record.
    machine.set_environment(global ? "SCOOP_GLOBAL" : "SCOOP", root);
    machine.write_file(root + R"(\apps\tool\current\install.json)", "{}");
    machine.write_file(root + R"(\apps\tool\current\manifest.json)", R"({"version":"1"})");
    machine.write_file(root + R"(\apps\scoop\current\bin\scoop.ps1)", "# scoop");
    const core::filesystem::WindowsPath root_path(root);
    // Same files in the same order as in the probe test, install.json before manifest.json, since
    // the recorded marker has to match the one computed again at run time.
    const std::array package_files{root_path.join(R"(apps\tool\current\install.json)"), root_path.join(R"(apps\tool\current\manifest.json)")};
    const std::array scoop_files{root_path.join(R"(apps\scoop\current\bin\scoop.ps1)")};
    const auto package_marker = platform::windows::package_evidence::package_marker(package_files);
    const auto scoop_marker = platform::windows::package_evidence::package_marker(scoop_files);
    // Reports a missing marker without ending the test, as the function returns a value. The empty
    // fallbacks below avoid dereferencing a result that is not there.
    EXPECT_TRUE(package_marker && scoop_marker);
    return apps::ScoopUninstaller{"tool", root_path, package_marker.value_or(""), scoop_marker.value_or(""), 1, global};
}

}  // namespace

// scoop's own command script in the user context; only exit code 0 is success, and the package's
// current folder must be gone afterwards.
TEST(NativeUninstallRun, ScoopTable) {
    SandboxMachine machine;
    const std::string root = R"(C:\Users\alice\scoop)";
    // Recorded once and copied for each case. Later calls just rebuild the files with the same
    // content, and the first record still matches them.
    const auto package = scoop_package(machine, root, false);
    tests::install_stand_in(machine, powershell);
    const json arguments = json::array({"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                        root + R"(\apps\scoop\current\bin\scoop.ps1)", "uninstall", "tool"});
    // Deletes the whole application folder, and with it the current folder that the second probe
    // looks for.
    const json removes{{"deleteFolders", {root + R"(\apps\tool)"}}};
    struct Case {
        const char* name;
        json answer;
        // Null keeps the record as it is. Otherwise it alters the copy, so that the record
        // disagrees with files that are intact.
        void (*change)(apps::ScoopUninstaller&);
        bool remove_current;
        NativeUninstallOutcome expected;
        bool launched;
    };
    const std::vector<Case> cases{
        {"0, removed", answer(arguments, 0, removes), nullptr, false, completed, true},
        {"0, kept", answer(arguments, 0), nullptr, false, changed, true},
        {"1", answer(arguments, 1, removes), nullptr, false, native(1), true},
        {"3010 is no success for scoop", answer(arguments, 3010, removes), nullptr, false, native(3010), true},
        {"no current folder", answer(nullptr, 0), nullptr, true, changed, false},
        {"named Scoop", answer(nullptr, 0), [](apps::ScoopUninstaller& p) { p.app_name = "Scoop"; }, false, changed, false},
        {"another marker", answer(nullptr, 0), [](apps::ScoopUninstaller& p) { p.app_marker = std::string(64, '0'); }, false, changed,
         false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        scoop_package(machine, root, false);
        // Comes after the package has been rebuilt, so the files of this case are missing although
        // the record made earlier is valid.
        if (each.remove_current) std::filesystem::remove_all(machine.host_path(root + R"(\apps\tool\current)"));
        tests::set_stand_in_answers(machine, "powershell.exe", json::array({each.answer}));
        auto recorded = package;
        // The function pointer is null in most cases and must be tested before the call.
        if (each.change) each.change(recorded);
        const auto before = tests::stand_in_calls(machine).size();
        EXPECT_EQ(outcome_text(run(recorded)), outcome_text(each.expected));
        const auto calls = tests::stand_in_calls(machine);
        ASSERT_EQ(calls.size() - before, each.launched ? 1u : 0u);
        if (each.launched) {
            EXPECT_EQ(calls.back()["answer"], 0);
        }
    }
}

TEST(NativeUninstallRun, GlobalScoopPackagesAreNotRemovedHere) {
    SandboxMachine machine;
    const std::string root = R"(C:\ProgramData\scoop)";
    const auto package = scoop_package(machine, root, true);
    tests::install_stand_in(machine, powershell);
    // Windows PowerShell and an answer are available, so the refusal comes from the package's
    // scope and not from a missing program.
    tests::set_stand_in_answers(machine, "powershell.exe", json::array({answer(nullptr, 0)}));
    EXPECT_EQ(outcome_text(run(package)), "unsupported 0");
    // With the package gone the same record gives changed instead of unsupported, so the
    // registration is probed before the scope is refused.
    std::filesystem::remove_all(machine.host_path(root + R"(\apps\tool\current)"));
    EXPECT_EQ(outcome_text(run(package)), outcome_text(changed));
    EXPECT_TRUE(tests::stand_in_calls(machine).empty());
}

// choco.exe uninstall through "runas" with the verified executable; the package's nuspec must be
// gone afterwards.
TEST(NativeUninstallRun, ChocolateyTable) {
    SandboxMachine machine;
    const std::string root = R"(C:\ProgramData\chocolatey)";
    const core::filesystem::WindowsPath root_path(root);
    tests::install_stand_in(machine, root + R"(\bin\choco.exe)");
    const auto identity = platform::command::controlled::capture_executable_identity(root_path.join(R"(bin\choco.exe)"));
    ASSERT_TRUE(identity);
    // Writes the nuspec again and returns a record with its marker. Calling it at the start of a
    // case also brings back a package that the previous run deleted.
    auto recorded_for = [&](const std::string& id) {
        machine.write_file(root + R"(\lib\)" + id + "\\" + id + ".nuspec", "<package/>");
        const std::array nuspec{root_path.join("lib").join(id).join(id + ".nuspec")};
        const auto marker = platform::windows::package_evidence::package_marker(nuspec);
        EXPECT_TRUE(marker);
        return apps::ChocolateyUninstaller{*identity, id, root_path, marker.value_or(""), 1};
    };
    const auto package = recorded_for("tool");
    const json arguments = json::array({"uninstall", "tool", "--yes", "--no-progress", "--limit-output"});
    const json removes{{"deleteFolders", {root + R"(\lib\tool)"}}};
    // The id replaces the one in a record made for "tool", whose files stay in place. A refused id
    // therefore fails on the id itself and not on a missing package.
    struct Case {
        const char* name;
        json answer;
        std::string prompt;
        std::string id;
        NativeUninstallOutcome expected;
        bool launched;
    };
    const std::vector<Case> cases{
        {"0, removed", answer(arguments, 0, removes), "accept", "tool", completed, true},
        {"3010, removed", answer(arguments, 3010, removes), "accept", "tool", restart, true},
        {"0, kept", answer(arguments, 0), "accept", "tool", changed, true},
        {"1", answer(arguments, 1, removes), "accept", "tool", native(1), true},
        {"prompt declined", answer(nullptr, 0, removes), "decline", "tool", std::unexpected(NativeUninstallFailure::cancelled_by_user()),
         false},
        {"id chocolatey", answer(nullptr, 0), "accept", "Chocolatey", changed, false},
        {"id ..", answer(nullptr, 0), "accept", "..", changed, false},
    };
    // The identity is shared by all cases, while the nuspec is written again for each, because a
    // successful removal deletes its folder.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto recorded = recorded_for("tool");
        recorded.package_id = each.id;
        machine.update_document([&](json& document) {
            document["elevation"] = {{"prompt", each.prompt}};
            document["packages"]["commands"]["choco.exe"] = json::array({each.answer});
        });
        const auto before = tests::stand_in_calls(machine).size();
        EXPECT_EQ(outcome_text(run(recorded)), outcome_text(each.expected));
        const auto calls = tests::stand_in_calls(machine);
        ASSERT_EQ(calls.size() - before, each.launched ? 1u : 0u);
        if (each.launched) {
            EXPECT_EQ(calls.back()["answer"], 0);
            // choco.exe was started through the prompt and so runs elevated, although the test
            // process does not.
            EXPECT_EQ(calls.back()["elevated"], "1");
        }
    }
    // choco.exe replaced by another program after the scan: nothing starts.
    recorded_for("tool");
    machine.write_file(root + R"(\bin\choco.exe)", "another program");
    const auto before = tests::stand_in_calls(machine).size();
    // Uses the record from the start of the test, with the identity of the original choco.exe. The
    // nuspec was just written again, so the replaced program is the reason for the refusal.
    EXPECT_EQ(outcome_text(run(package)), outcome_text(changed));
    EXPECT_EQ(tests::stand_in_calls(machine).size(), before);
}

// winget of a registered product code: found again through its execution alias at run time; a
// machine registration runs it as a hidden child, a user's in the user context.
TEST(NativeUninstallRun, WingetTable) {
    SandboxMachine machine;
    const auto winget = tests::install_winget(machine);
    const std::string command = "winget uninstall --product-code Vendor.Tool";
    // The run adds --disable-interactivity to the registered arguments, so no question from winget
    // can hold up a hidden process.
    const json arguments = json::array({"uninstall", "--product-code", "Vendor.Tool", "--disable-interactivity"});
    for (const bool machine_hive : {false, true}) {
        SCOPED_TRACE(machine_hive ? "machine" : "user");
        // Run elevated for the machine's key, as its uninstaller needs; the user's runs unelevated.
        machine.update_document([&](json& document) { document["elevation"] = {{"elevated", machine_hive}}; });
        // The key is in lower case while the command says Vendor.Tool. It is still recognised as a
        // winget product, so the two are matched without regard to case.
        const auto entry = recorded_entry("vendor.tool", command, machine_hive);
        ASSERT_EQ(entry.command_kind, apps::RegisteredCommandKind::WingetProduct);
        for (const auto& [code, removes, expected] : std::vector<std::tuple<int, bool, NativeUninstallOutcome>>{
                 {0, true, completed}, {0, false, changed}, {3010, true, restart}, {1603, true, native(1603)}}) {
            SCOPED_TRACE(code);
            register_entry(machine, machine_hive, "vendor.tool", command);
            // Must name the hive of the current pass. If it named the other one, the entry would
            // survive and the result would be changed instead of completed.
            json effects = removes ? json{{"deleteRegistryKeys", {full_key(machine_hive, "vendor.tool")}}} : json::object();
            tests::set_stand_in_answers(machine, "winget.exe", json::array({answer(arguments, code, effects)}));
            // Opened inside the loop so that it counts the records of one run: one for the user's
            // hive, none for the machine's.
            core::log::ScopedCapture capture;
            EXPECT_EQ(outcome_text(run(entry)), outcome_text(expected));
            EXPECT_EQ(tests::stand_in_calls(machine).back()["answer"], 0);
            // The machine's removal is started directly and writes no launch record.
            EXPECT_EQ(capture->matching("application_uninstall_user_command_requested").size(), machine_hive ? 0u : 1u);
        }
    }
    // The alias leads elsewhere at run time: the registration no longer names a winget to run.
    const auto calls = tests::stand_in_calls(machine).size();
    // Each alias is wrong in one respect, the package, the application or the target, and right in
    // the other two. So each of the three has to be checked on its own.
    struct Alias {
        const char* name;
        std::string package;
        std::string application;
        std::string target;
    } aliases[] = {
        {"other package", "Other.Package_8wekyb3d8bbwe", std::string(tests::winget_application_id), winget.executable.text()},
        {"other application", std::string(tests::winget_package_family), "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!other",
         winget.executable.text()},
        {"third-level target", std::string(tests::winget_package_family), std::string(tests::winget_application_id),
         R"(C:\Program Files\WindowsApps\Microsoft.DesktopAppInstaller_1.22.10582.0_x64__8wekyb3d8bbwe\bin\winget.exe)"},
    };
    // Recorded while the existing alias is still the right one, so the record is valid and the
    // refusals below come from looking the alias up again at run time.
    const auto entry = recorded_entry("vendor.tool", command, false);
    for (const auto& alias : aliases) {
        SCOPED_TRACE(alias.name);
        // Removes the earlier alias first, so the altered one is the sole reparse point left to
        // find.
        machine.update_document([](json& document) { document.erase("reparsePoints"); });
        tests::install_execution_alias(machine, winget.alias.text(), alias.package, alias.application, alias.target);
        register_entry(machine, false, "vendor.tool", command);
        EXPECT_EQ(outcome_text(run(entry)), outcome_text(changed));
    }
    // The registry entry was intact each time, and still no winget was started through an altered
    // alias.
    EXPECT_EQ(tests::stand_in_calls(machine).size(), calls);
}

// A packaged application: probe script, removal script, probe script again, each recognised by
// its digest and the package the variable names (the stand-in never reads the script).
TEST(NativeUninstallRun, PackagedApplicationTable) {
    SandboxMachine machine;
    const std::string name = "Vendor.App_1.0.0.0_x64__8wekyb3d8bbwe";
    const apps::AppxUninstaller package{"Vendor.App_8wekyb3d8bbwe", name, 1};
    // Both the probe and the removal need Windows PowerShell, so without it the run ends before it
    // can tell whether the package is there.
    EXPECT_EQ(outcome_text(run(package)), "unsupported 0");
    tests::install_stand_in(machine, powershell);
    const auto digest = [](std::string_view script) { return core::shared::hex_lower(core::shared::blake3(script)); };
    // The two probe answers share a digest and differ in packageListed, so the machine's package
    // list picks between them. The same script can thus answer 0 before the removal and 3 after
    // it.
    const json probe_listed{{"commandDigest", digest(appx::probe_script)}, {"packageVariable", name}, {"packageListed", true}, {"exitCode", 0}};
    const json probe_gone{{"commandDigest", digest(appx::probe_script)}, {"packageVariable", name}, {"packageListed", false}, {"exitCode", 3}};
    // The exit code and the effect are independent, which allows a removal script that reports
    // success but leaves the package listed.
    auto removal = [&](int code, bool removes) {
        return json{{"commandDigest", digest(appx::removal_script)},
                    {"packageVariable", name},
                    {"exitCode", code},
                    {"effects", {{"removeAppxPackage", removes}}}};
    };
    // The script count shows where a run stopped: 1 when the first probe ends it, 2 when the
    // removal fails and no second probe follows, 3 when the second probe decides.
    struct Case {
        const char* name;
        json answers;
        bool listed;
        NativeUninstallOutcome expected;
        std::size_t scripts;  // how many scripts ran
    };
    const std::vector<Case> cases{
        {"removed", json::array({probe_listed, probe_gone, removal(0, true)}), true, completed, 3},
        {"still listed after removal", json::array({probe_listed, probe_gone, removal(0, false)}), true, changed, 3},
        {"removal fails", json::array({probe_listed, probe_gone, removal(1, false)}), true, native(1), 2},
        {"removed by the user before", json::array({probe_listed, probe_gone, removal(0, true)}), false, changed, 1},
        {"probe fails", json::array({{{"exitCode", 5}}}), true, native(5), 1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        machine.update_document([&](json& document) {
            // The other application is there in all cases and must never be removed. It also keeps
            // the list from being empty when the package is not listed.
            document["packages"]["appxPackages"] = each.listed ? json::array({name, "Other.App_1_x64__x"}) : json::array({"Other.App_1_x64__x"});
            document["packages"]["commands"]["powershell.exe"] = each.answers;
        });
        const auto before = tests::stand_in_calls(machine).size();
        core::log::ScopedCapture capture;
        const auto outcome = run(package);
        EXPECT_EQ(outcome_text(outcome), outcome_text(each.expected));
        const auto calls = tests::stand_in_calls(machine);
        ASSERT_EQ(calls.size() - before, each.scripts);
        for (std::size_t i = before; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i]["packageVariable"], name);
            // The script text is the fourth argument. The package name reaches it through the
            // variable alone, so the text stays constant and no part of a name can be read as
            // script.
            EXPECT_EQ(calls[i]["arguments"][3].get<std::string>().find(name), std::string::npos);
        }
        // After a completed removal just the other application is left, giving 1. A failed run
        // leaves the list as it was: 2 entries if the package was listed, 1 if not.
        EXPECT_EQ(machine.document()["packages"]["appxPackages"].size(), outcome ? 1u : (each.listed ? 2u : 1u));
        const auto records = capture->matching("application_uninstall_appx_");
        // One record for the request and one for the result, also when the first probe already
        // ends the run.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], "application_uninstall_appx_requested");
        if (outcome) {
            // The elapsed time differs from run to run, so the comparison stops right before its
            // value.
            EXPECT_TRUE(records[1].starts_with("application_uninstall_appx_finished outcome=completed elapsed_ms=")) << records[1];
        } else {
            // The log gives a number only for native failures: a removal script that exits with 1
            // logs native_code=1, while a changed registration logs native_code=none instead of
            // its stored 0.
            const std::string native_code =
                outcome.error().kind == NativeUninstallFailureKind::native_failure ? std::to_string(outcome.error().native_code) : "none";
            EXPECT_TRUE(records[1].starts_with("application_uninstall_appx_failed platform_error=" +
                                               std::string(apps::native_uninstall_failure_name(outcome.error().kind)) +
                                               " native_code=" + native_code + " elapsed_ms="))
                << records[1];
        }
    }
}

}  // namespace native_uninstall_run_test
