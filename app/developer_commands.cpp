/*
 * Runs one disk clean-up from the command line and prints what was measured and what was done as a
 * single line of JSON. The arguments are checked before the port is used, so a refused call starts
 * no scan and no clean-up.
 */
#include "app/developer_commands.hpp"

#include "app/platform_ports.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/wire_enum.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace quillfern::app {

namespace {

constexpr int exit_usage = 64;

int usage() {
    std::fputs("usage: quillfern --quillfern-developer-disk-cleanup <recycle_bin|system_logs|internet_cache|delivery_optimization|"
               "defender_cache|update_cleanup>\n",
               stderr);
    return exit_usage;
}

int disk_cleanup(const ArgumentList& arguments) {
    using core::cleanup::DiskCleanupKind;
    // Program name, switch and kind make 3; a missing kind or an extra argument gives the usage
    // line and 64.
    if (arguments.size() != 3) return usage();
    auto kind = core::shared::from_wire_name<DiskCleanupKind>(arguments[2]);
    if (!kind || *kind == DiskCleanupKind::PreviousInstallations) return usage();
    const auto& port = platform_ports().disk_cleanup;
    const std::vector<DiskCleanupKind> kinds(core::cleanup::all_disk_cleanup_kinds.begin(), core::cleanup::all_disk_cleanup_kinds.end());
    // Both calls answer a value; an error would be a fault of this build.
    auto estimates = port.scan_disk_cleanup_handlers(kinds, {});
    // Comes after the scan so that the estimates describe the disk before this clean-up. It runs
    // even if the scan failed, since both results are checked only afterwards.
    auto execution = port.execute_disk_cleanup(*kind, {});
    if (!estimates || !execution) {
        std::fputs("the disk clean-up did not answer\n", stderr);
        return 70;
    }
    nlohmann::ordered_json document;
    document["estimates"] = nlohmann::ordered_json::array();
    for (const auto& estimate : *estimates) document["estimates"].push_back(core::shared::record_codec::write(estimate));
    document["execution"] = core::shared::record_codec::write(*execution);
    const auto line = document.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

}  // namespace

// No value lets main go on to the desktop application.
std::optional<int> run_developer_command(const ArgumentList& arguments) {
    if (helper_switch_selected(arguments, developer_disk_cleanup_switch)) return disk_cleanup(arguments);
    return std::nullopt;
}

}  // namespace quillfern::app
