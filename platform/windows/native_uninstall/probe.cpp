/*
 * Answers whether the registration a component was recorded with is still in place, by asking the
 * system again and comparing with the recorded values. probe_registration picks the probe by the
 * component's type. Absent means that nothing is registered any more, while something found there
 * that no longer matches is the failure registration_changed, so a replaced package is not
 * mistaken for a removed one. The scoop and chocolatey probes therefore check the name and root
 * first, then whether the package exists, and compare its marker last. The registered entry is
 * read from the registry and parsed anew, and the packaged application is looked up by a
 * PowerShell child whose exit code is the answer.
 */
#include "platform/windows/native_uninstall/probe.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/environment.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"
#include "platform/win32/registry.hpp"
#include "platform/windows/inventory/uninstall_registry.hpp"
#include "platform/windows/msi_products.hpp"
#include "platform/windows/native_uninstall/registered_command.hpp"
#include "platform/windows/package_sources/package_locations.hpp"
#include "platform/windows/powershell.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quillfern::platform::windows::native_uninstall {

namespace apps = core::applications;
namespace fs = core::filesystem;
using apps::NativeUninstallFailure;
using apps::NativeUninstallFailureKind;

namespace {


// The canonical form where there is one, else the path as given.
fs::WindowsPath canonical_or_given(fs::FileSystem& files, const fs::WindowsPath& path) {
    // The error is dropped on purpose: a path that cannot be resolved, such as one that no longer
    // exists, can still be compared by its spelling.
    auto canonical = fs::canonical_path(files, path);
    return canonical ? *canonical : path;
}

// Both sides go through the same step before the comparison, so a recorded path and a freshly
// found one can match although they are written differently.
bool same_place(fs::FileSystem& files, const fs::WindowsPath& a, const fs::WindowsPath& b) {
    return fs::path_identity::paths_equal(canonical_or_given(files, a), canonical_or_given(files, b));
}

// Opens the path following links: what it names, or none.
std::optional<bool> existing_is_directory(fs::FileSystem& files, const fs::WindowsPath& path) {
    // Links are followed because scoop's "current" is normally a junction to the version folder,
    // and the target is what matters. The answer has three states, so callers compare with `!=
    // true` or `!= false`; none then falls on the same side as the wrong kind of object.
    auto opened = files.create_file(path, fs::OpenRequest::following_links());
    if (!opened) return std::nullopt;
    auto information = files.file_information(*opened);
    if (!information) return std::nullopt;
    return information->is_directory();
}

NativeRegistrationState probe_msi(const apps::MsiUninstaller& product) {
    auto state = inventory::msi_product_state(product.product_code, product.machine);
    if (!state) return std::unexpected(state.error());
    switch (*state) {
        case inventory::RegistrationState::Present: return NativeRegistration::present;
        case inventory::RegistrationState::Absent: return NativeRegistration::absent;
        // Unknown is a value and not a failure, and it must stay apart from absent: a caller that
        // took it for absent would report a removal nobody has seen.
        case inventory::RegistrationState::Unknown: return NativeRegistration::indeterminate;
    }
    return NativeRegistration::indeterminate;
}

NativeRegistrationState probe_appx(const apps::AppxUninstaller& package) {
    auto exit_code = appx::run_script(appx::probe_script, package.package_full_name);
    // The script has two planned exits, 0 and 3. Any other code is passed on as a native failure,
    // so a query that broke off, for example with PowerShell's exit code 1 after a terminating
    // error, is not read as "not installed".
    if (!exit_code) return std::unexpected(exit_code.error());
    if (*exit_code == 0) return NativeRegistration::present;
    if (*exit_code == 3) return NativeRegistration::absent;
    return std::unexpected(NativeUninstallFailure::native(*exit_code));
}

}  // namespace

bool is_valid_package_name(std::string_view name, std::string_view reserved) {
    // The size counts bytes, which equal characters for every name the rule below accepts; 128
    // passes and 129 does not.
    if (name.empty() || name.size() > 128) return false;
    // Slashes, backslashes and colons are not in the list, so an accepted name stays a single
    // component when it is joined to a path.
    const bool allowed = std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
    // "." and ".." pass the character rule but would name the folder itself or its parent in the
    // package paths built from the name.
    const bool only_dots = std::ranges::all_of(name, [](char c) { return c == '.'; });
    // The reserved name is the package manager's own: with "scoop" reserved, "Scoop" is refused
    // too, since the comparison ignores ASCII case.
    return allowed && !only_dots && !core::shared::unicode::ascii_iequals(name, reserved);
}

