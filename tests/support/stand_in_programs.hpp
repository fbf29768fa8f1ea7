#pragma once
// The multi-call stand-in (tests/tools/qf_cmd_standin.cpp) on a sandbox machine: one program that
// acts as choco.exe, winget.exe, sc.exe, powershell.exe ... by the name it is copied under, and
// answers from the machine document's "packages" section.
//
//   install_stand_in(machine, R"(C:\ProgramData\chocolatey\bin\choco.exe)");
//   set_stand_in_answers(machine, "choco.exe", {{{"arguments", {"list", "--limit-output", "--no-color"}},
//                                                {"stdout", "git|2.44.0\n"}, {"exitCode", 0}}});
//   ... run the code under test ...
//   auto calls = stand_in_calls(machine);   // [{"program": "choco.exe", "arguments": [...], "answer": 0}]
#include "core/filesystem/windows_path.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace quillfern::tests {

// The stand-in program in the build's tool folder.
std::filesystem::path stand_in_program();
// Copies the stand-in to a Windows path on the sandbox (folders created, executable); the file
// name is the program it plays.
core::filesystem::WindowsPath install_stand_in(const SandboxMachine& machine, std::string_view windows_path);
// Replaces the answers of one program (matched without regard to ASCII case by the stand-in);
// the machine is reloaded.
void set_stand_in_answers(SandboxMachine& machine, std::string_view program, const nlohmann::json& answers);
// The host file the stand-ins append their call records to.
std::filesystem::path stand_in_call_record(const SandboxMachine& machine);
// Every start of a stand-in so far, oldest first.
std::vector<nlohmann::json> stand_in_calls(const SandboxMachine& machine);

// An application execution alias: an empty file at `alias` that the machine shows as a reparse
// point (IO_REPARSE_TAG_APPEXECLINK) leading to `target` (the document's "reparsePoints"
// section; the machine is reloaded).
void install_execution_alias(SandboxMachine& machine, std::string_view alias, std::string_view package_id,
                             std::string_view application_id, std::string_view target);

// winget as Windows has it: the stand-in inside the App Installer package folder under
// C:\Program Files\WindowsApps, reached through the user's execution alias
// C:\Users\<user>\AppData\Local\Microsoft\WindowsApps\winget.exe.
struct WingetInstallation {
    core::filesystem::WindowsPath alias;
    core::filesystem::WindowsPath executable;
};
inline constexpr std::string_view winget_package_family = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe";
inline constexpr std::string_view winget_application_id = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!winget";
WingetInstallation install_winget(SandboxMachine& machine);

}  // namespace quillfern::tests
