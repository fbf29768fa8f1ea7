#pragma once
// Which "UninstallString" texts of the Uninstall keys this system is willing to run, in what
// normalised form, and the fingerprint that ties a catalogued entry to the command it had: a plain
// executable uninstaller, a PowerShell script of the user's own, or a winget product removal.
// Shells, script hosts and anything that would need a command interpreter are refused. Nothing
// here runs anything.
#include "core/applications/inventory.hpp"
#include "core/filesystem/windows_path.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern::platform::windows::native_uninstall {

using core::applications::RegisteredCommandKind;
using core::filesystem::WindowsPath;

struct ExecutableCommand {
    WindowsPath program;        // absolute, an existing .exe file, references expanded
    std::string argument_text;  // the rest, trimmed, passed on unchanged
};
struct UserPowershellScriptCommand {
    WindowsPath script;  // canonical, inside the user's profile
    std::vector<std::string> arguments;
};
struct WingetProductCommand {
    std::string product_code;  // as written
};
using RegisteredUninstallerCommand = std::variant<ExecutableCommand, UserPowershellScriptCommand, WingetProductCommand>;

struct RegisteredCommandFingerprint {
    RegisteredCommandKind kind = RegisteredCommandKind::Executable;
    std::string fingerprint;  // 64 lower-case hexadecimal digits
};

// "executable", "user-powershell-script", "winget-product".
std::string_view registered_command_kind_name(RegisteredCommandKind kind);
RegisteredCommandKind registered_command_kind(const RegisteredUninstallerCommand& command);

// None is a refusal. `machine` is the HKEY_LOCAL_MACHINE hive: its entries are never taken as
// user PowerShell scripts.
std::optional<RegisteredUninstallerCommand> parse_registered_command(std::string_view command, std::string_view key_name,
                                                                     bool machine);
std::string registered_command_fingerprint(const RegisteredUninstallerCommand& command);
std::optional<RegisteredCommandFingerprint> registered_uninstaller_command(std::string_view command, std::string_view key_name,
                                                                           bool machine);

// Every "%name%" of the process environment (names ignoring ASCII case, in the environment
// block's order) replaced by its value.
std::string expand_environment_references(std::string_view text);
// cmd.exe, pwsh.exe, mshta.exe, cscript.exe, wscript.exe, regsvr32.exe, rundll32.exe,
// powershell.exe, or a path without a file name.
bool is_refused_host(const WindowsPath& path);
// White space outside quotes separates; a single or double quote opens a section taken literally
// up to the same quote; quotes are dropped; none when a quote is left open.
std::optional<std::vector<std::string>> split_powershell_arguments(std::string_view text);
// Each element only of ASCII letters, digits and "-", ".", "/", ":", "=", "\", "_".
bool are_safe_script_arguments(const std::vector<std::string>& arguments);

}  // namespace quillfern::platform::windows::native_uninstall