NativeRegistrationState probe_scoop_package(const apps::ScoopUninstaller& package) {
    // This check has to come before the joins below, which use the name as a folder.
    if (!is_valid_package_name(package.app_name, "scoop")) return std::unexpected(NativeUninstallFailure::registration_changed());
    auto files = win32::files();
    const auto roots = package_locations::scoop_roots();
    // The root must be one that is found now and must have the same scope: a global root does not
    // match a per-user record even if the paths agree.
    const bool known_root = std::ranges::any_of(roots, [&](const package_locations::ScoopRoot& root) {
        return root.global == package.machine && same_place(*files, root.path, package.root);
    });
    if (!known_root) return std::unexpected(NativeUninstallFailure::registration_changed());
    const auto current = package.root.join("apps").join(package.app_name).join("current");
    // Existence is settled before the markers are read. A removed package has no "current" folder,
    // and without this step its missing marker would be answered as registration_changed instead
    // of absent.
    if (existing_is_directory(*files, current) != true) return NativeRegistration::absent;
    const std::array package_files{current.join("install.json"), current.join("manifest.json")};
    const std::array scoop_files{package.root.join("apps").join("scoop").join("current").join("bin").join("scoop.ps1")};
    const auto package_marker = package_evidence::package_marker(package_files);
    const auto scoop_marker = package_evidence::package_marker(scoop_files);
    // Two markers must match, the package's own and that of the scoop script found under the same
    // root. A marker that cannot be obtained counts as a change, because the package folder was
    // there a moment ago.
    if (!package_marker || !scoop_marker || *package_marker != package.app_marker || *scoop_marker != package.scoop_marker)
        return std::unexpected(NativeUninstallFailure::registration_changed());
    return NativeRegistration::present;
}

NativeRegistrationState probe_chocolatey_package(const apps::ChocolateyUninstaller& package) {
    if (!is_valid_package_name(package.package_id, "chocolatey")) return std::unexpected(NativeUninstallFailure::registration_changed());
    auto files = win32::files();
    const auto root = package_locations::chocolatey_root();
    // The order of the tests matters: `*root` is read after `!root` has been ruled out.
    if (!root || existing_is_directory(*files, *root) != true || !same_place(*files, *root, package.root)) return std::unexpected(NativeUninstallFailure::registration_changed());
    const auto verified = command::controlled::verify_executable(package.executable);
    if (!verified) return std::unexpected(NativeUninstallFailure::registration_changed());
    // The verified path is compared, not the recorded one, and two places under the root are
    // accepted: choco.exe in "bin" and choco.exe in the root itself.
    if (!same_place(*files, *verified, package.root.join("bin").join("choco.exe")) &&
        !same_place(*files, *verified, package.root.join("choco.exe")))
        return std::unexpected(NativeUninstallFailure::registration_changed());
    const auto nuspec = package.root.join("lib").join(package.package_id).join(package.package_id + ".nuspec");
    // The nuspec must exist as a file. A missing one (none) and a directory of that name (true)
    // both differ from false and give absent.
    if (existing_is_directory(*files, nuspec) != false) return NativeRegistration::absent;
    const std::array nuspec_files{nuspec};
    const auto marker = package_evidence::package_marker(nuspec_files);
    if (!marker || *marker != package.nuspec_marker) return std::unexpected(NativeUninstallFailure::registration_changed());
    return NativeRegistration::present;
}

std::expected<std::optional<std::string>, NativeUninstallFailure> read_uninstall_string(std::string_view key_name, bool machine,
                                                                                       bool view_64) {
    const auto root = machine ? win32::PredefinedKey::LocalMachine : win32::PredefinedKey::CurrentUser;
    // The view is named explicitly, so the key that is opened does not depend on whether this
    // process is 32-bit or 64-bit. Both opens below need the same access value to stay in one
    // view.
    const std::uint32_t access = win32::key_access::read | (view_64 ? win32::key_access::wow64_64key : win32::key_access::wow64_32key);
    auto registry = win32::registry();
    // A missing key, path, drive or network name means the entry is not registered.
    const auto open_failure = [](const core::filesystem::IoError& error) -> std::expected<std::optional<std::string>, NativeUninstallFailure> {
        const auto code = core::shared::windows_code_of(error);
        constexpr std::array not_found{2u, 3u, 15u, 53u, 67u};
        if (std::ranges::find(not_found, code) != not_found.end()) return std::optional<std::string>();
        return std::unexpected(NativeUninstallFailure::native(code));
    };
    // Both opens share open_failure, so a missing Uninstall key and a missing subkey give the same
    // answer: code 2 becomes an empty optional, while code 5 becomes a native failure with 5.
    auto uninstall = registry->open_key(root, inventory::uninstall_key_path, access);
    if (!uninstall) return open_failure(uninstall.error());
    auto key = registry->open_key(*uninstall, key_name, access);
    if (!key) return open_failure(key.error());
    auto command = inventory::read_string_value(*key, "UninstallString");
    // The key exists at this point, so an unusable value means a changed entry, not an absent one.
    if (!command) return std::unexpected(NativeUninstallFailure{NativeUninstallFailureKind::registration_changed, 0});
    return std::optional<std::string>(std::move(*command));
}

