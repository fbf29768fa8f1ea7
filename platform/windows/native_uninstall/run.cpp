/*
 * Picks the uninstall route from the component's variant alternative. Apart from machine-wide
 * Scoop packages, which are refused, a route queries the current state, starts the matching
 * uninstaller, turns its exit code into an outcome and queries the state again. The registry and
 * Chocolatey routes share finish and reprobe for the last two steps; Scoop uses reprobe alone,
 * while Windows Installer products and packaged applications make the second check themselves. A
 * failure at one step returns at once, so each later step can rely on those before it.
 */
#include "platform/windows/native_uninstall/run.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/installer.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/msi_products.hpp"
#include "platform/windows/native_uninstall/probe.hpp"
#include "platform/windows/native_uninstall/registered_command.hpp"
#include "platform/windows/powershell.hpp"
#include "platform/windows/winget_location.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

namespace quillfern::platform::windows::native_uninstall {

namespace apps = core::applications;
using apps::NativeRegistration;
using apps::NativeUninstallCompletion;
using apps::NativeUninstallFailureKind;
using core::filesystem::WindowsPath;

namespace {

// Windows Installer gives these two codes for an operation that succeeded: 1641 when a restart has
// been started, 3010 when one is still needed.
constexpr std::uint32_t reboot_initiated = 1641;
constexpr std::uint32_t reboot_required = 3010;

// The second probe after an executor that reported success: gone is the completion, anything
// else means the registration is still (or again) there.
NativeUninstallOutcome reprobe(const NativeUninstallComponent& component, bool restart_required) {
    // The restart flag is only carried into the completion and never excuses an entry that is
    // still there: exit code 3010 with the entry still present ends as registration_changed.
    auto state = probe_registration(component);
    if (!state) return std::unexpected(state.error());
    if (*state == NativeRegistration::absent) return NativeUninstallCompletion{restart_required};
    return std::unexpected(NativeUninstallFailure::registration_changed());
}

// The exit-code rule, then the second probe.
NativeUninstallOutcome finish(const NativeUninstallComponent& component, const LaunchResult& exit_code) {
    // Only a launch that worked and an exit code that means success reach the second probe. An
    // exit code of 5 comes back as a native failure without looking at the registration, while
    // 3010 goes on with restart_required set.
    if (!exit_code) return std::unexpected(exit_code.error());
    auto outcome = outcome_of_exit_code(*exit_code);
    if (!outcome) return outcome;
    return reprobe(component, outcome->restart_required);
}

// Shared by the hidden child and the user-context launch, so both winget routes pass the same
// arguments. The product code stays an element of its own instead of being spliced into a command
// line here.
std::vector<std::string> winget_arguments(std::string_view product_code) {
    return {"uninstall", "--product-code", std::string(product_code), "--disable-interactivity"};
}

// The entry must pass two checks before anything starts: it is still present, and the command
// text, read afresh from the same key, hive and registry view, still gives the recorded kind and
// fingerprint. A mismatch in either ends as registration_changed.
NativeUninstallOutcome run_registered(const NativeUninstallComponent& component, const apps::RegisteredUninstaller& entry) {
    auto state = probe_registered_entry(entry);
    if (!state) return std::unexpected(state.error());
    if (*state != NativeRegistration::present) return std::unexpected(NativeUninstallFailure::registration_changed());
    auto text = read_uninstall_string(entry.key_name, entry.machine, entry.view_64);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(NativeUninstallFailure::registration_changed());
    const auto fingerprint = registered_uninstaller_command(**text, entry.key_name, entry.machine);
    if (!fingerprint || fingerprint->kind != entry.command_kind || fingerprint->fingerprint != entry.command_fingerprint) return std::unexpected(NativeUninstallFailure::registration_changed());
    // Parses the same text whose fingerprint has just matched. Reading the registry again here
    // would let an edit made in between put a different command in its place.
    const auto command = parse_registered_command(**text, entry.key_name, entry.machine);
    if (!command) return std::unexpected(NativeUninstallFailure::registration_changed());

    // LaunchResult has to hold something before the branches run. Each branch below either
    // overwrites this failure or returns, so it never reaches finish.
    LaunchResult exit_code = std::unexpected(NativeUninstallFailure::native(core::shared::win32_error::gen_failure));
    if (const auto* executable = std::get_if<ExecutableCommand>(&*command)) {
        if (entry.machine) {
            exit_code = shell_launch(executable->program, executable->argument_text, "windows_registered", false);
        } else {
            // Any unelevated process of the user can rewrite an HKEY_CURRENT_USER entry: what it
            // names runs as the signed-in user, never with this process's elevation.
            exit_code = run_command_in_shell_user_context(executable->program, executable->argument_text, "windows_registered");
        }
    } else if (const auto* script = std::get_if<UserPowershellScriptCommand>(&*command)) {
        // There is no machine case here because parse_registered_command, by its contract, never
        // yields a user script for an HKEY_LOCAL_MACHINE entry.
        exit_code = run_registered_powershell(script->script, script->arguments);
    } else {
        // The two tests above leave only this alternative. If the variant gains a fourth, it needs
        // its own branch, since std::get throws when another alternative is held.
        const auto& product = std::get<WingetProductCommand>(*command);
        if (entry.machine) {
            const auto winget = resolve_winget_executable();
            if (!winget) return std::unexpected(NativeUninstallFailure::registration_changed());
            exit_code = wait_process_tree(hidden_child(*winget, winget_arguments(product.product_code)));
        } else {
            exit_code = run_winget_in_user_context(product.product_code);
        }
    }
    return finish(component, exit_code);
}

// Removes a per-user package by running Scoop's own script through PowerShell. For a machine-wide
// package nothing is started: one that is present gives unsupported, one that is not gives
// registration_changed.
NativeUninstallOutcome run_scoop(const NativeUninstallComponent& component, const apps::ScoopUninstaller& package) {
    auto state = probe_scoop_package(package);
    if (!state) return std::unexpected(state.error());
    if (package.machine) {
        if (*state == NativeRegistration::present) return std::unexpected(NativeUninstallFailure::unsupported());
        return std::unexpected(NativeUninstallFailure::registration_changed());
    }
    if (*state != NativeRegistration::present) return std::unexpected(NativeUninstallFailure::registration_changed());
    auto powershell = powershell_executable_path();
    if (!powershell) return std::unexpected(powershell.error());
    // Scoop is itself installed as one of its apps, so its script lies below the same root as the
    // package: a root of C:\scoop gives C:\scoop\apps\scoop\current\bin\scoop.ps1.
    const WindowsPath script = package.root.join("apps").join("scoop").join("current").join("bin").join("scoop.ps1");
    auto exit_code = run_in_shell_user_context(
        *powershell, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script.text(), "uninstall", package.app_name},
        "windows_scoop");
    if (!exit_code) return std::unexpected(exit_code.error());
    // Unlike in finish, only 0 counts as success: 3010 would be a native failure here. That is why
    // reprobe gets a fixed false for the restart flag.
    if (*exit_code != 0) return std::unexpected(NativeUninstallFailure::native(*exit_code));
    return reprobe(component, false);
}

NativeUninstallOutcome run_chocolatey(const NativeUninstallComponent& component, const apps::ChocolateyUninstaller& package) {
    auto state = probe_chocolatey_package(package);
    if (!state) return std::unexpected(state.error());
    if (*state != NativeRegistration::present) return std::unexpected(NativeUninstallFailure::registration_changed());
    // The launch below uses the path this check returns, not the recorded one, so what was
    // verified is also what is started.
    const auto verified = command::controlled::verify_executable(package.executable);
    if (!verified) return std::unexpected(NativeUninstallFailure::registration_changed());
    // The id rule admits no spaces or quotes: it goes into the parameter text unquoted.
    const std::string parameters = "uninstall " + package.package_id + " --yes --no-progress --limit-output";
    return finish(component, shell_launch(*verified, parameters, "windows_chocolatey", true));
}

}  // namespace

