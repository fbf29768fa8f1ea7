#pragma once
// Developer commands of the executable: small tools for people working on the program, chosen
// like the helper modes by the first argument and answered on standard output. They are not part
// of the desktop application and take no part in the command bridge.
//
//   quillfern --quillfern-developer-disk-cleanup <kind>
//     Measures the seven Windows disk clean-up kinds afresh, then runs the clean-up of <kind>
//     (recycle_bin, system_logs, internet_cache, delivery_optimization, defender_cache or
//     update_cleanup) in this process, and prints one line of JSON:
//     {"estimates":[<7 DiskCleanupEstimate>],"execution":<DiskCleanupExecution>}.
//     The previous installations are removed only through the elevated helper and are refused
//     here. Exit code 0, or 64 with a usage line on standard error.
#include "app/process_mode.hpp"

#include <optional>
#include <string_view>

namespace quillfern::app {

inline constexpr std::string_view developer_disk_cleanup_switch = "--quillfern-developer-disk-cleanup";

// The exit code when element 1 names a developer command, else none.
std::optional<int> run_developer_command(const ArgumentList& arguments);

}  // namespace quillfern::app