// The text itself is not compared. It is parsed again, and kind and fingerprint decide, so a
// rewritten string that yields the same command is still present. Parsing needs the program or
// script to exist, so a key left behind after its program was deleted gives registration_changed.
NativeRegistrationState probe_registered_view(const apps::RegisteredUninstaller& entry, bool view_64) {
    auto command = read_uninstall_string(entry.key_name, entry.machine, view_64);
    if (!command) return std::unexpected(command.error());
    if (!*command) return NativeRegistration::absent;
    const auto parsed = registered_uninstaller_command(**command, entry.key_name, entry.machine);
    if (!parsed || parsed->kind != entry.command_kind || parsed->fingerprint != entry.command_fingerprint) return std::unexpected(NativeUninstallFailure::registration_changed());
    return NativeRegistration::present;
}

// Present while any view it was registered in still holds it (an uninstaller that removed only
// the 64-bit key leaves the application listed).
NativeRegistrationState probe_registered_entry(const apps::RegisteredUninstaller& entry) {
    auto recorded = probe_registered_view(entry, entry.view_64);
    // The other view is consulted when the recorded one is absent and the entry was registered in
    // both. A failure in the recorded view is returned as it is, so it cannot be hidden by the
    // second look.
    if (!recorded || *recorded == NativeRegistration::present || !entry.both_views) return recorded;
    return probe_registered_view(entry, !entry.view_64);
}

NativeRegistrationState probe_registration(const NativeUninstallComponent& component) {
    return std::visit(
        [](const auto& registration) -> NativeRegistrationState {
            using T = std::decay_t<decltype(registration)>;
            // The last branch takes whatever the tests before it leave over, so a new component
            // type needs a branch of its own ahead of it.
            if constexpr (std::is_same_v<T, apps::MsiUninstaller>) return probe_msi(registration);
            else if constexpr (std::is_same_v<T, apps::AppxUninstaller>) return probe_appx(registration);
            else if constexpr (std::is_same_v<T, apps::ScoopUninstaller>) return probe_scoop_package(registration);
            else if constexpr (std::is_same_v<T, apps::ChocolateyUninstaller>) return probe_chocolatey_package(registration);
            else return probe_registered_entry(registration);
        },
        component);
}

namespace appx {

std::expected<std::uint32_t, NativeUninstallFailure> run_script(std::string_view script, std::string_view package_full_name) {
    auto powershell = powershell_executable_path();
    if (!powershell) return std::unexpected(powershell.error());
    win32::ProcessLaunch launch;
    launch.application = *powershell;
    launch.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
    auto environment = win32::environment()->variables();
    // Windows ignores case in variable names, so an inherited variable is removed in any ASCII
    // spelling before the new one is added. Otherwise the block could hold two entries and the
    // script might read the old value.
    std::erase_if(environment, [](const auto& variable) { return core::shared::unicode::ascii_iequals(variable.first, package_variable); });
    environment.emplace_back(std::string(package_variable), std::string(package_full_name));
    launch.environment = std::move(environment);
    // Nothing the script prints is read; its exit code is the whole result.
    launch.streams = win32::ChildStreams::null_device;
    launch.creation_flags = win32::process_creation::no_window | win32::process_creation::unicode_environment;
    launch.close_ends_tree = false;
    auto started = win32::processes()->create_process(launch);
    if (!started) return std::unexpected(NativeUninstallFailure::native(core::shared::windows_code_of(started.error())));
    auto exit_code = started->process->wait();
    if (!exit_code) return std::unexpected(NativeUninstallFailure::native(core::shared::windows_code_of(exit_code.error())));
    return *exit_code;
}

}  // namespace appx

}  // namespace quillfern::platform::windows::native_uninstall