NativeUninstallOutcome outcome_of_exit_code(std::uint32_t exit_code) {
    if (exit_code == 0) return NativeUninstallCompletion{false};
    if (exit_code == reboot_initiated || exit_code == reboot_required) return NativeUninstallCompletion{true};
    return std::unexpected(NativeUninstallFailure::native(exit_code));
}

// The length of 38 is two braces around 36 characters: groups of 8, 4, 4, 4 and 12 hexadecimal
// digits and four dashes. With the opening brace at index 0, the first group fills 1 to 8 and puts
// the first dash at 9.
bool is_braced_product_code(std::string_view code) {
    if (code.size() != 38 || code.front() != '{' || code.back() != '}') return false;
    // The length test above has to come first: it makes the fixed dash positions valid, and the
    // braces at both ends are already checked, so the loop covers indexes 1 to 36 only.
    for (std::size_t i = 1; i + 1 < code.size(); ++i) {
        const char c = code[i];
        // The 10th, 15th, 20th and 25th characters.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') return false;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

LaunchResult run_winget_in_user_context(std::string_view product_code) {
    const auto winget = resolve_winget_executable();
    if (!winget) return std::unexpected(NativeUninstallFailure::registration_changed());
    return run_in_shell_user_context(*winget, winget_arguments(product_code), "windows_winget");
}

LaunchResult run_registered_powershell(const WindowsPath& script, const std::vector<std::string>& arguments) {
    auto powershell = powershell_executable_path();
    if (!powershell) return std::unexpected(powershell.error());
    // "-File" and the script path must be the last of PowerShell's own switches, because
    // everything after them is handed to the script. The registered arguments are therefore
    // appended at the end.
    std::vector<std::string> all{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.text()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_in_shell_user_context(*powershell, all, "windows_registered_powershell");
}

// Does not go through reprobe: the product's state is asked of Windows Installer in the same
// context before and after, and it has to go from Present to Absent for a completion.
NativeUninstallOutcome run_msi_uninstall(std::string_view product_code, bool machine) {
    auto before = inventory::msi_product_state(product_code, machine);
    if (!before) return std::unexpected(before.error());
    if (*before != inventory::RegistrationState::Present) return std::unexpected(NativeUninstallFailure::registration_changed());
    NativeUninstallOutcome executed = NativeUninstallCompletion{};
    if (machine) {
        // The code is pasted unquoted into the msiexec parameter text below. Holding it to braces,
        // dashes and hexadecimal digits means it can bring in no space and no further switch. The
        // per-user branch passes it as a separate function argument and needs no such test.
        if (!is_braced_product_code(product_code)) return std::unexpected(NativeUninstallFailure::registration_changed());
        auto system = system_directory();
        if (!system) return std::unexpected(system.error());
        // "/qn" runs without any user interface, and "/norestart" keeps msiexec from restarting
        // the machine, so a needed restart is left to show in the exit code.
        // "REBOOT=ReallySuppress" has that role in the per-user branch.
        const std::string parameters = "/x " + std::string(product_code) + " /qn /norestart";
        auto exit_code = shell_launch(system->join("msiexec.exe"), parameters, "windows_msi", true);
        if (!exit_code) return std::unexpected(exit_code.error());
        executed = outcome_of_exit_code(*exit_code);
    } else {
        // Windows Installer's default internal user interface: no level is set beforehand.
        executed = outcome_of_exit_code(
            win32::installer()->configure_product_ex(product_code, 0, win32::install_state::absent, "REBOOT=ReallySuppress"));
    }
    if (!executed) return executed;
    auto after = inventory::msi_product_state(product_code, machine);
    if (!after) return std::unexpected(after.error());
    if (*after != inventory::RegistrationState::Absent) return std::unexpected(NativeUninstallFailure::registration_changed());
    // Returns the outcome made from the exit code, not a fresh completion, so that a required
    // restart is still reported after the second query.
    return executed;
}

NativeUninstallOutcome run(const NativeUninstallComponent& component) {
    return std::visit(
        [&](const auto& registration) -> NativeUninstallOutcome {
            using T = std::decay_t<decltype(registration)>;
            // The last branch takes whatever the others do not name, so a new alternative needs
            // its own line before it. The Windows Installer and packaged routes get only their own
            // fields, as they never call probe_registration on the component.
            if constexpr (std::is_same_v<T, apps::MsiUninstaller>) return run_msi_uninstall(registration.product_code, registration.machine);
            else if constexpr (std::is_same_v<T, apps::AppxUninstaller>) return appx::remove_package(registration.package_full_name);
            else if constexpr (std::is_same_v<T, apps::ScoopUninstaller>) return run_scoop(component, registration);
            else if constexpr (std::is_same_v<T, apps::ChocolateyUninstaller>) return run_chocolatey(component, registration);
            else return run_registered(component, registration);
        },
        component);
}

}  // namespace quillfern::platform::windows::native_uninstall

namespace quillfern::platform::windows::native_uninstall::appx {

namespace {

using Clock = std::chrono::steady_clock;

// The probe script answers 0 for a package that is present and 3 for one that is absent. The same
// answer means opposite things on each side of the removal: 3 before it is registration_changed, 3
// after it is the completion. Other codes are passed on as native failures.
NativeUninstallOutcome remove_steps(std::string_view package_full_name) {
    auto first = run_script(probe_script, package_full_name);
    if (!first) return std::unexpected(first.error());
    if (*first == 3) return std::unexpected(NativeUninstallFailure::registration_changed());
    if (*first != 0) return std::unexpected(NativeUninstallFailure::native(*first));
    auto removed = run_script(removal_script, package_full_name);
    if (!removed) return std::unexpected(removed.error());
    if (*removed != 0) return std::unexpected(NativeUninstallFailure::native(*removed));
    auto second = run_script(probe_script, package_full_name);
    if (!second) return std::unexpected(second.error());
    if (*second == 3) return apps::NativeUninstallCompletion{false};
    if (*second == 0) return std::unexpected(NativeUninstallFailure::registration_changed());
    return std::unexpected(NativeUninstallFailure::native(*second));
}

}  // namespace

NativeUninstallOutcome remove_package(std::string_view package_full_name) {
    // A steady clock keeps the logged duration right even if the system time is changed while the
    // scripts run.
    const auto start = Clock::now();
    core::log::info(log_target, "application_uninstall_appx_requested");
    auto outcome = remove_steps(package_full_name);
    if (outcome) {
        core::log::info(log_target, "application_uninstall_appx_finished outcome=completed elapsed_ms={}", core::shared::elapsed_ms(start));
    } else {
        const auto& failure = outcome.error();
        // Only some failure kinds carry a native code; for the others the log says "none", so that
        // a meaningless number is not read as an error code.
        const std::string native_code =
            apps::carries_native_code(failure.kind) ? std::to_string(failure.native_code) : std::string("none");
        core::log::warn(log_target, "application_uninstall_appx_failed platform_error={} native_code={} elapsed_ms={}",
                        apps::native_uninstall_failure_name(failure.kind), native_code, core::shared::elapsed_ms(start));
    }
    return outcome;
}

}  // namespace quillfern::platform::windows::native_uninstall::appx
