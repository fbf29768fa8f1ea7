#pragma once
// Running a native uninstaller: the executor chosen by the registration's kind, every recorded
// piece of evidence compared again before it starts, and success only when a second probe finds
// the registration gone. Each call blocks until the uninstaller's process tree has ended (no
// time-out, no cancellation of its own: a caller that gives up abandons the thread).
//
// Who starts what:
//   registered executable, HKEY_LOCAL_MACHINE   the shell's default verb
//   registered executable, HKEY_CURRENT_USER    the user-context launch (the key is writable by
//                                               any unelevated process of the user, so what it
//                                               names never inherits this process's elevation)
//   registered PowerShell script, scoop         powershell.exe in the user context
//   winget, per-user registration               winget in the user context
//   winget, machine registration                winget as a hidden child of this process
//   chocolatey, per-machine Windows Installer   the shell's "runas" verb
//   per-user Windows Installer                  MsiConfigureProductExW in this process
//   packaged application                        the removal script, a hidden child
#include "core/applications/application_port.hpp"
#include "platform/windows/native_uninstall/launch.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::native_uninstall {

using core::applications::NativeUninstallComponent;
using core::applications::NativeUninstallOutcome;

NativeUninstallOutcome run(const NativeUninstallComponent& component);

// The exit-code rule of the uninstallers: 0 completed, 1641 and 3010 completed with a restart
// required, any other code native_failure carrying it.
NativeUninstallOutcome outcome_of_exit_code(std::uint32_t exit_code);

// winget "uninstall --product-code <code> --disable-interactivity" in the user context;
// registration_changed when winget cannot be located.
LaunchResult run_winget_in_user_context(std::string_view product_code);

// powershell.exe -NoProfile -ExecutionPolicy Bypass -File <script> <arguments...> in the user
// context (the registration's own switches are not reused); unsupported without powershell.exe.
LaunchResult run_registered_powershell(const core::filesystem::WindowsPath& script, const std::vector<std::string>& arguments);

// A Windows Installer product in its recorded context: the machine's through msiexec.exe /x with
// "runas", the current user's in process; the state queried before and after.
NativeUninstallOutcome run_msi_uninstall(std::string_view product_code, bool machine);

// The 38-character braced GUID form msiexec.exe is given (hexadecimal digits in either case).
bool is_braced_product_code(std::string_view code);

}  // namespace quillfern::platform::windows::native_uninstall

namespace quillfern::platform::windows::native_uninstall::appx {

inline constexpr std::string_view log_target = "quillfern_platform::windows::native_uninstall::appx";

// Probe script, removal script, probe script again: completed (never with a restart) when the
// package is gone afterwards.
NativeUninstallOutcome remove_package(std::string_view package_full_name);

}  // namespace quillfern::platform::windows::native_uninstall::appx
